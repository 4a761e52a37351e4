// SPDX-License-Identifier: GPL-2.0-or-later
// What every mdsim command shares: the usage text, how a wrong call and a
// failure are reported (with their exit status), and how the ROOT argument
// becomes the machine's directory. Calls the C library and machine/.
#pragma once

#include <climits>
#include <optional>
#include <string>

#include "model/state.h"

namespace mdsim::cli {

extern const char usage_text[];

// The usage of one command (its lines of usage_text) on standard output;
// false when there is no such command.
bool print_command_usage(const std::string& command);

// A wrong call: PROBLEM and the usage on standard error; exit status 2.
int usage_error(const std::string& problem);
// A command that could not do its work: MESSAGE on standard error; exit status 1.
int failure(const std::string& message);

// DIR resolved into REAL; 0, or the errno of why it is no directory. Plain
// libc, for the run path.
int resolve_directory(const char* dir, char (&real)[PATH_MAX]);
// The ROOT argument as an absolute path; empty, with the reason in problem,
// when it is no directory. Whether it is a machine is not looked at.
std::string resolve_machine_dir(const std::string& arg, std::string& problem);
// A directory that mdsim create did not make; run and mknod take any directory.
std::string not_a_machine(const std::string& arg);
// The ROOT argument of a machine that has the driver's state, as an absolute
// path (the state in loaded when asked for); empty, with the reason in
// problem, otherwise: a damaged state file is named.
std::string resolve_machine_with_state(const std::string& arg, std::string& problem,
                                       std::optional<mdsim::state>* loaded = nullptr);

}  // namespace mdsim::cli
