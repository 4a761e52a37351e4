// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's sysfs directories listed in the kernel's order (model/sysfs_text.h:
// kernfs_listed_before) rather than the real directory's. May call descriptors.h, guard.h, nodes.h,
// machine/, model/ and the system.
#pragma once

#include <dirent.h>

#include "emulation/descriptors.h"

namespace mdsim::emulation {

// A directory handle for real, listed in the kernel's order when it is one
// of the machine's sysfs; made under the guard.
handle* new_directory(const char* root, const char* real);
// What the listing of h held goes with it (the handle is let go).
void forget_listing(handle& h);

// readdir of a directory of the machine's sysfs, h, gives its entries in the
// kernel's order (kernfs_listed_before): libc gave e, the next entry of the
// real directory, and the entry shown is the one at the same place in the
// kernel's order, with e's d_off, so that libc's telldir, seekdir and
// rewinddir keep to the real positions. The directory is read whole, by a
// descriptor of its own, at the first entry and again at each pass that
// starts over (its first entry again) or meets a name it did not have. e nullptr:
// the end, given back.
struct dirent* kernfs_entry(handle& h, struct dirent* e);
struct dirent64* kernfs_entry(handle& h, struct dirent64* e);
// An entry readdir of dir gave, as the program sees it: in the kernel's
// order in a directory of the machine's sysfs, and (nodes.h: type_entry) an
// entry of a node with the type of the node it stands for (find -type b
// trusts the type of the entry), not its link's. While no directory of the
// machine is open, one load or two.
struct dirent* shown_entry(DIR* dir, struct dirent* e);
struct dirent64* shown_entry(DIR* dir, struct dirent64* e);
// Whether a directory of a machine's sysfs is open in this process: one
// load, so that readdir of any other directory costs no more when none is.
bool kernfs_directory_open();

}  // namespace mdsim::emulation
