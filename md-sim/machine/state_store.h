// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's state as the machine keeps it: ROOT/mdsim/state, read by
// anyone without a lock (it is replaced whole by rename), and changed under
// the driver's lock (machine_lock.h) with the superblocks the change updates
// (superblock_io.h) as one: the renamed state keeps the change, and the
// superblocks follow it, finished by the next holder of the lock when their
// writer was killed; the generated status text after (mdstat_file.h).
// Calls the model, layout.h and file_io.h.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/machine_lock.h"
#include "machine/root_files.h"
#include "model/state.h"
#include "model/timeline_text.h"

namespace mdsim {

// The driver's state; nothing when the machine has none, or when its state
// file is damaged (then said on standard error). Shared with the process's
// other readers of the same text: a request that only reads copies nothing.
std::shared_ptr<const state> load_state(const std::string& root);
// The same, with the reason when there is one: empty when the machine has
// no state file, "FILE:LINE: message" or "FILE: reason" otherwise.
std::shared_ptr<const state> load_state(const std::string& root, std::string& error);
// What names one content of the state file: the file itself (each save
// renames a new one into place) and the count of saves its first line keeps
// ("# save N"), which no two contents of a machine share, so that a reader
// knows the text it parsed without reading it again.
struct state_identity {
    uint64_t dev = 0, ino = 0, size = 0, mtime = 0, saves = 0;
    // When the state's earliest failure falls due, in the wall clock's
    // milliseconds since the epoch; 0 for none.
    uint64_t due = 0;
    bool operator==(const state_identity&) const = default;
};
// The state file's identity now (one open, fstat and read of its first
// line, "# save N" or "# save N due WALL_MS"); nothing where there is no
// regular file keeping a count.
std::optional<state_identity> identify_state(const std::string& root);
// The state file's text for s as its saves-th content.
std::string state_file_text(const state& s, uint64_t saves);

// Changes the state under the lock; change returns true when it changed
// something that readers of the status file must be told of. False when the
// machine has no state or it cannot be saved.
bool change_state(const std::string& root, const std::function<bool(state&)>& change);
// The same, with the reason of a failure in error (naming the file).
bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error);
// The same, recorded in the machine's timeline (timeline.h) as entry, whose
// answer change sets: with the arrays that changed, or EIO when the change
// could not be saved. A machine without a state records nothing.
bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error,
                  timeline_entry& entry);

// Changes of the state are made under the driver's lock on the directory
// that holds it: read, change, write a new file and rename it into place. A
// process killed at any point leaves either the old or the new state; its
// superblocks, which follow the rename, are finished by the next holder of
// the lock before it reads anything (ROOT/mdsim/superblocks-pending).
class locked_state {
public:
    // Under a lock the caller waited for (wait: what its acquire gave).
    locked_state(const std::string& root, machine_lock& lock, int wait) : root_(root), lock_(lock) {
        if (wait != 0 || !lock.held())
            error_ = state_path(root) + ": cannot change the state: " + lock_dir(root) + ": " +
                     std::strerror(wait != 0 ? wait : ENOLCK);
        load_state_file();
    }
    // Waits for the lock itself: a signal's handler runs meanwhile, and the
    // wait goes on after it.
    explicit locked_state(const std::string& root) : root_(root), lock_(own_lock_) {
        const int wait = acquire_uninterrupted(own_lock_, root.c_str());
        if (wait != 0)
            error_ = state_path(root) + ": cannot change the state: " + lock_dir(root) + ": " + std::strerror(wait);
        load_state_file();
    }
    locked_state(const locked_state&) = delete;
    locked_state& operator=(const locked_state&) = delete;

    // The state to change: made from the one read at its first call.
    state* get() {
        if (!changing_ && met_) changing_ = *met_;
        return changing_ ? &*changing_ : nullptr;
    }
    // The state as read, for a caller that only looks.
    const state* met() const { return changing_ ? &*changing_ : met_.get(); }
    // Why the state could not be loaded; empty when there is none at all.
    const std::string& load_error() const { return load_error_; }
    // Why the last save failed.
    const std::string& error() const { return error_; }
    const std::string& root() const { return root_; }

    bool save() { return changing_ && save(*changing_); }

    // A state file that is there but cannot be read as one (no regular
    // file): requests fail rather than answer as on a machine without arrays.
    bool unreadable() const { return unreadable_; }

    bool save(const state& s) { return save(met_ ? *met_ : s, s); }

    // Saves the state `next` reached from `before` and the superblocks the
    // change updates, all or nothing: nothing is written before all that
    // can fail is done, and the state's rename keeps the change. False with
    // nothing changed when it cannot be saved, or when the superblocks of a
    // change kept before are still unwritten.
    bool save(const state& before, const state& next);

    // Reads the state again, as saved since (a change made before the one
    // the caller makes).
    void reload() {
        changing_.reset();
        load_state_file();
    }

private:
    void load_state_file();
    void finish_pending();

    std::string root_;
    machine_lock own_lock_;
    machine_lock& lock_;
    std::shared_ptr<const state> met_;
    uint64_t saves_ = 0;  // the count of the file met_ was read from
    std::optional<state> changing_;
    std::string load_error_;
    std::string error_;
    std::string unfinished_;  // why the superblocks of a kept change are unwritten
    bool unreadable_ = false;
};


}  // namespace mdsim
