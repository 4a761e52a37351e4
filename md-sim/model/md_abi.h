// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's interface of the md driver that the model speaks: request
// numbers, the records they pass, state and feature bits, device numbers and
// the few other limits. The kernel's names stand in the comments; the test
// md_abi_test holds each value equal to the kernel's headers, so that the
// model itself needs none of them. Constants only: it calls nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdsim {

// The numbers of the md driver's control requests (linux/raid/md_u.h); the
// first six are simulated, the others answered as far as the model reaches
// (see handle_request).
inline constexpr unsigned long raid_version_request = 0x800c0910;         // RAID_VERSION
inline constexpr unsigned long get_array_info_request = 0x80480911;       // GET_ARRAY_INFO
inline constexpr unsigned long get_disk_info_request = 0x80140912;        // GET_DISK_INFO
inline constexpr unsigned long hot_remove_disk_request = 0x922;           // HOT_REMOVE_DISK
inline constexpr unsigned long hot_add_disk_request = 0x928;              // HOT_ADD_DISK
inline constexpr unsigned long set_disk_faulty_request = 0x929;           // SET_DISK_FAULTY
inline constexpr unsigned long get_bitmap_file_request = 0x90000915;      // GET_BITMAP_FILE
inline constexpr unsigned long add_new_disk_request = 0x40140921;         // ADD_NEW_DISK
inline constexpr unsigned long set_array_info_request = 0x40480923;       // SET_ARRAY_INFO
inline constexpr unsigned long set_bitmap_file_request = 0x4004092b;      // SET_BITMAP_FILE
inline constexpr unsigned long run_array_request = 0x400c0930;            // RUN_ARRAY
inline constexpr unsigned long stop_array_request = 0x932;                // STOP_ARRAY
inline constexpr unsigned long stop_array_ro_request = 0x933;             // STOP_ARRAY_RO
inline constexpr unsigned long restart_array_rw_request = 0x934;          // RESTART_ARRAY_RW
inline constexpr unsigned long clustered_disk_nack_request = 0x935;       // CLUSTERED_DISK_NACK

// The records the requests pass: mdu_disk_info_t, mdu_array_info_t,
// mdu_version_t and mdu_bitmap_file_t (md_u.h).
struct disk_info {
    int number, major, minor, raid_disk, state;
};
struct array_info {
    int major_version, minor_version, patch_version, ctime, level, size, nr_disks, raid_disks, md_minor,
        not_persistent, utime, state, active_disks, working_disks, failed_disks, spare_disks, layout, chunk_size;
};
struct version_info {
    int major, minor, patchlevel;
};
// The path of a bitmap kept in a file.
struct bitmap_file_info {
    char pathname[4096];
};

// The disk-info state bits (md_p.h MD_DISK_*), as 1 << bit; the same bits
// stand in a 0.90 superblock's descriptors.
inline constexpr int disk_faulty = 1 << 0;         // MD_DISK_FAULTY
inline constexpr int disk_active = 1 << 1;         // MD_DISK_ACTIVE
inline constexpr int disk_sync = 1 << 2;           // MD_DISK_SYNC
inline constexpr int disk_removed = 1 << 3;        // MD_DISK_REMOVED
inline constexpr int disk_write_mostly = 1 << 9;   // MD_DISK_WRITEMOSTLY
inline constexpr int disk_journal = 1 << 18;       // MD_DISK_JOURNAL

// Superblock state bits (md_p.h MD_SB_*) and 1.x feature bits (MD_FEATURE_*).
inline constexpr uint32_t sb_clean = 1u << 0;                // MD_SB_CLEAN
inline constexpr uint32_t sb_bitmap_present = 1u << 8;       // MD_SB_BITMAP_PRESENT
inline constexpr uint32_t feature_bitmap_offset = 1;         // MD_FEATURE_BITMAP_OFFSET
inline constexpr uint32_t feature_recovery_offset = 2;       // MD_FEATURE_RECOVERY_OFFSET
inline constexpr uint32_t feature_replacement = 16;          // MD_FEATURE_REPLACEMENT
inline constexpr uint32_t feature_journal = 512;             // MD_FEATURE_JOURNAL

// Device numbers as the kernel has them: 12 bits of major, 20 of minor.
inline constexpr unsigned max_major = 0xfff;
inline constexpr unsigned max_minor = 0xfffff;
// The md driver's major number (linux/major.h MD_MAJOR).
inline constexpr unsigned md_major = 9;

// The longest name of a file in a directory (limits.h NAME_MAX).
inline constexpr size_t name_max = 255;

}  // namespace mdsim
