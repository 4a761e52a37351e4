// SPDX-License-Identifier: GPL-2.0-or-later
// Which file a command runs and whether ld.so would preload into it: the
// PATH search execvp makes, and the set-user-ID and set-group-ID rule. The
// preload makes the same two checks before an exec from inside a machine;
// this group is the one place to change should the two share one copy.
// Plain libc, no allocation.
#pragma once

#include <sys/stat.h>

#include <climits>

namespace mdsim::cli {

// The file execvp would run for COMMAND, or false when none is found (the
// exec then says why).
bool find_program(const char* command, char (&file)[PATH_MAX]);

// Whether a file of this status is set-user-ID or set-group-ID to someone
// else, for which ld.so ignores LD_PRELOAD.
bool set_id_to_someone_else(const struct stat& st);

}  // namespace mdsim::cli
