// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim behave: gives a device of a machine a behaviour over time (dead,
// flapping, slow, fail-after) or takes it away (normal), and says what it
// did. Calls command_line.h and testbed/.
#pragma once

#include <string>
#include <vector>

namespace mdsim::cli {

int cmd_behave(const std::vector<std::string>& args);

}  // namespace mdsim::cli
