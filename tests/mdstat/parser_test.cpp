// SPDX-License-Identifier: GPL-2.0-or-later
// The array line grammar: what a snapshot records for sample status files.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "status_file.h"

namespace {

// Feeds a status text to snapshot_of and compares the filled table, written out by describe, with
// the expected text. The tests share this one table, and describe prints every array with non-zero
// content, so anything left over from an earlier test would show up as a difference. The
// parameterised cases cover the grammar and the messages on stderr; the two limit tests build a
// very long name and a full list of 32 members.
md_status table;

// The non-zero content of the table, one array per line:
// "mdN active=A level=L disks=D failed=F [slot] oO sS MAJ:MIN ...".
std::string describe(const md_status& status) {
    std::ostringstream out;
    for (int32_t n = 0; n < md_array_count; ++n) {
        const md_array& a = status.arrays[n];
        // An array whose only content is the number 0 cannot be told from an unused one, so such
        // an md0 is left out.
        bool empty = a.number == 0 && a.active == 0 && a.level == 0 && a.disks == 0 && a.failed == 0;
        for (const md_disk& d : a.disk) empty = empty && d.order == 0 && d.state == 0 && d.major == 0 && d.minor == 0;
        if (empty) continue;
        out << "md" << n << (a.number == n ? "" : " number=" + std::to_string(a.number)) << " active=" << a.active
            << " level=" << a.level << " disks=" << a.disks << " failed=" << a.failed;
        for (int32_t s = 0; s < md_disk_count; ++s) {
            const md_disk& d = a.disk[s];
            // A member whose device was not found still has state 1, so it is printed, as in [2]
            // o0 s1 0:0.
            if (d.state == 0 && d.order == 0 && d.major == 0 && d.minor == 0) continue;
            out << " [" << s << "] o" << d.order << " s" << d.state << " " << d.major << ":" << d.minor;
        }
        out << "\n";
    }
    return out.str();
}

struct parse_case {
    // Becomes the test name with other characters replaced, so names must still differ after that.
    const char* name;
    const char* mdstat;
    const char* table;   // describe() of the snapshot
    // The whole of stderr; an empty string demands that nothing was printed.
    const char* stderr_text;
};

// In the expected text s1 is a member and s3 one marked (F). The [dev] form is hexadecimal, so
// 08:11 is 8:17. A hex letter in an array number adds its value to a decimal sum: md1f is 1 * 10 +
// 15 = 25. Slots are cut to 32 bits before the range check: 4294967296 is recorded as slot 0,
// while 32 is passed over without using up an order number. When a slot is named twice the later
// member stays, but both count in disks. A second line for an array adds to disks and restarts the
// order at 0.
const parse_case cases[] = {
    {"named members, one failed", "md0 : active multipath sdb1[1] sda1[0](F)\n",
     "md0 active=1 level=6 disks=2 failed=1 [0] o1 s3 8:1 [1] o0 s1 8:17\n", ""},
    {"device-number form needs no node", "md1 : active raid1 [dev 08:11][0] [dev 03:41][1]\n",
     "md1 active=1 level=2 disks=2 failed=0 [0] o0 s1 8:17 [1] o1 s1 3:65\n", ""},
    {"colon is optional", "md2 active raid5 sdc1[0]\n", "md2 active=1 level=4 disks=1 failed=0 [0] o0 s1 8:33\n", ""},
    {"inactive array: first member taken as discipline", "md3 : inactive sdc1[0] sdd1[1]\n",
     "md3 active=0 level=0 disks=0 failed=0\n", "md3: Unknown discipline <sdc1[0]>\n"},
    {"no state word", "md4 : raid1 sda1[0]\n", "md4 active=0 level=0 disks=0 failed=0\n",
     "md4: Unknown discipline <sda1[0]>\n"},
    {"slot named twice counts twice", "md5 : active raid0 sda1[0] sdb1[0]\n",
     "md5 active=1 level=1 disks=2 failed=0 [0] o1 s1 8:17\n", ""},
    {"only an exact (F) marks a failure", "md6 : active raid1 sda1[0](F)x sdb1[1]F sdc1[2](S) sdd1[3](W)\n",
     "md6 active=1 level=2 disks=4 failed=0 [0] o0 s1 8:1 [1] o1 s1 8:17 [2] o2 s1 8:33 [3] o3 s1 8:49\n", ""},
    {"a separate (F) ends the member list", "md7 : active raid1 sda1[0] (F) sdb1[1]\n",
     "md7 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:1\n", ""},
    {"member without node", "md8 : active linear sdz9[2]\n", "md8 active=1 level=5 disks=1 failed=0 [2] o0 s1 0:0\n",
     ""},
    {"bracketed counts are members with an empty name", "md9 : active raid1 sda1[1] [2/2]\n",
     "md9 active=1 level=2 disks=2 failed=0 [1] o0 s1 8:1 [2] o1 s1 0:0\n", ""},
    {"two lines for one array add up", "md10 : active raid1 sda1[0]\nmd10 : inactive raid1 sdb1[0](F) sdc1[1]\n",
     "md10 active=1 level=2 disks=3 failed=1 [0] o0 s3 8:17 [1] o1 s1 8:33\n", ""},
    {"empty line ends the member list, not the snapshot",
     "md11 : active raid1 sda1[0]\n\nEvent: 5\nmd12 : active raid1 sdb1[0]\n",
     "md11 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:1\nmd12 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:17\n",
     ""},
    {"read-only markers before the discipline",
     "md13 : active (auto-read-only) raid1 sda1[0]\nmd14 : active (read-only) multipath sdb1[1]\n",
     "md13 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:1\nmd14 active=1 level=6 disks=1 failed=0 [1] o0 s1 8:17\n",
     ""},
    {"array numbers outside the table record nothing",
     "md256 : active raid1 sda1[0]\nmd99999999999 : active raid1 sda1[0]\nmd300 : active raid10 sda1[0]\n", "",
     "md300: Unknown discipline <raid10>\n"},
    {"array number cut to 32 bits", "md4294967296 : active raid1 sda1[0]\n",
     "md0 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:1\n", ""},
    {"hex letters count in the array number", "md1f : active raid1 sda1[0]\n",
     "md25 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:1\n", ""},
    {"slots outside the table are passed over",
     "md15 : active raid1 sda1[32] sdb1[1] sdc1[4294967296] sdd1[4294967295](F)\n",
     "md15 active=1 level=2 disks=2 failed=0 [0] o1 s1 8:33 [1] o0 s1 8:17\n", ""},
    {"device-number form without slot is no member", "md16 : active raid1 [dev 08:11] sda1[0]\n",
     "md16 active=1 level=2 disks=0 failed=0\n", ""},
    {"slot running to the token end", "md17 : active raid1 sda1[3\n",
     "md17 active=1 level=2 disks=1 failed=0 [3] o0 s1 8:1\n", ""},
    {"tokens after an unknown discipline go back to the snapshot",
     "md18 : active raid10 sda1[0] md19 : active raid1 sdb1[0]\n",
     "md18 active=1 level=0 disks=0 failed=0\nmd19 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:17\n",
     "md18: Unknown discipline <raid10>\n"},
    {"line ending within its first tokens", "md20 :\n\nmd21 : active\n\nmd22",
     "md20 active=0 level=0 disks=0 failed=0\nmd21 active=1 level=0 disks=0 failed=0\n"
     "md22 active=0 level=0 disks=0 failed=0\n",
     ""},
    {"arrays as members of an array", "md32 : active raid0 md31[1] md30[0]\n",
     "md32 active=1 level=1 disks=2 failed=0 [0] o1 s1 9:30 [1] o0 s1 9:31\n", ""},
    {"members continue on the next line", "md23 : active raid1\n sda1[0]\n\tsdb1[1]\n      123 blocks\n",
     "md23 active=1 level=2 disks=2 failed=0 [0] o0 s1 8:1 [1] o1 s1 8:17\n", ""},
};

class parser : public ::testing::TestWithParam<parse_case> {
protected:
    void SetUp() override {
        // sdz9 has no node here, and its case depends on that; md30 and md31 serve the case with
        // arrays as members.
        for (const auto& [name, major, minor] :
             {std::tuple{"sda1", 8, 1}, {"sdb1", 8, 17}, {"sdc1", 8, 33}, {"sdd1", 8, 49}, {"md30", 9, 30}, {"md31", 9, 31}})
            machine.add_node(std::string("/dev/") + name, major, minor);
    }
    sim_machine machine;
};

TEST_P(parser, records_what_the_line_says) {
    const parse_case& c = GetParam();
    // Only the snapshot runs while stderr is captured, so the text holds nothing but its messages.
    testing::internal::CaptureStderr();
    const int result = snapshot_of(machine, c.mdstat, table);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(describe(table), c.table);
    EXPECT_EQ(err, c.stderr_text);
}

// googletest takes only letters, digits and underscores here: "only an exact (F) marks a failure"
// becomes only_an_exact__F__marks_a_failure.
INSTANTIATE_TEST_SUITE_P(lines, parser, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(parser_limits, longest_name_of_a_piece_is_looked_up_whole) {
    sim_machine machine;
    // With "[0]" the entry is 160 characters long. A shortened name would find no node and be
    // recorded as 0:0 instead of 8:2.
    const std::string name(157, 'n');
    machine.add_node("/dev/" + name, 8, 2);
    EXPECT_EQ(snapshot_of(machine, "md0 : active raid1 " + name + "[0]\n", table), 0);
    EXPECT_EQ(describe(table), "md0 active=1 level=2 disks=1 failed=0 [0] o0 s1 8:2\n");
}

TEST(parser_limits, long_member_lists_survive_the_piece_cuts) {
    sim_machine machine;
    std::string line = "md1 : active raid1";
    std::string expected = "md1 active=1 level=2 disks=32 failed=16";
    // Slots run downwards, which makes order and slot differ: slot 31 comes first with order 0,
    // slot 0 last with order 31. Odd slots are failed, which gives the 16 above. The finished line
    // has 568 characters.
    for (int slot = 31; slot >= 0; --slot) {
        char entry[40];
        std::snprintf(entry, sizeof entry, " [dev 07:%02x][%d]%s", slot, slot, slot % 2 ? "(F)" : "");
        line += entry;
    }
    // describe goes through the slots upwards, the reverse of the line, so slot 31 ends the text
    // as o0 s3 7:31.
    for (int slot = 0; slot < 32; ++slot)
        expected += " [" + std::to_string(slot) + "] o" + std::to_string(31 - slot) + " s" + (slot % 2 ? "3" : "1") +
                    " 7:" + std::to_string(slot);
    EXPECT_EQ(snapshot_of(machine, line + "\n      1 blocks\n", table), 0);
    EXPECT_EQ(describe(table), expected + "\n");
}

}  // namespace
