// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's rules: steps every rule takes: finding members, counting slots,
// failing a reply.
#include "model/driver_rules.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "model/geometry.h"
#include "model/rule_steps.h"

namespace mdsim {

using namespace rules;

namespace rules {

member* find_member(array& a, unsigned major, unsigned minor) {
    for (auto& m : a.members)
        if (m.major == major && m.minor == minor) return &m;
    return nullptr;
}

member* find_member(array& a, const std::string& name) {
    for (auto& m : a.members) {
        if (m.name == name) return &m;
        if (name == std::to_string(m.major) + ":" + std::to_string(m.minor)) return &m;
    }
    return nullptr;
}

// A device claimed by an array, by its number or its name.
bool member_of_any(const state& s, unsigned major, unsigned minor, const std::string& name) {
    for (const auto& a : s.arrays)
        for (const auto& m : a.members)
            if ((m.major == major && m.minor == minor) || (!name.empty() && m.name == name)) return true;
    return false;
}

// Arrays the kernel answers for at all: mddev->raid_disks set. An inactive
// array, assembled in part, has none yet (measured: every request ENODEV).
bool has_disks(const array* a) {
    return a != nullptr && !a->inactive && (a->raid_disks > 0 || !a->members.empty());
}

// Arrays with a personality (mddev->pers).
bool running(const array* a) { return a != nullptr && !a->inactive; }

bool writable(const array& a) { return a.read_only == read_only_mode::writable; }

int working_count(const array& a) {
    return static_cast<int>(std::count_if(a.members.begin(), a.members.end(), [](const member& m) { return m.in_sync(); }));
}

bool slot_in_sync(const array& a, int slot) {
    return std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.role == slot && m.in_sync(); });
}

bool slot_taken(const array& a, int slot) {
    return std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.role == slot && !m.faulty; });
}

// The lowest descriptor number from `from` up that no member has
// (md.c:bind_rdev_to_array).
int lowest_free_desc(const array& a, int from) {
    int d = from;
    while (std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.desc == d; })) ++d;
    return d;
}

void fail_with(reply& r, int error) {
    r.result = -1;
    r.error = error;
}

bool device_number_fits(const disk_info& d) {
    return d.major >= 0 && d.minor >= 0 && static_cast<unsigned>(d.major) <= max_major &&
           static_cast<unsigned>(d.minor) <= max_minor;
}

}  // namespace rules

}  // namespace mdsim
