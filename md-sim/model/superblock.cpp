// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/superblock.h"

#include <algorithm>
#include <cstring>

#include "model/driver_rules.h"

namespace mdsim {

namespace {

// Device sizes and superblock offsets pass through the interface in bytes, while the placement
// arithmetic and most sizes in struct superblock are in sectors. Converting bytes to sectors drops
// a partial last sector.
constexpr uint64_t sector = 512;
// MD_RESERVED_SECTORS: 0.90 keeps the last 64 KiB (aligned) for itself.
constexpr uint64_t reserved_090 = 65536 / sector;
constexpr size_t header_1 = 256;  // sizeof(struct mdp_superblock_1)

// 0.90: 32-bit words in the host's order, at word offsets.
void put_word(unsigned char (&b)[superblock_bytes], size_t word, uint32_t v) { std::memcpy(b + word * 4, &v, 4); }
// The copy through memcpy works at any alignment of the byte buffer and keeps the host's byte
// order, so a 0.90 image made on a host of one byte order does not decode on a host of the other.
uint32_t get_word(const unsigned char (&b)[superblock_bytes], size_t word) {
    uint32_t v;
    std::memcpy(&v, b + word * 4, 4);
    return v;
}

// 1.x: little-endian fields at byte offsets.
template <typename Int>
void put_le(unsigned char (&b)[superblock_bytes], size_t at, Int v) {
    // Shifting the value instead of copying its memory gives the same bytes on every host: a
    // 16-bit 0x1234 is stored as 34 12.
    for (size_t i = 0; i < sizeof(Int); ++i) b[at + i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
}
template <typename Int>
Int get_le(const unsigned char (&b)[superblock_bytes], size_t at) {
    uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift, since a shift of up to 56 would overflow
    // the int that a byte promotes to.
    for (size_t i = 0; i < sizeof(Int); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return static_cast<Int>(v);
}

// The four words of a 0.90 UUID are mdadm's four groups (md_p.h set_uuid0..3).
uint32_t uuid_word(const std::array<uint8_t, 16>& u, size_t i) {
    // The first byte of a group becomes the top of the word, so bytes 01 23 45 67 give 0x01234567
    // and the word prints in hex as the group does. set_uuid_word is the exact inverse.
    return static_cast<uint32_t>(u[4 * i]) << 24 | static_cast<uint32_t>(u[4 * i + 1]) << 16 |
           static_cast<uint32_t>(u[4 * i + 2]) << 8 | u[4 * i + 3];
}
void set_uuid_word(std::array<uint8_t, 16>& u, size_t i, uint32_t w) {
    for (size_t k = 0; k < 4; ++k) u[4 * i + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
}

// Word offsets of mdp_superblock_s.
constexpr size_t w_magic = 0, w_major = 1, w_minor = 2, w_patch = 3, w_uuid0 = 5, w_ctime = 6, w_level = 7,
                 w_size = 8, w_nr_disks = 9, w_raid_disks = 10, w_md_minor = 11, w_uuid1 = 13, w_utime = 32,
                 w_state = 33, w_active = 34, w_working = 35, w_failed = 36, w_spare = 37, w_csum = 38,
                 w_recovery_cp = 43, w_layout = 64, w_chunk = 65, w_disks = 128, w_this_disk = 992;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// The two halves of a 64-bit event count swap places with the host's byte order, so that the pair
// of words in memory reads as one native 64-bit integer.
constexpr size_t w_events_hi = 39, w_events_lo = 40, w_cp_events_hi = 41, w_cp_events_lo = 42;
#else
constexpr size_t w_events_lo = 39, w_events_hi = 40, w_cp_events_lo = 41, w_cp_events_hi = 42;
#endif

// Writes the first five words of a descriptor. Descriptors are 32 words apart, and the other 27
// words keep the zeros encode_superblock put there.
void put_disk(unsigned char (&b)[superblock_bytes], size_t word, const superblock_disk& d) {
    put_word(b, word, d.number);
    put_word(b, word + 1, d.major);
    put_word(b, word + 2, d.minor);
    put_word(b, word + 3, d.raid_disk);
    put_word(b, word + 4, d.state);
}
superblock_disk get_disk(const unsigned char (&b)[superblock_bytes], size_t word) {
    return {get_word(b, word), get_word(b, word + 1), get_word(b, word + 2), get_word(b, word + 3),
            get_word(b, word + 4)};
}

// Byte offsets of mdp_superblock_1.
constexpr size_t b_magic = 0, b_major = 4, b_feature = 8, b_uuid = 16, b_name = 32, b_ctime = 64, b_level = 72,
                 b_layout = 76, b_size = 80, b_chunk = 88, b_raid_disks = 92, b_bitmap_offset = 96,
                 b_data_offset = 128, b_data_size = 136, b_super_offset = 144, b_recovery_offset = 152,
                 b_dev_number = 160, b_device_uuid = 168, b_devflags = 184, b_bblog_shift = 185, b_bblog_size = 186,
                 b_bblog_offset = 188, b_utime = 192, b_events = 200, b_resync_offset = 208, b_csum = 216,
                 b_max_dev = 220, b_roles = 256;

// MD_SUPERBLOCK_1_TIME_SEC_MASK: the low 40 bits of a 1.x time are seconds.
constexpr uint64_t time_seconds_1 = (uint64_t{1} << 40) - 1;

// Adds the carries above bit 31 back into the low word, once: 0x200000005 becomes 5 + 2 = 7. A
// carry out of that addition is dropped by the cast, and both checksums must do this alike to
// match what is stored on disk.
uint32_t fold(uint64_t sum) { return static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32)); }

}  // namespace

// offset is written only when the result is true, so a caller that ignores the result must
// initialize it first, as layout_1 and member_superblock do with 0.
bool superblock_offset(metadata_version metadata, uint64_t device_bytes, uint64_t& offset) {
    const uint64_t sectors = device_bytes / sector;
    switch (metadata) {
    case metadata_version::v0_90:
        // md_p.h:MD_NEW_SIZE_SECTORS.
        if ((sectors & ~(reserved_090 - 1)) < reserved_090) return false;
        // The size is rounded down to a multiple of 128 sectors and one such block is taken off. A
        // device of 1000 sectors rounds to 896 and has its superblock at sector 768, byte 393216.
        // The check above keeps the unsigned subtraction from wrapping.
        offset = ((sectors & ~(reserved_090 - 1)) - reserved_090) * sector;
        return true;
    case metadata_version::v1_0:
        // md.c:super_1_load: 8 KiB from the end, 4 KiB aligned.
        if (sectors < 16) return false;
        // Clearing the low three bits aligns down to 8 sectors: 2053 sectors less 16 is 2037,
        // which becomes sector 2032. Below 16 sectors the subtraction would wrap, hence the check
        // before it.
        offset = ((sectors - 16) & ~uint64_t{7}) * sector;
        return true;
    case metadata_version::v1_1:
        if (device_bytes < superblock_bytes) return false;
        offset = 0;
        return true;
    case metadata_version::v1_2:
        // The first 4 KiB are skipped and the superblock takes the next 4 KiB, so both must fit.
        if (device_bytes < 2 * superblock_bytes) return false;
        offset = superblock_bytes;
        return true;
    case metadata_version::non_persistent:
        break;
    }
    return false;
}

// These limits must agree with the size checks in superblock_offset: a device of exactly this size
// is accepted there and one a sector smaller is refused. For 0.90 and 1.0 the superblock then lies
// at offset 0. Metadata that is not persistent gives 0.
uint64_t smallest_device(metadata_version metadata) {
    switch (metadata) {
    case metadata_version::v0_90: return reserved_090 * sector;
    case metadata_version::v1_0: return 16 * sector;
    case metadata_version::v1_1: return superblock_bytes;
    case metadata_version::v1_2: return 2 * superblock_bytes;
    case metadata_version::non_persistent: break;
    }
    return 0;
}

// Sums the 1024 words in the host's order, leaving out the checksum's own word. The result is
// therefore the same before and after the checksum is stored, which lets encode_090 and decode_090
// share it.
uint32_t checksum_090(const unsigned char (&in)[superblock_bytes]) {
    uint64_t sum = 0;
    for (size_t i = 0; i < superblock_bytes / 4; ++i)
        if (i != w_csum) sum += get_word(in, i);
    return fold(sum);
}

uint32_t checksum_1(const unsigned char (&in)[superblock_bytes], uint32_t max_dev) {
    // 256 bytes and two a device, in 32-bit words, a last half word alone.
    size_t size = header_1 + 2 * static_cast<size_t>(std::min<uint32_t>(max_dev, superblock_roles_1));
    // Sixty-four bits hold the carries of up to 1024 words without loss until fold brings them
    // back in.
    uint64_t sum = 0;
    size_t at = 0;
    for (; size >= 4; size -= 4, at += 4)
        if (at != b_csum) sum += get_le<uint32_t>(in, at);
    // An odd role count leaves two bytes over: with max_dev 3 the size is 262, that is 65 whole
    // words and one half word. The limit on max_dev keeps the reads within the 4096 bytes.
    if (size == 2) sum += get_le<uint16_t>(in, at);
    return fold(sum);
}

namespace {

// Expects out to be zeroed already, since words it does not write, such as the checkpoint's event
// count of an array that is not clean, must read as zero and enter the checksum.
void encode_090(const superblock& sb, unsigned char (&out)[superblock_bytes]) {
    put_word(out, w_magic, superblock_magic);
    put_word(out, w_major, 0);
    put_word(out, w_minor, 90);
    put_word(out, w_patch, sb.patch_version);
    put_word(out, w_uuid0, uuid_word(sb.uuid, 0));
    for (size_t i = 1; i < 4; ++i) put_word(out, w_uuid1 + i - 1, uuid_word(sb.uuid, i));
    put_word(out, w_ctime, static_cast<uint32_t>(sb.ctime));
    put_word(out, w_level, static_cast<uint32_t>(sb.level));
    // 0.90 stores KiB in 32 bits, so an odd last sector is lost and higher bits are cut off.
    // decode_090 multiplies by two again.
    put_word(out, w_size, static_cast<uint32_t>(sb.size / 2));
    put_word(out, w_nr_disks, sb.nr_disks);
    put_word(out, w_raid_disks, sb.raid_disks);
    put_word(out, w_md_minor, sb.md_minor);
    put_word(out, w_utime, static_cast<uint32_t>(sb.utime));
    put_word(out, w_state, sb.state);
    put_word(out, w_active, sb.active_disks);
    put_word(out, w_working, sb.working_disks);
    put_word(out, w_failed, sb.failed_disks);
    put_word(out, w_spare, sb.spare_disks);
    put_word(out, w_events_lo, static_cast<uint32_t>(sb.events));
    put_word(out, w_events_hi, static_cast<uint32_t>(sb.events >> 32));
    // A clean array's checkpoint is its event count (super_90_sync).
    if (sb.state & sb_clean) {
        put_word(out, w_cp_events_lo, static_cast<uint32_t>(sb.events));
        put_word(out, w_cp_events_hi, static_cast<uint32_t>(sb.events >> 32));
    }
    put_word(out, w_recovery_cp, static_cast<uint32_t>(sb.resync_offset));
    put_word(out, w_layout, sb.layout);
    put_word(out, w_chunk, sb.chunk_bytes);
    // The 27 descriptors of 32 words run from word 128 up to word 992, exactly where this_disk
    // begins.
    for (size_t i = 0; i < superblock_disks_090; ++i) put_disk(out, w_disks + 32 * i, sb.disks[i]);
    put_disk(out, w_this_disk, sb.this_disk);
    // The checksum covers every other word, so it has to be computed after all of them are in
    // place.
    put_word(out, w_csum, checksum_090(out));
}

// Like encode_090 this relies on a zeroed buffer: bytes it leaves alone, and those past the last
// role, stay zero.
void encode_1(const superblock& sb, unsigned char (&out)[superblock_bytes]) {
    put_le<uint32_t>(out, b_magic, superblock_magic);
    put_le<uint32_t>(out, b_major, 1);
    put_le<uint32_t>(out, b_feature, sb.feature_map);
    std::memcpy(out + b_uuid, sb.uuid.data(), 16);
    std::memcpy(out + b_name, sb.name, sizeof sb.name);
    put_le<uint64_t>(out, b_ctime, sb.ctime & time_seconds_1);
    put_le<uint32_t>(out, b_level, static_cast<uint32_t>(sb.level));
    put_le<uint32_t>(out, b_layout, sb.layout);
    put_le<uint64_t>(out, b_size, sb.size);
    // 1.x records the chunk in sectors, 0.90 in bytes. A 64 KiB chunk is stored as 128 here, and
    // decode_1 turns it back into 65536.
    put_le<uint32_t>(out, b_chunk, sb.chunk_bytes / 512);
    put_le<uint32_t>(out, b_raid_disks, sb.raid_disks);
    put_le<uint32_t>(out, b_bitmap_offset, sb.bitmap_offset);
    put_le<uint64_t>(out, b_data_offset, sb.data_offset);
    put_le<uint64_t>(out, b_data_size, sb.data_size);
    put_le<uint64_t>(out, b_super_offset, sb.super_offset);
    put_le<uint64_t>(out, b_recovery_offset, sb.recovery_offset);
    put_le<uint32_t>(out, b_dev_number, sb.dev_number);
    std::memcpy(out + b_device_uuid, sb.device_uuid.data(), 16);
    out[b_devflags] = sb.devflags;
    out[b_bblog_shift] = sb.bblog_shift;
    put_le<uint16_t>(out, b_bblog_size, sb.bblog_size);
    put_le<uint32_t>(out, b_bblog_offset, sb.bblog_offset);
    put_le<uint64_t>(out, b_utime, sb.utime & time_seconds_1);
    put_le<uint64_t>(out, b_events, sb.events);
    put_le<uint64_t>(out, b_resync_offset, sb.resync_offset);
    // The limited count is used for the stored max_dev, the role loop and the checksum alike. If
    // they differed, decode_1 would sum another length than was written, and a larger count would
    // run past the roles array.
    const uint32_t max_dev = std::min<uint32_t>(sb.max_dev, superblock_roles_1);
    put_le<uint32_t>(out, b_max_dev, max_dev);
    for (size_t i = 0; i < max_dev; ++i) put_le<uint16_t>(out, b_roles + 2 * i, sb.roles[i]);
    put_le<uint32_t>(out, b_csum, checksum_1(out, max_dev));
}

}  // namespace

void encode_superblock(const superblock& sb, unsigned char (&out)[superblock_bytes]) {
    // Must come before either encoder: it clears what the buffer held before, which would
    // otherwise end up on disk and in the checksum.
    std::memset(out, 0, sizeof out);
    if (sb.metadata == metadata_version::v0_90) encode_090(sb, out);
    else encode_1(sb, out);
}

void encode_bitmap_super(const superblock& sb, uint32_t chunk_bytes, unsigned char (&out)[bitmap_super_bytes]) {
    std::memset(out, 0, sizeof out);
    // Writes the low bytes of v least significant first, as put_le does, but with the width as an
    // argument and into the smaller bitmap buffer.
    const auto put = [&](size_t at, uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, 0x6d746962, 4);  // BITMAP_MAGIC
    put(4, 4, 4);           // BITMAP_MAJOR_HI
    std::memcpy(out + 8, sb.uuid.data(), 16);
    put(24, sb.events, 8);
    // The same count as events, so the bitmap starts out with nothing recorded as changed after
    // its last clearing.
    put(32, sb.events, 8);  // events_cleared
    put(40, sb.size, 8);    // sync_size
    put(52, chunk_bytes, 4);
    put(56, 5, 4);  // daemon_sleep, seconds
}

uint32_t bitmap_chunk_bytes(std::string_view line) {
    const size_t end = line.find("KB chunk");
    // A line without the text gives the default of 64 MiB. The page size in "[4KB]" does not
    // match, because "KB" is followed there by a bracket and not by " chunk".
    if (end == std::string_view::npos) return 64u << 20;
    // Walks back from the unit over the digits before it: in "65536KB chunk" this leaves 65536,
    // which is returned as 67108864 bytes.
    size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    uint32_t kib = 0;
    // A number that does not parse, is zero or exceeds the limit falls back to the same default as
    // a line that names no chunk.
    if (!parse_decimal(line.substr(start, end - start), kib) || kib == 0 || kib > (1u << 22)) return 64u << 20;
    return kib * 1024;
}

const char* superblock_problem(superblock_check check) {
    switch (check) {
    case superblock_check::ok: return "a valid superblock";
    case superblock_check::no_magic: return "no md superblock";
    case superblock_check::bad_version: return "a superblock of another version";
    case superblock_check::bad_checksum: return "a superblock with a wrong checksum";
    case superblock_check::bad_max_dev: return "a superblock with more devices than it can hold";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return "";
}

namespace {

// A 0.90 superblock: its magic, version and checksum checked, then its fields.
superblock_check decode_090(const unsigned char (&in)[superblock_bytes], superblock& sb) {
    // The order of the checks decides the message: a device without a superblock reports no_magic
    // and not a wrong checksum. No field is taken over until all three checks pass.
    if (get_word(in, w_magic) != superblock_magic) return superblock_check::no_magic;
    if (get_word(in, w_major) != 0 || get_word(in, w_minor) != 90) return superblock_check::bad_version;
    if (get_word(in, w_csum) != checksum_090(in)) return superblock_check::bad_checksum;
    sb.patch_version = get_word(in, w_patch);
    set_uuid_word(sb.uuid, 0, get_word(in, w_uuid0));
    for (size_t i = 1; i < 4; ++i) set_uuid_word(sb.uuid, i, get_word(in, w_uuid1 + i - 1));
    sb.ctime = get_word(in, w_ctime);
    // The level is signed, and the cast brings back negative levels that encode_090 stored as
    // unsigned words.
    sb.level = static_cast<int32_t>(get_word(in, w_level));
    sb.size = uint64_t{get_word(in, w_size)} * 2;
    sb.nr_disks = get_word(in, w_nr_disks);
    sb.raid_disks = get_word(in, w_raid_disks);
    sb.md_minor = get_word(in, w_md_minor);
    sb.utime = get_word(in, w_utime);
    sb.state = get_word(in, w_state);
    sb.active_disks = get_word(in, w_active);
    sb.working_disks = get_word(in, w_working);
    sb.failed_disks = get_word(in, w_failed);
    sb.spare_disks = get_word(in, w_spare);
    sb.events = uint64_t{get_word(in, w_events_hi)} << 32 | get_word(in, w_events_lo);
    sb.resync_offset = get_word(in, w_recovery_cp);
    sb.layout = get_word(in, w_layout);
    sb.chunk_bytes = get_word(in, w_chunk);
    for (size_t i = 0; i < superblock_disks_090; ++i) sb.disks[i] = get_disk(in, w_disks + 32 * i);
    sb.this_disk = get_disk(in, w_this_disk);
    return superblock_check::ok;
}

// A 1.x superblock: its magic, version, role count and checksum checked, then its fields.
superblock_check decode_1(const unsigned char (&in)[superblock_bytes], superblock& sb) {
    if (get_le<uint32_t>(in, b_magic) != superblock_magic) return superblock_check::no_magic;
    if (get_le<uint32_t>(in, b_major) != 1) return superblock_check::bad_version;
    sb.max_dev = get_le<uint32_t>(in, b_max_dev);
    // This has to precede the checksum, whose length depends on max_dev, and the role loop, which
    // would write past sb.roles. On this failure sb.max_dev keeps the value that was read.
    if (sb.max_dev > superblock_roles_1) return superblock_check::bad_max_dev;
    if (get_le<uint32_t>(in, b_csum) != checksum_1(in, sb.max_dev)) return superblock_check::bad_checksum;
    sb.feature_map = get_le<uint32_t>(in, b_feature);
    std::memcpy(sb.uuid.data(), in + b_uuid, 16);
    std::memcpy(sb.name, in + b_name, sizeof sb.name);
    // Only the seconds are kept. encode_1 applies the same mask, so whatever stands above bit 39
    // is lost in a round trip.
    sb.ctime = get_le<uint64_t>(in, b_ctime) & time_seconds_1;
    sb.level = static_cast<int32_t>(get_le<uint32_t>(in, b_level));
    sb.layout = get_le<uint32_t>(in, b_layout);
    sb.size = get_le<uint64_t>(in, b_size);
    sb.chunk_bytes = get_le<uint32_t>(in, b_chunk) * 512;
    sb.raid_disks = get_le<uint32_t>(in, b_raid_disks);
    sb.bitmap_offset = get_le<uint32_t>(in, b_bitmap_offset);
    sb.data_offset = get_le<uint64_t>(in, b_data_offset);
    sb.data_size = get_le<uint64_t>(in, b_data_size);
    sb.super_offset = get_le<uint64_t>(in, b_super_offset);
    sb.recovery_offset = get_le<uint64_t>(in, b_recovery_offset);
    sb.dev_number = get_le<uint32_t>(in, b_dev_number);
    std::memcpy(sb.device_uuid.data(), in + b_device_uuid, 16);
    sb.devflags = in[b_devflags];
    sb.bblog_shift = in[b_bblog_shift];
    sb.bblog_size = get_le<uint16_t>(in, b_bblog_size);
    sb.bblog_offset = get_le<uint32_t>(in, b_bblog_offset);
    sb.utime = get_le<uint64_t>(in, b_utime) & time_seconds_1;
    sb.events = get_le<uint64_t>(in, b_events);
    sb.resync_offset = get_le<uint64_t>(in, b_resync_offset);
    for (size_t i = 0; i < sb.max_dev; ++i) sb.roles[i] = get_le<uint16_t>(in, b_roles + 2 * i);
    return superblock_check::ok;
}

}  // namespace

superblock_check decode_superblock(metadata_version metadata, const unsigned char (&in)[superblock_bytes],
                                   superblock& sb) {
    // The caller's old contents are gone even when decoding fails, so sb is meaningful only after
    // ok. The reset also leaves the fields of the other format, and the roles past max_dev, at
    // their defaults.
    sb = superblock{};
    sb.metadata = metadata;
    // Any metadata but 0.90 is read as 1.x. The minor version is not told from the bytes, as 1.0,
    // 1.1 and 1.2 share one layout and differ in where it lies, so sb.metadata repeats what the
    // caller asked for.
    return metadata == metadata_version::v0_90 ? decode_090(in, sb) : decode_1(in, sb);
}

bool parse_uuid(std::string_view text, std::array<uint8_t, 16>& uuid) {
    // Four groups of eight digits and three colons make 35 characters. With this length fixed,
    // exactly 32 digits are read and digit / 2 never passes 15.
    if (text.size() != 35) return false;
    std::array<uint8_t, 16> out{};
    for (size_t i = 0, digit = 0; i < text.size(); ++i) {
        // The colons stand at positions 8, 17 and 26, each the ninth character of its run.
        if (i % 9 == 8) {
            if (text[i] != ':') return false;
            continue;
        }
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        // The earlier digit moves to the high half as the later one arrives: "a9" makes 0x0a and
        // then 0xa9.
        out[digit / 2] = static_cast<uint8_t>(out[digit / 2] << 4 | v);
        ++digit;
    }
    // Assigned only after the whole text is accepted, so a failed parse leaves the caller's uuid
    // as it was.
    uuid = out;
    return true;
}

std::string format_uuid(const std::array<uint8_t, 16>& uuid) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        // A colon goes before bytes 4, 8 and 12. The digits are lower case, so text parsed from
        // upper case comes back in lower case.
        if (i != 0 && i % 4 == 0) out += ':';
        out += hex[uuid[i] >> 4];
        out += hex[uuid[i] & 15];
    }
    return out;
}

}  // namespace mdsim

