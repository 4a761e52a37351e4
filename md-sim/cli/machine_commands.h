// SPDX-License-Identifier: GPL-2.0-or-later
// The mdsim commands that make a machine or show it: create, mknod, mdstat,
// and state (log: log_command.h). Each takes the arguments after its name and returns the
// exit status. Calls command_line.h, machine/ and model/.
#pragma once

#include <string>
#include <vector>

namespace mdsim::cli {

int cmd_create(const std::vector<std::string>& args);
int cmd_mknod(const std::vector<std::string>& args);
int cmd_mdstat(const std::vector<std::string>& args);
int cmd_state(const std::vector<std::string>& args);

}  // namespace mdsim::cli
