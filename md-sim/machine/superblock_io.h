// SPDX-License-Identifier: GPL-2.0-or-later
// The superblocks on the machine's devices (ROOT/mdsim/devices), read and
// written as the md driver reads and writes them; what they say is the
// model's (model/superblock.h, model/superblock_updates.h). Raw system calls:
// inside a machine (the preload's requests, mdsim run under it) libc's
// would see a device's file as the node it stands for.
#pragma once

#include <cstdint>
#include <string>

#include "model/driver_rules.h"
#include "model/state.h"
#include "model/superblock.h"

namespace mdsim {

// The machine's device of this number as the md driver imports it: its size
// and its superblock of this metadata.
device_superblock read_superblock(const std::string& root, metadata_version metadata, unsigned major, unsigned minor);

// Writes the superblocks the change of array given updates (every_member:
// a machine being made, which gives each member one), as
// superblocks_to_write plans them: empty, or the reason naming the device's
// file. given's members that are written keep the array's count.
std::string write_superblocks(const std::string& root, array& given, bool every_member);
// mddev->utime: when the driver last wrote the array's superblocks, the
// latest update time of its members' that are not faulty (it stops writing
// to a faulty one). 0 when none can be read. Raw system calls, as the writes.
uint32_t last_written(const std::string& root, const array& a);

}  // namespace mdsim
