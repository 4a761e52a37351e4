// SPDX-License-Identifier: GPL-2.0-or-later
// The preload library `mdsim run` puts into every program: where it lies
// relative to this executable, and whether ld.so can load it. Plain libc,
// fixed buffers; calls machine/program_checks.h.
#pragma once

#include <climits>
#include <string>

namespace mdsim::cli {

// The preload beside this executable: where it is installed, else in the build
// tree. False when neither exists: the command would run on the real machine.
bool find_preload(char (&file)[PATH_MAX]);

// The preload must be a shared object that ld.so can map, or ld.so skips it
// with a warning and the program runs on the real machine. False, with the
// reason in problem, when FILE is none.
bool loadable_preload(const char* file, std::string& problem);

}  // namespace mdsim::cli
