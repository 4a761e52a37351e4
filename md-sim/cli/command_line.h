// SPDX-License-Identifier: GPL-2.0-or-later
// What every mdsim command shares: the usage text, how a wrong call and a
// failure are reported (with their exit status), and how the ROOT argument
// becomes a machine of the test bed. Calls the C library and testbed/.
#pragma once

#include <string>

#include "zelmo-mdsim/testbed.h"

namespace mdsim::cli {

extern const char usage_text[];

// The usage of one command (its lines of usage_text) on standard output;
// false when there is no such command.
bool print_command_usage(const std::string& command);

// A wrong call: PROBLEM and the usage on standard error; exit status 2.
int usage_error(const std::string& problem);
// A command that could not do its work: MESSAGE on standard error; exit status 1.
int failure(const std::string& message);

// What the test bed said of a call, as the command reports it: 0 when it
// went well; otherwise its message on standard error and the exit status (a
// wrong argument with COMMAND's name and the usage, exit status 2).
int report(const std::string& command, const zelmo::mdsim::result& r);
// The machine named by ARG opened into m; 0, or the exit status of why not.
int open_machine(const std::string& arg, zelmo::mdsim::machine& m);

}  // namespace mdsim::cli
