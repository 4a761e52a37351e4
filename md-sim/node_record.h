// SPDX-License-Identifier: GPL-2.0-or-later
// A device node of the simulated machine is a small regular file that records
// the node's type and device number, so that no privilege is needed to make one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mdsim {

struct node_record {
    char type = 'b';  // 'b' block device, 'c' character device
    unsigned major = 0;
    unsigned minor = 0;
};

// The whole content of a record file: "mdsim-node b 7 1\n".
std::string format_node_record(const node_record& node);

// Accepts exactly what format_node_record writes (the final newline may be missing).
std::optional<node_record> parse_node_record(std::string_view text);

// Longest record file that can be a node: anything larger is ordinary data.
inline constexpr size_t node_record_max_size = 64;
// Shortest: "mdsim-node b 0 0" without its newline.
inline constexpr size_t node_record_min_size = 16;

// Reads a record from an open descriptor without moving its offset.
std::optional<node_record> read_node_record(int fd);
// Reads a record file by its real path; nothing when it is no record.
std::optional<node_record> read_node_record(const std::string& real_path);

// Makes a record file; fails as mknod would (EEXIST, ENOENT for a missing
// parent). The permission bits go through the umask like mknod's.
int make_node_record(const std::string& real_path, const node_record& node, unsigned permissions);

}  // namespace mdsim
