// SPDX-License-Identifier: GPL-2.0-or-later
// Array status reader: one open /proc/mdstat per process, snapshots into a
// fixed table of 256 arrays with 32 member slots each.
#pragma once

#include <cstdint>

inline constexpr int32_t md_array_count = 256;
inline constexpr int32_t md_disk_count = 32;

// Discipline codes of md_array::level.
inline constexpr int32_t md_level_none = 0;
inline constexpr int32_t md_level_raid0 = 1;
inline constexpr int32_t md_level_raid1 = 2;
inline constexpr int32_t md_level_raid4 = 3;
inline constexpr int32_t md_level_raid5 = 4;
inline constexpr int32_t md_level_linear = 5;
inline constexpr int32_t md_level_multipath = 6;

// Member state codes of md_disk::state; 2 is never stored.
inline constexpr int32_t md_disk_empty = 0;
inline constexpr int32_t md_disk_working = 1;
inline constexpr int32_t md_disk_failed = 3;

struct md_disk {
    int32_t order;  // 0-based position of the entry on its array line
    int32_t state;
    int32_t major;
    int32_t minor;
};

struct md_array {
    int32_t number;
    int32_t active;
    int32_t level;
    int32_t disks;   // member entries recorded, not slots filled
    int32_t failed;  // entries that carried "(F)"
    md_disk disk[md_disk_count];
};

struct md_status {
    int64_t events;  // -1 when the snapshot met no "Event:"
    md_array arrays[md_array_count];
};

// Opens /proc/mdstat ("r+" for mode 1, "r" otherwise). -1 when already open
// or when the open fails.
int mdstat_open(int mode);

// -1 when nothing is open.
int mdstat_close();

// Waits for POLLPRI on the status file; 0 when it came, -1 otherwise.
int mdstat_wait(int timeout_ms);

// Takes one snapshot into status. Always 0 while the file is open; -1, with
// the table untouched, when no status file is open.
int mdstat_read(md_status* status);
