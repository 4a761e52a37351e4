// SPDX-License-Identifier: GPL-2.0-or-later
// The devices' behaviours on a machine (model/device_behaviours.h): the
// clock they keep, the failures that fall due, fired lazily by whoever looks
// next (a request, a read of the status file or of sysfs, an mdsim command,
// a read of a node) under the driver's lock and saved like any change, and
// what a node's reads and writes meet. A look that finds nothing due writes
// nothing. Calls the model, state_store.h and machine_lock.h.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine_lock.h"
#include "machine/state_store.h"
#include "model/device_behaviours.h"

namespace mdsim {

// The wall clock in milliseconds since the epoch (CLOCK_REALTIME, as the
// timeline's times); the machine's time is machine_time(s, now_ms()).
uint64_t now_ms();

// Fires the failures due on the state locked holds and saves them, then
// reads the state again; true when it did. Nothing when it cannot change
// the state (no lock held).
bool settle_due(locked_state& locked);
// The same under a lock the caller waited for (wait: what acquire gave).
void settle_due(const std::string& root, machine_lock& lock, int wait);
// Without the lock: whether a failure is due (a look at the state, nothing
// written); settle_due_unlocked also fires it, waiting for the lock itself.
bool failure_due(const std::string& root);
void settle_due_unlocked(const std::string& root);

// What a read or write of the device's node meets now, from one look at the
// state without the lock: its behaviour, whether a failure is due on the
// machine, whether any read fault is injected.
struct node_look {
    device_io io;
    bool due = false;
    bool read_faults = false;
};
node_look look_at_node(const std::string& root, unsigned major, unsigned minor);
// Counts a read or write of a fail-after device under a lock the caller
// waited for; true when it is the one that fails.
bool count_io_at(const std::string& root, unsigned major, unsigned minor, machine_lock& lock, int wait);

// Waits ms milliseconds (a slow device): through interruptions, with the
// caller's signal mask; nothing allocated.
void wait_ms(uint64_t ms);

}  // namespace mdsim
