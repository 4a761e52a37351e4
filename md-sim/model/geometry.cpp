// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/geometry.h"

#include <algorithm>
#include <charconv>

namespace mdsim {

raid10_geometry raid10_layout(const array& a) {
    raid10_geometry g;
    const size_t space = a.layout.find(' ');
    // Without a space find gives npos, which min cuts down to the length of the text, so the parse
    // stays inside the string.
    const auto [end, ec] =
        std::from_chars(a.layout.data(), a.layout.data() + std::min(space, a.layout.size()), g.copies);
    // A count of 0 parses without error, so it is replaced here too: array_blocks divides by
    // copies.
    if (ec != std::errc() || g.copies < 1) g.copies = 2;
    g.near = a.layout.find("near") != std::string::npos ? g.copies : 1;
    g.offset = a.layout.find("offset") != std::string::npos;
    return g;
}

int raid10_layout_number(const array& a) {
    const raid10_geometry g = raid10_layout(a);
    // "2 near-copies" gives 2 | 1 << 8 = 258, "2 far-copies" 1 | 2 << 8 = 513, and the offset form
    // adds 65536 to that.
    return g.near == g.copies ? g.copies | 1 << 8 : 1 | g.copies << 8 | (g.offset ? 1 << 16 : 0);
}

std::string raid10_layout_text(uint32_t layout) {
    const uint32_t near = layout & 0xff, far = (layout >> 8) & 0xff;
    // The low byte decides: 258 reads as "2 near-copies", while 513 has 1 there and takes its
    // count from the next byte.
    return near > 1 ? std::to_string(near) + " near-copies"
                    : std::to_string(far) + ((layout & (1u << 16)) != 0 ? " offset-copies" : " far-copies");
}

namespace {

// At least 1, because the sums below divide by it and a negative count would turn huge in the
// cast.
uint64_t slots(const array& a) { return static_cast<uint64_t>(std::max(a.raid_disks, 1)); }
uint64_t parity(const array& a) { return static_cast<uint64_t>(a.traits().parity_disks); }
bool striped(const array& a) {
    return a.personality == personality_kind::raid0 || a.personality == personality_kind::linear;
}

}  // namespace

uint64_t member_share(const array& a) {
    const uint64_t disks = slots(a);
    if (striped(a)) return a.blocks / disks;
    // With no more disks than parity the subtraction would give zero or wrap, so such an array
    // falls through to the full size.
    if (parity(a) > 0 && disks > parity(a)) return a.blocks / (disks - parity(a));
    // Divides before it multiplies, so the remainder is dropped: 101 blocks on 3 disks with 2
    // copies give 33 * 2 = 66.
    if (a.personality == personality_kind::raid10)
        return a.blocks / disks * static_cast<uint64_t>(raid10_layout(a).copies);
    return a.blocks;
}

uint64_t array_blocks(const array& a, uint64_t share, const std::vector<uint64_t>& member_kib) {
    const uint64_t disks = slots(a);
    if (striped(a)) {
        const uint64_t chunk = a.chunk > 0 ? static_cast<uint64_t>(a.chunk) : 1;
        uint64_t blocks = 0;
        // Only whole chunks count: with a chunk of 64, members of 1000 and 1030 KiB add 960 and
        // 1024.
        for (const uint64_t k : member_kib) blocks += k / chunk * chunk;
        return blocks;
    }
    if (parity(a) > 0) return share * (disks > parity(a) ? disks - parity(a) : 1);
    if (a.personality == personality_kind::raid10) return share * disks / static_cast<uint64_t>(raid10_layout(a).copies);
    return share;
}

namespace {

// A member's share rounded up, in KiB: what its device must hold of data.
uint64_t share_rounded_up(const array& a) {
    const uint64_t disks = slots(a);
    const uint64_t kib = a.blocks;
    switch (a.personality) {
    case personality_kind::raid0:
    case personality_kind::linear:
        return (kib + disks - 1) / disks;
    case personality_kind::raid10: {
        const auto copies = static_cast<uint64_t>(raid10_layout(a).copies);
        return (kib * copies + disks - 1) / disks;
    }
    case personality_kind::raid4:
    case personality_kind::raid5:
    case personality_kind::raid6: {
        const uint64_t data = disks > parity(a) ? disks - parity(a) : 1;
        // Adding data - 1 first rounds up: 1000 KiB over 3 data disks needs 334 on each.
        return (kib + data - 1) / data;
    }
    default:
        return kib;  // mirrors and paths hold the whole array
    }
}

}  // namespace

uint64_t member_device_size(const array& a) {
    // Room for the superblock: 0.90's lies in the last 64 KiB; a 1.x one
    // before a data offset of 1 MiB.
    const uint64_t room = a.metadata == metadata_version::v0_90 ? 128 : 1024;
    const uint64_t bytes = (share_rounded_up(a) + room) * 1024;
    constexpr uint64_t unit = 65536;
    // A share of 1000 KiB with 0.90 metadata comes to 1128 KiB, rounded up to 18 units, 1152 KiB.
    return std::max<uint64_t>((bytes + unit - 1) / unit * unit, unit);
}

uint64_t device_size(const scenario& sc, const device_id& device) {
    for (const auto& d : sc.devices)
        if (d.type == device.type && d.major == device.major && d.minor == device.minor) return d.size;
    if (device.type == 'b' && device.major == md_major)
        if (const array* a = sc.driver.find(static_cast<int>(device.minor))) return a->inactive ? 0 : a->blocks * 1024;
    // An md device whose number has no array in the driver gets here too. The current arrays are
    // searched before the stopped ones, so a device listed in both is sized for the current one.
    if (device.type == 'b')
        for (const auto* list : {&sc.driver.arrays, &sc.driver.stopped})
            for (const auto& a : *list)
                for (const auto& m : a.members)
                    if (m.major == device.major && m.minor == device.minor) return member_device_size(a);
    return default_size(device);
}

}  // namespace mdsim
