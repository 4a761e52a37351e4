// SPDX-License-Identifier: GPL-2.0-or-later
// What a scenario leaves out of an array's identity, derived so that one
// scenario always makes the same machine. Internal to scenario_read.cpp;
// calls only the model's data (state.h).
#pragma once

#include "model/state.h"

namespace mdsim {

// Which parts of an array's identity its line gives.
struct identity_given {
    bool uuid = false, name = false, ctime = false, events = false;
};

// What the line leaves out, from the array's number and its members, so
// that one scenario always makes the same superblocks: the UUID, a time in
// 2023, the name mdadm's create gives an array of that number, and the
// event count of an array just made.
void derive_identity(array& a, const identity_given& given);

}  // namespace mdsim
