// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/behaviours.h"

#include <cerrno>

#include "emulation/guard.h"
#include "machine/behaviours.h"

namespace mdsim::emulation {

// Applies the simulated devices' failures and delays before a program's access goes on. Both
// functions look at the state under a guard, leave it, and take the driver's lock only when a
// failure is due or an operation must be counted.
void settle_behaviours(const std::string& root) {
    bool due;
    {
        guard g;
        due = failure_due(root);
    }
    if (due) with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { settle_due(root, lock, wait); });
}

int node_behaviour(const std::string& root, unsigned major, unsigned minor, bool* read_faults) {
    node_look look;
    {
        guard g;
        look = look_at_node(root, major, minor);
    }
    // The first look predates the due failure, so once that is settled the state is read again;
    // otherwise this transfer would still be judged by the old one.
    if (look.due) {
        with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { settle_due(root, lock, wait); });
        guard g;
        look = look_at_node(root, major, minor);
    }
    if (read_faults != nullptr) *read_faults = look.read_faults;
    const device_io& io = look.io;
    // The delay comes before the failure check, so a slow device that fails is slow to fail too.
    wait_ms(io.delay);
    if (io.fails) return EIO;
    bool fails = false;
    if (io.counted)
        with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { fails = count_io_at(root, major, minor, lock, wait); });
    return fails ? EIO : 0;
}

}  // namespace mdsim::emulation
