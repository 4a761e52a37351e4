// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/device_behaviours.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "model/machine_clock.h"
#include "model/rule_steps.h"

namespace mdsim {

namespace {

// The pointer leads into s.behaviours, so it must not be used after an entry is added or erased.
device_behaviour* behaviour_at(state& s, unsigned major, unsigned minor) {
    for (auto& b : s.behaviours)
        if (b.major == major && b.minor == minor) return &b;
    return nullptr;
}

// Whether the device is a member of a running array that has not failed it.
bool active_in(const state& s, unsigned major, unsigned minor) {
    for (const auto& a : s.arrays) {
        if (!rules::running(&a)) continue;
        for (const auto& m : a.members)
            if (m.major == major && m.minor == minor && !m.faulty) return true;
    }
    return false;
}

// md_error on each member of the device that has not failed: the
// personality's error handler decides (multipath keeps its last path).
void fail_device(state& s, unsigned major, unsigned minor, behaviour_change& change) {
    for (auto& a : s.arrays) {
        if (!rules::running(&a)) continue;
        for (size_t i = 0; i < a.members.size(); ++i) {
            const member& m = a.members[i];
            if (m.major != major || m.minor != minor || m.faulty) continue;
            // The name is copied because force_fail changes the state that m refers into. The
            // member is then looked up again by this name, not through m.
            const std::string name = m.name;
            const answer out = force_fail(s, a.number, name);
            if (out.event) change.event = true;
            const member* after = rules::find_member(a, name);
            // The last field records whether the member really ended up faulty: it is false when
            // the error handler kept the member, or when the name is no longer found.
            change.members.push_back({a.number, name, after != nullptr && after->faulty});
        }
    }
    // Raised once after the whole walk, however many arrays held the device, and not at all when
    // no failure raised an event.
    if (change.event) ++s.generation;
}

// Accepts 1 up to INT_MAX. Zero is refused, as count_io counts an I/O before it compares and could
// not fail a device after none.
bool parse_count(std::string_view text, uint64_t& n) {
    return parse_decimal(text, n) && n >= 1 && n <= static_cast<uint64_t>(INT_MAX);
}

}  // namespace

std::optional<behaviour_kind> behaviour_from_name(std::string_view name) {
    // The index in behaviour_names becomes the enum value, so the table must keep the order of
    // behaviour_kind.
    for (size_t i = 0; i < std::size(behaviour_names); ++i)
        if (behaviour_names[i] == name) return static_cast<behaviour_kind>(i);
    return std::nullopt;
}

// ms is written only on success; a duration above longest_duration_ms is refused, not cut down to
// it.
bool parse_duration(std::string_view text, uint64_t& ms) {
    uint64_t n = 0;
    if (!parse_clock_duration(text, n) || n > longest_duration_ms) return false;
    ms = n;
    return true;
}

std::string format_duration(uint64_t ms) { return format_clock_duration(ms); }

bool parse_time_ms(std::string_view text, uint64_t& ms) {
    const size_t dot = text.find('.');
    uint64_t seconds = 0, fraction = 0;
    // Without a dot, substr takes the whole text. The bound on seconds leaves room for the
    // multiplication by 1000 and a fraction up to 999 without overflow.
    if (!parse_decimal(text.substr(0, dot), seconds) || seconds > UINT64_MAX / 1000 - 1) return false;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        // Exactly three digits are needed, so the fraction is already in milliseconds: "12.050"
        // gives 12050, while "12.5" is refused.
        if (digits.size() != 3 || !parse_decimal(digits, fraction)) return false;
    }
    ms = seconds * 1000 + fraction;
    return true;
}

std::string format_time_ms(uint64_t ms) {
    std::string fraction = std::to_string(ms % 1000);
    // Pads to the three digits parse_time_ms demands: 5007 ms has the fraction "7", gets two zeros
    // and reads "5.007".
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(ms / 1000) + "." + fraction;
}

