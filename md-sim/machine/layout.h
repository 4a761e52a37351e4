// SPDX-License-Identifier: GPL-2.0-or-later
// The layout of a simulated machine's directory ROOT: the one place that
// names a file or directory below it. The driver's own files live in
// ROOT/mdsim (its state, log, generated status text, the stamp of the
// rendered view, and the devices' content); the machine's files (/dev,
// /var/run/zelmo, the rendered /sys and /proc files, a raw /proc/mdstat) at
// their own paths below ROOT, as routes.h sends them there. Names only: it
// calls nothing but std::string.
#pragma once

#include <string>
#include <string_view>

#include "model/state.h"
#include "pathnames.h"

namespace mdsim {

// The environment variable that names the machine a program runs in
// (NAME=ROOT), as mdsim run sets it and the preload reads it.
inline constexpr char root_variable[] = "MDSIM_ROOT";

// The environment variable that, set to anything but "0", makes mdsim run
// refuse to run a program on the preload alone where the machine's
// namespace cannot be made (mdsim run --require-namespaces).
inline constexpr char namespaces_required_variable[] = "MDSIM_REQUIRE_NAMESPACES";

// Paths below ROOT.
inline constexpr std::string_view driver_dir = "/mdsim";               // the driver's files; locked while the state changes
inline constexpr std::string_view state_file = "/mdsim/state";         // the driver's state, in scenario syntax
inline constexpr std::string_view log_file = "/mdsim/log";             // the request log
// Past this size the log keeps its newest half, from a line's start.
inline constexpr uint64_t log_bound = uint64_t{16} << 20;
inline constexpr std::string_view mdstat_text_file = "/mdsim/mdstat";  // the generated status text
inline constexpr std::string_view view_stamp_file = "/mdsim/view-stamp";  // the state the rendered view was made for
inline constexpr std::string_view view_groups_file = "/mdsim/view-groups";  // what each device's part of the view holds
// The superblocks a kept change has still to write: one line "N EVENTS" for
// each array mdN whose superblocks it updates, there from before the state
// is renamed into place until they are written.
inline constexpr std::string_view pending_superblocks_file = "/mdsim/superblocks-pending";
inline constexpr std::string_view devices_dir = "/mdsim/devices";      // the devices' content, one file a device
inline constexpr std::string_view raw_mdstat_file = paths::mdstat;    // served verbatim when present
inline constexpr std::string_view proc_dir = "/proc";
inline constexpr std::string_view sys_dir = "/sys";                    // the rendered sysfs
inline constexpr std::string_view partitions_file = "/proc/partitions";  // rendered
inline constexpr std::string_view diskstats_file = "/proc/diskstats";    // rendered
inline constexpr std::string_view mdadm_run_dir = "/run";              // where mdadm keeps its run directory
inline constexpr std::string_view machine_dev_tree = paths::dev_dir;      // the machine's nodes
// What a machine's namespace (machine_namespace.h) mounts over the host's
// files, besides the trees above: the machine's own mdadm configuration, and
// the machine's /var/run trees, which go below its /run where the host's
// /var/run is a link to /run.
inline constexpr std::string_view mdadm_conf_dir = "/etc/mdadm";
inline constexpr std::string_view mdadm_conf_file = "/etc/mdadm.conf";
inline constexpr std::string_view var_run_dir = "/var/run";
// Of the host's /dev, what every program needs whatever machine it is on: its
// devices and trees mounted over files and directories of these names in the
// machine's /dev, made there when missing; the links made as they are.
inline constexpr std::string_view kept_host_devices[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};
inline constexpr std::string_view kept_host_dev_trees[] = {"pts", "shm"};
struct dev_link {
    std::string_view name;
    std::string_view target;
};
inline constexpr dev_link dev_links[] = {{"fd", "/proc/self/fd"},
                                         {"stdin", "/proc/self/fd/0"},
                                         {"stdout", "/proc/self/fd/1"},
                                         {"stderr", "/proc/self/fd/2"}};
// The directories create_machine makes in every machine.
inline constexpr std::string_view created_dirs[] = {machine_dev_tree, "/var/run", driver_dir};
// A node's link target after its "../" parts: the devices' directory
// relative to ROOT, with its slash.
inline constexpr std::string_view device_link_tail = "mdsim/devices/";

// ROOT followed by a path below it (layout's, "/mdsim") in out of size bytes,
// with nothing allocated (the preload's wrappers and handlers call it):
// false when it does not fit.
bool path_below_into(const char* root, std::string_view below, char* out, size_t size);

std::string raw_mdstat_path(const std::string& root);   // ROOT/proc/mdstat
std::string state_path(const std::string& root);        // ROOT/mdsim/state
std::string log_path(const std::string& root);          // ROOT/mdsim/log
std::string lock_dir(const std::string& root);          // ROOT/mdsim
std::string mdstat_text_path(const std::string& root);  // ROOT/mdsim/mdstat
std::string view_stamp_path(const std::string& root);   // ROOT/mdsim/view-stamp
std::string pending_superblocks_path(const std::string& root);  // ROOT/mdsim/superblocks-pending
// /mdsim/devices/NAME, the content of the device (device_files.h names it)
// below ROOT; device_file with ROOT in front.
std::string device_file_below_root(const device_id& device);
std::string device_file(const std::string& root, const device_id& device);

}  // namespace mdsim
