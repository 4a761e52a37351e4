// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/sleep.h"

#include <cstdio>
#include <cstdlib>

namespace mdsim::emulation {

namespace {

[[noreturn]] void bad_sleep_scale(const char* value) {
    dprintf(2, "mdsim-preload: MDSIM_SLEEP_SCALE=\"%s\" is not a decimal number from 0 to 1\n", value);
    abort();
}

constexpr uint64_t billion = 1000000000;

}  // namespace

bool sleep_scale(uint64_t* ppb) {
    const char* value = getenv("MDSIM_SLEEP_SCALE");
    if (value == nullptr || *value == '\0') return false;
    const char* p = value;
    uint64_t whole = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
        if (whole > 1) bad_sleep_scale(value);
    }
    uint64_t fraction = 0;
    uint64_t unit = billion;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, digits = true) {
            if (unit == 1) bad_sleep_scale(value);  // finer than a billionth
            unit /= 10;
            fraction += static_cast<uint64_t>(*p - '0') * unit;
        }
    }
    const uint64_t scale = whole * billion + fraction;
    if (!digits || *p != '\0' || scale > billion) bad_sleep_scale(value);
    *ppb = scale;
    return true;
}

timespec scale_down(const timespec& t, uint64_t ppb) {
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(t.tv_sec) * billion + static_cast<uint64_t>(t.tv_nsec)) * ppb / billion;
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

timespec scale_up(const timespec& t, uint64_t ppb) {
    if (ppb == 0) return {0, 0};
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(t.tv_sec) * billion + static_cast<uint64_t>(t.tv_nsec)) * billion / ppb;
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

}  // namespace mdsim::emulation
