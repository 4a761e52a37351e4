// SPDX-License-Identifier: GPL-2.0-or-later
// Who the machine's kernel lets change the driver, one answer for every route (the control
// requests of node_io.h, the attribute files of attributes.h). The machine's files all belong to
// its root, the user namespace's uid 0 of the program, which holds the capabilities in it: a
// program running as root, or as root of the machine's user namespace (mdsim run of its owner),
// drives the machine as root; on the preload alone, where there is no such namespace, the user
// who made the machine (its driver directory's owner, when not root) does too. Any other user,
// fakeroot's root included, is refused as the kernel refuses a user. Asked of the kernel directly
// (/proc may be simulated). May call root.h, machine/layout.h, machine/capabilities.h and the system.
#pragma once

namespace mdsim::emulation {

// Whether the calling thread holds CAP_SYS_ADMIN, which the md driver asks of
// its control requests (md_ioctl) and of an attribute's write (md_attr_store,
// rdev_attr_store: EACCES).
bool driver_privileged();

// Whether it may open a file of the machine's root for writing, as the VFS
// decides at open for sysfs's root-owned mode 0644 attributes
// (kernfs_iop_permission, generic_permission): fsuid 0, or CAP_DAC_OVERRIDE.
bool may_write_root_files();

}  // namespace mdsim::emulation
