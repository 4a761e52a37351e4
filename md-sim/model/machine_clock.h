// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's clock: the wall clock, ahead by what mdsim advance added,
// so that a failure due minutes from now can be had at once. What falls due
// on the machine (a flapping device's next failure) is in the machine's
// time; the caller reads the wall clock, the model none. Durations of the
// clock as written. Calls only the standard library and state.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/state.h"

namespace mdsim {

// How far ahead the clock may run in all: ten years.
inline constexpr uint64_t longest_clock_ahead_ms = uint64_t{3650} * 86400000;

// The machine's time at wall-clock time wall_ms (milliseconds since the epoch).
inline uint64_t machine_time(const state& s, uint64_t wall_ms) { return wall_ms + s.clock_ahead_ms; }
// The wall-clock time at which the machine's clock shows machine_ms.
inline uint64_t wall_time(const state& s, uint64_t machine_ms) {
    return machine_ms > s.clock_ahead_ms ? machine_ms - s.clock_ahead_ms : 0;
}

// A duration as the clock takes it: digits and ms, s, m, h or d ("250ms",
// "90s", "5m", "2h", "1d"), from 1 ms to longest_clock_ahead_ms.
bool parse_clock_duration(std::string_view text, uint64_t& ms);
// In the largest of those units that divides it: "90s", "5m", "1500ms".
std::string format_clock_duration(uint64_t ms);

}  // namespace mdsim
