// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine as the preload layer and the command line see it: a
// directory holding the redirected files, the driver's state, its log, and
// the status file (raw or generated).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model.h"

namespace mdsim {

// Files of the machine below its directory.
std::string raw_mdstat_path(const std::string& root);  // ROOT/proc/mdstat, served verbatim when present
std::string state_path(const std::string& root);       // ROOT/mdsim/state
std::string log_path(const std::string& root);         // ROOT/mdsim/log
std::string lock_path(const std::string& root);        // ROOT/mdsim/lock, held while the state changes
std::string mdstat_text_path(const std::string& root); // ROOT/mdsim/mdstat, the generated status text

// The driver's state; nothing when the machine has none, or when its state
// file is damaged (then said on standard error).
std::optional<state> load_state(const std::string& root);
// The same, with the reason when there is one: empty when the machine has
// no state file, "FILE:LINE: message" or "FILE: reason" otherwise.
std::optional<state> load_state(const std::string& root, std::string& error);
// Changes the state under the lock; change returns true when it changed
// something that readers of the status file must be told of. False when the
// machine has no state or it cannot be saved.
bool change_state(const std::string& root, const std::function<bool(state&)>& change);
// The same, with the reason of a failure in error (naming the file).
bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error);
// The name of the block node under ROOT/dev with this device number.
std::optional<std::string> device_name(const std::string& root, unsigned major, unsigned minor);
// Makes a machine from a parsed scenario in the empty or missing directory
// root (whose parent must exist); on failure root is left as it was and the
// reason, naming the file, is returned.
int create_machine(const std::string& root, const scenario& sc, std::string& error);
// The machine's directories and node records below /dev and /var/run/zelmo
// as a scenario's dirs and nodes, in path order: a directory only where
// nothing of them lies below it, and none that create_machine makes anyway.
// Other files there (plain data, symbolic links) have no scenario line and
// are left out. False, with the reason, when a directory cannot be read.
bool machine_files(const std::string& root, scenario& sc, std::string& error);

// One read of the status file from its start.
struct mdstat_view {
    int error = 0;         // errno of open: ENOENT when there is nothing to show, EACCES when made unreadable
    std::string text;      // what a read from offset 0 delivers
    uint64_t version = 0;  // changes whenever the content may have changed
};
mdstat_view view_mdstat(const std::string& root);
// Only the version, for waiting; 0 when there is no status file.
uint64_t mdstat_version(const std::string& root);
// errno that opening the status file gives now, 0 when it opens.
int mdstat_open_error(const std::string& root);
// What a read of the generated status file gives for this state.
std::string mdstat_text(const state& s);
// Rewrites ROOT/mdsim/mdstat in place (the same file, so that every open
// descriptor of it reads the new text): one write of the text, then the
// length cut. False when it cannot be written.
bool write_mdstat_text(const std::string& root, const state& s);
// Writes it again from the state, under the driver's lock: for a machine
// made before the file existed, or a text found out of date.
bool refresh_mdstat_text(const std::string& root);

// A control request on an array node, answered as the md driver would.
// For GET_DISK_INFO, GET_ARRAY_INFO and RAID_VERSION data points to the
// caller's record; for the others value is the argument by value.
answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid);

// What a read of a node with this device number gives.
read_outcome node_read_fault(const std::string& root, unsigned major, unsigned minor);

}  // namespace mdsim
