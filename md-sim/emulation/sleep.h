// SPDX-License-Identifier: GPL-2.0-or-later
// MDSIM_SLEEP_SCALE: relative sleeps shortened for tests. May call the
// system only.
#pragma once

#include <time.h>

#include <cstdint>

namespace mdsim::emulation {

// MDSIM_SLEEP_SCALE as parts per billion: false when unset or empty (sleeps
// are left alone). A value that is no decimal number from 0 to 1 ends the
// program with a message naming the variable.
bool sleep_scale(uint64_t* ppb);
// A relative time scaled down, and the remainder of a scaled sleep scaled back up.
timespec scale_down(const timespec& t, uint64_t ppb);
timespec scale_up(const timespec& t, uint64_t ppb);

}  // namespace mdsim::emulation
