// SPDX-License-Identifier: GPL-2.0-or-later
// The geometry of an array: the raid10 layout (its text, its copies, its
// number), each member's share of the array, the array's size from its
// members' shares, and the size of every device a machine has. The one place
// these sums are made; it calls nothing but the records of model/state.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/state.h"

namespace mdsim {

// A raid10 layout as its text says it ("2 near-copies", "2 far-copies",
// "2 offset-copies"): the copies of each block, and how many slots a group
// of copies spans (far and offset copies sit one device further on: groups
// of one). A layout text without a count of at least one has 2 copies.
struct raid10_geometry {
    int copies = 2;
    int near = 2;
    bool offset = false;
};
raid10_geometry raid10_layout(const array& a);
// raid10.c:setup_geo's number of it: near copies, far copies << 8, offset << 16.
int raid10_layout_number(const array& a);
// The text of a superblock's raid10 layout number.
std::string raid10_layout_text(uint32_t layout);

// The size of each member's share in KiB (dev_sectors / 2), chunk rounding
// aside, as GET_ARRAY_INFO reports it.
uint64_t member_share(const array& a);
// The array's size in KiB from each member's share (a superblock's size) and,
// for raid0 and linear, every member's data in KiB (the personalities' size
// functions).
uint64_t array_blocks(const array& a, uint64_t share, const std::vector<uint64_t>& member_kib);

// A new block device holds this many bytes (a small empty disk); a character
// device none.
inline constexpr uint64_t default_device_size = 65536;
// What a device made without a size of its own holds: default_device_size
// for a block device, nothing for a character device.
constexpr uint64_t default_size(const device_id& device) { return device.type == 'b' ? default_device_size : 0; }
// The bytes a member's device needs for its array: its share of the array's
// blocks, rounded up, and room for the superblock; at least 64 KiB.
uint64_t member_device_size(const array& a);
// The size a machine made from the scenario gives a device: the one the
// scenario gives; an array's, what its status line says (none while
// inactive); a member's, member_device_size; any other's default_size.
uint64_t device_size(const scenario& sc, const device_id& device);

}  // namespace mdsim
