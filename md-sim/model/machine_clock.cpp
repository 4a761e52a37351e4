// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/machine_clock.h"

namespace mdsim {
namespace {

struct unit {
    std::string_view suffix;
    uint64_t ms;
};
// Largest first; "ms" before "s" and "m", whose suffix it ends with.
constexpr unit units[] = {{"d", 86400000}, {"h", 3600000}, {"ms", 1}, {"m", 60000}, {"s", 1000}};

}  // namespace

bool parse_clock_duration(std::string_view text, uint64_t& ms) {
    for (const unit& u : units) {
        if (!text.ends_with(u.suffix)) continue;
        uint64_t n = 0;
        // The limit is divided rather than n multiplied, so a huge n cannot overflow: 3650d
        // passes, 3651d is refused.
        if (!parse_decimal(text.substr(0, text.size() - u.suffix.size()), n) || n == 0 ||
            n > longest_clock_ahead_ms / u.ms)
            return false;
        ms = n * u.ms;
        return true;
    }
    return false;
}

std::string format_clock_duration(uint64_t ms) {
    // Picks entries by index, so it depends on the table's order. Entry 2, ms, is left out because
    // it divides everything and would win over m and s; 5400000 gives "90m".
    for (const unit& u : {units[0], units[1], units[3], units[4]})
        if (ms != 0 && ms % u.ms == 0) return std::to_string(ms / u.ms) + std::string(u.suffix);
    return std::to_string(ms) + "ms";
}

}  // namespace mdsim
