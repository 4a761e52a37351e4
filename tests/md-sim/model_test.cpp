// SPDX-License-Identifier: GPL-2.0-or-later
// The driver model alone: generated /proc/mdstat against the real kernel's
// captures, the driver's answer to each request, and the scenario syntax.
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "machine/routes.h"
#include "mdstat_lines.h"
#include "model/driver_rules.h"
#include "model/md_abi.h"
#include "model/mdstat_text.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using mdsim::request;

// Drives the model as plain functions, without starting a program: parse_scenario turns text into
// a state, handle_request takes a state and returns a reply with the next one, and render_mdstat
// turns a state into the text that is compared with a capture or with literal lines. parse, load
// and capture supply the inputs, and replay chains requests by carrying the state from reply to
// reply. The command-line tests call functions that change a state in place, the route tests check
// path strings, and the scenario tests write a state out and parse it again. Generated cases use
// fixed seeds, so a failure repeats.
const std::string captures = std::string(ZELMO_FIXTURES_DIR) + "/real-kernel/";

// A scenario that does not parse fails the test with the parser's own message, and the empty state
// that comes back lets the test go on to its other checks. No path check is passed here, unlike in
// the tests of malformed scenarios.
mdsim::state parse(const std::string& text, const std::string& file = "s.scn") {
    std::string error;
    const auto sc = mdsim::parse_scenario(text, file, error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : mdsim::state{};
}

// name has no extension: the same stem finds the scenario here and the kernel's text in capture().
// The full path goes to the parser so that an error names the fixture.
mdsim::state load(const std::string& name) {
    const std::string file = std::string(MDSIM_SCENARIOS_DIR) + "/fixtures/" + name + ".scn";
    return parse(read_file(file), file);
}

std::string capture(const std::string& name) { return read_file(captures + name + ".mdstat"); }

// Scenario and capture are paired by the stem of the file name. The count at the end keeps a
// directory with few or no fixtures from passing with next to nothing compared.
TEST(mdstat_text, every_fixture_scenario_renders_its_capture_byte_for_byte) {
    int compared = 0;
    for (const auto& e : fs::directory_iterator(std::string(MDSIM_SCENARIOS_DIR) + "/fixtures")) {
        const std::string name = e.path().stem().string();
        EXPECT_EQ(mdsim::render_mdstat(load(name)), capture(name)) << name;
        ++compared;
    }
    EXPECT_GE(compared, 30);
}

TEST(mdstat_text, the_state_file_keeps_everything_that_is_shown) {
    for (const auto& e : fs::directory_iterator(std::string(MDSIM_SCENARIOS_DIR) + "/fixtures")) {
        const mdsim::state s = load(e.path().stem().string());
        // The state file is written in the scenario's syntax, so the same parser reads it back.
        // Comparing the states finds a lost field that the status text does not show; comparing
        // the second writing with the first shows that the text has settled.
        const mdsim::state again = parse(mdsim::format_state(s), "state");
        EXPECT_TRUE(again == s) << e.path();
        EXPECT_EQ(mdsim::render_mdstat(again), mdsim::render_mdstat(s)) << e.path();
        EXPECT_EQ(mdsim::format_state(again), mdsim::format_state(s));
    }
}

// The encoding the requests take: the major number above the low 8 bits and the minor in them, so
// loop(1) is 7 * 256 + 1 = 1793. It holds for minors up to 255.
constexpr uint64_t loop(unsigned n) { return 7 << 8 | n; }
constexpr uint64_t sdz = 8 << 8 | 99;

// Given to handle_request as its way to look up a block device by number. An empty answer means
// that there is none, which makes HOT_ADD_DISK fail with EINVAL.
std::optional<std::string> loop_names(unsigned major, unsigned minor) {
    if (major == 7) return "loop" + std::to_string(minor);
    return std::nullopt;
}

request faulty(int array, uint64_t dev) { return {.number = mdsim::set_disk_faulty_request, .array = array, .value = dev}; }
request remove(int array, uint64_t dev) { return {.number = mdsim::hot_remove_disk_request, .array = array, .value = dev}; }
request add(int array, uint64_t dev) { return {.number = mdsim::hot_add_disk_request, .array = array, .value = dev}; }

// One request and what the driver does with it.
struct step {
    // The defaults describe a privileged request answered 0 that is no event, so a step below
    // states what differs from that. result and event are independent: a refused failure can be an
    // event all the same. With neither capture nor shown given, the text afterwards is not
    // checked.
    request req;
    int result = 0;
    int error = 0;
    bool event = false;
    const char* capture = nullptr;  // /proc/mdstat afterwards, as captured
    const char* shown = nullptr;    // or the two lines of the request's array
    bool privileged = true;
};

// Runs the steps one after the other on the state they leave.
void replay(mdsim::state s, const std::vector<step>& steps) {
    int n = 0;
    for (const auto& st : steps) {
        ++n;
        const mdsim::reply r = mdsim::handle_request(s, st.req, st.privileged, loop_names);
        const std::string what = "step " + std::to_string(n) + ": " + mdsim::request_name(st.req.number) + " md" +
                                 std::to_string(st.req.array) + " " + std::to_string(st.req.value);
        EXPECT_EQ(r.result, st.result) << what;
        EXPECT_EQ(mdsim::errno_name(r.error), mdsim::errno_name(st.error)) << what;
        EXPECT_EQ(r.event, st.event) << what;
        // The state that holds once the reply is given. A refused request can change it too, for
        // example when it marks an array broken or turns an auto-read-only one writable, so the
        // checks below run whatever the result was.
        const mdsim::state& after = mdsim::state_after(s, r);
        // The generation counts events and nothing else: it goes up by one for a step marked as an
        // event, even one answered -1, and stays for the others, even when they changed the state.
        EXPECT_EQ(after.generation, s.generation + (st.event ? 1 : 0)) << what;
        if (st.capture != nullptr) {
            EXPECT_EQ(mdsim::render_mdstat(after), capture(st.capture)) << what;
        }
        if (st.shown != nullptr) {
            EXPECT_EQ(array_lines(after, st.req.array), st.shown) << what;
        }
        s = mdsim::state_after(s, r);
    }
}

TEST(requests, the_captured_sequences) {
    // Array 40 has two paths. Failing loop0 leaves loop1 alone, and failing loop1 then is answered
    // 0 but does not take it out of its slot, so removing it gives EBUSY. Removing loop0 works
    // once; the second time it is no member and the answer is ENXIO.
    replay(load("11a_mp090_before_ioctls"),
           {{.req = faulty(40, loop(0)), .event = true, .capture = "11b_after_SET_DISK_FAULTY_loop0"},
            // The last path stays; the error is still an event.
            {.req = faulty(40, loop(1)), .event = true, .capture = "11c_after_SET_DISK_FAULTY_last_path_loop1"},
            {.req = remove(40, loop(1)), .result = -1, .error = EBUSY, .capture = "11c_after_SET_DISK_FAULTY_last_path_loop1"},
            {.req = remove(40, loop(0)), .event = true, .capture = "11d_after_HOT_REMOVE_faulty_loop0"},
            {.req = remove(40, loop(0)), .result = -1, .error = ENXIO, .capture = "11d_after_HOT_REMOVE_faulty_loop0"},
            {.req = add(40, loop(0)), .event = true, .capture = "11e_after_HOT_ADD_loop0_090"}});
    replay(load("01a_mp090_2paths"),
           {{.req = faulty(0, sdz), .result = -1, .error = ENODEV, .capture = "01a_mp090_2paths"},
            {.req = faulty(0, loop(0)), .event = true, .capture = "01b_mp090_failed"},
            {.req = remove(0, loop(0)), .event = true, .capture = "01c_mp090_removed"},
            {.req = add(0, loop(0)), .event = true, .capture = "01d_mp090_readded"}});
    // With 1.2 metadata the member keeps its number, and hot-add is refused.
    replay(load("02a_mp12_3paths"),
           {{.req = faulty(1, loop(0)), .event = true, .capture = "02b_mp12_failed"},
            {.req = remove(1, loop(2)), .result = -1, .error = EBUSY, .capture = "02b_mp12_failed"},
            {.req = add(1, loop(0)), .result = -1, .error = EINVAL, .capture = "02b_mp12_failed"}});
}

// Without desc or role the members take numbers and slots 0 to 3 in the order they are written,
// which makes 4 the first number past the slots.
const char four_paths[] =
    "array md0 multipath metadata=0.90 blocks=16320\n"
    "member loop0 dev=7:0\nmember loop1 dev=7:1\nmember loop2 dev=7:2\nmember loop3 dev=7:3\n";

// loop0 fails and becomes 4. loop1 fails after it and takes 4, which pushes loop0 to 5; when loop1
// is removed, loop0 drops back to 4. In the status text, [4/2] [__UU] means four slots of which
// two work, with an underscore for slots 0 and 1.
TEST(requests, with_090_metadata_failed_members_are_numbered_from_the_slot_count_newest_failure_first) {
    replay(parse(four_paths),
           {{.req = faulty(0, loop(0)), .event = true,
             .shown = "md0 : active multipath loop3[3] loop2[2] loop1[1] loop0[4](F)\n      16320 blocks [4/3] [_UUU]"},
            {.req = faulty(0, loop(1)), .event = true,
             .shown = "md0 : active multipath loop3[3] loop2[2] loop1[4](F) loop0[5](F)\n      16320 blocks [4/2] [__UU]"},
            {.req = remove(0, loop(1)), .event = true,
             .shown = "md0 : active multipath loop3[3] loop2[2] loop0[4](F)\n      16320 blocks [4/2] [__UU]"},
            // Back in the lowest free slot, with that slot's number.
            {.req = add(0, loop(1)), .event = true,
             .shown = "md0 : active multipath loop1[0] loop3[3] loop2[2] loop0[4](F)\n      16320 blocks [4/3] [U_UU]"}});
}

// The two slots are taken, so loop120 comes in as a spare with number 2. When loop1 fails, loop120
// moves to slot 0 and number 0, and loop1 becomes 2. When loop0 fails no spare is left: loop0
// takes 2 as the newest failure, loop1 moves to 3 and slot 1 shows as an underscore.
TEST(requests, the_measured_sequence_of_a_spare_on_a_090_multipath_array) {
    // After loop0 was failed, removed and added back (01d).
    replay(load("01d_mp090_readded"),
           {{.req = add(0, loop(120)), .event = true,
             .shown = "md0 : active multipath loop120[2](S) loop0[1] loop1[0]\n      16320 blocks [2/2] [UU]"},
            {.req = faulty(0, loop(1)), .event = true,
             .shown = "md0 : active multipath loop120[0] loop0[1] loop1[2](F)\n      16320 blocks [2/2] [UU]"},
            {.req = faulty(0, loop(0)), .event = true,
             .shown = "md0 : active multipath loop120[0] loop0[2](F) loop1[3](F)\n      16320 blocks [2/1] [U_]"}});
}

// The two metadata formats differ in the numbers. With 0.90, loop2 takes over number 0 together
// with slot 0, and the failed loop0 is moved to 2. With 1.2, loop2 fills slot 0 but stays number
// 2, and loop0 stays 0 until it is removed. Both show [2/2] [UU] right after the first failure.
TEST(requests, a_spare_takes_the_place_of_a_failed_member) {
    // Multipath: the spare is an active path at once, in the failed one's slot.
    replay(parse("array md3 multipath metadata=0.90 blocks=16320\n"
                 "member loop0 dev=7:0\nmember loop1 dev=7:1\nmember loop2 dev=7:2 spare\n"),
           {{.req = faulty(3, loop(0)), .event = true,
             .shown = "md3 : active multipath loop2[0] loop1[1] loop0[2](F)\n      16320 blocks [2/2] [UU]"},
            {.req = faulty(3, loop(1)), .event = true,
             .shown = "md3 : active multipath loop2[0] loop1[2](F) loop0[3](F)\n      16320 blocks [2/1] [U_]"}});
    // raid1 with 1.2 metadata: rebuilt onto the spare, which keeps its number.
    replay(load("04c_r1_with_spare"),
           {{.req = faulty(6, loop(0)), .event = true,
             .shown = "md6 : active raid1 loop2[2] loop1[1] loop0[0](F)\n      130048 blocks super 1.2 [2/2] [UU]"},
            {.req = remove(6, loop(0)), .event = true,
             .shown = "md6 : active raid1 loop2[2] loop1[1]\n      130048 blocks super 1.2 [2/2] [UU]"}});
}

// The status line, the slots and the progress line of one array.
std::string array_text(const mdsim::state& s, int number) {
    const std::string text = mdsim::render_mdstat(s);
    // The space and colon after the number keep md1 from finding md18. Unlike array_lines, the
    // piece runs to the separator line, so a progress line is part of it; without a separator the
    // length is larger than the text and substr takes the rest.
    const size_t at = text.find("md" + std::to_string(number) + " : ");
    return at == std::string::npos ? "(not shown)" : text.substr(at, text.find("\n      \n", at) - at);
}

mdsim::disk_info disk(const mdsim::state& s, int array, int number) {
    return mdsim::handle_request(s, {.number = mdsim::get_disk_info_request, .array = array, .disk_number = number},
                                 false, {})
        .disk;
}

// recovery=held stops the rebuilding at its start, so that the states in between, which pass at
// once otherwise, can be looked at. The test follows md2 while it recovers, then ends a recovery
// by hand on md18, and last shows the same addition without the hold.
TEST(requests, a_held_recovery_gives_the_kernels_answers_while_it_runs) {
    // As measured on a 0.90 raid1 whose recovery ran at 1K/sec.
    const char two[] = "array md2 raid1 metadata=0.90 blocks=262080 disks=2 recovery=held\nmember loop1 dev=7:1 desc=1 role=1\n";
    // The figures belong together: 1 of 262080 blocks is 0.0 percent, and the rest at 1000K/sec
    // takes about 262 seconds, which is 4.37 minutes and is shown cut to 4.3.
    const std::string line = "      [>....................]  recovery =  0.0% (1/262080) finish=4.3min speed=1000K/sec";
    mdsim::state s = parse(two);
    replay(s, {{.req = add(2, loop(0)), .event = true,
                .shown = "md2 : active raid1 loop0[2] loop1[1]\n      262080 blocks [2/1] [_U]"}});
    s = mdsim::handle_request(s, add(2, loop(0)), true, loop_names).next;
    EXPECT_EQ(array_text(s, 2), "md2 : active raid1 loop0[2] loop1[1]\n      262080 blocks [2/1] [_U]\n" + line);
    // In its slot, not in sync.
    const mdsim::disk_info d = disk(s, 2, 2);
    // loop0 is asked for by its number 2: device 7:0, slot 0, and state 0, which is neither active
    // nor in sync.
    EXPECT_EQ((std::vector<int>{d.major, d.minor, d.raid_disk, d.state}), (std::vector<int>{7, 0, 0, 0}));
    // A member being recovered onto counts as a spare until it is in sync, though the status line
    // shows it without (S).
    EXPECT_EQ(mdsim::handle_request(s, {.number = mdsim::get_array_info_request, .array = 2}, false, {}).array.spare_disks, 1);
    // loop120 takes number 2, and loop0 goes from 2 to 3. After loop1, the last good mirror, is
    // failed in vain, loop0 shows (S) for the first time: it has lost the slot it was being
    // recovered into.
    replay(s, {// A spare added meanwhile waits, numbered before the member being recovered onto.
               {.req = add(2, loop(120)), .event = true,
                .shown = "md2 : active raid1 loop120[2](S) loop0[3] loop1[1]\n      262080 blocks [2/1] [_U]"},
               // It keeps its slot while the recovery runs.
               {.req = remove(2, loop(0)), .result = -1, .error = EBUSY},
               // The last in-sync member stays; the recovery ends, and its member is a spare again.
               {.req = faulty(2, loop(1)), .result = -1, .error = EBUSY, .event = true,
                .shown = "md2 : active raid1 loop120[2](S) loop0[3](S) loop1[1]\n      262080 blocks [2/1] [_U]"}});
    mdsim::state ended = mdsim::handle_request(s, add(2, loop(120)), true, loop_names).next;
    ended = mdsim::handle_request(ended, faulty(2, loop(1)), true, loop_names).next;
    EXPECT_EQ(mdsim::render_mdstat(ended).find("recovery"), std::string::npos);

    // Finished by hand: in sync and numbered by its slot; a failed member
    // being recovered onto leaves its slot to a waiting spare.
    mdsim::state three = parse("array md18 raid1 metadata=0.90 blocks=4032 recovery=held\n"
                               "member loop6 dev=7:6\nmember loop7 dev=7:7\nmember loop8 dev=7:8\n");
    // loop6 is failed, removed and added again. With three slots it comes back as number 3 while
    // slot 0 is recovered, which gives [3/2] [_UU].
    three = mdsim::handle_request(three, faulty(18, loop(6)), true, loop_names).next;
    three = mdsim::handle_request(three, remove(18, loop(6)), true, loop_names).next;
    three = mdsim::handle_request(three, add(18, loop(6)), true, loop_names).next;
    EXPECT_EQ(array_lines(three, 18), "md18 : active raid1 loop6[3] loop8[2] loop7[1]\n      4032 blocks [3/2] [_UU]");
    // finish_recovery changes the state it is given, so it works on a copy; three stays in
    // recovery for the last steps on md18.
    mdsim::state finished = three;
    EXPECT_EQ(mdsim::finish_recovery(finished, 18).result, 0);
    EXPECT_EQ(array_text(finished, 18), "md18 : active raid1 loop6[0] loop8[2] loop7[1]\n      4032 blocks [3/3] [UUU]");
    EXPECT_EQ(mdsim::finish_recovery(finished, 18).error, ENXIO);
    EXPECT_EQ(mdsim::finish_recovery(finished, 19).error, ENODEV);
    three = mdsim::handle_request(three, add(18, loop(9)), true, loop_names).next;
    // loop9 was waiting as a spare. The failure frees slot 0, and loop9 moves into it as the new
    // target of the recovery, with number 3 and no (S), while loop6 is shown as failed with number
    // 4. Slot 0 stays an underscore because the recovery is still held.
    replay(three, {{.req = faulty(18, loop(6)), .event = true,
                    .shown = "md18 : active raid1 loop9[3] loop6[4](F) loop8[2] loop7[1]\n      4032 blocks [3/2] [_UU]"}});
    // Without the hold the same addition settles at once.
    mdsim::state settled = parse("array md2 raid1 metadata=0.90 blocks=262080 disks=2\nmember loop1 dev=7:1 desc=1 role=1\n");
    replay(settled, {{.req = add(2, loop(0)), .event = true,
                      .shown = "md2 : active raid1 loop0[0] loop1[1]\n      262080 blocks [2/2] [UU]"}});
    // Multipath takes a spare at once, held or not.
    replay(parse("array md3 multipath metadata=0.90 recovery=held\n"
                 "member loop0 dev=7:0\nmember loop1 dev=7:1\nmember loop2 dev=7:2 spare\n"),
           {{.req = faulty(3, loop(0)), .event = true,
             .shown = "md3 : active multipath loop2[0] loop1[1] loop0[2](F)\n      1024 blocks [2/2] [UU]"}});
}

// One fixture supplies three arrays: md29 is read-only, md25 is auto-read-only, and md26 has a
// resync waiting. The additions to md25 and md26 are refused but still make the array writable, so
// the state changes while the generation stays. Their EINVAL is the answer 1.2 metadata gives to a
// hot-add; md29 has that metadata too, but being read-only it is refused with EROFS before that.
TEST(requests, read_only_arrays_take_failures_and_removals_but_no_additions) {
    replay(load("07i_read_only"),
           {// No superblock is written: the failed member keeps its number.
            {.req = faulty(29, loop(11)), .event = true,
             .shown = "md29 : active (read-only) raid1 loop12[1] loop11[0](F)\n      31744 blocks super 1.2 [2/1] [_U]"},
            {.req = remove(29, loop(11)), .event = true,
             .shown = "md29 : active (read-only) raid1 loop12[1]\n      31744 blocks super 1.2 [2/1] [_U]"},
            {.req = add(29, loop(11)), .result = -1, .error = EROFS,
             .shown = "md29 : active (read-only) raid1 loop12[1]\n      31744 blocks super 1.2 [2/1] [_U]"},
            // An auto-read-only array stays so through failures and removals...
            {.req = faulty(25, loop(7)), .event = true,
             .shown = "md25 : active (auto-read-only) raid1 loop7[0](F) loop8[1]\n      31744 blocks super 1.2 [2/1] [_U]"},
            {.req = remove(25, loop(7)), .event = true,
             .shown = "md25 : active (auto-read-only) raid1 loop8[1]\n      31744 blocks super 1.2 [2/1] [_U]"},
            // ...and turns writable at an addition, even one that then fails.
            {.req = add(25, loop(7)), .result = -1, .error = EINVAL,
             .shown = "md25 : active raid1 loop8[1]\n      31744 blocks super 1.2 [2/1] [_U]"},
            // A resync held back while read-only runs then.
            {.req = add(26, loop(7)), .result = -1, .error = EINVAL,
             .shown = "md26 : active raid1 loop9[0] loop10[1]\n      31744 blocks super 1.2 [2/2] [UU]"}});
    mdsim::state pending = load("07i_read_only");
    pending = mdsim::handle_request(pending, add(26, loop(7)), true, loop_names).next;
    EXPECT_EQ(mdsim::render_mdstat(pending).find("PENDING"), std::string::npos);
}

// Shows that the answer and the event go separate ways. raid1 keeps its last mirror; raid5 marks
// the second member (F) although the answer is EBUSY, leaving [3/1]. In the raid10 of four, slots
// 0 and 1 hold the same data, as do 2 and 3: loop7 and loop9 can go, but loop8 is then the last of
// its pair and stays.
TEST(requests, a_failure_the_array_cannot_take_breaks_it_for_good) {
    replay(load("04g_r1_created_with_missing"),
           {{.req = faulty(8, loop(2)), .result = -1, .error = EBUSY, .event = true,
             .shown = "md8 : active raid1 loop2[0]\n      15360 blocks super 1.2 [2/1] [U_]"},
            {.req = faulty(8, loop(2)), .result = -1, .error = EBUSY, .event = true,
             .shown = "md8 : active raid1 loop2[0]\n      15360 blocks super 1.2 [2/1] [U_]"},
            // Not a member: found before anything is failed.
            {.req = faulty(8, loop(9)), .result = -1, .error = ENODEV},
            // An already failed member is no event, and the other mirror is whole.
            {.req = faulty(7, loop(0))},
            {.req = faulty(7, loop(1)), .result = -1, .error = EBUSY, .event = true}});
    // raid0 and linear fail the whole array instead, with no event.
    replay(load("05a_raid0_linear"), {{.req = faulty(11, loop(0)), .result = -1, .error = EBUSY},
                                      {.req = faulty(12, loop(2)), .result = -1, .error = EBUSY}});
    // raid5 fails the member all the same; raid10 keeps one device of each pair.
    replay(load("05e_journal_r0_090_raid10_far_offset_linear090"),
           {{.req = faulty(13, loop(4)), .event = true},
            {.req = faulty(13, loop(5)), .result = -1, .error = EBUSY, .event = true,
             .shown = "md13 : active raid5 loop6[3] loop5[1](F) loop4[0](F)\n"
                      "      28672 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/1] [__U]"},
            {.req = faulty(14, loop(7)), .event = true},
            {.req = faulty(14, loop(9)), .event = true,
             .shown = "md14 : active raid10 loop10[3] loop9[2](F) loop8[1] loop7[0](F)\n"
                      "      28672 blocks super 1.2 512K chunks 2 near-copies [4/2] [_U_U]"},
            {.req = faulty(14, loop(8)), .result = -1, .error = EBUSY, .event = true,
             .shown = "md14 : active raid10 loop10[3] loop9[2](F) loop8[1] loop7[0](F)\n"
                      "      28672 blocks super 1.2 512K chunks 2 near-copies [4/2] [_U_U]"},
            // The journal stays in the array.
            {.req = remove(16, loop(18)), .result = -1, .error = EBUSY}});
}

TEST(requests, a_broken_array_stays_broken_in_the_next_process) {
    // Every process of a machine reads the driver's state from its file:
    // what it is written as is all the next one knows.
    mdsim::state s = parse("array md14 raid10 disks=4\n"
                           "member loop7 dev=7:7\nmember loop8 dev=7:8\nmember loop9 dev=7:9\nmember loop10 dev=7:10\n");
    // The second of a copy group stays, and breaks the array.
    s = mdsim::handle_request(s, faulty(14, loop(7)), true, loop_names).next;
    // loop7 and loop8 sit in slots 0 and 1 and form a copy group, so with loop7 gone loop8 cannot
    // fail. The request is refused, and refused.next carries the mark that the array is broken.
    const mdsim::reply refused = mdsim::handle_request(s, faulty(14, loop(8)), true, loop_names);
    ASSERT_EQ(refused.error, EBUSY);
    const mdsim::state next = parse(mdsim::format_state(refused.next), "state");
    // find gives a pointer that the next line follows, so a missing array has to end the test
    // here; an EXPECT would go on.
    ASSERT_NE(next.find(14), nullptr);
    EXPECT_TRUE(next.find(14)->broken);
    // The other group could lose a member, but a broken array refuses every failure.
    replay(next, {{.req = faulty(14, loop(9)), .result = -1, .error = EBUSY, .event = true,
                   .shown = "md14 : active raid10 loop10[3] loop9[2](F) loop8[1] loop7[0](F)\n"
                            "      1024 blocks super 1.2 512K chunks 2 near-copies [4/2] [_U_U]"}});
    // The same failure on the state from before the refusal succeeds. This shows that it is the
    // broken mark and not the place of loop9 that refuses it above.
    replay(s, {{.req = faulty(14, loop(9)), .event = true}});
}

TEST(command_line, fail_is_set_disk_faulty_without_privilege_or_injected_faults) {
    // With this injection a SET_DISK_FAULTY request would be answered EIO each time. The command
    // has to get past it, as the cases below expect the spare to take over.
    const char mirror_and_spare[] = "array md6 raid1\nmember loop0 dev=7:0\nmember loop1 dev=7:1\nmember loop2 dev=7:2 spare\n"
                                    "inject request SET_DISK_FAULTY EIO always\n";
    const char last_mirror[] = "array md8 raid1 disks=2\nmember loop2 dev=7:2 role=0\n";
    const struct {
        const char* scenario;
        int array;
        const char* who;
        int result = 0;
        int error = 0;
        bool event = false;
        const char* shown = nullptr;  // the array's two lines afterwards
    } cases[] = {
        // The spare takes over, as at the request.
        {.scenario = mirror_and_spare, .array = 6, .who = "loop0", .event = true,
         .shown = "md6 : active raid1 loop2[2] loop1[1] loop0[0](F)\n      1024 blocks super 1.2 [2/2] [UU]"},
        {.scenario = mirror_and_spare, .array = 6, .who = "7:1", .event = true,
         .shown = "md6 : active raid1 loop2[2] loop1[1](F) loop0[0]\n      1024 blocks super 1.2 [2/2] [UU]"},
        // The last in-sync member stays, and the array is broken.
        {.scenario = last_mirror, .array = 8, .who = "loop2", .result = -1, .error = EBUSY, .event = true,
         .shown = "md8 : active raid1 loop2[0]\n      1024 blocks super 1.2 [2/1] [U_]"},
        {.scenario = last_mirror, .array = 8, .who = "loop3", .result = -1, .error = ENXIO},
        {.scenario = last_mirror, .array = 9, .who = "loop2", .result = -1, .error = ENODEV},
        {.scenario = "array md8 raid1 inactive\nmember loop2 dev=7:2\n", .array = 8, .who = "loop2", .result = -1,
         .error = ENODEV},
    };
    for (const auto& c : cases) {
        const mdsim::state before = parse(c.scenario);
        mdsim::state forced = before;
        const mdsim::answer a = mdsim::force_fail(forced, c.array, c.who);
        const std::string what = std::string(c.who) + " of md" + std::to_string(c.array);
        EXPECT_EQ(a.result, c.result) << what;
        EXPECT_EQ(mdsim::errno_name(a.error), mdsim::errno_name(c.error)) << what;
        EXPECT_EQ(a.event, c.event) << what;
        if (c.shown != nullptr) {
            EXPECT_EQ(array_lines(forced, c.array), c.shown) << what;
        }
        // These refusals must leave the state alone. The continue is needed too: md9 does not
        // exist in its scenario, and the loop below would follow the pointer that find gives for
        // it.
        if (c.error == ENXIO || c.error == ENODEV) {
            EXPECT_TRUE(forced == before) << what;
            continue;
        }
        // The same state as the request leaves, which alone counts the event.
        mdsim::state requested = before;
        // The injected fault would answer the request before the model got to it. It is put back
        // further down so that the two states can be compared whole.
        requested.request_faults.clear();
        for (const auto& member : before.find(c.array)->members) {
            // Turns who into the device number a request needs: loop0 matches by name, 7:1 by the
            // two numbers. loop() serves here because the members in these cases have major 7.
            if (member.name != c.who && std::to_string(member.major) + ":" + std::to_string(member.minor) != c.who) continue;
            requested = mdsim::handle_request(requested, faulty(c.array, loop(member.minor)), true, loop_names).next;
        }
        requested.request_faults = before.request_faults;
        // The request counted an event and the command did not, so the generations differ; with
        // this one field levelled, the rest has to be equal.
        requested.generation = forced.generation;
        EXPECT_TRUE(requested == forced) << what << "\n" << mdsim::format_state(forced) << mdsim::format_state(requested);
    }
}

TEST(command_line, restore_claims_no_device_of_another_array) {
    mdsim::state s = parse("array md0 raid1\nmember loop0 dev=7:0\narray md1 raid1\nmember loop1 dev=7:1 faulty\n");
    const mdsim::member loop0{.name = "loop0", .major = 7, .minor = 0};
    EXPECT_EQ(mdsim::restore_member(s, 1, "loop0", &loop0).error, EEXIST);
    // Named otherwise, a member of its own array is that member.
    const mdsim::member loop1{.name = "loop1", .major = 7, .minor = 1};
    // The name /dev/loop1 matches no member; the device number 7:1 does. The failed loop1 goes
    // back to slot 0 and is in sync at once, hence [1/1] [U].
    EXPECT_EQ(mdsim::restore_member(s, 1, "/dev/loop1", &loop1).result, 0);
    EXPECT_EQ(array_lines(s, 1), "md1 : active raid1 loop1[0]\n      1024 blocks super 1.2 [1/1] [U]");
    // HOT_ADD_DISK likewise refuses a device another array has.
    EXPECT_EQ(mdsim::handle_request(s, add(1, loop(0)), true, loop_names).error, EINVAL);
}

TEST(requests, the_order_of_the_checks) {
    mdsim::state s = load("11a_mp090_before_ioctls");
    // Two injected faults: the first answers each HOT_REMOVE_DISK, the second is spent after one
    // GET_DISK_INFO. So the first GET_DISK_INFO below gives ENOMEM, and the later one is answered.
    s.request_faults.push_back({.request = mdsim::hot_remove_disk_request, .error = EIO, .always = true});
    s.request_faults.push_back({.request = mdsim::get_disk_info_request, .error = ENOMEM, .always = false});
    // A step that fails two checks tells their order. The unprivileged HOT_REMOVE_DISK gives EIO
    // and not EACCES, so the fault comes before privilege; the unknown number without privilege
    // gives ENOTTY. In the last step the request number has bit 32 set and acts like the plain
    // one, as the low 32 bits count.
    replay(s, {// A number the driver does not know comes first; CLEAR_ARRAY is one.
               {.req = {.number = 0x1234, .array = 40}, .result = -1, .error = ENOTTY, .privileged = false},
               {.req = {.number = 0x920, .array = 40}, .result = -1, .error = ENOTTY},
               // Then an injected fault, before privilege.
               {.req = remove(40, loop(0)), .result = -1, .error = EIO, .privileged = false},
               {.req = {.number = mdsim::get_disk_info_request, .array = 40}, .result = -1, .error = ENOMEM},
               // Then privilege: reading is open to all.
               {.req = faulty(40, loop(0)), .result = -1, .error = EACCES, .privileged = false},
               {.req = add(40, loop(0)), .result = -1, .error = EACCES, .privileged = false},
               {.req = {.number = mdsim::get_disk_info_request, .array = 40}, .privileged = false},
               {.req = {.number = mdsim::raid_version_request, .array = 7}, .privileged = false},
               // The request itself: no array, RUN_ARRAY of a running array, upper bits dropped.
               {.req = faulty(41, loop(0)), .result = -1, .error = ENODEV},
               {.req = add(41, loop(0)), .result = -1, .error = ENODEV},
               {.req = {.number = mdsim::get_array_info_request, .array = 41}, .result = -1, .error = ENODEV},
               {.req = {.number = 0x400c0930, .array = 40}, .result = -1, .error = EBUSY},
               {.req = {.number = 0x100000000UL | mdsim::set_disk_faulty_request, .array = 40, .value = loop(0)},
                .event = true, .capture = "11b_after_SET_DISK_FAULTY_loop0"}});
}

TEST(requests, hot_add_refusals) {
    mdsim::state s = load("11a_mp090_before_ioctls");
    // The array is taken out of a scenario of its own and put next to the fixture's, so that a
    // device can be in use elsewhere. This goes round the parser's checks across arrays, so the
    // members written here must not clash with the fixture's.
    s.arrays.push_back(parse("array md5 raid1 metadata=0.90\nmember loop5 dev=7:5\nmember loop6 dev=7:6\n").arrays[0]);
    s.arrays.push_back(parse("array md17 raid0 metadata=0.90\nmember loop9 dev=7:9\n").arrays[0]);
    // md5 has its two slots filled, so loop3 becomes a spare with number 2. As a spare it can be
    // removed without being failed first, unlike a working member.
    replay(s, {{.req = add(40, loop(1)), .result = -1, .error = EINVAL},  // a member already
               {.req = add(40, loop(5)), .result = -1, .error = EINVAL},  // in use by another array
               {.req = add(40, sdz), .result = -1, .error = EINVAL},      // no such block device
               {.req = add(17, loop(3)), .result = -1, .error = EINVAL},  // raid0 takes none
               {.req = remove(40, sdz), .result = -1, .error = ENXIO},
               // A whole mirror takes the device as a spare, numbered after the slots.
               {.req = add(5, loop(3)), .event = true,
                .shown = "md5 : active raid1 loop3[2](S) loop6[1] loop5[0]\n      1024 blocks [2/2] [UU]"},
               {.req = remove(5, loop(3)), .event = true}});
}

TEST(requests, disk_and_array_information) {
    const mdsim::state s = load("04h_r1_write_mostly");
    const struct {
        int array, number;
        // In the order number, major, minor, slot, state. 0x6 is active (2) and in sync (4); 0x206
        // adds write-mostly (0x200); 0x1 is faulty and 0x8 removed. A slot of -1 means none.
        mdsim::disk_info expected;
    } cases[] = {
        {7, 1, {1, 7, 1, 1, 0x6}},    // in sync
        {7, 0, {0, 7, 0, -1, 0x1}},   // faulty
        {7, 2, {2, 0, 0, -1, 0x8}},   // no member: removed
        {9, 1, {1, 7, 4, 1, 0x206}},  // write-mostly
    };
    for (const auto& c : cases) {
        const mdsim::reply r = mdsim::handle_request(
            s, {.number = mdsim::get_disk_info_request, .array = c.array, .disk_number = c.number}, false, {});
        EXPECT_EQ(r.result, 0);
        EXPECT_FALSE(r.changed);
        EXPECT_EQ((std::vector<int>{r.disk.number, r.disk.major, r.disk.minor, r.disk.raid_disk, r.disk.state}),
                  (std::vector<int>{c.expected.number, c.expected.major, c.expected.minor, c.expected.raid_disk,
                                    c.expected.state}))
            << "md" << c.array << " number " << c.number;
    }
    const mdsim::reply info = mdsim::handle_request(s, {.number = mdsim::get_array_info_request, .array = 7}, false, {});
    const mdsim::array_info& a = info.array;
    // The array has two slots, one working and one failed member: nr_disks 2 is working_disks 1
    // plus failed_disks 1. The first three values are the version 1.2.3, and state 1 is the clean
    // bit.
    EXPECT_EQ((std::vector<int>{a.major_version, a.minor_version, a.patch_version, a.level, a.size, a.nr_disks,
                                a.raid_disks, a.md_minor, a.not_persistent, a.state, a.active_disks, a.working_disks,
                                a.failed_disks, a.spare_disks, a.layout, a.chunk_size}),
              (std::vector<int>{1, 2, 3, 1, 15360, 2, 2, 7, 0, 1, 1, 1, 1, 0, 0, 0}));
    // The creation time is the superblocks' (mdadm drops a superblock whose
    // own differs); the update time is when the machine last wrote them.
    EXPECT_EQ(static_cast<uint32_t>(a.ctime), s.find(7)->ctime);
    EXPECT_EQ(a.utime, 0);
    // Each member's share of a raid5 of three; a raid10's layout.
    const mdsim::state many = load("05e_journal_r0_090_raid10_far_offset_linear090");
    // size is what one member holds, not the array. The raid5 md13 has 28672 blocks on three
    // devices, one's worth of which is parity: 28672 / 2 = 14336. The raid10 md14 has four devices
    // and two copies: 28672 * 2 / 4 gives the same.
    const auto share = [&](int array) {
        const mdsim::array_info i = mdsim::handle_request(many, {.number = mdsim::get_array_info_request, .array = array}, false, {}).array;
        return std::vector<int>{i.size, i.layout, i.chunk_size};
    };
    EXPECT_EQ(share(13), (std::vector<int>{14336, 2, 512 * 1024}));
    // A raid10 layout has the near copies in the low byte, the far copies in the next, and bit 16
    // for the offset form. 0x102 is 2 near and 1 far, 0x201 is 1 near and 2 far, and 0x10201 is
    // the latter with offset.
    EXPECT_EQ(share(14), (std::vector<int>{14336, 0x102, 512 * 1024}));
    EXPECT_EQ(share(18), (std::vector<int>{14336, 0x201, 512 * 1024}));
    EXPECT_EQ(share(19), (std::vector<int>{14336, 0x10201, 512 * 1024}));
    EXPECT_EQ(share(11), (std::vector<int>{14336, -1, 512 * 1024})) << "raid0's layout is -1";
    // A resync under way leaves the array clean (MD_SB_CLEAN, mddev->in_sync).
    const mdsim::state resyncing = load("04a_r1_resync");
    EXPECT_EQ(mdsim::handle_request(resyncing, {.number = mdsim::get_array_info_request, .array = 5}, false, {}).array.state,
              1);
    const mdsim::reply version = mdsim::handle_request(s, {.number = mdsim::raid_version_request}, false, {});
    EXPECT_EQ((std::vector<int>{version.version.major, version.version.minor, version.version.patchlevel}),
              (std::vector<int>{0, 90, 3}));
}

// route_path decides what an opened path becomes, check_machine_path whether a scenario may name
// it; the table holds the two to the same borders. Names match by whole components: /dev/nullx is
// the machine's though /dev/null is not, and /var/run/zelmox and /devices are outside. /var and
// /var/run are redirected as parents of /var/run/zelmo, while /var/lib/x stays real.
TEST(routes, one_table_for_the_preload_and_the_scenarios) {
    using mdsim::machine_path_check;
    using mdsim::route_kind;
    const struct {
        const char* path;
        route_kind kind;
        machine_path_check scenario;
    } cases[] = {
        {"/proc/mdstat", route_kind::mdstat, machine_path_check::served},
        {"/dev", route_kind::redirect, machine_path_check::ok},
        {"/dev/sdb1", route_kind::redirect, machine_path_check::ok},
        {"/dev/disk/by-id/x", route_kind::redirect, machine_path_check::ok},
        {"/dev/null", route_kind::pass, machine_path_check::passed_through},
        {"/dev/nullx", route_kind::redirect, machine_path_check::ok},
        {"/dev/pts", route_kind::pass, machine_path_check::passed_through},
        {"/dev/pts/0", route_kind::pass, machine_path_check::passed_through},
        {"/dev/fd/3", route_kind::pass, machine_path_check::passed_through},
        {"/dev/shm/x", route_kind::pass, machine_path_check::passed_through},
        {"/var", route_kind::redirect, machine_path_check::ok},
        {"/var/run", route_kind::redirect, machine_path_check::ok},
        {"/var/run/zelmo", route_kind::redirect, machine_path_check::ok},
        {"/var/run/zelmo/md0", route_kind::redirect, machine_path_check::ok},
        {"/var/run/zelmox", route_kind::pass, machine_path_check::outside},
        {"/var/lib/x", route_kind::pass, machine_path_check::outside},
        {"/proc/self", route_kind::pass, machine_path_check::outside},
        {"/", route_kind::pass, machine_path_check::outside},
        {"/devices", route_kind::pass, machine_path_check::outside},
    };
    for (const auto& c : cases) {
        const mdsim::route r = mdsim::route_path("/m", c.path);
        EXPECT_EQ(r.kind, c.kind) << c.path;
        EXPECT_EQ(r.real, c.kind == route_kind::redirect ? std::string("/m") + c.path : "") << c.path;
        EXPECT_EQ(mdsim::check_machine_path(c.path), c.scenario) << c.path;
    }
    // Paths are cleaned up before they are routed; a scenario names them plainly.
    EXPECT_EQ(mdsim::route_path("/m", "//proc/./mdstat").kind, route_kind::mdstat);
    EXPECT_EQ(mdsim::route_path("/m", "/dev/../dev/sda").real, "/m/dev/sda");
    // Cleaned, this is /etc/passwd, which lies outside the machine. Judged by its beginning alone
    // it would be sent below /m.
    EXPECT_EQ(mdsim::route_path("/m", "/dev/../etc/passwd").kind, route_kind::pass);
    EXPECT_EQ(mdsim::check_machine_path("/dev/../dev/sda"), machine_path_check::not_plain);
    EXPECT_EQ(mdsim::check_machine_path("/dev/sda/"), machine_path_check::not_plain);
    // Relative paths and a process on no machine stay real.
    EXPECT_EQ(mdsim::route_path("/m", "dev/sda").kind, route_kind::pass);
    EXPECT_EQ(mdsim::route_path("", "/dev/sda").kind, route_kind::pass);
}

TEST(routes, clean_up_works_in_a_fixed_buffer_even_in_place) {
    const struct {
        const char* path;
        const char* clean;
    } cases[] = {
        {.path = "/", .clean = "/"},
        {.path = "///", .clean = "/"},
        {.path = "/..", .clean = "/"},
        {.path = "/./dev//./sda/", .clean = "/dev/sda"},
        {.path = "/dev/../../var/./run", .clean = "/var/run"},
        {.path = "/a/b/../../c/..", .clean = "/"},
        {.path = "/proc/self/../mdstat", .clean = "/proc/mdstat"},
        {.path = "/...", .clean = "/..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mdsim::normalize_path(c.path), c.clean) << c.path;
        char buf[64];
        std::strcpy(buf, c.path);
        // Source and target are the same buffer, so clean_path may not write ahead of where it
        // reads. The return value is the length without the final zero byte.
        EXPECT_EQ(mdsim::clean_path(buf, buf, sizeof buf), static_cast<long>(std::strlen(c.clean))) << c.path;
        EXPECT_STREQ(buf, c.clean) << c.path;
    }
    // Five bytes hold /dev and the zero byte. /dev/sda does not fit and gives -1. /dev/.. is
    // longer than the buffer too, but cleaned it is /dev and then /, so it goes through and gives
    // 1: it is the cleaned text that has to fit.
    char small[5];
    EXPECT_EQ(mdsim::clean_path("/dev/sda", small, sizeof small), -1);
    EXPECT_EQ(mdsim::clean_path("/dev/..", small, sizeof small), 1);
    EXPECT_STREQ(small, "/");
}

TEST(routes, routing_into_a_buffer_is_routing) {
    char real[32];
    EXPECT_EQ(mdsim::route_into("/m", "/dev//sda", real, sizeof real), mdsim::route_kind::redirect);
    EXPECT_STREQ(real, "/m/dev/sda");
    EXPECT_EQ(mdsim::route_into("/m", "/dev/../proc/mdstat", real, sizeof real), mdsim::route_kind::mdstat);
    EXPECT_EQ(mdsim::route_into("/m", "/var/tmp", real, sizeof real), mdsim::route_kind::pass);
    // Too long for the buffer, before or after the machine's directory: a
    // path of slashes, which the kernel refuses with ENAMETOOLONG.
    const std::string slashes(sizeof real - 1, '/');
    // The buffer takes 31 characters. With 40 letters the path is 45 long and fails by itself;
    // with 26 it is exactly 31 and fits, but /m in front makes it 33. The kind stays redirect in
    // both, as a caller told pass would use the real path instead.
    for (const std::string& path : {"/dev/" + std::string(40, 'a'), "/dev/" + std::string(26, 'a')}) {
        EXPECT_EQ(mdsim::route_into("/m", path, real, sizeof real), mdsim::route_kind::redirect) << path;
        EXPECT_EQ(real, slashes) << path;
    }
}

TEST(scenario, malformed_scenarios_name_the_file_and_line) {
    // Some limits by their numbers: blocks=18446744073709551616 is 2^64 and no longer fits 64
    // bits; chunk is given in K, and 2097152 of them are 2^31 bytes, one past what an int holds;
    // 4096 and 1048576 are one past the 12 bits of a major and the 20 bits of a minor number;
    // 8388608T is 2^63 bytes. With metadata 0.90 and disks=2, a spare's descriptor number ends at
    // 28, as 27 + 2 = 29 is the count.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"frobnicate md0\n", "s.scn:1: unknown directive 'frobnicate'"},
        {"\n# c\nmember loop0 dev=7:0\n", "s.scn:3: member before any array"},
        {"array md0\n", "s.scn:1: expected: array mdN PERSONALITY [OPTION...]"},
        {"array mdx raid1\n", "s.scn:1: bad array name 'mdx'"},
        {"array md0 raid1\narray md0 raid1\n", "s.scn:2: array md0 given twice"},
        {"array md0 raid1 metadata=2.0\n", "s.scn:1: unknown metadata '2.0'"},
        {"array md0 raid1 blocks=12k\n", "s.scn:1: bad number in 'blocks=12k'"},
        {"array md0 raid1 blocks=18446744073709551616\n", "s.scn:1: bad number in 'blocks=18446744073709551616'"},
        {"array md0 raid1 chunk=2097152\n", "s.scn:1: bad number in 'chunk=2097152'"},
        {"array md0 raid1 disks=2147483648\n", "s.scn:1: bad number in 'disks=2147483648'"},
        {"array md0 raid1 metadata=0.90 disks=28\n", "s.scn:1: disks=28 beyond the 27 slots of metadata 0.90"},
        {"array md0 raid1 disks=1921\n", "s.scn:1: disks=1921 beyond the 1920 slots of metadata 1.2"},
        {"array md0 raid1 colour=red\n", "s.scn:1: unknown array option 'colour=red'"},
        {"array md0 raid1 readonly=no\n", "s.scn:1: readonly must be auto or yes, not 'no'"},
        {"array md0 raid1 detail=\"open\n", "s.scn:1: unterminated quote"},
        {"array md0 raid1\nmember loop0\n", "s.scn:2: member loop0: no device number (give dev=MAJOR:MINOR or a node /dev/loop0)"},
        {"array md0 raid1\nmember loop0 dev=7\n", "s.scn:2: bad device number '7'"},
        {"array md0 raid1\nmember loop0 dev=4096:0\n", "s.scn:2: bad device number '4096:0'"},
        {"array md0 raid1\nmember loop0 dev=7:0 fast\n", "s.scn:2: unknown member option 'fast'"},
        {"array md0 raid1\nmember a dev=7:0 desc=2147483648\n", "s.scn:2: bad number in 'desc=2147483648'"},
        {"array md0 raid1 metadata=0.90\nmember a dev=7:0 desc=27\n",
         "s.scn:2: member a: descriptor number 27 beyond the 27 of metadata 0.90"},
        {"array md0 raid1 metadata=0.90 disks=2\nmember a dev=7:0 desc=29 spare\n",
         "s.scn:2: member a: descriptor number 29 beyond the 29 of metadata 0.90"},
        {"array md0 raid1\n\nmember a dev=7:0 desc=2147483647 spare\n",
         "s.scn:3: member a: descriptor number 2147483647 beyond the 1920 of metadata 1.2"},
        {"array md0 raid1\nmember a dev=7:0 role=2147483647\n",
         "s.scn:2: member a: role 2147483647 beyond the 1920 slots of metadata 1.2"},
        {"array md0 raid1\nmember a dev=7:0\nmember b dev=7:1 desc=0\n", "s.scn:3: member b: descriptor number 0 taken"},
        {"array md0 raid1\nmember a dev=7:0\nmember a dev=7:1\n", "s.scn:3: member a given twice"},
        {"array md0 raid1 disks=1\nmember a dev=7:0 role=1\n", "s.scn:2: member a: role 1 beyond disks=1"},
        {"array md0 raid1\nmember a dev=7:0 spare role=0\n", "s.scn:2: a spare has no role and is not faulty"},
        {"array md0 raid1 recovery=fast\n", "s.scn:1: recovery must be held, not 'fast'"},
        {"array md0 raid1\nmember a dev=7:0 recovering\n", "s.scn:2: a recovering member needs recovery=held on its array"},
        {"array md0 raid1 recovery=held\nmember a dev=7:0 spare recovering\n",
         "s.scn:2: a recovering member holds a slot: it is no spare, faulty, journal or replacement"},
        {"array md0 raid1 recovery=held\nmember a dev=7:0 role=0\nmember b dev=7:1 role=0 recovering\n",
         "s.scn:2: member a: role 0 taken"},
        {"array md0 raid1 metadata=0.90 disks=2 recovery=held\nmember a dev=7:0 desc=29 role=0 recovering\n",
         "s.scn:2: member a: descriptor number 29 beyond the 29 of metadata 0.90"},
        {"node /etc/passwd 1 2\n", "s.scn:1: '/etc/passwd' is not below /dev or /var/run/zelmo"},
        {"dir /proc\n", "s.scn:1: '/proc' is not below /dev or /var/run/zelmo"},
        {"node /proc/mdstat 1 2\n", "s.scn:1: '/proc/mdstat' is not below /dev or /var/run/zelmo"},
        {"node /var/lib/x 1 2\n", "s.scn:1: '/var/lib/x' is not below /dev or /var/run/zelmo"},
        {"node /dev/null 1 3\n", "s.scn:1: '/dev/null' is the real file inside the machine, not one of its own"},
        {"dir /dev/pts\n", "s.scn:1: '/dev/pts' is the real file inside the machine, not one of its own"},
        {"node /dev/pts/3 136 3\n", "s.scn:1: '/dev/pts/3' is the real file inside the machine, not one of its own"},
        {"dir /dev/shm/x\n", "s.scn:1: '/dev/shm/x' is the real file inside the machine, not one of its own"},
        {"node /dev/../etc/x 1 2\n", "s.scn:1: '/dev/../etc/x' is not a plain absolute path"},
        {"dir /dev//x\n", "s.scn:1: '/dev//x' is not a plain absolute path"},
        {"dir dev/x\n", "s.scn:1: 'dev/x' is not a plain absolute path"},
        {"node /dev/sda 8\n", "s.scn:1: expected: node PATH MAJOR MINOR [char]"},
        {"node /dev/sda 8 x\n", "s.scn:1: bad minor number 'x'"},
        {"node /dev/sda 8 1048576\n", "s.scn:1: bad minor number '1048576'"},
        {"node /dev/sda 8 0\nnode /dev/sda 8 1\n", "s.scn:2: node /dev/sda given twice"},
        {"personalities raid1\npersonalities raid0\n", "s.scn:2: personalities given twice"},
        {"inject request STOP_RAID EIO\n", "s.scn:1: unknown request 'STOP_RAID'"},
        {"array md1 raid1 stopped=yes\n", "s.scn:1: unknown array option 'stopped=yes'"},
        {"array md1 raid1 stopped\narray md1 raid1\narray md1 raid5 stopped\narray md1 linear\n",
         "s.scn:4: array md1 given twice"},
        {"inject request SET_DISK_FAULTY EWHAT\n", "s.scn:1: unknown errno 'EWHAT'"},
        {"inject request SET_DISK_FAULTY 4096\n", "s.scn:1: unknown errno '4096'"},
        {"inject read 7:0 slowly\n", "s.scn:1: expected: inject read MAJOR:MINOR empty|eintr COUNT"},
        {"inject read 7:0 eintr 2147483648\n", "s.scn:1: bad count '2147483648'"},
        {"behave 8:1 dead now\n", "s.scn:1: expected: behave MAJOR:MINOR dead|flapping PERIOD|slow DELAY|fail-after COUNT"},
        {"behave 8:1 flapping\n", "s.scn:1: expected: behave MAJOR:MINOR dead|flapping PERIOD|slow DELAY|fail-after COUNT"},
        {"behave 8:1 flapping 1w\n", "s.scn:1: bad period '1w' (a duration such as 500ms, 90s or 5m, up to 1d)"},
        {"behave 8:1 slow 0ms\n", "s.scn:1: bad delay '0ms' (a duration such as 500ms, 90s or 5m, up to 1d)"},
        {"behave 8:1 slow 86401s\n", "s.scn:1: bad delay '86401s' (a duration such as 500ms, 90s or 5m, up to 1d)"},
        {"behave 8:1 fail-after 0\n", "s.scn:1: bad count '0'"},
        {"behave 8:1 fail-after 3 done=3\n", "s.scn:1: expected done=N below the count, not 'done=3'"},
        {"behave 8:1 flapping 1s due=12.5\n", "s.scn:1: expected due=SECONDS.MMM, not 'due=12.5'"},
        {"behave 4096:0 dead\n", "s.scn:1: bad device number '4096:0'"},
        {"behave 8:1 dead\nbehave 8:1 slow 1s\n", "s.scn:2: device 8:1 given a behaviour twice"},
        {"generation 18446744073709551616\n", "s.scn:1: expected: generation NUMBER"},
        {"device 8:1\n", "s.scn:1: expected: device MAJOR:MINOR size=SIZE [char]"},
        {"device 8 size=1M\n", "s.scn:1: bad device number '8'"},
        {"device 8:1 blocks=2\n", "s.scn:1: expected size=SIZE, not 'blocks=2'"},
        {"device 8:1 size=1000\n", "s.scn:1: bad size '1000' (bytes, K, M, G or T; a multiple of 512)"},
        {"device 8:1 size=1P\n", "s.scn:1: bad size '1P' (bytes, K, M, G or T; a multiple of 512)"},
        {"device 8:1 size=8388608T\n", "s.scn:1: bad size '8388608T' (bytes, K, M, G or T; a multiple of 512)"},
        {"device 8:1 size=1M block\n", "s.scn:1: expected 'char' after the size, not 'block'"},
        {"device 8:1 size=1M\ndevice 8:1 size=2M\n", "s.scn:2: device 8:1 given a size twice"},
        {"device 7:0 size=1M\narray md0 raid1\nmember a dev=7:0 size=2M\n", "s.scn:3: device 7:0 given a size twice"},
        {"array md0 raid1\nmember a dev=7:0 size=-1\n", "s.scn:2: member a: bad size '-1' (bytes, K, M, G or T; a multiple of 512)"},
        {"array md0 raid1\n\ndevice 9:0 size=1M\n", "s.scn:3: device 9:0: an array's size is its blocks"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(mdsim::parse_scenario(c.text, "s.scn", error, mdsim::machine_path_problem)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

TEST(scenario, what_the_kernel_or_the_state_file_could_not_hold_is_refused) {
    using namespace std::string_literals;
    // In two clash cases the last member, b with device 7:0, meets its name in one array and its
    // number in another; the message names the conflict with md0, the array that comes first, so
    // swapping the two arrays changes it. The path cases work in both orders too: a directory
    // cannot become a node later, nor a node a directory.
    const struct {
        // A std::string, with the s suffix at the literals that hold a zero byte; as a plain C
        // string the text would end there and the fault would not reach the parser.
        std::string text;
        std::string message;
    } cases[] = {
        // A NUL would cut the state file written from the scenario.
        {"array md0 raid1 detail=\"a\0b\"\n"s, "s.scn:1: NUL byte in a value"},
        {"\nnode \"/dev/a\0b\" 1 2\n"s, "s.scn:2: NUL byte in a value"},
        {"dir /dev/a\0b\n"s, "s.scn:1: NUL byte in a value"},
        // Array names: md and decimal digits, below 2^20.
        {"array md-0 raid1\n", "s.scn:1: bad array name 'md-0'"},
        {"array md+1 raid1\n", "s.scn:1: bad array name 'md+1'"},
        {"array 0 raid1\n", "s.scn:1: bad array name '0'"},
        {"array md1048576 raid1\n", "s.scn:1: bad array name 'md1048576'"},
        // A member is a device of /dev.
        {"array md0 raid1\nmember .. dev=7:0\n", "s.scn:2: bad member name '..'"},
        {"array md0 raid1\nmember . dev=7:0\n", "s.scn:2: bad member name '.'"},
        {"array md0 raid1\nmember a/b dev=7:0\n", "s.scn:2: bad member name 'a/b'"},
        // One array claims a device, once.
        {"array md0 raid1\nmember a dev=7:0\nmember b dev=7:0\n", "s.scn:3: member b: device 7:0 is a of md0 already"},
        {"array md0 raid1\nmember a dev=7:0\narray md1 raid1\nmember a dev=7:1\n",
         "s.scn:4: member a: a member of md0 already"},
        {"node /dev/a 7 0\nnode /dev/b 7 0\narray md0 raid1\nmember a\narray md1 raid1 inactive\nmember b\n",
         "s.scn:6: member b: device 7:0 is a of md0 already"},
        // A member that clashes by name and by number with two others: the first of them.
        {"array md0 raid1\nmember a dev=7:0\narray md1 raid1\nmember b dev=7:1\narray md2 raid1\nmember b dev=7:0\n",
         "s.scn:6: member b: device 7:0 is a of md0 already"},
        {"array md0 raid1\nmember b dev=7:1\narray md1 raid1\nmember a dev=7:0\narray md2 raid1\nmember b dev=7:0\n",
         "s.scn:6: member b: a member of md0 already"},
        // What could not be made as files of the machine.
        {"dir /dev/a\nnode /dev/a 1 2\n", "s.scn:2: '/dev/a' is a directory of the machine"},
        {"node /dev/a/b 1 2\nnode /dev/a 1 3\n", "s.scn:2: '/dev/a' is a directory of the machine"},
        {"node /dev 1 2\n", "s.scn:1: '/dev' is a directory of the machine"},
        {"node /var/run 1 2\n", "s.scn:1: '/var/run' is a directory of the machine"},
        {"node /dev/a 1 2\ndir /dev/a\n", "s.scn:2: '/dev/a' is a node of the machine"},
        {"node /dev/a 1 2\nnode /dev/a/b 1 3\n", "s.scn:2: '/dev/a/b' is below the node /dev/a"},
        {"node /dev/a 1 2\ndir /dev/a/b\n", "s.scn:2: '/dev/a/b' is below the node /dev/a"},
        {"node /dev/" + std::string(256, 'x') + " 1 2\n",
         "s.scn:1: '/dev/" + std::string(256, 'x') + "' has a name longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(mdsim::parse_scenario(c.text, "s.scn", error, mdsim::machine_path_problem)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

TEST(scenario, the_largest_numbers_the_kernel_allows_are_accepted) {
    // The numbers sit at their limits: 1048575 is 2^20 - 1, the blocks are 2^64 - 1, and with 27
    // or 1920 slots the last descriptor and role are 26 and 1919. Writing and reading them back
    // must not cut one off.
    const mdsim::state s = parse(
        "array md1048575 raid1 metadata=0.90 disks=27 blocks=18446744073709551615 chunk=2097151\n"
        "member a dev=4095:1048575 desc=26 role=26\n"
        "array md1 raid1 disks=1920\nmember b dev=7:1 desc=1919 role=1919\n"
        "inject read 7:0 eintr 2147483647\n");
    EXPECT_EQ(mdsim::format_state(parse(mdsim::format_state(s))), mdsim::format_state(s));

    // A 0.90 array of 27 slots: a failed member is numbered past the 27
    // descriptors.
    std::string full = "array md0 raid1 metadata=0.90\n";
    for (int i = 0; i < 27; ++i) full += "member loop" + std::to_string(i) + " dev=7:" + std::to_string(i) + "\n";
    mdsim::state s090 = parse(full);
    const mdsim::reply failed = mdsim::handle_request(s090, faulty(0, loop(3)), true, loop_names);
    EXPECT_EQ(failed.result, 0);
    // loop3 takes 27, the first number past the slots, and the state written with that number has
    // to be accepted when it is read back.
    EXPECT_NE(mdsim::render_mdstat(failed.next).find(" loop3[27](F) "), std::string::npos);
    EXPECT_EQ(mdsim::format_state(parse(mdsim::format_state(failed.next))), mdsim::format_state(failed.next));
    // A hot-added device is numbered from the slot count up: none fits.
    const mdsim::reply removed = mdsim::handle_request(failed.next, remove(0, loop(3)), true, loop_names);
    EXPECT_EQ(removed.result, 0);
    // Slot 3 is free, but a new device would need a number from 27 up, and 0.90 has the
    // descriptors 0 to 26. The answer is EBUSY, not a number that the superblock cannot hold.
    EXPECT_EQ(mdsim::handle_request(removed.next, add(0, loop(30)), true, loop_names).error, EBUSY);
}

TEST(scenario, the_example_scenarios_are_valid) {
    int examples = 0;
    for (const auto& e : fs::directory_iterator(MDSIM_SCENARIOS_DIR)) {
        if (e.path().extension() != ".scn") continue;
        std::string error;
        EXPECT_TRUE(mdsim::parse_scenario(read_file(e.path()), e.path(), error, mdsim::machine_path_problem)) << error;
        ++examples;
    }
    EXPECT_GE(examples, 2);
}

TEST(scenario, defaults_for_members) {
    // sdb1 gets 8:17 from the node line. Descriptors count up from 0 in the order of the members,
    // the spare is left out of disks=2 and the failed member is counted. The node itself is not in
    // the result, as format_state writes the driver's part alone. The uuid has to come out the
    // same in each run for this comparison to hold.
    EXPECT_EQ(mdsim::format_state(parse("node /dev/sdb1 8 17\narray md3 raid1\nmember sdb1\n"
                                        "member sdc1 dev=8:33 spare\nmember sdd1 dev=8:49 faulty\n")),
              "generation 1\n"
              "personalities multipath linear raid0 raid1 raid10 raid6 raid5 raid4\n"
              "array md3 raid1 metadata=1.2 blocks=1024 disks=2 uuid=9e353843:f64e97e0:a1b89699:f065455c name=3 "
              "ctime=1673112478 events=0\n"
              "member sdb1 dev=8:17 desc=0 role=0\n"
              "member sdc1 dev=8:33 desc=1 spare\n"
              "member sdd1 dev=8:49 desc=2 faulty\n");
}

// Scenarios made up from a seed: every option, member kinds and quoted text.
std::string generated_scenario(std::mt19937& rng) {
    // A number from 0 to n - 1; n must not be 0. Each call moves the generator on, so adding or
    // reordering a pick changes the scenarios that a seed gives.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char* personalities[] = {"raid0", "raid1", "raid4", "raid5", "raid6", "raid10", "linear", "multipath", "faulty"};
    static const char* metadata[] = {"0.90", "1.0", "1.1", "1.2", "non-persistent"};
    // Texts that need quoting or could be taken for syntax: empty, with a space, a tab, a quote
    // and a backslash, and a # that starts no comment inside quotes.
    static const char* texts[] = {"", "a b", "tab\there", "quote \" and \\ backslash", "# not a comment", "[==>..]"};
    std::string out;
    if (pick(3) == 0) out += "personalities raid1 multipath\n";
    out += "dir /var/run/zelmo\n";
    if (pick(2) == 0) out += "dir \"/dev/disk/by id\"\n";
    // Counts on over the arrays of the scenario, so a device or member name is not used twice; the
    // parser would refuse that.
    unsigned next_minor = 0;
    const int arrays = 1 + pick(4);
    for (int i = 0; i < arrays; ++i) {
        // Array i has a number in its own range of seven, 0 to 6, then 7 to 13 and so on, so two
        // arrays cannot get the same one.
        const int number = i * 7 + pick(7);
        out += "node /var/run/zelmo/md" + std::to_string(number) + " 9 " + std::to_string(number) + "\n";
        const std::string meta = metadata[pick(5)];
        out += "array md" + std::to_string(number) + " " + personalities[pick(9)] + " metadata=" + meta;
        if (pick(2) == 0) out += " blocks=" + std::to_string(rng());
        if (pick(4) == 0) out += " inactive";
        if (pick(4) == 0) out += pick(2) == 0 ? " readonly=auto" : " readonly=yes";
        if (pick(5) == 0) out += " broken";
        const bool held = pick(3) == 0;
        if (held) out += " recovery=held";
        if (pick(3) == 0) out += pick(2) == 0 ? " bitmap" : std::string(" bitmap=\"") + "x y" + "\"";
        if (pick(3) == 0) out += " chunk=" + std::to_string(pick(4096));
        if (pick(4) == 0) out += " algorithm=" + std::to_string(pick(6));
        if (pick(4) == 0) out += " layout=\"2 far-copies\"";
        const auto text = [&] {
            std::string t = texts[pick(6)];
            std::string q = "\"";
            // A quote or backslash gets a backslash in front, a tab becomes a backslash and the
            // letter t, and the rest stays as it is.
            for (const char c : t) q += c == '"' || c == '\\' ? std::string("\\") + c : c == '\t' ? "\\t" : std::string(1, c);
            return q + "\"";
        };
        if (pick(4) == 0) out += " detail=" + text();
        if (pick(4) == 0) out += " progress=" + text();
        out += "\n";
        const int members = pick(meta == "0.90" ? 6 : 9);
        for (int m = 0; m < members; ++m) {
            const unsigned minor = next_minor++;
            const std::string name = "loop" + std::to_string(minor);
            if (pick(2) == 0) out += "node /dev/" + name + " 7 " + std::to_string(minor) + "\n";
            out += "member " + name + " dev=7:" + std::to_string(minor);
            switch (pick(6)) {
            case 0: out += " spare"; break;
            case 1: out += " faulty"; break;
            case 2: out += " write-mostly"; break;
            // 40 + m is different for each member and leaves a gap in the numbers. It is skipped
            // for 0.90, whose descriptors do not reach that far.
            case 3: out += meta == "0.90" ? "" : " desc=" + std::to_string(40 + m); break;
            case 4: out += held ? " recovering" : ""; break;
            default: break;
            }
            if (pick(4) == 0) out += pick(2) == 0 ? " size=1G" : " size=" + std::to_string(512 * (1 + rng() % 100000));
            out += "\n";
        }
    }
    // Major 8 here and 4 below stay clear of the members' major 7; a size given twice for one
    // device would be refused.
    if (pick(3) == 0) out += "device 8:" + std::to_string(pick(16)) + " size=64K\n";
    if (pick(4) == 0) out += "device 4:" + std::to_string(pick(16)) + " size=0 char\n";
    if (pick(3) == 0) out += "inject request HOT_ADD_DISK EIO always\n";
    if (pick(3) == 0) out += "inject read 7:0 eintr 3\ninject mdstat unreadable\n";
    return out;
}

TEST(scenario, the_state_of_any_machine_is_a_scenario_that_recreates_it) {
    std::mt19937 rng(20261230);
    int cases = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string text = generated_scenario(rng);
        std::string error;
        const auto sc = mdsim::parse_scenario(text, "gen.scn", error);
        ASSERT_TRUE(sc) << error << "\n" << text;
        // The scenario, then the state after a few requests, written and read back.
        mdsim::scenario now = *sc;
        // Six rounds of write, read, compare and then one change. The change of the last round is
        // not looked at, so a scenario is checked as written and after up to five changes.
        for (int step = 0; step < 6; ++step) {
            const std::string written = mdsim::format_scenario(now);
            const auto again = mdsim::parse_scenario(written, "again.scn", error);
            ASSERT_TRUE(again) << error << "\n" << written;
            EXPECT_TRUE(*again == now) << written;
            EXPECT_EQ(mdsim::format_scenario(*again), written);
            EXPECT_EQ(mdsim::render_mdstat(again->driver), mdsim::render_mdstat(now.driver)) << written;
            ++cases;
            if (now.driver.arrays.empty()) break;
            // A reference into the state that is about to change. Of it only the number is used,
            // and that is read before the call replaces or edits the state.
            const mdsim::array& a = now.driver.arrays[rng() % now.driver.arrays.size()];
            // A stop leaves a stopped array, and a set-up array without devices
            // of no personality, in the state: written and read back too.
            static const unsigned long requests[] = {mdsim::set_disk_faulty_request, mdsim::hot_remove_disk_request,
                                                     mdsim::hot_add_disk_request, mdsim::stop_array_request,
                                                     mdsim::set_array_info_request};
            // 0 to 23 may hit a member of the chosen array, a device of another one or a device of
            // none. The answers are not checked: a refused request has to leave a state that can
            // be written as well.
            const unsigned minor = static_cast<unsigned>(rng() % 24);
            const std::string name = "loop" + std::to_string(minor);
            mdsim::member device{.name = name, .major = 7, .minor = minor};
            switch (rng() % 6) {
            case 0: mdsim::force_fail(now.driver, a.number, name); break;
            case 1: mdsim::restore_member(now.driver, a.number, name, &device); break;
            case 2: mdsim::force_remove(now.driver, a.number, name); break;
            // Three of the six values land here, so about half of the changes are requests. The
            // array is the chosen one half of the time and otherwise the device's minor used as a
            // number, which may name no array.
            default:
                now.driver = mdsim::handle_request(now.driver,
                                                   {.number = requests[rng() % std::size(requests)],
                                                    .array = static_cast<int>(rng() % 2 == 0 ? a.number : minor),
                                                    .value = loop(minor)},
                                                   true, loop_names)
                                 .next;
            }
        }
    }
    EXPECT_GE(cases, 300);
}

TEST(scenario, whatever_is_accepted_reads_back_the_same) {
    // Generated scenarios with a few characters changed: those the parser
    // still takes must write and read back unchanged.
    std::mt19937 rng(8);
    // Digits, signs, quotes, the comment character, a backslash, a tab and letters from array
    // names, so that a change often hits the syntax. sizeof counts the final zero byte, which the
    // - 1 below leaves out.
    static const char alphabet[] = "0123456789 -=:\"#\\\tmdx9";
    int accepted = 0;
    for (int i = 0; i < 800; ++i) {
        std::string text = generated_scenario(rng);
        for (int n = 1 + static_cast<int>(rng() % 2); n > 0; --n) {
            // The text is not empty, as the generator writes its first dir line in any case;
            // otherwise this would divide by zero.
            const size_t at = rng() % text.size();
            // One change in three puts in 1 to 12 nines, which can push a number past its limit;
            // the others overwrite one character.
            if (rng() % 3 == 0) text.insert(at, std::string(1 + rng() % 12, '9'));
            else text[at] = alphabet[rng() % (sizeof alphabet - 1)];
        }
        std::string error;
        const auto sc = mdsim::parse_scenario(text, "m.scn", error);
        if (!sc) {
            EXPECT_TRUE(error.starts_with("m.scn:")) << error;
            continue;
        }
        ++accepted;
        const std::string written = mdsim::format_scenario(*sc);
        const auto again = mdsim::parse_scenario(written, "again.scn", error);
        ASSERT_TRUE(again) << error << "\nfrom:\n" << text << "\nwritten:\n" << written;
        EXPECT_TRUE(*again == *sc) << text;
        EXPECT_EQ(mdsim::format_scenario(*again), written) << text;
        EXPECT_EQ(mdsim::render_mdstat(again->driver), mdsim::render_mdstat(sc->driver)) << text;
    }
    // A parser that refused nearly everything would pass the loop with hardly a comparison; 40 of
    // the 800 is the least that must be accepted.
    EXPECT_GE(accepted, 40);
}

}  // namespace
