// SPDX-License-Identifier: GPL-2.0-or-later
// The devices' behaviours where a program meets them: a failure due fired
// before the program looks (the status file, a node), and what a node's read
// or write meets (a dead device's EIO, a slow one's delay, the operation a
// fail-after device fails at). Waits, for the lock or a delay, are made
// outside the guard with the program's own signal mask. Calls
// machine/behaviours.h and guard.h.
#pragma once

#include <string>

namespace mdsim::emulation {

// Fires the failures due on the machine at root, if any; nothing written
// when none is.
void settle_behaviours(const std::string& root);

// Before a read or write of the node of device major:minor: 0 to go on, or
// the errno the transfer fails with; read_faults (when given) is whether
// any read fault is injected, from the same look at the state.
int node_behaviour(const std::string& root, unsigned major, unsigned minor, bool* read_faults);

}  // namespace mdsim::emulation
