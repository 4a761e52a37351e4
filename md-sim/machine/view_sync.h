// SPDX-License-Identifier: GPL-2.0-or-later
// ROOT/sys made to hold the rendered tree at the cost of what changed in it.
// The tree is taken in parts: the machine's own (the top directories and
// /sys/module) and one for each block device (its directory below
// /sys/devices/virtual/block with all it holds, its /sys/block and
// /sys/dev/block links). ROOT/mdsim/view-groups keeps, for each part as last
// written, a digest of what it was made from (the records of the arrays that
// show the device, and a mark of the renderer itself) and the paths below
// which it lies. A part whose input is unchanged is neither rendered nor
// touched; one that changed is rendered and made again below its old and new
// paths alone; one that is gone is removed. Without that file, with one that
// does not read as the driver's, or without ROOT/sys/devices/virtual/block,
// all is rendered and the whole of ROOT/sys walked. The parts about to be
// made are first marked so in the file, so that a writer killed half way
// leaves them to the next one. Files of ROOT/sys changed by hand are made
// again when their part next changes.
// Calls the model's rendering and text, layout.h, file_io.h and root_files.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/sysfs_text.h"

namespace mdsim {

// ROOT/sys made to hold exactly what render_sysfs makes of s: what is no
// longer there goes, what changed is replaced whole, what is the same keeps
// its inode. False when something could not be written.
bool sync_view(const std::string& root, const state& s);

// A 64-bit digest of text (FNV-1a), never 0.
uint64_t text_digest(std::string_view text);

// Whether the regular file at path holds text with exactly mode (a short
// text is read and compared; a long one is taken as different).
bool file_holds(const std::string& path, const std::string& text, mode_t mode);

}  // namespace mdsim
