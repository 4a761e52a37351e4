// SPDX-License-Identifier: GPL-2.0-or-later
// The timeline's line and JSON (model/timeline_text.h), the times --since
// and --until take, and the arrays' changes (model/array_changes.h).
#include <gtest/gtest.h>

#include "model/array_changes.h"
#include "model/scenario_text.h"
#include "model/timeline_text.h"

namespace {

using namespace mdsim;

// Feeds fixed text to the timeline's parsers and writers and compares exact values and strings, so
// any change of format shows up here. Times are read by parse_moment and written by format_moment.
// A whole entry goes through format_entry, parse_entry and format_entry_json in turn. The arrays'
// changes come from comparing two driver states, which state_of builds from scenario text. The
// tests share no state and can run in any order.
TEST(timeline_text, times_in_utc_and_since_the_epoch) {
    // A row with nullopt is text that must be refused, not read in part. Digits beyond the sixth
    // are cut, not rounded: .0870739 gives 87073 microseconds, not 87074. A short fraction is
    // scaled up, so @1799091841.5 gives 500000.
    const struct {
        std::string text;
        std::optional<moment> value;
    } cases[] = {
        {.text = "2027-01-04T19:44:01.087073Z", .value = moment{1799091841, 87073}},
        {.text = "2027-01-04T19:44:01.0870739", .value = moment{1799091841, 87073}},
        {.text = "2027-01-04 19:44", .value = moment{1799091840, 0}},
        {.text = "2027-01-04", .value = moment{1799020800, 0}},
        {.text = "1970-01-01T00:00:00Z", .value = moment{0, 0}},
        {.text = "2024-02-29", .value = moment{1709164800, 0}},
        {.text = "@1799091841.5", .value = moment{1799091841, 500000}},
        {.text = "@0", .value = moment{0, 0}},
        {.text = "2027-13-01", .value = std::nullopt},
        {.text = "2027-01-04T25:00", .value = std::nullopt},
        {.text = "2027-01-04T19", .value = std::nullopt},
        {.text = "2027-01-04Zx", .value = std::nullopt},
        {.text = "@-1", .value = std::nullopt},
        {.text = "@1.", .value = std::nullopt},
        {.text = "", .value = std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_moment(c.text), c.value) << c.text;
    // The microseconds are padded to six digits. Without the leading zeros, 87073 would read back
    // as .87073, which is 870730.
    EXPECT_EQ(format_moment({1799091841, 87073}), "2027-01-04T19:44:01.087073Z");
    EXPECT_EQ(format_moment({0, 5}), "1970-01-01T00:00:00.000005Z");
}

TEST(timeline_text, a_line_is_read_back_as_it_was_written) {
    timeline_entry e;
    // The line written below holds a single time, and the entry read from it gives that time as
    // until as well, as the JSON shows.
    e.time = e.until = {1799091841, 87073};
    e.pid = 4242;
    e.process = "my tool";
    e.kind = entry_kind::attribute;
    e.array = 0;
    e.what = "/sys/block/md0/md/dev-sda1/state";
    e.argument = "re-add\n\"\\\x01";
    // One change with a member and one without, so both the joining by " ; " and an empty member
    // list are covered.
    e.changes = {{0, "[_U]", "[UU]", {{"sda1", "faulty", "active"}}}, {1, "none", "[U]", {}}};
    const std::string line = format_entry(e);
    EXPECT_EQ(line, "2027-01-04T19:44:01.087073Z 4242 \"my tool\" attribute md0 /sys/block/md0/md/dev-sda1/state "
                    "\"re-add\\n\\\"\\\\\\x01\" 0 | md0 [_U]->[UU] sda1:faulty->active ; md1 none->[U]");
    const auto back = parse_entry(line);
    ASSERT_TRUE(back);
    // Writing the parsed entry again compares all that the line shows. The argument and the
    // changes are also compared directly, since they are the parts with their own escaping and
    // syntax.
    EXPECT_EQ(format_entry(*back), line);
    EXPECT_EQ(back->argument, e.argument);
    EXPECT_EQ(back->changes, e.changes);
    EXPECT_EQ(format_entry_json(*back),
              "{\"time\":\"2027-01-04T19:44:01.087073Z\",\"seconds\":1799091841.087073,\"pid\":4242,"
              "\"process\":\"my tool\",\"kind\":\"attribute\",\"array\":\"md0\","
              "\"what\":\"/sys/block/md0/md/dev-sda1/state\",\"argument\":\"re-add\\n\\\"\\\\\\u0001\","
              "\"answer\":\"0\",\"count\":1,\"until\":\"2027-01-04T19:44:01.087073Z\",\"changes\":["
              "{\"array\":\"md0\",\"before\":\"[_U]\",\"after\":\"[UU]\","
              "\"members\":[{\"name\":\"sda1\",\"before\":\"faulty\",\"after\":\"active\"}]},"
              "{\"array\":\"md1\",\"before\":\"none\",\"after\":\"[U]\",\"members\":[]}]}");
    // A collapsed run's count is read back too.
    EXPECT_EQ(parse_entry("2027-01-04T19:44:01.087073Z 1 mdadm request md0 GET_DISK_INFO \u00d7920 number=0..919 0")
                  ->count,
              920u);
}

// The rows fail in different places: a pid of x, an unknown kind, an array named sda, a quote left
// open, a missing answer. The last three have a sound request, but what follows the bar is empty,
// lacks "->" or names a member without its change.
TEST(timeline_text, what_is_no_line_is_refused) {
    for (const char* line : {
             "", "1798636159.552011 502 md0 GET_DISK_INFO number=0 0 -",
             "2027-01-04T19:44:01.087073Z 1 mdadm request md0 GET_DISK_INFO number=0",
             "2027-01-04T19:44:01.087073Z x mdadm request md0 GET_DISK_INFO number=0 0",
             "2027-01-04T19:44:01.087073Z 1 mdadm asking md0 GET_DISK_INFO number=0 0",
             "2027-01-04T19:44:01.087073Z 1 mdadm request sda GET_DISK_INFO number=0 0",
             "2027-01-04T19:44:01.087073Z 1 \"mdadm request md0 GET_DISK_INFO number=0 0",
             "2027-01-04T19:44:01.087073Z 1 mdadm request md0 SET_DISK_FAULTY 2049 0 |",
             "2027-01-04T19:44:01.087073Z 1 mdadm request md0 SET_DISK_FAULTY 2049 0 | md0 [UU]",
             "2027-01-04T19:44:01.087073Z 1 mdadm request md0 SET_DISK_FAULTY 2049 0 | md0 [UU]->[_U] sda1 ;",
         })
        EXPECT_FALSE(parse_entry(line)) << line;
}

// Uses EXPECT_TRUE because GoogleTest's ASSERT macros return without a value and so do not compile
// in a function that returns a state.
state state_of(const std::string& text) {
    std::string error;
    const auto sc = parse_scenario(text, "test", error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : state();
}

TEST(array_changes, each_array_that_changed_with_its_members) {
    const state before = state_of("array md0 multipath\nmember sda1 dev=8:1\nmember sdb1 dev=8:17\n"
                                  "array md1 raid1\nmember sdc1 dev=8:33\nmember sdd1 dev=8:49\n"
                                  "member sde1 dev=8:65 spare\n"
                                  "array md2 raid1\nmember sdf1 dev=8:81\nmember sdg1 dev=8:97\n");
    state after = before;
    after.arrays[1].members[0].faulty = true;
    // Slot 0 of md1 passes from sdc1 to the spare sde1, which is still recovering. The slot
    // therefore shows as "_" and [UU] becomes [_U], while sdd1 did not change and is not listed.
    after.arrays[1].members[0].role = -1;
    after.arrays[1].members[2].role = 0;
    after.arrays[1].members[2].recovering = true;
    after.arrays[2].read_only = read_only_mode::read_only;
    // Erased last, because the lines above reach md1 and md2 by position. Afterwards md1 sits at
    // position 0 in one state and 1 in the other, so arrays must be matched by number. The array
    // that is gone is reported after those that remain.
    after.arrays.erase(after.arrays.begin());
    const auto changes = changes_between(before, after);
    EXPECT_EQ(format_changes(changes),
              "md1 [UU]->[_U] sdc1:active->faulty sde1:spare->recovering ; md2 [UU]->[UU](read-only) ; "
              "md0 [UU]->none sda1:active->removed sdb1:active->removed");
    EXPECT_EQ(parse_changes(format_changes(changes)), changes);
    EXPECT_TRUE(changes_between(before, before).empty());
}

}  // namespace
