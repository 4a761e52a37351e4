// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the calling thread holds a capability in its effective set, asked of
// the kernel directly (the machine's /proc may be simulated): for mdsim run,
// which makes a user namespace for a caller without CAP_SYS_ADMIN, and for
// the preload's privilege checks. A raw system call, errno kept: a signal
// handler may ask. May call the system only.
#pragma once

#include <cstdint>

namespace mdsim {

bool holds_capability(uint32_t capability);

}  // namespace mdsim
