// SPDX-License-Identifier: GPL-2.0-or-later
// The machine in time: mdsim behave gives a device a behaviour over time
// (dead, flapping, slow, fail-after) or takes it away (normal); mdsim
// advance moves the machine's clock ahead. Each says what it did. Calls
// command_line.h and testbed/.
#pragma once

#include <string>
#include <vector>

namespace mdsim::cli {

int cmd_behave(const std::vector<std::string>& args);
int cmd_advance(const std::vector<std::string>& args);

}  // namespace mdsim::cli
