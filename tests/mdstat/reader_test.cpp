// SPDX-License-Identifier: GPL-2.0-or-later
// Opening, closing and snapshots of the status reader.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "status_file.h"

namespace {

// Checks opening, reading, waiting and closing of the status reader, and how it takes the event
// count, mostly on a text handed to open_with. The tests share this table, so several fill it with
// garbage first to show what a read writes or leaves alone. Only one stream can be open: a second
// open fails until the first is closed.
md_status table;

void fill_with_garbage(md_status& status) { std::memset(&status, 0x5a, sizeof status); }

// Compares whole arrays bytewise, so every slot must be zero too; the event count is not looked
// at.
bool all_arrays_zero(const md_status& status) {
    static const md_array zero{};
    for (const md_array& a : status.arrays)
        if (std::memcmp(&a, &zero, sizeof a) != 0) return false;
    return true;
}

using reader = status_file_test;

TEST_F(reader, empty_file_gives_no_events_and_zero_arrays) {
    open_with("");
    fill_with_garbage(table);
    EXPECT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(table.events, -1);
    EXPECT_TRUE(all_arrays_zero(table));
}

TEST_F(reader, last_event_count_wins) {
    // The second count stands behind a member on an array line; it must replace the first without
    // costing the member.
    open_with("Event: 42\nmd0 : active raid1 [dev 08:01][0] Event: 7\n");
    EXPECT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(table.events, 7);
    EXPECT_EQ(table.arrays[0].disks, 1);
}

TEST_F(reader, event_count_may_stand_on_the_next_line) {
    // The count is above 2^32, so it would not survive being cut to 32 bits.
    open_with("Event:\n  123456789012\n");
    EXPECT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(table.events, 123456789012);
}

TEST_F(reader, event_word_without_count_leaves_the_count_as_it_was) {
    for (const char* text : {"Event:", "Event:\n", "Event: 3\nEvent:\n\n"}) {
        SCOPED_TRACE(text);
        open_with(text);
        EXPECT_EQ(mdstat_read(&table), 0);
        // Only the last text holds a count, and the bare word after it must not reset that 3 to
        // -1.
        EXPECT_EQ(table.events, std::strchr(text, '3') != nullptr ? 3 : -1);
        mdstat_close();
    }
}

TEST_F(reader, empty_lines_do_not_end_the_snapshot) {
    open_with("md1 : active raid1 [dev 08:01][0]\n      bitmap: 1/1 pages\n\n\nmd2 : active multipath [dev 08:11][1]\n");
    EXPECT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(table.arrays[1].level, md_level_raid1);
    EXPECT_EQ(table.arrays[2].level, md_level_multipath);
}

TEST_F(reader, every_snapshot_starts_afresh_from_the_start) {
    open_with("Event: 9\nmd3 : active raid1 [dev 08:01][0]\n");
    fill_with_garbage(table);
    ASSERT_EQ(mdstat_read(&table), 0);
    const md_status first = table;
    // With the first result wiped, the second read must produce all of it again without reopening.
    fill_with_garbage(table);
    ASSERT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(std::memcmp(&first, &table, sizeof table), 0);
    EXPECT_EQ(table.arrays[3].disks, 1);
    EXPECT_EQ(table.arrays[0].number, 0);
}

TEST_F(reader, second_open_fails_and_first_stream_still_serves) {
    open_with("Event: 1\n");
    EXPECT_EQ(mdstat_open(0), -1);
    EXPECT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(table.events, 1);
    EXPECT_EQ(mdstat_close(), 0);
    EXPECT_EQ(mdstat_close(), -1);
    EXPECT_EQ(mdstat_open(0), 0);
    EXPECT_EQ(mdstat_read(&table), 0);
    EXPECT_EQ(table.events, 1);
}

TEST_F(reader, closed_reader_touches_nothing) {
    fill_with_garbage(table);
    const md_status before = table;
    EXPECT_EQ(mdstat_read(&table), -1);
    EXPECT_EQ(mdstat_wait(0), -1);
    EXPECT_EQ(std::memcmp(&before, &table, sizeof table), 0);
}

TEST_F(reader, missing_status_file_fails_to_open) {
    // Entered directly rather than through open_with, so no status text is set.
    machine.enter();
    EXPECT_EQ(mdstat_open(0), -1);
    EXPECT_EQ(mdstat_read(&table), -1);
}

TEST_F(reader, wait_without_change_times_out) {
    open_with("Event: 1\n");
    // A closed reader gives the same -1, so the test relies on open_with having opened it.
    EXPECT_EQ(mdstat_wait(0), -1);
}

}  // namespace
