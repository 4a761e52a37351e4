// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's device nodes: which paths and descriptors are nodes (their links,
// machine/device_files.h), how they are shown (stat, readlink, realpath, directory entries), and
// nodes opened. Nodes made and moved are node_making.h's, the data a node's descriptor reads and
// writes node_io.h's. May
// call debug.h, descriptors.h, guard.h, kernfs_order.h, root.h, routing.h, machine/ and the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "emulation/descriptors.h"
#include "machine/device_files.h"

namespace mdsim::emulation {

// The node that the real path is a link of (see device_id.h); the
// kernel's answer for a path that follows it is the device's content.
std::optional<device_id> node_link(const char* real);
// Whether path, named relative to dirfd as an *at call takes it after
// route_at (absolute when it is the machine's, else relative to a tracked
// directory), is a node's link.
bool is_node_at(int dirfd, const char* path);
// A link's target as readlink gave it (length bytes in buf of size): a
// target below the machine's directory that stands for a path of the
// machine (a link the program made to an absolute name of the machine) is
// shown as that path. The new length.
ssize_t shown_link_target(char* buf, ssize_t length, size_t size);
// Whether realpath of real (a path of the machine) gave resolved, a
// device's content: a node's link was followed on the way.
bool node_behind(const char* real, const char* resolved);

// After a successful open of real (the redirected path, named path by the
// program): the descriptor is tracked when it is a device's content or a directory.
void opened_redirected(int fd, const char* root, const char* path, const char* real);
// After a successful open of path relative to dirfd, a tracked directory.
void opened_relative(int fd, const handle& dir, const char* path);
// After opendir of a redirected path.
void opened_directory(int fd, const char* root, const char* real);

// The node that fd is, judged by what the descriptor is rather than by its
// number alone: a tracked node whose content file is still fd's; else, with
// a machine named, a device's content of that machine (a descriptor inherited
// across exec, reopened through /proc/self/fd, or a number closed behind the
// layer and opened again) is tracked from now on. nullptr for anything else:
// a stale entry of another file is forgotten. st is a fresh fstat of fd;
// without it the fstat is made here. A descriptor that is no marked regular
// file on the machine's file system costs a few compares.
handle* node_of(int fd, const struct stat64& st);
handle* node_of(int fd);
// Whether an untracked descriptor of this status may be a node at all: a
// regular file with the device mark. Inline, so that anything else costs
// the wrappers two compares.
inline bool may_be_node(const struct stat64& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & device_mark) != 0;
}
// Tracks the nodes among the descriptors the program started with.
void adopt_inherited();

// Shows a device's content (or a dangling node's link) as the node.
void show_as_node(struct stat64* st, const device_id& node);
// Adjusts the status of real (a stat just made, following links or not)
// when it is a node.
void adjust_if_node(const char* real, struct stat64* st);
// The same for path named relative to the tracked directory dir.
void adjust_if_node(const handle& dir, const char* path, struct stat64* st);
// A stat that follows links and failed with ENOENT: true, with st filled,
// when real is a node whose device has no content (the kernel's stat of a
// node needs no device).
bool stat_dangling_node(const char* real, struct stat64* st);
// The type of a directory entry of a tracked directory that is a node.
void type_entry(const handle& dir, const char* name, unsigned char* type);

}  // namespace mdsim::emulation
