// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim behave: gives a device of a machine a behaviour over time (dead,
// flapping, slow, fail-after) or takes it away (normal), and says what it
// did; and what the devices' behaviours add to mdsim restore. Calls
// command_line.h, machine/ and model/.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/state.h"

namespace mdsim::cli {

int cmd_behave(const std::vector<std::string>& args);

// Why mdsim restore of device (named who) into md<number> is refused by its
// behaviour (a dead device), or nothing.
std::optional<std::string> restore_refused_by_behaviour(const std::string& root, int number, const std::string& who,
                                                        const std::optional<member>& device);
// After a restore: what the device's behaviour will do (a flapping device
// fails again), on standard output.
void say_behaviour_after_restore(const std::string& root, int number, const std::optional<member>& device);

}  // namespace mdsim::cli
