// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of the simulated md driver add to the shared machine helper: the probe
// program, which calls one libc entry point as told and prints the outcome.
#pragma once

#include <string>
#include <vector>

#include "sim_machine.h"

inline program_result probe(const sim_machine& machine, const std::vector<std::string>& args,
                            const program_options& options = {}) {
    std::vector<std::string> command{MDSIM_PROBE};
    command.insert(command.end(), args.begin(), args.end());
    return machine.run(command, options);
}
