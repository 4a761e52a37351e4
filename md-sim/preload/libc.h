// SPDX-License-Identifier: GPL-2.0-or-later
// The next definition of each wrapped name (libc's), found once at load (and
// on the first call when another library's constructor calls in earlier), so
// that no call made later, from a signal handler say, has to ask the dynamic
// linker. LIBC(name) is that definition, typed as libc declares it. Also the
// libc headers every wrapper's declaration needs. May call the dynamic linker.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>

#include "preload/libc_entry_points.h"

namespace mdsim::preload {

#define WRAP_NAME(name) extern void* next_slot_##name;
#include "preload/wrap_names.h"
#undef WRAP_NAME

void* resolve(void** slot, const char* name);

}  // namespace mdsim::preload

#define LIBC(name) \
    (reinterpret_cast<decltype(&::name)>(::mdsim::preload::resolve(&::mdsim::preload::next_slot_##name, #name)))
