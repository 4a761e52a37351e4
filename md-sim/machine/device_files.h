// SPDX-License-Identifier: GPL-2.0-or-later
// A device of the simulated machine is a sparse regular file below
// ROOT/mdsim/devices named by its type and number ("b8:17"), and a node of it
// is a symbolic link there ("../mdsim/devices/b8:17" for /dev/sdb1). So no
// privilege is needed to make one, every way of reading a node (stdio, readv,
// mmap, sendfile, a descriptor inherited across exec) reaches the device's
// bytes through the kernel itself, and two nodes of one number share their
// device as the kernel's do. The layer shows the link as the device node.
//
// Nothing here allocates but the std::string forms, which the tools use: the
// preload calls the buffer forms, from paths a signal handler may take.
// Calls layout.h, the model's geometry (a device's default size) and raw
// system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "machine/layout.h"
#include "model/geometry.h"
#include "model/state.h"

namespace mdsim {

// The mark of a device's content among regular files: the sticky bit, which
// means nothing to the kernel on a regular file. It lets the layer pass
// over every other regular file with one compare.
inline constexpr unsigned device_mark = 01000;
// Longest device name, "c4294967295:4294967295", with its terminator.
inline constexpr size_t device_name_max = 24;

// "b8:17" in buf (at least device_name_max bytes); its length.
size_t format_device_name(const device_id& node, char* buf);
std::string device_name_of(const device_id& node);
std::optional<device_id> parse_device_name(std::string_view name);

// The target of a node's link at the machine path path (such as
// "/dev/sdb1"): "../" for each directory below the machine's own, then
// "mdsim/devices/NAME". False when it does not fit in size bytes.
bool format_node_target(std::string_view path, const device_id& node, char* buf, size_t size);
// A link target that names a device: any number of "../" then
// "mdsim/devices/NAME". The text alone decides, whether or not the link
// resolves from where it lies.
std::optional<device_id> parse_node_target(std::string_view target);
// Whether target is the right one for a link at machine path path.
bool node_target_fits(std::string_view path, std::string_view target);

// The node a link at the real path stands for, read with a raw readlink:
// no allocation, no lock, errno kept. Nothing for anything but such a link.
std::optional<device_id> read_node_link(const char* real_path);
// The device whose content file the real path (as /proc/self/fd or
// realpath give it) is: one in a machine's devices directory. The machine's
// own name may differ from the kernel's (a link on the way to it), so only
// the tail is looked at; the caller knows the file is on the machine's file
// system and carries the mark.
std::optional<device_id> device_of_real_path(std::string_view real);
// device_of_real_path, and real in the devices directory of the machine at
// root: by name, or (the machine named through a link) by what that
// directory is. Raw system calls, errno kept.
std::optional<device_id> machine_device_of_real_path(const char* root, std::string_view real);

// Makes the device's content file of size bytes when it has none
// (permissions, through the umask unless exact, and the mark): 0, or -1
// with errno. Raw system calls only, so the preload may call it.
int make_device(const char* root, const device_id& node, unsigned permissions, bool exact, uint64_t size);
// Makes the device (when missing) and the node's link at real path real,
// which is machine path path of root; fails as mknod would (EEXIST, ENOENT
// for a missing parent).
int make_node(const char* root, const char* path, const char* real, const device_id& node, unsigned permissions,
              bool exact);

// The name of the block node under ROOT/dev with this device number.
std::optional<std::string> device_name(const std::string& root, unsigned major, unsigned minor);

}  // namespace mdsim
