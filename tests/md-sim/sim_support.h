// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of the simulated md driver add to the shared machine helper: the probe
// program, which calls one libc entry point as told and prints the outcome, and the
// request log without its time stamps.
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

// The lines of the request log without their time and process.
inline std::vector<std::string> logged(const sim_machine& m) {
    std::vector<std::string> out;
    for (const auto& line : m.request_log()) {
        const size_t second = line.find(' ', line.find(' ') + 1);
        out.push_back(line.substr(second + 1));
    }
    return out;
}
