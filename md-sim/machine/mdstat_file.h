// SPDX-License-Identifier: GPL-2.0-or-later
// The status file of a machine: a raw ROOT/proc/mdstat served verbatim when
// there is one, otherwise the text the model renders from the state, kept in
// ROOT/mdsim/mdstat for the descriptors that read it. Calls the model,
// layout.h, file_io.h and state_store.h.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine_lock.h"
#include "model/state.h"

namespace mdsim {

// One read of the status file from its start.
struct mdstat_view {
    int error = 0;         // errno of open: ENOENT when there is nothing to show, EACCES when made unreadable
    std::string text;      // what a read from offset 0 delivers
    uint64_t version = 0;  // changes whenever the content may have changed
    bool failure_due = false;  // a device's failure falls due: the text is about to change
};
mdstat_view view_mdstat(const std::string& root);
// Only the version, for waiting; 0 when there is no status file. With
// next_due, also when a device's failure falls next due (the wall clock's
// milliseconds since the epoch, UINT64_MAX for none), from the same look.
uint64_t mdstat_version(const std::string& root, uint64_t* next_due = nullptr);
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

}  // namespace mdsim
