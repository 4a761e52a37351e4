// SPDX-License-Identifier: GPL-2.0-or-later
// A program started in a machine: the checks before (the machine, the
// preload), then the process put in the machine's namespace and the program
// exec'd with the preload in LD_PRELOAD and MDSIM_ROOT set. mdsim run is this
// in its own process; the test bed forks for it. It starts every program of
// the tests and benchmarks, so it stays light before the exec: fixed
// buffers, allocations only for messages and the LD_PRELOAD list. Calls
// machine_access.h, machine/machine_namespace.h and
// machine/program_checks.h.
#pragma once

#include <climits>
#include <string>

#include "zelmo-mdsim/testbed.h"

namespace mdsim::testbed {

// ARG's directory into root, when it is a machine to run in; false with the
// reason in problem otherwise.
bool machine_to_run_in(const char* arg, char (&root)[PATH_MAX], std::string& problem);
// Puts this process in ROOT's namespace as HOW asks and execs ARGV[0],
// looked up in PATH, with PRELOAD. Returns only when that fails: its
// message is on standard error ("mdsim: cannot run ..."), the exit status
// (126, or 127 for a program not found) returned.
int exec_in_machine(const char* root, const char* preload, char* const* argv, zelmo::mdsim::isolation how);

}  // namespace mdsim::testbed