// The words start at the device number, after "behave". On refusal problem holds the message for
// the user; on success it is left as it was.
std::optional<device_behaviour> parse_behaviour(const std::vector<std::string>& words, std::string& problem) {
    const auto expected = [&] {
        problem = "expected: behave MAJOR:MINOR dead|flapping PERIOD|slow DELAY|fail-after COUNT";
        return std::nullopt;
    };
    if (words.size() < 2) return expected();
    device_behaviour b;
    if (!parse_device_number(words[0], b.major, b.minor)) {
        problem = "bad device number '" + words[0] + "'";
        return std::nullopt;
    }
    const auto kind = behaviour_from_name(words[1]);
    if (!kind) return expected();
    b.kind = *kind;
    // These two counts fix the length of the line: dead takes 2 words, slow 3, flapping and
    // fail-after 3 or 4. The checks below can then index words[2] and words[3] without testing the
    // size again.
    const size_t arguments = b.kind == behaviour_kind::dead ? 0 : 1;
    const size_t options = b.kind == behaviour_kind::flapping || b.kind == behaviour_kind::fail_after ? 1 : 0;
    if (words.size() < 2 + arguments || words.size() > 2 + arguments + options) return expected();
    if (arguments == 0) return b;
    const std::string& argument = words[2];
    if (b.kind == behaviour_kind::fail_after ? !parse_count(argument, b.amount) : !parse_duration(argument, b.amount)) {
        problem = b.kind == behaviour_kind::fail_after ? "bad count '" + argument + "'"
                  : "bad " + std::string(b.kind == behaviour_kind::slow ? "delay" : "period") + " '" + argument +
                        "' (a duration such as 500ms, 90s or 5m, up to 1d)";
        return std::nullopt;
    }
    if (words.size() == 3) return b;
    const std::string& option = words[3];
    uint64_t value = 0;
    if (b.kind == behaviour_kind::flapping && option.starts_with("due=") && parse_time_ms(option.substr(4), value)) {
        b.due = value;
        return b;
    }
    // done must stay below the count because count_io fires on reaching it. With a count of 3,
    // "done=2" leaves one I/O before the failure.
    if (b.kind == behaviour_kind::fail_after && option.starts_with("done=") && parse_decimal(option.substr(5), value) &&
        value < b.amount) {
        b.done = value;
        return b;
    }
    problem = b.kind == behaviour_kind::flapping ? "expected due=SECONDS.MMM, not '" + option + "'"
                                                 : "expected done=N below the count, not '" + option + "'";
    return std::nullopt;
}

// Writes the line whose words after "behave" parse_behaviour reads. The optional due and done
// appear only when set, so a saved behaviour resumes where it stood.
std::string format_behaviour(const device_behaviour& b) {
    std::string line = "behave " + std::to_string(b.major) + ":" + std::to_string(b.minor) + " " +
                       std::string(behaviour_name(b.kind));
    if (b.kind == behaviour_kind::flapping || b.kind == behaviour_kind::slow) line += " " + format_duration(b.amount);
    if (b.kind == behaviour_kind::fail_after) line += " " + std::to_string(b.amount);
    if (b.due) line += " due=" + format_time_ms(*b.due);
    if (b.kind == behaviour_kind::fail_after && b.done > 0) line += " done=" + std::to_string(b.done);
    return line + "\n";
}

const device_behaviour* behaviour_of(const state& s, unsigned major, unsigned minor) {
    for (const auto& b : s.behaviours)
        if (b.major == major && b.minor == minor) return &b;
    return nullptr;
}

behaviour_change set_behaviour(state& s, const device_behaviour& b, uint64_t now) {
    // Only these four fields are taken over: a due time or a done count in b is dropped, so
    // setting a behaviour again starts it afresh.
    device_behaviour given{.major = b.major, .minor = b.minor, .kind = b.kind, .amount = b.amount};
    // The period runs only while the device is an unfailed member of a running array. For one that
    // is not, note_joined sets the time when it joins.
    if (b.kind == behaviour_kind::flapping && active_in(s, b.major, b.minor)) given.due = now + b.amount;
    // Replacing an existing entry keeps one behaviour per device, which the lookups that stop at
    // the first match depend on.
    if (device_behaviour* had = behaviour_at(s, b.major, b.minor)) *had = given;
    else s.behaviours.push_back(given);
    behaviour_change change;
    // A dead device fails at once in the arrays it is in; the other kinds wait for a due time or
    // for I/O.
    if (b.kind == behaviour_kind::dead) fail_device(s, b.major, b.minor, change);
    return change;
}

bool clear_behaviour(state& s, unsigned major, unsigned minor) {
    const auto before = s.behaviours.size();
    std::erase_if(s.behaviours, [&](const device_behaviour& b) { return b.major == major && b.minor == minor; });
    return s.behaviours.size() != before;
}

// Gives nothing when no behaviour has a time set, which differs from a time of 0.
std::optional<uint64_t> next_due(const state& s) {
    std::optional<uint64_t> earliest;
    for (const auto& b : s.behaviours)
        if (b.due && (!earliest || *b.due < *earliest)) earliest = b.due;
    return earliest;
}

