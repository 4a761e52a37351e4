// SPDX-License-Identifier: GPL-2.0-or-later
// How a directory named by a caller becomes a machine's: resolved, checked
// for links where the machine's own directories should be, and its state
// loaded; with the messages every user of a machine gives. Calls the C
// library and machine/.
#pragma once

#include <climits>
#include <memory>
#include <string>

#include "model/state.h"

namespace mdsim::testbed {

// DIR resolved into REAL; 0, or the errno of why it is no directory. Plain
// libc, for the run path.
int resolve_directory(const char* dir, char (&real)[PATH_MAX]);
// ARG as an absolute path, with the failures due by now made; empty, with
// the reason in problem, when it is no directory or one whose own files are
// links. Whether it is a machine is not looked at.
std::string resolve_machine_dir(const std::string& arg, std::string& problem);
// The message for a directory that mdsim create did not make.
std::string not_a_machine(const std::string& arg);
// The driver's state of the machine at ROOT (named ARG by its caller), with
// the failures due by now made; null, with the reason in problem, when it
// has none: a damaged state file is named.
std::shared_ptr<const state> machine_state(const std::string& root, const std::string& arg, std::string& problem);

}  // namespace mdsim::testbed
