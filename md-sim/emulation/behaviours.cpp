// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/behaviours.h"

#include <cerrno>

#include "emulation/guard.h"
#include "machine/behaviours.h"

namespace mdsim::emulation {

void settle_behaviours(const std::string& root) {
    bool due;
    {
        guard g;
        due = failure_due(root);
    }
    if (due) with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { settle_due(root, lock, wait); });
}

int node_behaviour(const std::string& root, unsigned major, unsigned minor) {
    device_io io;
    bool due = false;
    {
        guard g;
        io = device_io_at(root, major, minor, due);
    }
    if (due) {
        with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { settle_due(root, lock, wait); });
        guard g;
        io = device_io_at(root, major, minor, due);
    }
    wait_ms(io.delay);
    if (io.fails) return EIO;
    bool fails = false;
    if (io.counted)
        with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { fails = count_io_at(root, major, minor, lock, wait); });
    return fails ? EIO : 0;
}

}  // namespace mdsim::emulation