behaviour_change fire_due(state& s, uint64_t now) {
    behaviour_change change;
    for (size_t i = 0; i < s.behaviours.size(); ++i) {
        device_behaviour& b = s.behaviours[i];
        // A time equal to now fires as well, so a caller that wakes exactly at next_due finds work
        // to do.
        if (!b.due || *b.due > now) continue;
        // Cleared before the device fails, so each time fires once. A flapping device gets its
        // next one from note_joined, after it has become active again.
        b.due.reset();
        const unsigned major = b.major, minor = b.minor;
        behaviour_change one;
        fail_device(s, major, minor, one);
        change.event = change.event || one.event;
        change.members.insert(change.members.end(), one.members.begin(), one.members.end());
    }
    return change;
}

// Compares the two states to catch a flapping device that became active between them. One active
// in both keeps its time, so an unrelated change does not prolong the period. With a period of
// 5000, joining at 2000 gives a due time of 7000.
void note_joined(const state& before, state& after, uint64_t now) {
    for (auto& b : after.behaviours) {
        if (b.kind != behaviour_kind::flapping) continue;
        const bool active = active_in(after, b.major, b.minor);
        if (!active) b.due.reset();
        else if (!active_in(before, b.major, b.minor)) b.due = now + b.amount;
    }
}

behaviour_change fail_if_dead(state& s, unsigned major, unsigned minor) {
    behaviour_change change;
    const device_behaviour* b = behaviour_of(s, major, minor);
    if (b != nullptr && b->kind == behaviour_kind::dead) fail_device(s, major, minor, change);
    return change;
}

int behaviour_refusal(const state& s, const request& r) {
    const unsigned long number = kernel_request(r.number);
    // Negative numbers are left to the other rules with 0, since the casts below would turn them
    // into large device numbers.
    if (number != add_new_disk_request || r.unreadable || r.disk.major < 0 || r.disk.minor < 0) return 0;
    const device_behaviour* b = behaviour_of(s, static_cast<unsigned>(r.disk.major), static_cast<unsigned>(r.disk.minor));
    // md_import_device reads the superblock (read_disk_sb): "could not read
    // superblock", -EINVAL.
    return b != nullptr && b->kind == behaviour_kind::dead ? EINVAL : 0;
}

// Differs from behaviour_refusal in the errno: re-adding a dead device gives EIO, adding it as a
// new disk EINVAL.
int re_add_refusal(const state& s, unsigned major, unsigned minor) {
    const device_behaviour* b = behaviour_of(s, major, minor);
    return b != nullptr && b->kind == behaviour_kind::dead ? EIO : 0;
}

// A device without a behaviour gets the default device_io. Each kind sets its own field, and
// flapping sets none, as it acts by time and not by I/O.
device_io io_of(const state& s, unsigned major, unsigned minor) {
    device_io io;
    const device_behaviour* b = behaviour_of(s, major, minor);
    if (b == nullptr) return io;
    io.fails = b->kind == behaviour_kind::dead;
    io.delay = b->kind == behaviour_kind::slow ? b->amount : 0;
    io.counted = b->kind == behaviour_kind::fail_after;
    return io;
}

// Returns true for the one I/O that reaches the count: with an amount of 3, two calls return false
// and the third fails the device.
bool count_io(state& s, unsigned major, unsigned minor, behaviour_change& change) {
    device_behaviour* b = behaviour_at(s, major, minor);
    if (b == nullptr || b->kind != behaviour_kind::fail_after) return false;
    if (++b->done < b->amount) return false;
    // The behaviour goes before the device fails, so it cannot fire twice. The erase leaves b
    // invalid, hence the calls here use major and minor.
    clear_behaviour(s, major, minor);
    fail_device(s, major, minor, change);
    return true;
}

// The delay belongs to the device a request names, and each request names it elsewhere: encoded in
// the value, in the disk record, or, for GET_DISK_INFO, only in the answer. That is why the reply
// is needed. A failed answer or one with device 0:0 names no device and costs no delay.
uint64_t request_delay(const state& s, const request& r, const reply& got) {
    const unsigned long number = kernel_request(r.number);
    std::optional<std::pair<unsigned, unsigned>> device;
    if (number == set_disk_faulty_request || number == hot_remove_disk_request || number == hot_add_disk_request)
        device = {decode_major(r.value), decode_minor(r.value)};
    else if (number == add_new_disk_request && !r.unreadable && r.disk.major >= 0 && r.disk.minor >= 0)
        device = {static_cast<unsigned>(r.disk.major), static_cast<unsigned>(r.disk.minor)};
    else if (number == get_disk_info_request && got.result == 0 && (got.disk.major != 0 || got.disk.minor != 0))
        device = {static_cast<unsigned>(got.disk.major), static_cast<unsigned>(got.disk.minor)};
    if (!device) return 0;
    const device_behaviour* b = behaviour_of(s, device->first, device->second);
    return b != nullptr && b->kind == behaviour_kind::slow ? b->amount : 0;
}

}  // namespace mdsim
