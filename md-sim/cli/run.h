// SPDX-License-Identifier: GPL-2.0-or-later
// `mdsim run ROOT [--] COMMAND...`: checks that ROOT is a machine, that the
// preload can be loaded and that the program would load it, then execs the
// program with the preload in LD_PRELOAD and MDSIM_ROOT set. It starts every
// program of the tests and benchmarks, so it stays light before the exec:
// fixed buffers, allocations only for the machine's directory name and the
// LD_PRELOAD list. Calls command_line.h, preload_file.h, machine/program_checks.h
// (the program lookup and its ELF checks) and machine/layout.h's names.
#pragma once

namespace mdsim::cli {

// ARGV holds the arguments after "run"; the exit status when the program
// cannot be started (an exec that succeeds does not return).
int cmd_run(int argc, char** argv);

}  // namespace mdsim::cli
