// SPDX-License-Identifier: GPL-2.0-or-later
// What md clients read of the kernel besides the status file, as text of the
// driver's state: the md tree of sysfs (/sys/block/mdN and the links of the
// arrays and their members), /proc/partitions and /proc/diskstats; and the
// attributes that clients write (a member's state, the array's array_state),
// answered through the driver's rules. Calls only the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/driver_rules.h"
#include "model/state.h"

namespace mdsim {

// One file, directory or symbolic link of the rendered tree.
struct sysfs_entry {
    enum class type : uint8_t { directory, file, link };
    std::string path;  // as the machine shows it: /sys/devices/virtual/block/md0/md/level
    type what = type::file;
    std::string text;  // a file's content, a link's target (relative, as sysfs makes them)
    // A file's permission bits: 0644 for the attributes whose writes are
    // simulated, 0200 for the kernel's write-only ones, 0444 for the others.
    uint16_t mode = 0444;
    bool operator==(const sysfs_entry&) const = default;
};

// Every entry of the tree below /sys for the state's arrays and members, in
// path order, each directory before what it holds. Arrays live in
// /sys/devices/virtual/block/mdN, their members beside them (whatever kind of
// disk they are); /sys/block/NAME and /sys/dev/block/MAJ:MIN link to them.
std::vector<sysfs_entry> render_sysfs(const state& s);
// The same for a part of the state: the machine's own entries (its top
// directories and /sys/module) when machine, and those of s.arrays[i] and
// its members for each i of arrays, in path order. Each array's entries
// depend on that array alone (format_array's text of it).
std::vector<sysfs_entry> render_sysfs_part(const state& s, bool machine, const std::vector<size_t>& arrays);

// The names in directory dir (a path of the tree), sorted; empty for none.
std::vector<std::string> sysfs_listing(const std::vector<sysfs_entry>& tree, std::string_view dir);

// The order in which the kernel lists a sysfs directory (fs/kernfs/dir.c):
// "." and ".." first (dir_emit_dots), then the red-black tree of its
// entries, sorted by kernfs_name_hash of the name (the block tree has no
// namespaces) and by the name where two hashes are equal; readdir walks it
// in order (kernfs_fop_readdir). mdadm --detail --export lists an array's
// members in this order of the dev-* entries of /sys/block/mdN/md.
uint32_t kernfs_name_hash(std::string_view name);
bool kernfs_listed_before(std::string_view a, std::string_view b);

// /proc/partitions and /proc/diskstats with the lines of the md arrays.
// disks: the machine's other block devices of some size, whose lines come
// first (the kernel lists disks in the order they were made).
struct partition_line {
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t kib = 0;
    std::string name;
};
std::string render_partitions(const state& s, const std::vector<partition_line>& disks = {});
std::string render_diskstats(const state& s);

// The md module's parameter that makes an array by its name.
inline constexpr std::string_view new_array_path = "/sys/module/md_mod/parameters/new_array";

// A write of text to the attribute at path (a path of the tree, as
// render_sysfs names it), answered as the md driver answers it: a member's
// state (faulty, remove, re-add) and an array's array_state (readonly,
// read-auto, active, clean), and the module's new_array. The answer's errno is the kernel's for a value
// it does not take (EINVAL) and for a change the rules refuse (EBUSY, ...);
// such a write leaves s unchanged, but for a failure that breaks the array
// (EBUSY after faulty, as SET_DISK_FAULTY). Any other file: EACCES.
answer write_attribute(state& s, std::string_view path, std::string_view text, const device_namer& namer);

}  // namespace mdsim
