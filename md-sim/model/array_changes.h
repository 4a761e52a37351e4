// SPDX-License-Identifier: GPL-2.0-or-later
// How a change of the driver's state looks in the timeline: for each array
// that changed, its status before and after ("[UU]" as the status file
// shows its slots, "(read-only)", "(auto-read-only)" or "(broken)" after
// it, "inactive", or "none" for no array) and each member whose state
// changed (active, recovering, spare, faulty; removed for no member).
// The text form, one change:
//   md0 [UU]->[_U] sda1:active->faulty
// several joined by " ; ". Calls only the standard library and state.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/state.h"

namespace mdsim {

struct member_change {
    std::string name;
    std::string before, after;
    bool operator==(const member_change&) const = default;
};
struct array_change {
    int array = 0;
    std::string before, after;
    std::vector<member_change> members;
    bool operator==(const array_change&) const = default;
};

// The array's status word and a member's state word, as above.
std::string array_status(const array* a);
std::string_view member_state(const member& m);

// The arrays that differ between the two states, in after's order (then the
// arrays gone); each with the members whose state changed, in the order
// they joined.
std::vector<array_change> changes_between(const state& before, const state& after);

std::string format_changes(const std::vector<array_change>& changes);
// The text form back; nothing when it is not one.
std::optional<std::vector<array_change>> parse_changes(std::string_view text);

}  // namespace mdsim
