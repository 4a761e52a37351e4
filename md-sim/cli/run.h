// SPDX-License-Identifier: GPL-2.0-or-later
// `mdsim run ROOT [--] COMMAND...`: its options read, then the test bed's
// start of a program in a machine (testbed/program_start.h) in this process.
// It starts every program of the tests and benchmarks, so it stays light
// before the exec: fixed buffers, no allocation but for a message. Calls
// command_line.h, testbed/ and machine/layout.h's names.
#pragma once

namespace mdsim::cli {

// ARGV holds the arguments after "run"; the exit status when the program
// cannot be started (an exec that succeeds does not return).
int cmd_run(int argc, char** argv);

}  // namespace mdsim::cli
