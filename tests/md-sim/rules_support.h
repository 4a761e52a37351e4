// SPDX-License-Identifier: GPL-2.0-or-later
// What the in-process tests of the driver's rules share: the driver's state
// a scenario text describes, the names of loop devices as the machine's
// nodes would give them, and the devices a request reads superblocks of.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/driver_rules.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "model/superblock.h"

inline mdsim::state parse(const std::string& text) {
    std::string error;
    const auto sc = mdsim::parse_scenario(text, "s.scn", error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : mdsim::state{};
}

inline std::optional<std::string> loop_names(unsigned major, unsigned minor) {
    if (major == 7) return "loop" + std::to_string(minor);
    return std::nullopt;
}

// A device of the machine for ADD_NEW_DISK and HOT_ADD_DISK: its size and,
// where given, the superblock array `of` writes for member `as` (what
// mdadm --add or the driver left there), changed by `edit`.
struct device {
    unsigned minor = 0;
    uint64_t bytes = uint64_t{4} << 20;
    std::optional<mdsim::array> of{};
    mdsim::member as{};
    std::function<void(mdsim::superblock&)> edit{};
};

// What the machine reads of the devices for a request on an array of this
// metadata: the superblocks written as the array's, then read in its format.
inline std::vector<mdsim::device_superblock> read_as(const std::vector<device>& devices,
                                                     mdsim::metadata_version metadata) {
    std::vector<mdsim::device_superblock> out;
    for (const auto& d : devices) {
        mdsim::device_superblock read;
        read.major = 7;
        read.minor = d.minor;
        read.present = true;
        read.bytes = d.bytes;
        if (d.of && mdsim::superblock_offset(metadata, d.bytes, read.offset)) {
            const auto sb = std::make_unique<mdsim::superblock>();
            mdsim::member_superblock(*d.of, d.as, d.bytes, 0, *sb);
            if (d.edit) d.edit(*sb);
            unsigned char block[mdsim::superblock_bytes] = {};
            mdsim::encode_superblock(*sb, block);
            read.check = mdsim::decode_superblock(metadata, block, read.sb);
        }
        out.push_back(read);
    }
    return out;
}
