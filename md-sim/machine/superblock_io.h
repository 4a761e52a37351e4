// SPDX-License-Identifier: GPL-2.0-or-later
// The superblocks on the machine's devices (ROOT/mdsim/devices), read and
// written as the md driver reads and writes them; what they say is the
// model's (model/superblock.h, model/superblock_updates.h). The device files
// are reached from ROOT's descriptor, never through a link (root_files.h). Raw system calls:
// inside a machine (the preload's requests, mdsim run under it) libc's
// would see a device's file as the node it stands for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/driver_rules.h"
#include "model/state.h"
#include "model/superblock.h"

namespace mdsim {

// The machine's device of this number as the md driver imports it: its size
// and its superblock of this metadata.
device_superblock read_superblock(const std::string& root, metadata_version metadata, unsigned major, unsigned minor);

// The superblocks of a change, made ready before the change is kept and
// written after: encoded in memory, each device's file open, and the blocks
// they go to allocated (fallocate), so that writing them needs no new block
// of the file system and cannot fail for want of room. Where the file
// system cannot allocate ahead (EOPNOTSUPP) the write itself is the first
// to claim the room.
class superblock_writes {
public:
    superblock_writes() = default;
    ~superblock_writes();
    superblock_writes(const superblock_writes&) = delete;
    superblock_writes& operator=(const superblock_writes&) = delete;

    // Adds the superblocks the change of array given updates (every_member:
    // a machine being made, which gives each member one), as
    // superblocks_to_write plans them, written with update time now: empty,
    // or the reason naming the device's file. given's members that are
    // written keep the array's count.
    std::string prepare(const std::string& root, array& given, bool every_member, uint64_t now);
    // Writes what was prepared, in order: empty, or the reason naming the
    // device's file.
    std::string write();

private:
    struct piece {
        size_t file = 0;  // in fds_
        uint64_t offset = 0;
        std::string bytes;
    };
    std::string add_member(const std::string& root, const array& a, const member& m, uint64_t now);
    std::vector<long> fds_;
    std::vector<std::string> paths_;
    std::vector<piece> pieces_;
};

// Claims the blocks of a new device's file (all zeros yet) wherever a
// superblock of any metadata, or its bitmap's, may come to lie, so that
// writing one there later needs no new block: fallocate, or zeros written
// where the file system cannot allocate ahead. Empty, or the reason naming
// the file.
std::string claim_superblock_room(const std::string& root, const device_id& device);

// Writes the superblocks the change of array given updates at once
// (superblock_writes' prepare, then write): empty, or the reason.
std::string write_superblocks(const std::string& root, array& given, bool every_member);
// mddev->utime: when the driver last wrote the array's superblocks, the
// latest update time of its members' that are not faulty (it stops writing
// to a faulty one). 0 when none can be read. Raw system calls, as the writes.
uint32_t last_written(const std::string& root, const array& a);

}  // namespace mdsim
