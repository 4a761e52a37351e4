// SPDX-License-Identifier: GPL-2.0-or-later
// Opens of a path through the layer: open and its relatives, fopen and freopen. A path of the
// machine opens its real file below the machine's directory (a node its device's content, a view as
// sysfs answers), the status file its own descriptor; the descriptor is tracked as what it is. Each
// takes libc's own call for the rest. May call attributes.h, debug.h, descriptors.h, guard.h,
// node_making.h, nodes.h, root.h, routing.h, status_file.h and the system.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>

namespace mdsim::emulation {

using openat_function = int (*)(int, const char*, int, ...);
int openat(int dirfd, const char* path, int flags, mode_t mode, openat_function next);

using fopen_function = FILE* (*)(const char*, const char*);
FILE* fopen(const char* path, const char* mode, fopen_function next, int (*next_fileno)(FILE*));

// freopen of the status file: the stream is reopened on a descriptor of it.
using freopen_function = FILE* (*)(const char*, const char*, FILE*);
FILE* freopen(const char* path, const char* mode, FILE* stream, freopen_function next);

// opendir of a directory of the machine: its real directory, tracked so
// that its entries show nodes as devices (kernfs_order.h: shown_entry).
using opendir_function = DIR* (*)(const char*);
DIR* opendir(const char* path, opendir_function next);
// The same for real, a redirected path, as the walks open it.
DIR* open_machine_dir(const char* real, opendir_function next);

}  // namespace mdsim::emulation
