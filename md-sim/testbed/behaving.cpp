// SPDX-License-Identifier: GPL-2.0-or-later
// A device given a behaviour over time, or its behaviour taken away; the
// machine's clock advanced, and what falls due with it.
#include "machine/behaviours.h"
#include "machine/device_argument.h"
#include "machine/state_store.h"
#include "machine/timeline.h"
#include "model/device_behaviours.h"
#include "model/machine_clock.h"
#include "testbed/machine_access.h"
#include "zelmo-mdsim/testbed.h"

namespace zelmo::mdsim {
namespace {

namespace sim = ::mdsim;

// What the behaviour does, after the device's name.
std::string described(const sim::device_behaviour& b) {
    // Flapping and slow hold a duration in amount, while fail_after holds a plain count, so only
    // the first two go through format_duration.
    switch (b.kind) {
    case sim::behaviour_kind::dead:
        return "dead: its reads and writes fail, and it fails again as soon as it is added back";
    case sim::behaviour_kind::flapping:
        return "flapping: it fails " + sim::format_duration(b.amount) + " after each time it joins an array";
    case sim::behaviour_kind::slow:
        return "slow: its reads, writes and requests wait " + sim::format_duration(b.amount);
    case sim::behaviour_kind::fail_after:
        return "fail-after: its read or write number " + std::to_string(b.amount) + " fails";
    }
    // Reached only when kind holds none of the four values above.
    return {};
}

// The failures a change made, one line each after a line break.
std::string failures_said(const sim::behaviour_change& change, std::string_view why) {
    // Stays empty when the change lists no members, so callers append it to a message without
    // testing first.
    std::string said;
    // For array 0, member sdb1 and why " (flapping)", a failure taken gives "md0: sdb1 marked
    // faulty (flapping)"; a failure the array refused leaves why out.
    for (const sim::member_failure& m : change.members)
        said += "\nmd" + std::to_string(m.array) + ": " + m.name + " " +
                (m.failed ? "marked faulty" + std::string(why) : "left in sync: the array cannot take its failure");
    return said;
}

}  // namespace

// Checks the duration before the state is touched, then moves the clock and fires what is due in
// one change_state callback, so both belong to the same change.
result machine::advance(const std::string& duration) {
    if (root_.empty()) return {status::failed, "no machine"};
    uint64_t ms = 0;
    if (!sim::parse_clock_duration(duration, ms))
        return {status::bad_argument, "bad DURATION: " + duration + " (250ms, 90s, 5m, 2h or 1d)"};
    std::string problem;
    if (!::mdsim::testbed::machine_state(root_, name_, problem)) return {status::failed, problem};
    sim::behaviour_change change;
    uint64_t ahead = 0;
    // Carried out of the callback by reference, since its return value reports an event and cannot
    // tell a refusal from a quiet advance.
    bool too_far = false;
    std::string error;
    sim::timeline_entry entry = sim::command_entry("advance", -1, {duration});
    const bool saved = sim::change_state(root_, [&](sim::state& s) {
        // The limit holds for the total: with the clock 2h ahead, an advance of 1h is tested as
        // 3h.
        too_far = s.clock_ahead_ms + ms > sim::longest_clock_ahead_ms;
        // Leaves before the clock or any device in the state is changed.
        if (too_far) return false;
        // Must come before machine_time is asked below, or fire_due would judge what is due by the
        // old clock.
        s.clock_ahead_ms += ms;
        ahead = s.clock_ahead_ms;
        // What fell due meanwhile fails now, as the kernel would have failed it then.
        change = sim::fire_due(s, sim::machine_time(s, sim::now_ms()));
        return change.event;
    }, error, entry);
    if (!saved) return {status::failed, error};
    // A refused advance is not a failed save, so it needs its own test after saved.
    if (too_far)
        return {status::failed, "the clock cannot run more than " +
                                    sim::format_clock_duration(sim::longest_clock_ahead_ms) + " ahead"};
    return {status::ok, "clock: " + sim::format_clock_duration(ahead) + " ahead of the wall clock" +
                            failures_said(change, " (flapping)")};
}

result machine::behave(const std::string& device_name, const std::vector<std::string>& what) {
    if (root_.empty()) return {status::failed, "no machine"};
    // Counts only as the sole word: {"normal", "x"} never reaches clear_behaviour.
    const bool normal = what.size() == 1 && what[0] == "normal";
    // The empty test comes first because what[0] needs at least one word.
    if (what.empty() || (!normal && !sim::behaviour_from_name(what[0])))
        return {status::bad_argument, "expected dead|flapping PERIOD|slow DELAY|fail-after COUNT|normal"};
    std::string problem;
    if (!::mdsim::testbed::machine_state(root_, name_, problem)) return {status::failed, problem};
    const auto device = sim::resolve_device_argument(root_, device_name);
    if (!device) return {status::failed, device_name + ": no block node of the machine"};
    // The parser takes the device as MAJOR:MINOR ahead of the behaviour: device 8:17 with
    // {"flapping", "10s"} becomes {"8:17", "flapping", "10s"}.
    std::vector<std::string> words{std::to_string(device->major) + ":" + std::to_string(device->minor)};
    words.insert(words.end(), what.begin(), what.end());
    std::optional<sim::device_behaviour> b;
    // Assigns b inside the test. It stays empty for normal, so every later *b must stay behind a
    // check of normal or of b.
    if (!normal && !(b = sim::parse_behaviour(words, problem))) return {status::bad_argument, problem};
    sim::behaviour_change change;
    std::string error;
    // The timeline entry keeps the device as the caller named it, not the number it resolved to.
    std::vector<std::string> arguments{device_name};
    arguments.insert(arguments.end(), what.begin(), what.end());
    sim::timeline_entry entry = sim::command_entry("behave", -1, arguments);
    const bool saved = sim::change_state(root_, [&](sim::state& s) {
        // Clearing leaves change empty, so the message then ends after "normal".
        if (normal) sim::clear_behaviour(s, device->major, device->minor);
        else change = sim::set_behaviour(s, *b, sim::machine_time(s, sim::now_ms()));
        // The generation moved with the failures it made.
        return false;
    }, error, entry);
    if (!saved) return {status::failed, error};
    std::string said = device_name + ": " + (normal ? "normal" : described(*b)) + failures_said(change, "");
    // Reads the saved state again to name the arrays where the device is still a working member
    // and will fail after its period; members already faulty and inactive arrays are passed over.
    if (b && b->kind == sim::behaviour_kind::flapping) {
        std::string damage;
        const auto s = sim::load_state(root_, damage);
        // A state that cannot be loaded gives an empty list: the behaviour is already saved, so
        // the call still succeeds, without these lines.
        for (const sim::array& a : s ? s->arrays : std::vector<sim::array>{})
            for (const sim::member& m : a.members)
                if (m.major == device->major && m.minor == device->minor && !m.faulty && !a.inactive)
                    said += "\nmd" + std::to_string(a.number) + ": " + m.name + " fails in " +
                            sim::format_duration(b->amount);
    }
    return {status::ok, said};
}

}  // namespace zelmo::mdsim
