// SPDX-License-Identifier: GPL-2.0-or-later
// Named behaviours of a device over time (the state's behaviours): a dead
// path, one that flaps, a slow device, one that fails after N operations;
// their words in the scenario, and what each does to the driver's answers,
// to the device's reads and writes through the machine, and, when a failure
// falls due, to its array (as md.c:md_error fails a member). Time is given
// by the caller, in milliseconds since the epoch: the model reads no clock.
// Calls the model's records and rules only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/driver_rules.h"
#include "model/state.h"

namespace mdsim {

// The words of the scenario and of mdsim behave, in the order of behaviour_kind.
inline constexpr std::string_view behaviour_names[] = {"dead", "flapping", "slow", "fail-after"};
constexpr std::string_view behaviour_name(behaviour_kind k) { return behaviour_names[static_cast<size_t>(k)]; }
std::optional<behaviour_kind> behaviour_from_name(std::string_view name);

// The longest period or delay: a day.
inline constexpr uint64_t longest_duration_ms = 86400000;
// A duration as written, as the machine's clock takes one
// (machine_clock.h: "250ms", "90s", "5m", "2h", "1d"), from 1 ms to a day.
bool parse_duration(std::string_view text, uint64_t& ms);
// In the largest unit that divides it: "1s", "1500ms", "5m".
std::string format_duration(uint64_t ms);
// A time as the scenario writes it: seconds since the epoch with three
// decimals ("1798635939.087").
bool parse_time_ms(std::string_view text, uint64_t& ms);
std::string format_time_ms(uint64_t ms);

// A scenario's line "behave MAJOR:MINOR KIND [ARGUMENT] [due=TIME|done=N]"
// (words after "behave"): the behaviour, or the message of what is wrong.
std::optional<device_behaviour> parse_behaviour(const std::vector<std::string>& words, std::string& problem);
// The line for b, which parse_behaviour reads back.
std::string format_behaviour(const device_behaviour& b);

const device_behaviour* behaviour_of(const state& s, unsigned major, unsigned minor);

// A member a behaviour failed, or would have failed but the array kept it
// (multipath's last path, raid1's last mirror: md_error leaves it).
struct member_failure {
    int array = 0;
    std::string name;
    bool failed = false;
};
struct behaviour_change {
    bool event = false;  // an md event: the caller moves the generation
    std::vector<member_failure> members;
};

// Gives device major:minor behaviour b (kind and amount; the rest is made
// here), replacing the one it had; a dead device that is in sync in an
// array fails there as md_error fails it, a flapping one fails period from
// now. The generation moves with an event.
behaviour_change set_behaviour(state& s, const device_behaviour& b, uint64_t now);
// Takes the device's behaviour away (normal): false when it had none.
bool clear_behaviour(state& s, unsigned major, unsigned minor);

// The earliest time a failure falls due, if any.
std::optional<uint64_t> next_due(const state& s);
inline bool failure_due(const state& s, uint64_t now) {
    const auto due = next_due(s);
    return due && *due <= now;
}
// Fails each flapping member whose time has come, as md_error does.
behaviour_change fire_due(state& s, uint64_t now);
// After any change from before to after: a flapping device that joined an
// array (added, re-added, restored) fails again its period from now; one
// that left has nothing due.
void note_joined(const state& before, state& after, uint64_t now);

// A dead device that joined an array (HOT_ADD_DISK, a re-add through its
// sysfs state, neither of which reads it) fails at once, as md.c fails it
// when its first superblock write fails (super_written: md_error).
behaviour_change fail_if_dead(state& s, unsigned major, unsigned minor);
// The errno with which the driver refuses request r because of a device's
// behaviour: ADD_NEW_DISK of a dead device, whose superblock md_import_device
// cannot read (EINVAL); else 0.
int behaviour_refusal(const state& s, const request& r);
// What mdsim restore refuses of a device: a dead one (EIO), which the driver
// would take and fail again at once.
int re_add_refusal(const state& s, unsigned major, unsigned minor);

// What a read or write of the device's node through the machine meets.
struct device_io {
    bool fails = false;    // EIO
    uint64_t delay = 0;    // milliseconds, before the transfer
    bool counted = false;  // it counts towards a failure: count_io under the lock
};
device_io io_of(const state& s, unsigned major, unsigned minor);
// Counts one read or write of a fail-after device; the one that reaches its
// count fails (true), its members fail as md_error fails them, and the
// behaviour is spent.
bool count_io(state& s, unsigned major, unsigned minor, behaviour_change& change);

// How long a request that touches a slow device waits (milliseconds): one
// whose device argument (by value, ADD_NEW_DISK's record) or answer
// (GET_DISK_INFO) is it.
uint64_t request_delay(const state& s, const request& r, const reply& got);

}  // namespace mdsim
