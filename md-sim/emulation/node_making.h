// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's device nodes made and changed: mknod (a link and the
// device's content), the md driver's array device made on first open, the
// exclusive open an array refuses, a link's target made right after a
// rename, and truncate of a node. May call debug.h, guard.h, nodes.h,
// root.h, routing.h, machine/ and the system.
#pragma once

#include <sys/types.h>

#include "machine/device_files.h"

namespace mdsim::emulation {

// mknod inside the machine: a link and, when it has none, the device's
// content for block and character devices.
int make_node(const char* real, const char* path, mode_t mode, dev_t dev);
// mknod and mknodat through the layer (the status file exists: EEXIST);
// next is libc's mknodat.
using mknodat_function = int (*)(int, const char*, mode_t, dev_t);
int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev, mknodat_function next);
// truncate through the layer: a node stands for a device, which truncate
// refuses (EINVAL, as vfs_truncate answers for anything but a regular file
// or a directory); the status file is root's (EACCES).
using truncate_function = int (*)(const char*, off64_t);
int truncate(const char* path, off64_t length, truncate_function next);
// The content of a device of the md major that a program opens: the md
// driver makes an array device on first open.
int make_md_device(const device_id& node);
// Whether an array of the machine claims the block device (a member of one,
// running or not): the kernel refuses an exclusive open of it (EBUSY).
bool claimed_by_array(const device_id& node);
// After a rename or link made a node's link at real: its target made right
// for the directory it lies in now.
void fix_node_link(const char* real);

}  // namespace mdsim::emulation
