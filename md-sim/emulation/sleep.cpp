// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/sleep.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>

#include "emulation/routing.h"

namespace mdsim::emulation {

namespace {

[[noreturn]] void bad_sleep_scale(const char* value) {
    dprintf(2, "mdsim-preload: MDSIM_SLEEP_SCALE=\"%s\" is not a decimal number from 0 to 1\n", value);
    abort();
}

constexpr uint64_t billion = 1000000000;

// Checked before any scaling, so that a null, negative or out-of-range time reaches libc unchanged
// and gets its answer, and the unsigned arithmetic in scale_down never sees a negative.
bool valid(const struct timespec* t) {
    return !is_null(t) && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < static_cast<long>(billion);
}

// What is left of a scaled sleep cut short, in the program's units: never
// more than it asked.
timespec unslept(const timespec& rest, const timespec& asked, uint64_t ppb);

}  // namespace

// Read from the environment at each call, with no cache. The digits go into integers: "0.25" gives
// whole 0 and fraction 250000000. "1." and ".5" pass; a lone "." has no digit and is refused.
bool sleep_scale(uint64_t* ppb) {
    const char* value = getenv("MDSIM_SLEEP_SCALE");
    if (value == nullptr || *value == '\0') return false;
    const char* p = value;
    uint64_t whole = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
        // Tested at each digit, so a long number ends here before whole can overflow.
        if (whole > 1) bad_sleep_scale(value);
    }
    uint64_t fraction = 0;
    uint64_t unit = billion;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, digits = true) {
            // unit reaches 1 after nine digits, so a tenth is refused even when it is 0.
            if (unit == 1) bad_sleep_scale(value);  // finer than a billionth
            unit /= 10;
            fraction += static_cast<uint64_t>(*p - '0') * unit;
        }
    }
    const uint64_t scale = whole * billion + fraction;
    // Catches trailing characters and sums such as "1.5", whose whole part alone passed the test
    // above.
    if (!digits || *p != '\0' || scale > billion) bad_sleep_scale(value);
    *ppb = scale;
    return true;
}

timespec scale_down(const timespec& t, uint64_t ppb) {
    // 128 bits hold the product of a 63-bit count of seconds and two factors of a billion. The
    // division rounds down: 2.5 s at 100000000 ppb is 0.25 s.
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(t.tv_sec) * billion + static_cast<uint64_t>(t.tv_nsec)) * ppb / billion;
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

timespec scale_up(const timespec& t, uint64_t ppb) {
    // At scale 0 there is no length to recover, and the division below would be by zero.
    if (ppb == 0) return {0, 0};
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(t.tv_sec) * billion + static_cast<uint64_t>(t.tv_nsec)) * billion / ppb;
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

namespace {

timespec unslept(const timespec& rest, const timespec& asked, uint64_t ppb) {
    const timespec up = scale_up(rest, ppb);
    return up.tv_sec < asked.tv_sec || (up.tv_sec == asked.tv_sec && up.tv_nsec < asked.tv_nsec) ? up : asked;
}

}  // namespace

unsigned int sleep(unsigned int seconds, unsigned int (*next)(unsigned int), nanosleep_function next_nanosleep) {
    uint64_t ppb = 0;
    if (!sleep_scale(&ppb)) return next(seconds);
    const timespec asked{static_cast<time_t>(seconds), 0};
    const timespec scaled = scale_down(asked, ppb);
    timespec left{};
    if (next_nanosleep(&scaled, &left) == 0) return 0;
    // left stays zero unless the call filled it. Part of a second counts as a whole one: 10 s at a
    // tenth, cut with 0.25 s left, gives 2.5 s and returns 3.
    const timespec up = scale_up(left, ppb);
    const uint64_t rest = static_cast<uint64_t>(up.tv_sec) + (up.tv_nsec > 0 ? 1 : 0);
    return static_cast<unsigned int>(rest < seconds ? rest : seconds);
}

int nanosleep(const struct timespec* asked, struct timespec* left, nanosleep_function next) {
    uint64_t ppb = 0;
    if (!valid(asked) || !sleep_scale(&ppb)) return next(asked, left);
    const timespec scaled = scale_down(*asked, ppb);
    timespec rest{};
    const int rc = next(&scaled, &rest);
    // asked and left may be the same object, so the remainder lands in rest first and *asked is
    // still intact for the cap.
    if (rc != 0 && errno == EINTR && left != nullptr) *left = unslept(rest, *asked, ppb);
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* asked, struct timespec* left,
                    int (*next)(clockid_t, int, const struct timespec*, struct timespec*)) {
    uint64_t ppb = 0;
    if ((flags & TIMER_ABSTIME) != 0 || !valid(asked) || !sleep_scale(&ppb)) return next(clock, flags, asked, left);
    const timespec scaled = scale_down(*asked, ppb);
    timespec rest{};
    const int rc = next(clock, flags, &scaled, &rest);
    // clock_nanosleep returns its error number instead of setting errno.
    if (rc == EINTR && left != nullptr) *left = unslept(rest, *asked, ppb);
    return rc;
}

}  // namespace mdsim::emulation
