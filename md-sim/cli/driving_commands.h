// SPDX-License-Identifier: GPL-2.0-or-later
// The mdsim commands that change a running machine's driver state from
// outside, as a failing disk or an operator would: fail, restore, remove,
// finish and inject. Each takes the arguments after its name and returns
// the exit status. Calls command_line.h, machine/ and model/.
#pragma once

#include <string>
#include <vector>

namespace mdsim::cli {

// fail, restore or remove, named by COMMAND.
int cmd_member_change(const std::string& command, const std::vector<std::string>& args);
int cmd_finish(const std::vector<std::string>& args);
int cmd_inject(const std::vector<std::string>& args);

}  // namespace mdsim::cli
