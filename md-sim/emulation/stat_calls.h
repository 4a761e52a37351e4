// SPDX-License-Identifier: GPL-2.0-or-later
// The status of a path or descriptor through the layer: fstatat and its relatives (stat, lstat,
// fstat and the versioned forms are all one call), and statx answered from it when the file is one
// the layer answers for. Each takes libc's own call for the rest. May call debug.h, descriptors.h,
// guard.h, nodes.h, root.h, routing.h, status_file.h and the system.
#pragma once

#include <sys/stat.h>

namespace mdsim::emulation {

using fstatat_function = int (*)(int, const char*, struct stat64*, int);
int fstatat(int dirfd, const char* path, struct stat64* st, int flags, fstatat_function next);

using statx_function = int (*)(int, const char*, int, unsigned int, struct statx*);
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx, statx_function next,
          fstatat_function next_fstatat);

}  // namespace mdsim::emulation
