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

#include "model/model.h"
#include "machine/device_files.h"

namespace mdsim {

// Files of the machine below its directory.
std::string raw_mdstat_path(const std::string& root);  // ROOT/proc/mdstat, served verbatim when present
std::string state_path(const std::string& root);       // ROOT/mdsim/state
std::string log_path(const std::string& root);         // ROOT/mdsim/log
std::string lock_dir(const std::string& root);         // ROOT/mdsim, locked while the state changes
std::string mdstat_text_path(const std::string& root); // ROOT/mdsim/mdstat, the generated status text

// The driver's lock on a machine: an exclusive flock on the directory
// ROOT/mdsim, which cannot be removed while it holds the state. The lock
// belongs to an open file description of this object's own; a child made by
// fork closes its copy at once (pthread_atfork), so a child never holds the
// machine. The lock is held with every signal blocked only: acquire waits
// with the caller's own mask and returns with the lock held, and a handler
// that runs meanwhile and asks for the lock itself (the same thread) shares
// that open file description rather than wait for it.
class machine_lock {
public:
    machine_lock() = default;
    ~machine_lock() { release(); }
    machine_lock(const machine_lock&) = delete;
    machine_lock& operator=(const machine_lock&) = delete;

    // Waits for the lock. Nothing is allocated and no other lock is held
    // while it waits, and signals are delivered as the caller's mask lets
    // them. 0 once held; otherwise the errno: EINTR when a handler without
    // SA_RESTART interrupted the wait (one with SA_RESTART lets the kernel
    // wait on), or why ROOT/mdsim cannot be opened.
    int acquire(const char* root);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int slot_ = -1;
    bool shared_ = false;  // a handler's use of the description its thread waits on
};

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
// The machine's directories and nodes below /dev and /var/run/zelmo as a
// scenario's dirs and nodes, in path order: a directory only where nothing
// of them lies below it, and none that create_machine makes anyway; and its
// devices whose size is not the one device_size gives them for sc.driver.
// Other files there (plain data, symbolic links that are no node) have no
// scenario line and are left out. False, with the reason, when a directory
// cannot be read.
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
// Writes it again from the state, under the driver's lock the caller
// waited for (wait: what its acquire gave): for a machine made before the
// file existed, or a text found out of date.
bool refresh_mdstat_text(const std::string& root, machine_lock& lock, int wait);

// A control request on an array node, answered as the md driver would.
// For the requests that pass a record (copies_of) data is the caller's
// address of it, copied in and out as the driver does (EFAULT where it cannot
// be); for the others value is the argument by value.
answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid);
// The same under a lock the caller waited for outside any guard (acquire's
// result in wait: EINTR answers the request with EINTR, as the md driver's
// interrupted mddev_lock does).
answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid, machine_lock& lock, int wait);
// Whether the md driver may answer this request with EINTR: the requests it
// serves under mddev_lock, which a signal interrupts. The others (and any
// request refused before the lock, as from a process without CAP_SYS_ADMIN)
// wait on.
bool interruptible_request(unsigned long request, bool privileged);

// The machine's device of this number as the md driver imports it: its size
// and its superblock of this metadata.
device_superblock read_superblock(const std::string& root, metadata_version metadata, unsigned major, unsigned minor);

// What a read of a node with this device number gives.
read_outcome node_read_fault(const std::string& root, unsigned major, unsigned minor);
// Whether any read fault is injected (looked at without the lock).
bool has_read_faults(const std::string& root);
// node_read_fault under a lock the caller holds (or could not have).
read_outcome node_read_fault(const std::string& root, unsigned major, unsigned minor, machine_lock& lock);

}  // namespace mdsim
