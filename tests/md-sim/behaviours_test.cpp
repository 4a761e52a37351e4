// SPDX-License-Identifier: GPL-2.0-or-later
// Faults on every route and the devices' behaviours over time: the model's
// rules in-process, and a machine's lazy firing of a failure due.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/behaviours.h"
#include "machine/control_request.h"
#include "machine/state_store.h"
#include "model/device_behaviours.h"
#include "model/driver_rules.h"
#include "model/machine_clock.h"
#include "model/scenario_text.h"
#include "model/sysfs_text.h"
#include "sim_machine.h"

namespace {

// Two paths of a 0.90 multipath array, sda1 failed out of its slot; a
// read-only mirror.
constexpr char two_paths[] =
    "node /dev/sda1 8 1\nnode /dev/sdb1 8 17\nnode /dev/sdc1 8 33\nnode /dev/sdd1 8 49\nnode /dev/sde1 8 65\n"
    "array md0 multipath metadata=0.90 blocks=16320\nmember sda1 faulty\nmember sdb1\n"
    "array md1 raid1 readonly=yes\nmember sdc1\nmember sdd1\n";

// A scenario that does not parse fails the test but still returns an empty state, without the
// arrays that most callers go on to look up.
mdsim::state parse(const std::string& text) {
    std::string error;
    const auto sc = mdsim::parse_scenario(text, "s.scn", error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : mdsim::state{};
}

// Stands in for the machine's node lookup. Sixteen minors belong to one disk, so 8:33 gives 33 /
// 16 = 2, the letter c, and "sdc1". The partition is taken to be 1 whatever the minor, which fits
// the nodes used here; other majors have no name.
std::optional<std::string> names(unsigned major, unsigned minor) {
    if (major == 8) return "sd" + std::string(1, static_cast<char>('a' + minor / 16)) + "1";
    return std::nullopt;
}

// The array must exist, as its lookup is dereferenced unchecked. The pointer leads into s and
// holds only until the member list changes; null means that the array has no such member.
const mdsim::member* member_named(const mdsim::state& s, int array, const std::string& name) {
    for (const auto& m : s.find(array)->members)
        if (m.name == name) return &m;
    return nullptr;
}

// Ends with a slash so that a test can append the attribute, such as "dev-sda1/state" or
// "array_state".
constexpr char md0[] = "/sys/devices/virtual/block/md0/md/";
constexpr char md1[] = "/sys/devices/virtual/block/md1/md/";

// A sysfs write is matched with the driver request that does the same work, and takes that
// request's injected fault. A re-add answers to two of them, HOT_ADD_DISK and ADD_NEW_DISK.
TEST(fault_routes, an_attribute_write_is_refused_by_the_fault_of_its_request) {
    // faults_left tells whether the fault was used up: one marked always stays at 1, while one
    // marked once, or with no word, drops to 0. The rows with error 0 keep theirs at 1 because the
    // write never met it.
    const struct {
        std::string fault, path, text;
        int error;
        size_t faults_left;
    } cases[] = {
        {.fault = "inject request HOT_ADD_DISK ENXIO always", .path = std::string(md0) + "dev-sda1/state",
         .text = "re-add", .error = ENXIO, .faults_left = 1},
        {.fault = "inject request ADD_NEW_DISK EIO once", .path = std::string(md0) + "dev-sda1/state",
         .text = "re-add\n", .error = EIO, .faults_left = 0},
        {.fault = "inject request SET_DISK_FAULTY EPERM", .path = std::string(md0) + "dev-sdb1/state",
         .text = "faulty", .error = EPERM, .faults_left = 0},
        {.fault = "inject request HOT_REMOVE_DISK EAGAIN always", .path = std::string(md0) + "dev-sda1/state",
         .text = "remove", .error = EAGAIN, .faults_left = 1},
        {.fault = "inject request STOP_ARRAY_RO EIO", .path = std::string(md0) + "array_state", .text = "readonly",
         .error = EIO, .faults_left = 0},
        {.fault = "inject request RESTART_ARRAY_RW EIO", .path = std::string(md1) + "array_state", .text = "active",
         .error = EIO, .faults_left = 0},
        // No request makes a writable array writable, nor re-adds through GET_ARRAY_INFO.
        {.fault = "inject request RESTART_ARRAY_RW EIO", .path = std::string(md0) + "array_state", .text = "clean",
         .error = 0, .faults_left = 1},
        {.fault = "inject request GET_ARRAY_INFO EIO always", .path = std::string(md0) + "dev-sda1/state",
         .text = "re-add", .error = 0, .faults_left = 1},
    };
    for (const auto& c : cases) {
        mdsim::state s = parse(std::string(two_paths) + c.fault + "\n");
        const mdsim::answer out = mdsim::write_attribute(s, c.path, c.text, names);
        // The error is read only when the write failed; a write that went through counts as 0
        // whatever that field holds.
        EXPECT_EQ(out.result != 0 ? out.error : 0, c.error) << c.fault << " " << c.path;
        EXPECT_EQ(s.request_faults.size(), c.faults_left) << c.fault << " " << c.path;
    }
    // A one-shot is used by whichever route comes first: the request after it is served.
    mdsim::state s = parse(std::string(two_paths) + "inject request HOT_ADD_DISK EIO once\n");
    // The first write consumes the fault and leaves sda1 failed, so the identical second write
    // still has something to re-add.
    EXPECT_EQ(mdsim::write_attribute(s, std::string(md0) + "dev-sda1/state", "re-add", names).error, EIO);
    EXPECT_EQ(mdsim::write_attribute(s, std::string(md0) + "dev-sda1/state", "re-add", names).result, 0);
    EXPECT_FALSE(member_named(s, 0, "sda1")->faulty);
}

// Follows sda1 through a dead declaration, a refused add, two accepted adds that end in failure,
// and the return once the behaviour is cleared. The state carries over from step to step.
TEST(device_behaviours, dead_fails_an_active_member_and_again_each_time_it_is_added_as_md_error) {
    mdsim::state s = parse(two_paths);
    const uint64_t generation = s.generation;
    // sda1 failed already; sdb1 is the last path, which multipath_error keeps.
    const auto first = mdsim::set_behaviour(s, {.major = 8, .minor = 1, .kind = mdsim::behaviour_kind::dead}, 0);
    // sda1 is faulty from the scenario, so the declaration has no active member to report.
    EXPECT_TRUE(first.members.empty());
    const auto last = mdsim::set_behaviour(s, {.major = 8, .minor = 17, .kind = mdsim::behaviour_kind::dead}, 0);
    ASSERT_EQ(last.members.size(), 1u);
    // The last path is reported but not failed: failed is false and sdb1 stays in sync, though the
    // behaviour is recorded and has to be cleared below.
    EXPECT_FALSE(last.members[0].failed);
    EXPECT_FALSE(member_named(s, 0, "sdb1")->faulty);
    const auto mirror = mdsim::set_behaviour(s, {.major = 8, .minor = 33, .kind = mdsim::behaviour_kind::dead}, 0);
    ASSERT_EQ(mirror.members.size(), 1u);
    EXPECT_TRUE(mirror.members[0].failed && mirror.event);
    EXPECT_TRUE(member_named(s, 1, "sdc1")->faulty);
    // Three declarations raise the generation by two in all, so it does not simply count calls.
    EXPECT_EQ(s.generation, generation + 2);
    EXPECT_TRUE(mdsim::clear_behaviour(s, 8, 17));

    // md_import_device reads the superblock (read_disk_sb): -EINVAL, and
    // privilege comes first, as in md_ioctl.
    mdsim::request add_new{.number = mdsim::add_new_disk_request, .array = 0};
    add_new.disk.major = 8;
    add_new.disk.minor = 1;
    EXPECT_EQ(mdsim::handle_request(s, add_new, true, names).error, EINVAL);
    EXPECT_FALSE(mdsim::handle_request(s, add_new, true, names).changed);
    // The third argument is the caller's privilege. The same request without it gets EACCES
    // instead of EINVAL, which shows the order of the two checks.
    EXPECT_EQ(mdsim::handle_request(s, add_new, false, names).error, EACCES);
    // A re-add through its state and HOT_ADD_DISK read nothing of it: taken,
    // then failed by the first superblock write (super_written: md_error).
    const mdsim::answer readd = mdsim::write_attribute(s, std::string(md0) + "dev-sda1/state", "re-add", names);
    EXPECT_EQ(readd.result, 0);
    EXPECT_TRUE(readd.event);
    EXPECT_TRUE(member_named(s, 0, "sda1")->faulty);
    // The failed re-add left sda1 in the array as a faulty member; it is taken out so that
    // HOT_ADD_DISK has a device to add.
    ASSERT_EQ(mdsim::force_remove(s, 0, "sda1").result, 0);
    // The device travels as one number, major 8 in the upper byte and minor 1 below: 8 << 8 | 1 is
    // 2049. The resulting state comes back in next, and s takes it over only further down.
    const mdsim::reply hot_add = mdsim::handle_request(
        s, {.number = mdsim::hot_add_disk_request, .array = 0, .value = 8 << 8 | 1}, true, names);
    EXPECT_EQ(hot_add.result, 0);
    ASSERT_NE(member_named(hot_add.next, 0, "sda1"), nullptr);
    EXPECT_TRUE(member_named(hot_add.next, 0, "sda1")->faulty);
    EXPECT_EQ(mdsim::io_of(s, 8, 1).fails, true);
    EXPECT_EQ(mdsim::re_add_refusal(s, 8, 1), EIO);
    // Without its behaviour it comes back.
    s = hot_add.next;
    EXPECT_TRUE(mdsim::clear_behaviour(s, 8, 1));
    EXPECT_EQ(mdsim::write_attribute(s, std::string(md0) + "dev-sda1/state", "re-add", names).result, 0);
    EXPECT_FALSE(member_named(s, 0, "sda1")->faulty);
}

TEST(device_behaviours, flapping_fails_again_its_period_after_each_time_it_joins) {
    mdsim::state s = parse(two_paths);
    mdsim::set_behaviour(s, {.major = 8, .minor = 1, .kind = mdsim::behaviour_kind::flapping, .amount = 1000}, 5000);
    // The period runs only while the path is a working member, so declaring it on a failed one at
    // 5000 schedules nothing.
    EXPECT_EQ(mdsim::next_due(s), std::nullopt) << "a failed path has nothing due";
    // Re-added at 7000 (the machine's save notes who joined).
    const mdsim::state before = s;
    ASSERT_EQ(mdsim::write_attribute(s, std::string(md0) + "dev-sda1/state", "re-add", names).result, 0);
    // Compares the state before and after the write to find who joined, so the copy has to be made
    // ahead of the write. sda1 joined at 7000 and its period is 1000, so it is due at 8000.
    mdsim::note_joined(before, s, 7000);
    EXPECT_EQ(mdsim::next_due(s), 8000u);
    // Pins the boundary: at 7999 nothing is due and firing changes nothing, while at 8000 exactly
    // the failure fires.
    EXPECT_FALSE(mdsim::failure_due(s, 7999));
    EXPECT_TRUE(mdsim::fire_due(s, 7999).members.empty());
    const uint64_t generation = s.generation;
    const auto fired = mdsim::fire_due(s, 8000);
    ASSERT_EQ(fired.members.size(), 1u);
    EXPECT_TRUE(fired.members[0].failed && fired.event);
    EXPECT_TRUE(member_named(s, 0, "sda1")->faulty);
    EXPECT_EQ(s.generation, generation + 1);
    EXPECT_EQ(mdsim::next_due(s), std::nullopt);
    // Declared on a path in sync: its period runs from then.
    mdsim::set_behaviour(s, {.major = 8, .minor = 17, .kind = mdsim::behaviour_kind::flapping, .amount = 250}, 9000);
    // 9000 + 250. sdb1 was already in sync, so no join is needed to start its period.
    EXPECT_EQ(mdsim::next_due(s), 9250u);
}

TEST(device_behaviours, fail_after_slow_and_the_scenario_text) {
    mdsim::state s = parse(std::string(two_paths) + "behave 8:17 fail-after 2\nbehave 8:49 slow 250ms\n");
    EXPECT_TRUE(mdsim::io_of(s, 8, 17).counted);
    mdsim::behaviour_change change;
    // The first of two operations: it is counted and succeeds.
    EXPECT_FALSE(mdsim::count_io(s, 8, 17, change));
    // The round trip is made with the count half way, so done=1 has to survive being written and
    // parsed again.
    EXPECT_EQ(mdsim::format_state(parse(mdsim::format_state(s))), mdsim::format_state(s));
    EXPECT_NE(mdsim::format_state(s).find("behave 8:17 fail-after 2 done=1\n"), std::string::npos);
    // The second operation reaches the count and fails. The behaviour is dropped with it, and
    // change names the member concerned.
    EXPECT_TRUE(mdsim::count_io(s, 8, 17, change));
    EXPECT_EQ(mdsim::behaviour_of(s, 8, 17), nullptr) << "spent";
    ASSERT_EQ(change.members.size(), 1u);
    EXPECT_EQ(change.members[0].name, "sdb1");

    EXPECT_EQ(mdsim::io_of(s, 8, 49).delay, 250u);
    // A request waits when it concerns the slow device 8:49, named by number (8 << 8 | 49) or
    // found as disk 1 of md1. One for 8:33, or about the array as a whole, does not wait.
    const struct {
        mdsim::request r;
        uint64_t delay;
    } requests[] = {
        {.r = {.number = mdsim::set_disk_faulty_request, .array = 1, .value = 8 << 8 | 49}, .delay = 250},
        {.r = {.number = mdsim::set_disk_faulty_request, .array = 1, .value = 8 << 8 | 33}, .delay = 0},
        {.r = {.number = mdsim::get_disk_info_request, .array = 1, .disk_number = 1}, .delay = 250},
        {.r = {.number = mdsim::get_array_info_request, .array = 1}, .delay = 0},
    };
    for (const auto& c : requests) {
        const mdsim::reply got = mdsim::handle_request(s, c.r, true, names);
        EXPECT_EQ(mdsim::request_delay(s, c.r, got), c.delay) << mdsim::request_name(c.r.number);
    }
    const mdsim::state written = parse("behave 8:1 flapping 1500ms due=1798635939.087\nbehave 8:2 dead\n");
    // Cut from the first behave line on, to leave out whatever the formatter puts before it. The
    // due time keeps its three decimals, so milliseconds are not lost.
    EXPECT_EQ(mdsim::format_state(written).substr(mdsim::format_state(written).find("behave")),
              "behave 8:1 flapping 1500ms due=1798635939.087\nbehave 8:2 dead\n");
}

// A failure due in the past is fired by the first look, under the lock and
// saved; a reading request that finds nothing due writes nothing.
TEST(device_behaviours, a_failure_due_fires_at_the_next_request_and_a_look_with_none_writes_nothing) {
    sim_machine m;
    m.create("node /dev/sda1 8 1\nnode /dev/sdb1 8 17\narray md0 multipath metadata=0.90 blocks=16320\n"
             "member sda1\nmember sdb1\nbehave 8:1 flapping 1s due=1000.000\n");
    // Read anew from the machine's files at each call, so two values compared show whether a
    // request in between saved anything.
    const auto saves = [&] { return mdsim::identify_state(m.root())->saves; };
    const uint64_t before = saves();
    const uint64_t events = mdsim::load_state(m.root())->find(0)->events;
    // Still due after the two reads above: identifying or loading the state does not fire it, the
    // request below does.
    EXPECT_TRUE(mdsim::failure_due(m.root()));
    mdsim::array_info info{};
    EXPECT_EQ(mdsim::control_request(m.root(), 0, mdsim::get_array_info_request, 0, &info, false, 1).result, 0);
    EXPECT_EQ(info.failed_disks, 1) << "the request sees the failure it fired";
    EXPECT_EQ(saves(), before + 1);
    EXPECT_FALSE(mdsim::failure_due(m.root()));
    EXPECT_EQ(mdsim::control_request(m.root(), 0, mdsim::get_array_info_request, 0, &info, false, 1).result, 0);
    EXPECT_EQ(saves(), before + 1) << "nothing due: nothing written";
    const auto s = mdsim::load_state(m.root());
    EXPECT_EQ(s->find(0)->events, events + 2) << "md_error's two updates (faulty, then out of its slot)";
}

}  // namespace

namespace {

TEST(machine_clock, durations_and_the_scenario_line_round_trip) {
    // Covers both directions. The shown form uses the largest unit that divides evenly, so 120s
    // becomes 2m while 90s stays. 3650d is the longest accepted, 3650 x 86400000 ms; zero, signs,
    // fractions, and a unit or number on its own are refused.
    const struct {
        std::string text;
        uint64_t ms;  // 0: refused
        std::string shown;
    } cases[] = {
        {"250ms", 250, "250ms"}, {"90s", 90000, "90s"}, {"120s", 120000, "2m"},  {"5m", 300000, "5m"},
        {"2h", 7200000, "2h"},   {"1d", 86400000, "1d"}, {"1500ms", 1500, "1500ms"}, {"3650d", 315360000000, "3650d"},
        {"3651d", 0, ""},        {"0s", 0, ""},          {"5", 0, ""},            {"-1s", 0, ""},
        {"1.5s", 0, ""},         {"s", 0, ""},           {"1w", 0, ""},
    };
    for (const auto& c : cases) {
        uint64_t ms = 0;
        EXPECT_EQ(mdsim::parse_clock_duration(c.text, ms), c.ms != 0) << c.text;
        if (c.ms == 0) continue;
        EXPECT_EQ(ms, c.ms) << c.text;
        EXPECT_EQ(mdsim::format_clock_duration(ms), c.shown) << c.text;
    }
    const mdsim::state s = parse(std::string(two_paths) + "clock ahead 2m\n");
    EXPECT_EQ(s.clock_ahead_ms, 120000u);
    // 1000 plus the 120000 ms of two minutes.
    EXPECT_EQ(mdsim::machine_time(s, 1000), 121000u);
    EXPECT_NE(mdsim::format_state(s).find("\nclock ahead 2m\n"), std::string::npos);
    EXPECT_EQ(parse(mdsim::format_state(s)), s);
    for (const auto& [line, message] : std::vector<std::pair<std::string, std::string>>{
             {"clock ahead 2m\nclock ahead 1s\n", "s.scn:2: clock given twice"},
             {"clock behind 2m\n", "s.scn:1: expected: clock ahead DURATION (250ms, 90s, 5m, 2h or 1d, at most 3650d)"},
         }) {
        std::string error;
        EXPECT_FALSE(mdsim::parse_scenario(line, "s.scn", error));
        EXPECT_EQ(error, message);
    }
}

}  // namespace
