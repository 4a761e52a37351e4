// SPDX-License-Identifier: GPL-2.0-or-later
// The walks of libc that read directories behind the layer, made to walk the machine's: scandir
// (entries read through the layer's readdir), glob (the pattern moved below the machine's
// directory, the matches named back) and ftw/nftw (each entry given to the program by the machine's
// name, nodes shown as devices). fts is fts_walks.h's. Each takes libc's own call, which does the
// walking. May call debug.h, descriptors.h, guard.h, nodes.h, open_calls.h, root.h, routing.h,
// status_file.h and the system.
#pragma once

#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>

#include "emulation/open_calls.h"

namespace mdsim::emulation {

// scandir and scandirat of a directory of the machine, or of one relative to
// a tracked directory: true, with the answer in rc; false when the call is
// libc's to make. libc_opendir and libc_openat are libc's own.
bool scandir_at(int dirfd, const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**), opendir_function libc_opendir,
                openat_function libc_openat, int* rc);
bool scandir_at(int dirfd, const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
                int (*compar)(const struct dirent64**, const struct dirent64**), opendir_function libc_opendir,
                openat_function libc_openat, int* rc);

// glob of a pattern whose fixed leading directories are the machine's
// (absolute, or relative to a working directory that leads there): the
// same pattern below the machine's directory, the matches named as the
// program named the directories. next is libc's glob.
using glob_errfunc = int (*)(const char*, int);
int glob(const char* pattern, int flags, glob_errfunc errfunc, glob_t* g,
         int (*next)(const char*, int, glob_errfunc, glob_t*));
int glob(const char* pattern, int flags, glob_errfunc errfunc, glob64_t* g,
         int (*next)(const char*, int, glob_errfunc, glob64_t*));

// ftw and nftw of a directory of the machine; next is libc's. The 64-bit
// forms share the layout (struct stat is struct stat64 here).
using ftw_function = int (*)(const char*, const struct stat*, int);
using nftw_function = int (*)(const char*, const struct stat*, int, struct FTW*);
int ftw(const char* path, ftw_function fn, int fds, int (*next)(const char*, ftw_function, int));
int nftw(const char* path, nftw_function fn, int fds, int flags, int (*next)(const char*, nftw_function, int, int));

}  // namespace mdsim::emulation
