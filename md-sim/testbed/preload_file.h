// SPDX-License-Identifier: GPL-2.0-or-later
// The preload library put into every program run in a machine: where it
// lies relative to the file this code is in (the mdsim executable, or the
// test-bed library), and whether ld.so can load it. Plain libc, fixed
// buffers; calls machine/program_checks.h.
#pragma once

#include <climits>
#include <string>

namespace mdsim::testbed {

// The preload beside this code's file: where it is installed, else in the
// build tree. False when neither exists: the program would run on the real
// machine.
bool find_preload(char (&file)[PATH_MAX]);

// The preload that a program will load, in library; false with the reason
// in problem when there is none that would load.
bool preload_to_load(char (&library)[PATH_MAX], std::string& problem);

// The preload must be a shared object that ld.so can map, or ld.so skips it
// with a warning and the program runs on the real machine. False, with the
// reason in problem, when FILE is none.
bool loadable_preload(const char* file, std::string& problem);

}  // namespace mdsim::testbed
