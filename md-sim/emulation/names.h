// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's names given back to the program: realpath of a path of the machine, the working
// directory, and the target a link made inside the machine gets. Each takes libc's own call. May
// call debug.h, descriptors.h, guard.h, nodes.h, root.h, routing.h, status_file.h and the system.
#pragma once

#include <cstddef>

namespace mdsim::emulation {

// realpath resolves the real file below the machine's directory, and names
// it as the machine does; the status file is itself.
using realpath_function = char* (*)(const char*, char*);
char* realpath(const char* path, char* resolved, realpath_function next);

// getcwd named as the machine does: the real directory may be too long for
// buf where the machine's name is not.
using getcwd_function = char* (*)(char*, size_t);
char* getcwd(char* buf, size_t size, getcwd_function next);

// The link's text is the program's own; only where it is made is moved.
// A link made in the machine (p relative to dirfd) to an absolute name of
// the machine leads to the file there, not to the host's of that name: its
// target is the real path, in real (readlink shows it as the machine's name
// again).
const char* link_target(int dirfd, const char* p, const char* target, char* real);

}  // namespace mdsim::emulation
