// SPDX-License-Identifier: GPL-2.0-or-later
// MDSIM_SLEEP_SCALE: relative sleeps shortened for tests. May call routing.h and the system.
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

// The sleeps, scaled when MDSIM_SLEEP_SCALE is set: they last that fraction
// of the time asked, so that tests need not wait out a program's real
// pauses. A sleep cut short reports what is left in the program's own units;
// an absolute deadline is a moment, not a length, and stays as it is. Each
// takes libc's own call.
using nanosleep_function = int (*)(const struct timespec*, struct timespec*);
unsigned int sleep(unsigned int seconds, unsigned int (*next)(unsigned int), nanosleep_function next_nanosleep);
int nanosleep(const struct timespec* asked, struct timespec* left, nanosleep_function next);
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* asked, struct timespec* left,
                    int (*next)(clockid_t, int, const struct timespec*, struct timespec*));

}  // namespace mdsim::emulation
