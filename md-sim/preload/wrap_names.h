// SPDX-License-Identifier: GPL-2.0-or-later
// Expands the list of entry points (wrappers.def) to WRAP_NAME(name) for
// each name the preload defines, whatever the shape of its wrapper. The
// includer defines WRAP_NAME first; included once for each use, no guard.
// Macros only: calls nothing.
#define WRAP_OWN(name) WRAP_NAME(name)
#define WRAP_OPEN(name, ...) WRAP_NAME(name)
#define WRAP_OPEN_CHECKED(name, ...) WRAP_NAME(name)
#define WRAP_CREAT(name) WRAP_NAME(name)
#define WRAP_FOPEN(name) WRAP_NAME(name)
#define WRAP_FREOPEN(name) WRAP_NAME(name)
#define WRAP_STAT(name, ...) WRAP_NAME(name)
#define WRAP_MKNOD(name, ...) WRAP_NAME(name)
#define WRAP_TRUNCATE(name, ...) WRAP_NAME(name)
#define WRAP_PATH(type, name, ...) WRAP_NAME(name)
#define WRAP_AT(type, name, ...) WRAP_NAME(name)
#define WRAP_TWO_PATHS(name, ...) WRAP_NAME(name)
#define WRAP_TEMPLATE(name, ...) WRAP_NAME(name)
#define WRAP_FD_REFUSED(type, name, ...) WRAP_NAME(name)
#define WRAP_DUP(name, ...) WRAP_NAME(name)
#define WRAP_FCNTL(name) WRAP_NAME(name)
#define WRAP_SCANDIR(name, ...) WRAP_NAME(name)
#define WRAP_GLOB(name, ...) WRAP_NAME(name)
#define WRAP_FTW(name, ...) WRAP_NAME(name)
#define WRAP_NFTW(name, ...) WRAP_NAME(name)
#define WRAP_FTS(prefix, ...) WRAP_NAME(prefix##_open) WRAP_NAME(prefix##_read) WRAP_NAME(prefix##_children) WRAP_NAME(prefix##_close)
#define WRAP_EXEC(name, ...) WRAP_NAME(name)

#include "preload/wrappers.def"

#undef WRAP_OWN
#undef WRAP_OPEN
#undef WRAP_OPEN_CHECKED
#undef WRAP_CREAT
#undef WRAP_FOPEN
#undef WRAP_FREOPEN
#undef WRAP_STAT
#undef WRAP_MKNOD
#undef WRAP_TRUNCATE
#undef WRAP_PATH
#undef WRAP_AT
#undef WRAP_TWO_PATHS
#undef WRAP_TEMPLATE
#undef WRAP_FD_REFUSED
#undef WRAP_DUP
#undef WRAP_FCNTL
#undef WRAP_SCANDIR
#undef WRAP_GLOB
#undef WRAP_FTW
#undef WRAP_NFTW
#undef WRAP_FTS
#undef WRAP_EXEC
