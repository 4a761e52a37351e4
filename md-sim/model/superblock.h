// SPDX-License-Identifier: GPL-2.0-or-later
// The md superblock of a member device in the kernel's on-disk formats
// (md_p.h): mdp_superblock_s of metadata 0.90 at the end of the device, and
// mdp_superblock_1 of 1.0 (near the end), 1.1 (at the start) and 1.2 (4 KiB
// in). Encoding and decoding are pure and allocate nothing; the checksums
// are the kernel's (md.c:calc_sb_csum, calc_sb_1_csum). Calls only the
// model (state.h, md_abi.h, driver_rules.h's describe_array).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/md_abi.h"
#include "model/state.h"

namespace mdsim {

inline constexpr size_t superblock_bytes = 4096;  // MD_SB_BYTES; 1.x: MAX_SB_SIZE
inline constexpr uint32_t superblock_magic = 0xa92b4efc;
inline constexpr size_t superblock_disks_090 = 27;   // MD_SB_DISKS
inline constexpr size_t superblock_roles_1 = 1920;  // (4096 - 256) / 2

// 1.x roles that are no slot (MD_DISK_ROLE_*).
inline constexpr uint16_t role_spare = 0xffff;
inline constexpr uint16_t role_faulty = 0xfffe;
inline constexpr uint16_t role_journal = 0xfffd;

// 0.90 descriptor state bits (MD_DISK_*), as 1 << bit.
inline constexpr uint32_t sb_disk_faulty = 1u << 0;
inline constexpr uint32_t sb_disk_active = 1u << 1;
inline constexpr uint32_t sb_disk_sync = 1u << 2;
inline constexpr uint32_t sb_disk_removed = 1u << 3;
inline constexpr uint32_t sb_disk_write_mostly = 1u << 9;
inline constexpr uint32_t sb_disk_journal = 1u << 18;

// mdp_disk_t.
struct superblock_disk {
    uint32_t number = 0, major = 0, minor = 0, raid_disk = 0, state = 0;
    bool operator==(const superblock_disk&) const = default;
};

// The fields of either format that the model keeps; the rest is written as
// zeros. Times are seconds.
struct superblock {
    metadata_version metadata = metadata_version::v1_2;
    std::array<uint8_t, 16> uuid{};  // in the order mdadm prints it
    uint64_t ctime = 0;
    uint64_t utime = 0;
    int32_t level = 0;
    uint32_t layout = 0;
    uint32_t chunk_bytes = 0;
    uint32_t raid_disks = 0;
    uint64_t size = 0;  // each member's used size, in sectors (0.90 keeps KiB)
    uint64_t events = 0;
    uint32_t state = 0;  // 0.90: MD_SB_* bits
    uint64_t resync_offset = 0;  // 0.90: recovery_cp (32 bits); 1.x: resync_offset

    // 0.90 alone.
    uint32_t patch_version = 0;
    uint32_t md_minor = 0;
    uint32_t nr_disks = 0, active_disks = 0, working_disks = 0, failed_disks = 0, spare_disks = 0;
    superblock_disk disks[superblock_disks_090] = {};
    superblock_disk this_disk;

    // 1.x alone.
    char name[32] = {};
    uint32_t feature_map = 0;
    uint32_t bitmap_offset = 0;  // signed sectors from the superblock
    uint64_t data_offset = 0, data_size = 0, super_offset = 0;  // sectors
    uint64_t recovery_offset = 0;
    uint32_t dev_number = 0;
    std::array<uint8_t, 16> device_uuid{};
    uint8_t devflags = 0;  // WriteMostly1
    uint8_t bblog_shift = 0;
    uint16_t bblog_size = 0;
    uint32_t bblog_offset = 0;
    uint32_t max_dev = 0;
    uint16_t roles[superblock_roles_1] = {};
};

// Where the superblock of this metadata lies on a device of this size, in
// bytes; false when the device is too small to hold it (or the metadata is
// not persistent).
bool superblock_offset(metadata_version metadata, uint64_t device_bytes, uint64_t& offset);
// The smallest device that holds the superblock at all.
uint64_t smallest_device(metadata_version metadata);

// The 4096 bytes of the superblock, checksum included. 1.x bytes past
// 256 + 2 * max_dev are zero.
void encode_superblock(const superblock& sb, unsigned char (&out)[superblock_bytes]);

// The superblock of an internal bitmap (md-bitmap.h bitmap_super_t), which
// a 1.x member of an array with a bitmap holds bitmap_offset sectors from
// its superblock: mdadm counts the bitmap present only when its magic and
// the array's UUID are there. chunk_bytes: the bitmap's chunk.
inline constexpr size_t bitmap_super_bytes = 256;
void encode_bitmap_super(const superblock& sb, uint32_t chunk_bytes, unsigned char (&out)[bitmap_super_bytes]);
// The chunk of a bitmap line ("1/1 pages [4KB], 65536KB chunk"), in bytes;
// 64 MiB when it names none.
uint32_t bitmap_chunk_bytes(std::string_view bitmap_line);

// What decode_superblock found.
enum class superblock_check : uint8_t { ok, no_magic, bad_version, bad_checksum, bad_max_dev };
// The message of each (for a member's device, after its name).
const char* superblock_problem(superblock_check check);
// Reads the superblock of this metadata from its 4096 bytes.
superblock_check decode_superblock(metadata_version metadata, const unsigned char (&in)[superblock_bytes],
                                   superblock& sb);

// The kernel's checksums of a superblock's bytes (sb_csum itself counted as 0).
uint32_t checksum_090(const unsigned char (&in)[superblock_bytes]);
uint32_t checksum_1(const unsigned char (&in)[superblock_bytes], uint32_t max_dev);

// mdadm's UUID form: four groups of eight hex digits joined by ':'.
bool parse_uuid(std::string_view text, std::array<uint8_t, 16>& uuid);
std::string format_uuid(const std::array<uint8_t, 16>& uuid);

// The superblock the driver writes to member m of array a, whose device
// holds device_bytes, at update time now (md.c:super_90_sync,
// super_1_sync, over what mdadm's create wrote).
void member_superblock(const array& a, const member& m, uint64_t device_bytes, uint64_t now, superblock& sb);

}  // namespace mdsim
