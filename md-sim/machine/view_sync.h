// SPDX-License-Identifier: GPL-2.0-or-later
// ROOT/sys made to hold a rendered tree at the cost of what changed in it.
// The tree is taken in parts: the machine's own (the top directories and
// /sys/module) and one for each block device (its directory below
// /sys/devices/virtual/block with all it holds, its /sys/block and
// /sys/dev/block links). ROOT/mdsim/view-groups keeps, for each part as last
// written, a digest of its entries and the paths below which it lies. A part
// whose digest is unchanged is not touched; one that changed is made again
// below its old and new paths alone; one that is gone is removed. Without
// that file, or with one that does not read as the driver's, the whole of
// ROOT/sys is walked. The parts about to be made are first marked changed
// in the file, so that a writer killed half way leaves them to the next one.
// Calls the model's entries, layout.h, file_io.h and root_files.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "model/sysfs_text.h"

namespace mdsim {

// ROOT/sys made to hold exactly tree (render_sysfs's, in path order): what
// is no longer there goes, what changed is replaced whole, what is the same
// keeps its inode. False when something could not be written.
bool sync_view(const std::string& root, const std::vector<sysfs_entry>& tree);

// Whether the regular file at path holds text with exactly mode (a short
// text is read and compared; a long one is taken as different).
bool file_holds(const std::string& path, const std::string& text, mode_t mode);

}  // namespace mdsim