namespace mdsim {

namespace {

// Each member's used size in sectors (dev_sectors), as GET_ARRAY_INFO's size.
uint64_t member_share_sectors(const array& a) {
    const array_info info = describe_array(a);
    // describe_array gives KiB, doubled here to sectors. A negative size counts as 0, since the
    // cast would otherwise make it enormous.
    return info.size < 0 ? 0 : static_cast<uint64_t>(info.size) * 2;
}

// 0.90: the patch level mdadm's create leaves.
constexpr uint32_t superblock_patch_090 = 0;

// Where mdadm's create puts a 1.x member's data, bad block log and bitmap
// (sectors; the log and the bitmap from the superblock's start).
struct superblock_layout {
    uint64_t data_offset = 0, data_size = 0;
    uint16_t bblog_size = 0;
    uint32_t bblog_offset = 0, bitmap_offset = 0, max_dev = 0;
};
superblock_layout layout_1(const array& a, uint64_t device_bytes) {
    superblock_layout l;
    const uint64_t sectors = device_bytes / 512;
    // Room for 128 devices (a 512-byte superblock), whatever the array has.
    l.max_dev = 128;
    // A bitmap of 4 KiB right after the superblock, where a personality
    // with redundancy has room for one; the bad block log after that.
    const bool redundant = a.personality != personality_kind::raid0 && a.personality != personality_kind::linear;
    // In sectors: 8 are 4 KiB. Without redundancy no room is kept and the bad block log moves up,
    // from 16 sectors after the superblock to 8.
    const uint32_t bitmap_space = redundant ? 8 : 0;
    l.bitmap_offset = 8;
    l.bblog_size = 8;
    l.bblog_offset = 8 + bitmap_space;
    // mdadm's headroom before the data: 128 MiB, halved while more than a
    // thousandth of the device and above two chunks; then whole MiB.
    const array_info info = describe_array(a);
    // A negative chunk size is taken as 0 before the cast to unsigned.
    const uint64_t chunk = static_cast<uint64_t>(std::max(info.chunk_size, 0)) / 512;
    // In sectors, 262144 to begin with. A 1 GiB device has 2097152 sectors; without a chunk size
    // the halving stops at 2048, as 2048 * 1024 no longer exceeds that. With a 512 KiB chunk, 1024
    // sectors, it stops at 4096, because half of that is below 4 * 1024. On a tiny device without
    // a chunk it can reach 0, which ends the loop.
    uint64_t headroom = 128 * 1024 * 2;
    while ((headroom << 10) > sectors && headroom / 2 >= chunk * 2 * 2) headroom >>= 1;
    if (a.metadata == metadata_version::v1_0) {
        // The superblock at the end, the log and the bitmap before it.
        uint64_t offset = 0;
        // On a device too small for the superblock offset stays 0, and data_size below then comes
        // out as 0.
        superblock_offset(a.metadata, device_bytes, offset);
        // The offsets are signed sectors kept in unsigned fields: -8 is stored as 0xfffffff8 and
        // means 4 KiB before the superblock.
        l.bblog_offset = static_cast<uint32_t>(-8);
        l.bitmap_offset = static_cast<uint32_t>(-static_cast<int32_t>(8 + bitmap_space));
        const uint64_t before = offset / 512;
        l.data_offset = 0;
        // The data runs from the start of the device up to the bitmap and the log. With a
        // superblock at sector 2032 and room for both, 2032 - 16 leaves 2016 sectors. The
        // comparison keeps the subtraction from wrapping.
        l.data_size = before > 8 + bitmap_space ? before - 8 - bitmap_space : 0;
        return l;
    }
    // Rounds up to whole MiB, 2048 sectors, and never below one MiB even when the halving went
    // down to 0. A device no larger than that has a data_size of 0.
    l.data_offset = std::max<uint64_t>((headroom + 2047) / 2048 * 2048, 2048);
    l.data_size = sectors > l.data_offset ? sectors - l.data_offset : 0;
    return l;
}

// What the 1.x superblock of a member says of it (md.c:super_1_sync).
uint16_t role_of(const member& m) {
    // Tested first, so a faulty member is recorded as faulty even while it still has a slot.
    if (m.faulty) return role_faulty;
    // A member still recovering into a slot already gets that slot's number. super_1_sync marks it
    // with feature_recovery_offset, which is what tells it from one in sync.
    if (m.in_sync() || (m.role >= 0 && !m.journal)) return static_cast<uint16_t>(m.role);
    if (m.journal) return role_journal;
    return role_spare;
}

}  // namespace

namespace {

// md.c:super_90_sync, over a superblock of zeros.
void super_90_sync(const array& a, const member& m, bool clean, superblock& sb) {
    // md.c:super_90_sync, over a superblock of zeros.
    sb.patch_version = superblock_patch_090;
    sb.md_minor = static_cast<uint32_t>(a.number);
    sb.state = (clean ? sb_clean : 0) | (a.bitmap ? sb_bitmap_present : 0);
    sb.resync_offset = clean ? 0xffffffff : 0;
    // Slot 0 starts out removed (not faulty), so that a missing first
    // slot counts no failure.
    sb.disks[0].state = sb_disk_removed;
    for (auto it = a.members.rbegin(); it != a.members.rend(); ++it) {
        const member& o = *it;
        // Members without a place in the table are left out of the counts as well as the
        // descriptors.
        if (o.desc < 0 || o.desc >= static_cast<int>(superblock_disks_090)) continue;
        superblock_disk& d = sb.disks[o.desc];
        const bool active = o.in_sync();
        d.number = static_cast<uint32_t>(o.desc);
        d.major = o.major;
        d.minor = o.minor;
        // An active member shows the slot it fills; a faulty or spare one has none to show and
        // repeats its own number.
        d.raid_disk = static_cast<uint32_t>(active ? o.role : o.desc);
        ++sb.nr_disks;
        if (o.faulty) {
            d.state = sb_disk_faulty;
        } else if (active) {
            d.state = sb_disk_active | sb_disk_sync;
            ++sb.active_disks, ++sb.working_disks;
        } else {
            ++sb.spare_disks, ++sb.working_disks;
        }
        if (o.write_mostly) d.state |= sb_disk_write_mostly;
    }
    // The slots no member holds: removed and faulty.
    for (int i = 0; i < a.raid_disks && i < static_cast<int>(superblock_disks_090); ++i) {
        superblock_disk& d = sb.disks[i];
        // Tells an untouched descriptor from a used one: members from number 1 on have a nonzero
        // number, and slot 0 was given a state above. With three slots and members 0 and 1,
        // descriptor 2 becomes removed and faulty and failed_disks is 1.
        if (d.state == 0 && d.number == 0) {
            d = {static_cast<uint32_t>(i), 0, 0, static_cast<uint32_t>(i), sb_disk_removed | sb_disk_faulty};
            ++sb.failed_disks;
        }
    }
    // Copied last, so that it matches the finished descriptor in the table. A member outside the
    // table keeps a this_disk of zeros.
    if (m.desc >= 0 && m.desc < static_cast<int>(superblock_disks_090)) sb.this_disk = sb.disks[m.desc];
}

// A device UUID for a member given none: one from the array's and the
// member's number.
std::array<uint8_t, 16> derived_device_uuid(const array& a, const member& m) {
    std::array<uint8_t, 16> uuid{};
    // The FNV-1a hash, over the array's UUID and then the member's number. Nothing random enters,
    // so the same member gets the same UUID each time its superblock is made.
    uint64_t h = 0xcbf29ce484222325ull;
    for (const uint8_t b : a.uuid) h = (h ^ b) * 0x100000001b3ull;
    for (size_t i = 0; i < 16; ++i) {
        // The hash runs on from byte to byte with the index mixed in, and each UUID byte is taken
        // from bits 24 to 31 of the new state.
        h = (h ^ static_cast<uint64_t>(m.desc + 1) ^ i) * 0x100000001b3ull;
        uuid[i] = static_cast<uint8_t>(h >> 24);
    }
    return uuid;
}

// md.c:super_1_sync, over what mdadm's create wrote; the superblock lies at
// offset of a device of device_bytes.
void super_1_sync(const array& a, const member& m, uint64_t device_bytes, uint64_t offset, bool clean,
                  superblock& sb) {
    // A name longer than 32 bytes is cut. One of 32 or more has no terminating zero; a shorter one
    // is padded by the zeros of the fresh superblock.
    std::memcpy(sb.name, a.name.data(), std::min(a.name.size(), sizeof sb.name));
    sb.super_offset = offset / 512;
    const superblock_layout place = layout_1(a, device_bytes);
    sb.data_offset = place.data_offset;
    sb.data_size = place.data_size;
    sb.bblog_size = place.bblog_size;
    sb.bblog_offset = place.bblog_offset;
    if (a.bitmap) {
        // The offset and its feature bit are set together, so an array without a bitmap records
        // neither, although layout_1 may have kept room for one.
        sb.feature_map |= feature_bitmap_offset;
        sb.bitmap_offset = place.bitmap_offset;
    }
    // All ones marks the resync as finished; 0 means that it has everything still to do.
    sb.resync_offset = clean ? ~uint64_t{0} : 0;
    // mdadm's create numbers the devices in the order they join, and the
    // kernel keeps that number; a multipath array numbers its paths
    // otherwise in the driver (measured: loop2[0] with dev_number 2), so
    // its superblocks index their roles by the driver's numbers.
    sb.dev_number = static_cast<uint32_t>(m.desc);
    // The member is found by its address, so m must refer to an element of a.members; a copy would
    // match none and keep its desc.
    if (a.personality == personality_kind::multipath)
        for (size_t i = 0; i < a.members.size(); ++i)
            if (&a.members[i] == &m) sb.dev_number = static_cast<uint32_t>(i);
    // A number recorded with the member overrides both choices above.
    if (m.number >= 0) sb.dev_number = static_cast<uint32_t>(m.number);
    sb.device_uuid = m.uuid;
    // None given: one from the array's and the member's number.
    if (sb.device_uuid == std::array<uint8_t, 16>{}) sb.device_uuid = derived_device_uuid(a, m);
    if (m.write_mostly) sb.devflags |= 1;  // WriteMostly1
    // recovery_offset itself stays 0, so such a member counts as recovered up to nothing yet.
    if (m.role >= 0 && !m.journal && !m.in_sync() && !m.faulty) sb.feature_map |= feature_recovery_offset;
    if (m.replacement) sb.feature_map |= feature_replacement;
    // Grows past 128 only for a higher member number: desc 200 makes it 201, and the checksum then
    // covers 256 + 402 bytes. A desc of -1 adds nothing.
    uint32_t max_dev = place.max_dev;
    for (const auto& o : a.members) max_dev = std::max(max_dev, static_cast<uint32_t>(o.desc + 1));
    sb.max_dev = std::min<uint32_t>(max_dev, superblock_roles_1);
    // Filled before the members are entered, since a role left at 0 would claim slot 0 for a
    // number no member has.
    for (size_t i = 0; i < sb.max_dev; ++i) sb.roles[i] = role_spare;
    for (const auto& o : a.members)
        if (o.desc >= 0 && static_cast<size_t>(o.desc) < sb.max_dev) sb.roles[o.desc] = role_of(o);
}

}  // namespace

void member_superblock(const array& a, const member& m, uint64_t device_bytes, uint64_t now, superblock& sb) {
    // Both sync functions build on this reset: they add to counters and set bits with |=, so
    // values left from an earlier call would pile up.
    sb = superblock{};
    const array_info info = describe_array(a);
    sb.metadata = a.metadata;
    sb.uuid = a.uuid;
    sb.ctime = a.ctime;
    sb.utime = now;
    // An inactive array's superblocks keep the level it had when it ran.
    sb.level = a.inactive && a.personality != personality_kind::other ? a.traits().level : info.level;
    sb.layout = static_cast<uint32_t>(info.layout);
    sb.chunk_bytes = static_cast<uint32_t>(info.chunk_size);
    sb.raid_disks = static_cast<uint32_t>(a.raid_disks);
    // raid0 and linear record no size of their own; raid0 the original
    // layout (measured: what mdadm's create gives them).
    const bool striped = a.personality == personality_kind::raid0 || a.personality == personality_kind::linear;
    // Striped arrays on 0.90 metadata do record a size; only the other formats leave it at 0 here.
    sb.size = striped && !a.persistent_090() ? 0 : member_share_sectors(a);
    // An inactive array's blocks are its members' data, each its share.
    if (a.inactive && !a.members.empty()) sb.size = a.blocks / a.members.size() * 2;
    if (a.personality == personality_kind::raid0 && !a.persistent_090()) sb.layout = 1;
    // A member with an event count of its own keeps it, so one that fell behind the array can be
    // told by its superblock.
    sb.events = m.events.value_or(a.events);
    // A resync makes the array dirty; a recovery leaves it clean (measured).
    const bool clean = a.progress.find("resync") == std::string::npos;
    uint64_t offset = 0;
    // The result is not used: where no superblock fits, offset stays 0 and the fields are filled
    // in all the same. Only the 1.x branch reads it.
    superblock_offset(a.metadata, device_bytes, offset);
    if (a.persistent_090()) super_90_sync(a, m, clean, sb);
    else super_1_sync(a, m, device_bytes, offset, clean, sb);
}

}  // namespace mdsim
