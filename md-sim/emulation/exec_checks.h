// SPDX-License-Identifier: GPL-2.0-or-later
// Programs started from inside the machine: a program that an exec would take out of it (an
// environment without MDSIM_ROOT or without the preload, a set-user-ID or set-group-ID file) gets a
// line on standard error, and still starts, as it would on the kernel. Raw system calls only on the
// way of an exec, which may come from a signal handler. May call guard.h, root.h,
// machine/program_checks.h and the system.
#pragma once

namespace mdsim::emulation {

// At load: the library's own file as the dynamic linker loaded it, and
// whether the program was started on a machine (one that then leaves it,
// as env -i clears the environment before its exec, is still told).
void prepare_exec_checks();

// Before an exec of name (searched: along PATH, as execvp does; fd >= 0:
// fexecve's descriptor) with the environment env. Asked of programs that run
// on a machine or were started on one; errno is kept.
void before_exec(const char* name, bool searched, int fd, char* const* env);

}  // namespace mdsim::emulation
