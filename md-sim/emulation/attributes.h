// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's sysfs, /proc/partitions and /proc/diskstats (machine/sysfs_tree.h renders them):
// opened as sysfs and procfs answer, and the writes to an attribute, which go to the driver. May
// call debug.h, descriptors.h, guard.h, nodes.h, privilege.h, root.h, routing.h, machine/ and the
// system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "emulation/descriptors.h"

namespace mdsim::emulation {

// route gives these as redirected paths once their files below the machine's
// directory match the driver's state (made again only when it changed).
// Whether the real path (the redirected one) is one of those files.
bool is_view(const char* real);
// Opens one as sysfs and procfs answer: O_TRUNC does nothing, O_CREAT of a
// missing name is EACCES and O_EXCL of an existing one EEXIST, writing a
// file that takes no writes (and reading a write-only one) is EACCES, and so
// is writing any file for a caller that may not write root's files
// (privilege.h). An attribute opened for writing is tracked: its writes go to
// the driver.
int open_view(const char* path, const char* real, int flags, mode_t mode);
// fopen of one for writing (w, a, r+ and the like): through open_view, and
// for an attribute a stream whose writes are write_view's.
FILE* open_view_stream(const char* path, const char* real, const char* mode);
// Before a read of a file of the view (shown, or an attribute open for
// writing) at offset 0: the descriptor made the file the view holds now,
// when it was made again since (sysfs shows an attribute's value anew at
// each read from its start). Nothing for any other offset: from_start says
// the read is from offset 0 (pread), else the descriptor's offset is asked.
void reread_view(int fd, handle& h, bool from_start = false);
// Whether fd is the file of the view its handle (shown or attribute) says.
bool is_view_descriptor(int fd, const handle& h);
// Whether an attribute md.c notifies (sysfs_notify: an array's array_state,
// sync_action, degraded, sync_completed and level; a member's state,
// bad_blocks and unacknowledged_bad_blocks) was made again since the
// descriptor last read it from its start: POLLPRI|POLLERR for a poll.
bool view_notified(const handle& h);
// A write to an attribute: the whole text at once, answered by the driver's
// rules (count, or -1 with the md driver's errno; EACCES without
// CAP_SYS_ADMIN, as md_attr_store refuses it).
ssize_t write_view(int fd, handle& h, const void* buf, size_t count);

}  // namespace mdsim::emulation
