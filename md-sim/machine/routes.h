// SPDX-License-Identifier: GPL-2.0-or-later
// Which fixed paths of the md driver live inside the simulated machine, and
// where below its directory they go (layout.h names the driver's own files
// there). Pure text: no system call, nothing allocated but the std::string
// forms.
#pragma once

#include <string>
#include <string_view>

namespace mdsim {

enum class route_kind {
    pass,      // the real file system
    mdstat,    // the status file, served by the simulated driver
    redirect,  // the same path below the machine's directory
    view,      // redirected too, to files the layer renders from the driver's state (sysfs_tree.h)
};

struct route {
    route_kind kind = route_kind::pass;
    std::string real;  // for redirect: the path below the machine's directory
};

// Lexical clean-up of an absolute path: repeated slashes, "." and ".." are
// resolved without looking at the file system. Relative paths come back unchanged.
std::string normalize_path(std::string_view path);

// The same into out, a buffer of size bytes that may be path's own storage:
// the length written (without the terminating NUL), or -1 when it does not
// fit. No allocation, no lock: safe in a signal handler. The result is never
// longer than path.
long clean_path(std::string_view path, char* out, size_t size);

// root is the machine's directory (MDSIM_ROOT); an empty root sends
// everything to the real file system, and so do relative paths.
route route_path(std::string_view root, std::string_view path);

// The trees and files of route_kind::view: what md clients read of the
// kernel besides the status file, and mdadm's run directory.
inline constexpr std::string_view view_trees[] = {"/sys/block", "/sys/dev/block", "/sys/devices/virtual/block",
                                                  "/run/mdadm", "/sys/module/md_mod"};
inline constexpr std::string_view view_files[] = {"/proc/partitions", "/proc/diskstats"};

// route_path into a fixed buffer, with nothing allocated, for the wrappers
// (a signal handler may be what calls them): for redirect, real holds the
// path below the machine's directory, or (when that does not fit in
// real_size bytes) a path of slashes that the kernel refuses with
// ENAMETOOLONG; so is a path of real_size bytes or more, which the kernel
// refuses as it stands.
route_kind route_into(std::string_view root, std::string_view path, char* real, size_t real_size);

// Whether a path that a scenario names (a node or a directory) is a file of
// the machine.
enum class machine_path_check {
    ok,              // below the machine's directory
    not_plain,       // relative, or with "//", "." or ".." in it
    outside,         // outside the redirected trees
    passed_through,  // inside /dev, but the real file is used (/dev/null, /dev/pts/...)
    served,          // the status file or a rendered view, which the driver serves
};
machine_path_check check_machine_path(std::string_view path);

// What is wrong with a path that a scenario names, as the scenario's error
// message; empty when it is a file of the machine. A path_check for
// parse_scenario.
std::string machine_path_problem(const std::string& path);

}  // namespace mdsim
