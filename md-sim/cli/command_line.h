// SPDX-License-Identifier: GPL-2.0-or-later
// What every mdsim command shares: the usage text, how a wrong call and a
// failure are reported (with their exit status), and how the ROOT argument
// becomes the machine's directory. Calls the C library and machine/.
#pragma once

#include <climits>
#include <optional>
#include <string>

#include "model/model.h"

namespace mdsim::cli {

extern const char usage_text[];

// A wrong call: PROBLEM and the usage on standard error; exit status 2.
int usage(const std::string& problem);
// A command that could not do its work: MESSAGE on standard error; exit status 1.
int fail(const std::string& message);

// ROOT resolved into REAL; 0, or the errno of why it is no directory. Plain
// libc, for the run path.
int resolve_root(const char* root, char (&real)[PATH_MAX]);
// The machine's directory as an absolute path; empty, with the reason in
// problem, when ROOT is no directory.
std::string machine_root(const std::string& root, std::string& problem);
// A directory that mdsim create did not make; run and mknod take any directory.
std::string not_a_machine(const std::string& root);
// A machine that has the driver's state; a damaged state file is named.
std::string state_root(const std::string& arg, std::string& problem, std::optional<mdsim::state>* loaded = nullptr);

}  // namespace mdsim::cli
