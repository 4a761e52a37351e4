// SPDX-License-Identifier: GPL-2.0-or-later
// One fault on every route: the control request whose effect an attribute
// write has (a member's state, an array's array_state), so that the fault
// injected for that request refuses the write too, and the injected fault
// that answers a request, used up when it is a one-shot. Calls the model's
// records and driver_rules.h only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "model/state.h"

namespace mdsim {

// The requests whose fault refuses a write of text to a member's attribute
// (member: its name's dev-NAME directory) or to the array's: faulty is
// SET_DISK_FAULTY, remove HOT_REMOVE_DISK, re-add ADD_NEW_DISK and
// HOT_ADD_DISK; array_state's readonly STOP_ARRAY_RO, active and clean of a
// read-only array RESTART_ARRAY_RW, inactive and clear STOP_ARRAY. None for
// anything else.
std::vector<unsigned long> requests_of_write(const array& a, bool member, std::string_view attribute,
                                             std::string_view text);

// The errno of the first injected fault for one of the requests, the
// one-shot taken out of s; nothing when none is injected.
std::optional<int> take_request_fault(state& s, const std::vector<unsigned long>& requests);

}  // namespace mdsim
