// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's rules at their edges, each pinned to the value the kernel
// gives (measured on Linux 6.1 where driver-rules.md says so, else read
// from drivers/md/md.c): the sizes and slots of devices added and re-added,
// failures of members out of sync, which spare takes a free slot, journals,
// the stale members an assembly leaves out, an inactive array's size, the
// superblock fields of faulty and spare members and their checksums,
// md/degraded and writes to a member's state, and a read-only array's lines
// in /proc/mdstat. Scenario text in; answers, status text, sysfs text and
// superblock bytes out.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/device_files.h"
#include "mdstat_lines.h"
#include "model/driver_rules.h"
#include "model/geometry.h"
#include "model/md_abi.h"
#include "model/mdstat_text.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "model/superblock.h"
#include "model/sysfs_text.h"
#include "run_program.h"
#include "rules_support.h"
#include "sim_machine.h"

namespace {

using mdsim::request;

constexpr uint64_t kib = 1024;
constexpr uint64_t mib = 1024 * kib;
constexpr int in_sync = mdsim::disk_active | mdsim::disk_sync;

// A member as a superblock names it: device 7:minor, descriptor desc, in
// slot role.
mdsim::member loop_member(unsigned minor, int desc, int role) {
    mdsim::member m;
    m.name = "loop" + std::to_string(minor);
    m.major = 7;
    m.minor = minor;
    m.desc = desc;
    m.role = role;
    return m;
}

// The array as a device's superblock describes it: a's, with the device
// in it as `as`, `behind` updates ago.
mdsim::array with_member(const mdsim::array& a, const mdsim::member& as, uint64_t behind = 0) {
    mdsim::array was = a;
    was.events -= behind;
    was.members.push_back(as);
    return was;
}

// One request on a state and what comes of it.
struct request_case {
    const char* what;
    request req;
    int result = 0, error = 0;
    const char* shown = nullptr;  // the array's two status lines afterwards; nullptr: the state unchanged
};

void expect_answers(const mdsim::state& s, const std::vector<device>& devices, const request_case& c) {
    request req = c.req;
    const mdsim::array* a = s.find(req.array);
    ASSERT_NE(a, nullptr) << c.what;
    req.devices = read_as(devices, a->metadata);
    const mdsim::reply r = mdsim::handle_request(s, req, true, loop_names);
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(mdsim::errno_name(r.error), mdsim::errno_name(c.error)) << c.what;
    if (c.shown != nullptr) EXPECT_EQ(array_lines(r.next, req.array), c.shown) << c.what;
    else EXPECT_EQ(mdsim::format_state(r.next), mdsim::format_state(s)) << c.what;
}

request add_new_disk(int array, mdsim::disk_info record) {
    return {.number = mdsim::add_new_disk_request, .array = array, .disk = record};
}
request hot_add(int array, unsigned minor) {
    return {.number = mdsim::hot_add_disk_request, .array = array, .value = 7u << 8 | minor};
}

// ---- (ADD_NEW_DISK) the size a running array needs, the slot a device
// keeps, the descriptor numbers it may have.

TEST(pinned_add_new_disk, sizes_slots_and_numbers) {
    // md1: a 4 MiB 1.2 device holds 6144 sectors of data (2048 of
    // headroom), exactly the share; md2 wants one KiB more. md3 multipath,
    // md4 linear, md5 without superblocks, md6 read-only with a bitmap,
    // md7 a three-way mirror with slot 2 alone, md8 0.90.
    const mdsim::state s = parse(
        "array md1 raid1 blocks=3072 disks=2 events=10\nmember loop1 dev=7:1 desc=1 role=1\n"
        "array md2 raid1 blocks=3073 disks=2 events=10\nmember loop2 dev=7:2 desc=1 role=1\n"
        "array md3 multipath blocks=3072 disks=2 events=10\nmember loop3 dev=7:3 desc=0 role=0\n"
        "array md4 linear blocks=6144 disks=2\nmember loop4 dev=7:4\nmember loop5 dev=7:5\n"
        "array md5 raid1 metadata=non-persistent blocks=4096 disks=2\nmember loop6 dev=7:6 desc=1 role=1\n"
        "array md6 raid1 blocks=3072 disks=2 readonly=yes events=10 bitmap=\"0/1 pages [0KB], 65536KB chunk\"\n"
        "member loop7 dev=7:7 desc=1 role=1\n"
        "array md7 raid1 blocks=3072 disks=3 events=10\nmember loop8 dev=7:8 desc=2 role=2\n"
        "array md8 raid1 metadata=0.90 blocks=4032 disks=2 events=10\nmember loop9 dev=7:9 desc=1 role=1\n");
    const mdsim::array& md1 = *s.find(1);
    const mdsim::array& md7 = *s.find(7);
    // A member recovering into slot 1 when it left: MD_FEATURE_RECOVERY_OFFSET.
    mdsim::member recovering = loop_member(29, 1, 1);
    recovering.recovering = true;
    mdsim::array md7_held = md7;
    md7_held.recovery_held = true;
    const auto numbered = [](uint32_t number) {
        return [number](mdsim::superblock& sb) { sb.this_disk.number = number; };
    };
    const std::vector<device> devices{
        {.minor = 20, .of = md1, .as = loop_member(20, 2, -1)},
        {.minor = 21, .of = *s.find(2), .as = loop_member(21, 2, -1)},
        {.minor = 22, .bytes = 2 * mib, .of = *s.find(3), .as = loop_member(22, 1, -1)},
        {.minor = 23, .bytes = 2 * mib, .of = *s.find(4), .as = loop_member(23, 2, -1)},
        {.minor = 24, .bytes = 512},
        {.minor = 25, .bytes = 1024},
        {.minor = 26, .of = with_member(md1, loop_member(26, 0, 0), 1), .as = loop_member(26, 0, 0)},
        {.minor = 27, .of = with_member(*s.find(6), loop_member(27, 0, 0)), .as = loop_member(27, 0, 0)},
        {.minor = 28, .of = with_member(md7, loop_member(28, 1, 1)), .as = loop_member(28, 1, 1)},
        {.minor = 29, .of = with_member(md7_held, recovering), .as = recovering},
        {.minor = 30, .of = *s.find(8), .as = loop_member(30, 2, -1), .edit = numbered(27)},
        {.minor = 31, .of = *s.find(8), .as = loop_member(31, 2, -1), .edit = numbered(26)},
    };
    const request_case cases[] = {
        // bind_rdev_to_array: rdev->sectors < mddev->dev_sectors is ENOSPC.
        {.what = "data exactly the members' share",
         .req = add_new_disk(1, {2, 7, 20, -1, 0}),
         .shown = "md1 : active raid1 loop20[2] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "data one KiB short of the share", .req = add_new_disk(2, {2, 7, 21, -1, 0}), .result = -1,
         .error = ENOSPC},
        // Multipath and linear have no level of their own: no size is checked.
        {.what = "multipath takes a path smaller than the others",
         .req = add_new_disk(3, {1, 7, 22, -1, 0}),
         .shown = "md3 : active multipath loop22[1] loop3[0]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "linear: a smaller device is refused by linear_add, not for its size",
         .req = add_new_disk(4, {2, 7, 23, -1, 0}),
         .result = -1,
         .error = EINVAL},
        // md_import_device: a size of 0 KiB is "zero or unknown size".
        {.what = "512 bytes: zero KiB", .req = add_new_disk(5, {2, 7, 24, -1, 0}), .result = -1, .error = EINVAL},
        {.what = "1 KiB, without superblocks: no size checked",
         .req = add_new_disk(5, {2, 7, 25, -1, 0}),
         .shown = "md5 : active raid1 loop25[2] loop6[1]\n      4096 blocks super non-persistent [2/2] [UU]"},
        // super_1_validate of a running array without a bitmap: a count
        // behind the array's, by one even, is a new device.
        {.what = "re-add one update behind, no bitmap", .req = add_new_disk(1, {0, 7, 26, 0, in_sync}), .result = -1,
         .error = EINVAL},
        {.what = "add one update behind: a spare that takes the free slot",
         .req = add_new_disk(1, {0, 7, 26, -1, 0}),
         .shown = "md1 : active raid1 loop26[0] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        // A read-only array with a bitmap takes a current member back into
        // its slot, not in sync (measured: 1.2 raid1 with a bitmap).
        {.what = "re-add to a read-only array with a bitmap, the count current",
         .req = add_new_disk(6, {0, 7, 27, 0, in_sync}),
         .shown = "md6 : active (read-only) raid1 loop27[0] loop7[1]\n      3072 blocks super 1.2 [2/1] [_U]"},
        // raid1_add_disk prefers saved_raid_disk; a superblock that was
        // still recovering saves none (super_1_validate).
        {.what = "add: the slot it had, not the lowest free one",
         .req = add_new_disk(7, {1, 7, 28, -1, 0}),
         .shown = "md7 : active raid1 loop28[1] loop8[2]\n      3072 blocks super 1.2 [3/2] [_UU]"},
        {.what = "add of a member that was recovering: the lowest free slot",
         .req = add_new_disk(7, {1, 7, 29, -1, 0}),
         .shown = "md7 : active raid1 loop29[1] loop8[2]\n      3072 blocks super 1.2 [3/2] [U_U]"},
        // 0.90 holds descriptors 0 to 26 (mddev->max_disks 27).
        {.what = "0.90, the superblock's number 27", .req = add_new_disk(8, {2, 7, 30, -1, 0}), .result = -1,
         .error = EBUSY},
        {.what = "0.90, the superblock's number 26",
         .req = add_new_disk(8, {2, 7, 31, -1, 0}),
         .shown = "md8 : active raid1 loop31[0] loop9[1]\n      4032 blocks [2/2] [UU]"},
    };
    for (const auto& c : cases) expect_answers(s, devices, c);
}

// ---- (HOT_ADD_DISK) 0.90 only: the room before the superblock's place
// against the members' share, a device of no size, 27 descriptors.

std::string many_spares(int number, int members) {
    std::string text = "array md" + std::to_string(number) + " raid1 metadata=0.90 blocks=4032 disks=2\n";
    for (int i = 0; i < members; ++i) {
        const int minor = 100 * number + i;
        text += "member loop" + std::to_string(minor) + " dev=7:" + std::to_string(minor) +
                (i < 2 ? " role=" + std::to_string(i) : std::string(" spare")) + "\n";
    }
    return text;
}

TEST(pinned_hot_add_disk, sizes_and_numbers) {
    // A 4 MiB device has 8064 sectors (4032 KiB) before its 0.90 superblock.
    const mdsim::state s = parse(
        "array md10 raid1 metadata=0.90 blocks=4032 disks=2\nmember loop40 dev=7:40 desc=0 role=0\n"
        "array md11 raid1 metadata=0.90 blocks=4033 disks=2\nmember loop41 dev=7:41 desc=0 role=0\n"
        "array md12 multipath metadata=0.90 blocks=4032 disks=2\nmember loop42 dev=7:42 desc=0 role=0\n"
        "array md13 linear metadata=0.90 blocks=8064 disks=2\nmember loop43 dev=7:43\nmember loop44 dev=7:44\n" +
        many_spares(14, 27) + many_spares(15, 26));
    const std::vector<device> devices{
        {.minor = 50},
        {.minor = 51, .bytes = 1 * mib},
        {.minor = 52, .bytes = 512},
    };
    const request_case cases[] = {
        {.what = "room exactly the share",
         .req = hot_add(10, 50),
         .shown = "md10 : active raid1 loop50[1] loop40[0]\n      4032 blocks [2/2] [UU]"},
        {.what = "room one KiB short", .req = hot_add(11, 50), .result = -1, .error = ENOSPC},
        {.what = "1 MiB to a mirror of 4032 KiB", .req = hot_add(10, 51), .result = -1, .error = ENOSPC},
        // Measured: multipath takes a 1 MiB path beside 4 MiB ones.
        {.what = "multipath takes a smaller path",
         .req = hot_add(12, 51),
         .shown = "md12 : active multipath loop51[1] loop42[0]\n      4032 blocks [2/2] [UU]"},
        {.what = "linear keeps a smaller device as a spare",
         .req = hot_add(13, 51),
         .shown = "md13 : active linear loop51[2](S) loop44[1] loop43[0]\n      8064 blocks 0k rounding"},
        {.what = "512 bytes: zero KiB", .req = hot_add(10, 52), .result = -1, .error = EINVAL},
        {.what = "descriptors 0 to 26 taken", .req = hot_add(14, 50), .result = -1, .error = EBUSY},
    };
    for (const auto& c : cases) expect_answers(s, devices, c);
    // With 26 members the 27th takes number 26, then waits as a spare,
    // renumbered newest first from the slot count up (super_90_sync).
    request last = hot_add(15, 50);
    last.devices = read_as(devices, mdsim::metadata_version::v0_90);
    const mdsim::reply r = mdsim::handle_request(s, last, true, loop_names);
    EXPECT_EQ(r.result, 0) << mdsim::errno_name(r.error);
    EXPECT_NE(array_lines(r.next, 15).find("md15 : active raid1 loop50[2](S) loop1525[3](S) "), std::string::npos)
        << array_lines(r.next, 15);
}

// ---- SET_DISK_FAULTY of a member that is not in sync while one mirror is
// left: raid1_error and raid5_error break the array only for an In_sync
// member.

TEST(pinned_failure, a_member_out_of_sync_fails_beside_the_last_mirror) {
    const struct {
        const char* what;
        const char* scenario;
        unsigned minor;
        int result = 0, error = 0;
        const char* shown;
        bool broken = false;
    } cases[] = {
        {.what = "raid1: the spare beside the last mirror",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 spare\n",
         .minor = 1,
         .shown = "md1 : active raid1 loop1[1](F) loop0[0]\n      1024 blocks super 1.2 [2/1] [U_]"},
        {.what = "raid1: the member being recovered onto beside the last mirror",
         .scenario = "array md1 raid1 disks=2 recovery=held\nmember loop0 dev=7:0 role=0\n"
                     "member loop1 dev=7:1 role=1 recovering\n",
         .minor = 1,
         .shown = "md1 : active raid1 loop1[1](F) loop0[0]\n      1024 blocks super 1.2 [2/1] [U_]"},
        {.what = "raid1: the last mirror itself",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 spare\n",
         .minor = 0,
         .result = -1,
         .error = EBUSY,
         .shown = "md1 : active raid1 loop1[1](S) loop0[0]\n      1024 blocks super 1.2 [2/1] [U_]",
         .broken = true},
        {.what = "raid5: the member being recovered onto, one slot short already",
         .scenario = "array md1 raid5 blocks=2048 disks=3 recovery=held\nmember loop0 dev=7:0 role=0\n"
                     "member loop1 dev=7:1 role=1\nmember loop2 dev=7:2 role=2 recovering\n",
         .minor = 2,
         .shown = "md1 : active raid5 loop2[2](F) loop1[1] loop0[0]\n"
                  "      2048 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [UU_]"},
        {.what = "raid5: a spare, one slot short already",
         .scenario = "array md1 raid5 blocks=2048 disks=3 readonly=yes\nmember loop0 dev=7:0 role=0\n"
                     "member loop1 dev=7:1 role=1\nmember loop2 dev=7:2 spare\n",
         .minor = 2,
         .shown = "md1 : active (read-only) raid5 loop2[2](F) loop1[1] loop0[0]\n"
                  "      2048 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [UU_]"},
    };
    for (const auto& c : cases) {
        const mdsim::state s = parse(c.scenario);
        const request req{.number = mdsim::set_disk_faulty_request, .array = 1, .value = 7u << 8 | c.minor};
        const mdsim::reply r = mdsim::handle_request(s, req, true, loop_names);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(mdsim::errno_name(r.error), mdsim::errno_name(c.error)) << c.what;
        EXPECT_TRUE(r.event) << c.what;
        EXPECT_EQ(array_lines(r.next, 1), c.shown) << c.what;
        EXPECT_EQ(r.next.arrays.at(0).broken, c.broken) << c.what;
    }
}

// ---- Which spare takes a free slot: remove_and_add_spares walks the
// driver's list, newest first, and the personality gives each the lowest
// free slot (raid1_add_disk).

TEST(pinned_spares, the_newest_spare_takes_the_lowest_free_slot) {
    const struct {
        const char* what;
        const char* scenario;
        request req;
        const char* shown;
    } cases[] = {
        {.what = "one slot freed, two spares",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 role=1\n"
                     "member loop2 dev=7:2 spare\nmember loop3 dev=7:3 spare\n",
         .req = {.number = mdsim::set_disk_faulty_request, .array = 1, .value = 7u << 8 | 1},
         .shown = "md1 : active raid1 loop3[3] loop2[2](S) loop1[1](F) loop0[0]\n      1024 blocks super 1.2 [2/2] [UU]"},
        // 0.90 numbers each member by the slot it took.
        {.what = "two free slots, two spares, once writable",
         .scenario = "array md1 raid1 metadata=0.90 disks=3 readonly=yes\nmember loop0 dev=7:0 role=0\n"
                     "member loop1 dev=7:1 spare\nmember loop2 dev=7:2 spare\n",
         .req = {.number = mdsim::restart_array_rw_request, .array = 1},
         .shown = "md1 : active raid1 loop2[1] loop1[2] loop0[0]\n      1024 blocks [3/3] [UUU]"},
    };
    for (const auto& c : cases) {
        const mdsim::state s = parse(c.scenario);
        const mdsim::reply r = mdsim::handle_request(s, c.req, true, loop_names);
        EXPECT_EQ(r.result, 0) << c.what << ": " << mdsim::errno_name(r.error);
        EXPECT_EQ(array_lines(r.next, 1), c.shown) << c.what;
    }
}

// ---- Journals: counted working but neither active nor spare
// (md.c:get_array_info), JOURNAL in GET_DISK_INFO with slot 0
// (raid5_add_disk), "(J)" and no "(S)", "journal" in dev-X/state, role
// 0xfffd in 1.x superblocks.

TEST(pinned_journal, a_journal_is_counted_and_shown_as_the_kernel_does) {
    const mdsim::state s = parse("array md16 raid5 blocks=4096 disks=3 events=5\nmember loop15 dev=7:15\n"
                                 "member loop16 dev=7:16\nmember loop17 dev=7:17\n");
    const std::vector<device> devices{
        {.minor = 18, .of = *s.find(16), .as = loop_member(18, 3, -1)},
    };
    request req = add_new_disk(16, {3, 7, 18, -1, mdsim::disk_journal});
    req.devices = read_as(devices, mdsim::metadata_version::v1_2);
    const mdsim::reply r = mdsim::handle_request(s, req, true, loop_names);
    ASSERT_EQ(r.result, 0) << mdsim::errno_name(r.error);
    EXPECT_EQ(array_lines(r.next, 16), "md16 : active raid5 loop18[3](J) loop17[2] loop16[1] loop15[0]\n"
                                       "      4096 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/3] [UUU]");
    const mdsim::array& a = *r.next.find(16);
    const mdsim::array_info info = mdsim::describe_array(a);
    EXPECT_EQ(info.nr_disks, 4);
    EXPECT_EQ(info.raid_disks, 3);
    EXPECT_EQ(info.active_disks, 3);
    EXPECT_EQ(info.working_disks, 4);
    EXPECT_EQ(info.spare_disks, 0);
    EXPECT_EQ(info.failed_disks, 0);
    const mdsim::reply disk =
        mdsim::handle_request(r.next, {.number = mdsim::get_disk_info_request, .array = 16, .disk_number = 3}, true, {});
    EXPECT_EQ(disk.disk.major, 7);
    EXPECT_EQ(disk.disk.minor, 18);
    EXPECT_EQ(disk.disk.raid_disk, 0);
    EXPECT_EQ(disk.disk.state, mdsim::disk_journal);
    bool found = false;
    for (const auto& e : mdsim::render_sysfs(r.next))
        if (e.path == "/sys/devices/virtual/block/md16/md/dev-loop18/state") {
            EXPECT_EQ(e.text, "journal\n");
            found = true;
        }
    EXPECT_TRUE(found);
    const auto sb = std::make_unique<mdsim::superblock>();
    mdsim::member_superblock(a, a.members.at(0), 4 * mib, 1, *sb);
    EXPECT_EQ(sb->roles[0], 0);
    EXPECT_EQ(sb->roles[2], 2);
    EXPECT_EQ(sb->roles[3], mdsim::role_journal);
    EXPECT_EQ(sb->roles[4], mdsim::role_spare);
}

// ---- Assembly (analyze_sbs, super_1_validate without a personality): a
// member that claims a slot is kicked when its count plus one is below the
// freshest; a spare needs no count. A refused run leaves the others,
// inactive, their data summed.

TEST(pinned_assembly, members_more_than_one_update_behind_are_left_out) {
    const mdsim::state made = parse("array md3 raid5 blocks=4096 disks=3 events=10\nmember loop4 dev=7:4\n"
                                    "member loop5 dev=7:5\nmember loop6 dev=7:6\nmember loop7 dev=7:7 spare\n");
    const mdsim::array& a = made.arrays.at(0);
    const struct {
        const char* what;
        uint64_t events[4];  // loop4 to loop7's superblocks
        const char* before;  // inactive, all four added
        int result = 0, error = 0;
        const char* after;
    } cases[] = {
        {.what = "one behind stays, two behind is kicked, a spare far behind stays",
         .events = {10, 9, 8, 3},
         .before = "md3 : inactive loop7[3](S) loop6[2](S) loop5[1](S) loop4[0](S)\n      8192 blocks super 1.2",
         .after = "md3 : active raid5 loop7[3] loop5[1] loop4[0]\n"
                  "      4096 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/3] [UUU]"},
        {.what = "the freshest one ahead of all others: a raid5 of one cannot run",
         .events = {10, 7, 7, 7},
         .before = "md3 : inactive loop7[3](S) loop6[2](S) loop5[1](S) loop4[0](S)\n      8192 blocks super 1.2",
         .result = -1,
         .error = EIO,
         .after = "md3 : inactive loop7[3](S) loop4[0](S)\n      4096 blocks super 1.2"},
    };
    for (const auto& c : cases) {
        std::vector<mdsim::device_superblock> supers;
        for (size_t i = 0; i < a.members.size(); ++i) {
            mdsim::device_superblock d;
            d.major = 7;
            d.minor = a.members[i].minor;
            d.present = true;
            d.bytes = 4 * mib;
            d.check = mdsim::superblock_check::ok;
            d.offset = 4096;
            mdsim::member_superblock(a, a.members[i], d.bytes, 1, d.sb);
            d.sb.events = c.events[i];
            supers.push_back(d);
        }
        mdsim::state s = made;
        const auto step = [&](request r) {
            r.devices = supers;
            const mdsim::reply got = mdsim::handle_request(s, r, true, loop_names);
            s = got.next;
            return got;
        };
        ASSERT_EQ(step({.number = mdsim::stop_array_request, .array = 3}).result, 0) << c.what;
        request set{.number = mdsim::set_array_info_request, .array = 3};
        set.info.major_version = 1;
        set.info.minor_version = 2;
        ASSERT_EQ(step(set).result, 0) << c.what;
        for (const auto& m : a.members)
            ASSERT_EQ(step(add_new_disk(3, {0, 7, static_cast<int>(m.minor), 0, 0})).result, 0) << c.what << " " << m.name;
        EXPECT_EQ(array_lines(s, 3), c.before) << c.what;
        const mdsim::reply run = step({.number = mdsim::run_array_request, .array = 3});
        EXPECT_EQ(run.result, c.result) << c.what;
        EXPECT_EQ(mdsim::errno_name(run.error), mdsim::errno_name(c.error)) << c.what;
        EXPECT_EQ(array_lines(s, 3), c.after) << c.what;
    }
    // mdsim record keeps a member left behind, faulty, so that its older
    // superblock is made again.
    mdsim::array kept = a;
    std::vector<mdsim::device_superblock> supers;
    for (const auto& m : a.members) {
        mdsim::device_superblock d;
        d.major = 7;
        d.minor = m.minor;
        d.present = true;
        d.check = mdsim::superblock_check::ok;
        mdsim::member_superblock(a, m, 4 * mib, 1, d.sb);
        d.sb.events = m.minor == 6 ? 8 : 10;
        supers.push_back(d);
    }
    ASSERT_TRUE(mdsim::analyze_superblocks(kept, supers, true));
    ASSERT_EQ(kept.members.size(), 4u);
    EXPECT_TRUE(kept.members[2].faulty);
    EXPECT_EQ(kept.members[2].role, -1);
    EXPECT_FALSE(kept.members[1].faulty);
    EXPECT_EQ(kept.members[1].role, 1);
    // Of equal counts the freshest is the first in the driver's list, the
    // member that joined last (analyze_sbs: load_super's ev1 > ev2).
    for (auto& d : supers) {
        d.sb.events = 10;
        const std::string name = d.minor == 7 ? "newest" : "older";
        std::memset(d.sb.name, 0, sizeof d.sb.name);
        std::memcpy(d.sb.name, name.data(), name.size());
    }
    mdsim::array named = a;
    ASSERT_TRUE(mdsim::analyze_superblocks(named, supers, false));
    EXPECT_EQ(named.name, "newest");
}

// ---- An inactive array's size: the status file sums its members' data
// (rdev->sectors: 1.x the data size, 0.90 the device up to its
// superblock); it has no capacity (size 0, its node 0 bytes), and each
// member's superblock records its share. A device whose superblock gives a
// number another member has is refused.

TEST(pinned_inactive, an_inactive_array_sums_its_members_and_has_no_capacity) {
    const mdsim::state made = parse(
        "array md1 raid1 blocks=3072 disks=2\nmember loop0 dev=7:0\nmember loop1 dev=7:1\n"
        "array md2 raid1 metadata=0.90 blocks=4032 disks=2\nmember loop2 dev=7:2\nmember loop3 dev=7:3\n");
    const struct {
        int array;
        mdsim::metadata_version metadata;
        const char* shown;
        uint64_t share_sectors;  // each member's data
    } cases[] = {
        {.array = 1, .metadata = mdsim::metadata_version::v1_2,
         .shown = "md1 : inactive loop1[1](S) loop0[0](S)\n      6144 blocks super 1.2", .share_sectors = 6144},
        {.array = 2, .metadata = mdsim::metadata_version::v0_90,
         .shown = "md2 : inactive loop3[1](S) loop2[0](S)\n      8064 blocks", .share_sectors = 8064},
    };
    for (const auto& c : cases) {
        const mdsim::array& a = *made.find(c.array);
        std::vector<device> devices;
        for (const auto& m : a.members) devices.push_back({.minor = m.minor, .of = a, .as = m});
        // Another device whose superblock gives it the first member's number.
        devices.push_back({.minor = 5, .of = a, .as = loop_member(5, 0, 0)});
        const auto supers = read_as(devices, c.metadata);
        mdsim::state s = made;
        const auto step = [&](request r) {
            r.devices = supers;
            const mdsim::reply got = mdsim::handle_request(s, r, true, loop_names);
            EXPECT_EQ(got.result, 0) << mdsim::request_name(r.number) << " " << mdsim::errno_name(got.error);
            s = got.next;
        };
        step({.number = mdsim::stop_array_request, .array = c.array});
        request set{.number = mdsim::set_array_info_request, .array = c.array};
        set.info.major_version = c.metadata == mdsim::metadata_version::v0_90 ? 0 : 1;
        set.info.minor_version = c.metadata == mdsim::metadata_version::v0_90 ? 90 : 2;
        step(set);
        for (const auto& m : a.members) step(add_new_disk(c.array, {0, 7, static_cast<int>(m.minor), 0, 0}));
        EXPECT_EQ(array_lines(s, c.array), c.shown);
        // bind_rdev_to_array: a descriptor number taken is EBUSY.
        request taken = add_new_disk(c.array, {0, 7, 5, 0, 0});
        taken.devices = supers;
        const mdsim::reply refused = mdsim::handle_request(s, taken, true, loop_names);
        EXPECT_EQ(mdsim::errno_name(refused.error), "EBUSY");
        EXPECT_EQ(mdsim::format_state(refused.next), mdsim::format_state(s));
        const std::string md = "/sys/devices/virtual/block/md" + std::to_string(c.array);
        int seen = 0;
        for (const auto& e : mdsim::render_sysfs(s))
            if (e.path == md + "/size") {
                EXPECT_EQ(e.text, "0\n") << e.path;
                ++seen;
            }
        EXPECT_EQ(seen, 1) << md;
        mdsim::scenario sc;
        sc.driver = s;
        EXPECT_EQ(mdsim::device_size(sc, {'b', 9, static_cast<unsigned>(c.array)}), 0u);
        EXPECT_EQ(mdsim::render_partitions(s).find("md" + std::to_string(c.array)), std::string::npos);
        const mdsim::array& inactive = *s.find(c.array);
        const auto sb = std::make_unique<mdsim::superblock>();
        mdsim::member_superblock(inactive, inactive.members.at(0), 4 * mib, 1, *sb);
        EXPECT_EQ(sb->size, c.share_sectors) << "each member's share";
    }
    // Running, the node has the array's capacity.
    mdsim::scenario sc;
    sc.driver = made;
    EXPECT_EQ(mdsim::device_size(sc, {'b', 9, 1}), 3072 * kib);
}

// ---- Superblock fields of faulty and spare members, as super_90_sync and
// super_1_sync write them, read from the bytes at the offsets of md_p.h;
// and the kernel's checksums computed here, apart from the codec.

uint32_t word(const unsigned char (&b)[mdsim::superblock_bytes], size_t w) {
    uint32_t v;
    std::memcpy(&v, b + 4 * w, 4);
    return v;
}
uint32_t le32(const unsigned char (&b)[mdsim::superblock_bytes], size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t le16(const unsigned char (&b)[mdsim::superblock_bytes], size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// md.c:calc_sb_csum: the 1024 words with sb_csum (word 38) as 0, the carry folded in.
uint32_t kernel_csum_090(const unsigned char (&b)[mdsim::superblock_bytes]) {
    uint64_t sum = 0;
    for (size_t w = 0; w < mdsim::superblock_bytes / 4; ++w)
        if (w != 38) sum += word(b, w);
    return static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32));
}
// md.c:calc_sb_1_csum: 256 + 2 * max_dev bytes with sb_csum (byte 216) as
// 0, in little-endian words, a last half word alone.
uint32_t kernel_csum_1(const unsigned char (&b)[mdsim::superblock_bytes]) {
    size_t size = 256 + 2 * static_cast<size_t>(le32(b, 220));
    uint64_t sum = 0;
    size_t at = 0;
    for (; size >= 4; size -= 4, at += 4)
        if (at != 216) sum += le32(b, at);
    if (size == 2) sum += le16(b, at);
    return static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32));
}

void encode_member(const mdsim::state& s, const std::string& name, unsigned char (&block)[mdsim::superblock_bytes]) {
    const mdsim::array& a = s.arrays.at(0);
    for (const auto& m : a.members)
        if (m.name == name) {
            const auto sb = std::make_unique<mdsim::superblock>();
            mdsim::member_superblock(a, m, 4 * mib, 1700000100, *sb);
            mdsim::encode_superblock(*sb, block);
            return;
        }
    ADD_FAILURE() << "no member " << name;
}

struct disk_090 {
    uint32_t number, major, minor, raid_disk, state;
    bool operator==(const disk_090&) const = default;
};
disk_090 disk_at(const unsigned char (&b)[mdsim::superblock_bytes], size_t w) {
    return {word(b, w), word(b, w + 1), word(b, w + 2), word(b, w + 3), word(b, w + 4)};
}
std::ostream& operator<<(std::ostream& out, const disk_090& d) {
    return out << "{" << d.number << " " << d.major << ":" << d.minor << " raid_disk " << d.raid_disk << " state "
               << d.state << "}";
}

TEST(pinned_superblock, the_090_descriptor_table_of_faulty_and_spare_members) {
    // Slots 0 and 1 in sync, slot 2 empty, a faulty member numbered 3 and a spare 4.
    const mdsim::state s = parse("array md2 raid1 metadata=0.90 blocks=4032 disks=3 events=12\n"
                                 "member sda dev=8:0 desc=0 role=0\nmember sdb dev=8:16 desc=1 role=1\n"
                                 "member sdc dev=8:32 desc=3 faulty\nmember sdd dev=8:48 desc=4 spare\n");
    constexpr size_t disks = 128, this_disk = 992;
    const disk_090 table[] = {
        {0, 8, 0, 0, 6},    // active|sync
        {1, 8, 16, 1, 6},
        {2, 0, 0, 2, 9},    // a slot no member holds: removed|faulty
        {3, 8, 32, 3, 1},   // faulty; raid_disk its number ("compatibility")
        {4, 8, 48, 4, 0},   // spare
        {0, 0, 0, 0, 0},
    };
    for (const auto& [name, own] : {std::pair{"sdc", 3}, std::pair{"sdd", 4}, std::pair{"sda", 0}}) {
        unsigned char b[mdsim::superblock_bytes];
        encode_member(s, name, b);
        for (size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(disk_at(b, disks + 32 * i), table[i]) << name << " " << i;
        EXPECT_EQ(disk_at(b, this_disk), table[own]) << name;
        EXPECT_EQ(word(b, 9), 4u) << name << ": nr_disks";
        EXPECT_EQ(word(b, 10), 3u) << name << ": raid_disks";
        EXPECT_EQ(word(b, 34), 2u) << name << ": active_disks";
        EXPECT_EQ(word(b, 35), 3u) << name << ": working_disks";
        EXPECT_EQ(word(b, 36), 1u) << name << ": failed_disks (the empty slot; a faulty member is not counted)";
        EXPECT_EQ(word(b, 37), 1u) << name << ": spare_disks";
        EXPECT_EQ(word(b, 38), kernel_csum_090(b)) << name;
    }
    // A missing first slot: disks[0] starts out removed, and counts no failure.
    unsigned char b[mdsim::superblock_bytes];
    encode_member(parse("array md3 raid1 metadata=0.90 blocks=4032 disks=2\nmember sdb dev=8:16 desc=1 role=1\n"),
                  "sdb", b);
    EXPECT_EQ(disk_at(b, disks), (disk_090{0, 0, 0, 0, 8}));
    EXPECT_EQ(disk_at(b, disks + 32), (disk_090{1, 8, 16, 1, 6}));
    EXPECT_EQ(word(b, 36), 0u) << "failed_disks";
    EXPECT_EQ(word(b, 38), kernel_csum_090(b));
}

TEST(pinned_superblock, the_1x_roles_features_and_checksum_of_faulty_spare_and_recovering_members) {
    const mdsim::state s = parse("array md9 raid5 metadata=1.2 blocks=4096 disks=3 events=40 recovery=held\n"
                                 "member sda dev=8:0 desc=0 role=0\nmember sdb dev=8:16 desc=1 role=1\n"
                                 "member sdc dev=8:32 desc=2 faulty\nmember sdd dev=8:48 desc=3 spare\n"
                                 "member sde dev=8:64 desc=4 role=2 recovering\n");
    constexpr size_t feature_map = 8, dev_number = 160, csum = 216, max_dev = 220, roles = 256;
    const uint16_t expected_roles[] = {0, 1, mdsim::role_faulty, mdsim::role_spare, 2};
    const struct {
        const char* name;
        uint32_t number, features;
    } members[] = {
        {"sda", 0, 0}, {"sdc", 2, 0}, {"sdd", 3, 0}, {"sde", 4, mdsim::feature_recovery_offset},
    };
    for (const auto& m : members) {
        unsigned char b[mdsim::superblock_bytes];
        encode_member(s, m.name, b);
        EXPECT_EQ(le32(b, feature_map), m.features) << m.name;
        EXPECT_EQ(le32(b, dev_number), m.number) << m.name;
        EXPECT_EQ(le32(b, max_dev), 128u) << m.name;
        for (size_t i = 0; i < std::size(expected_roles); ++i)
            EXPECT_EQ(le16(b, roles + 2 * i), expected_roles[i]) << m.name << " role " << i;
        EXPECT_EQ(le16(b, roles + 2 * 128), 0) << m.name << ": past max_dev";
        EXPECT_EQ(le32(b, csum), kernel_csum_1(b)) << m.name;
    }
    // A descriptor number of 128 makes room for 129 roles: 514 bytes
    // summed, the last half word alone.
    unsigned char b[mdsim::superblock_bytes];
    encode_member(parse("array md5 raid1 blocks=1024 disks=1\nmember sda dev=8:0 desc=0 role=0\n"
                        "member sdb dev=8:16 desc=128 spare\n"),
                  "sda", b);
    EXPECT_EQ(le32(b, max_dev), 129u);
    EXPECT_EQ(le16(b, roles + 2 * 128), mdsim::role_spare);
    EXPECT_EQ(le32(b, csum), kernel_csum_1(b));
    const auto back = std::make_unique<mdsim::superblock>();
    EXPECT_EQ(mdsim::decode_superblock(mdsim::metadata_version::v1_2, b, *back), mdsim::superblock_check::ok);
    EXPECT_EQ(back->roles[128], mdsim::role_spare);
}

// What mdsim create writes to a faulty member of a scenario: the superblock
// it had before it failed, in the lowest slot free, two updates back (a
// failure is two: md_error, then its leaving the slot); a read-only array's
// the one it had when it was last writable, the faulty member still in its
// slot, at the array's count. Read from the device files of a machine.
std::unique_ptr<mdsim::superblock> on_device(const sim_machine& m, const std::string& device,
                                             mdsim::metadata_version v) {
    const std::string bytes = read_file(m.real("/mdsim/devices/" + device));
    uint64_t offset = 0;
    if (!mdsim::superblock_offset(v, bytes.size(), offset) || offset + mdsim::superblock_bytes > bytes.size())
        return nullptr;
    unsigned char block[mdsim::superblock_bytes];
    std::memcpy(block, bytes.data() + offset, sizeof block);
    auto sb = std::make_unique<mdsim::superblock>();
    if (mdsim::decode_superblock(v, block, *sb) != mdsim::superblock_check::ok) return nullptr;
    return sb;
}

TEST(pinned_superblock_machine, a_faulty_member_holds_what_it_had_before_it_failed) {
    const std::string nodes = "node /dev/sda 8 0\nnode /dev/sdb 8 16\n";
    {
        sim_machine m;
        m.create(nodes + "array md2 raid1 metadata=0.90 blocks=3072 disks=2 events=12\n"
                         "member sda desc=0 role=0\nmember sdb desc=2 faulty\n");
        const auto failed = on_device(m, "b8:16", mdsim::metadata_version::v0_90);
        const auto kept = on_device(m, "b8:0", mdsim::metadata_version::v0_90);
        ASSERT_TRUE(failed && kept);
        EXPECT_EQ(failed->events, 10u);
        // Numbered by its slot then, active and in sync.
        EXPECT_EQ(failed->this_disk, (mdsim::superblock_disk{1, 8, 16, 1, mdsim::sb_disk_active | mdsim::sb_disk_sync}));
        EXPECT_EQ(kept->events, 12u);
        EXPECT_EQ(kept->disks[2], (mdsim::superblock_disk{2, 8, 16, 2, mdsim::sb_disk_faulty}));
    }
    for (const char* mode : {"", " readonly=yes"}) {
        const bool writable = std::string(mode).empty();
        sim_machine m;
        m.create(nodes + "array md3 raid1 blocks=3072 disks=2 events=12" + mode +
                 "\nmember sda desc=0 role=0\nmember sdb desc=1 faulty\n");
        const auto failed = on_device(m, "b8:16", mdsim::metadata_version::v1_2);
        const auto kept = on_device(m, "b8:0", mdsim::metadata_version::v1_2);
        ASSERT_TRUE(failed && kept) << mode;
        EXPECT_EQ(failed->events, writable ? 10u : 12u) << mode;
        EXPECT_EQ(failed->roles[1], 1) << mode;
        EXPECT_EQ(failed->feature_map & mdsim::feature_recovery_offset, 0u) << mode;
        EXPECT_EQ(kept->events, 12u) << mode;
        EXPECT_EQ(kept->roles[1], writable ? mdsim::role_faulty : 1) << mode;
    }
}

// ---- md/degraded (mddev->degraded: slots without a member in sync) and
// writes to dev-X/state.

std::string sysfs_file(const mdsim::state& s, const std::string& path) {
    for (const auto& e : mdsim::render_sysfs(s))
        if (e.path == "/sys/devices/virtual/block/" + path) return e.text;
    return "(no " + path + ")";
}

TEST(pinned_sysfs, degraded_counts_the_slots_without_a_member_in_sync) {
    const struct {
        const char* scenario;
        const char* degraded;
    } cases[] = {
        {"array md1 raid1 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 role=1\n", "0\n"},
        {"array md1 raid1 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 spare\n", "1\n"},
        {"array md1 raid1 disks=2 recovery=held\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 role=1 recovering\n",
         "1\n"},
        {"array md1 raid1 disks=3\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 faulty\n", "2\n"},
        {"array md1 raid5 blocks=2048 disks=3 broken\nmember loop0 dev=7:0 role=0 faulty\nmember loop1 dev=7:1 role=1\n"
         "member loop2 dev=7:2 role=2\n",
         "1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sysfs_file(parse(c.scenario), "md1/md/degraded"), c.degraded) << c.scenario;
}

TEST(pinned_sysfs, writes_to_a_members_state) {
    const std::string dev = "/sys/devices/virtual/block/md1/md/dev-";
    const struct {
        const char* what;
        const char* scenario;
        const char* member;
        const char* text;
        int result = 0, error = 0;
        const char* shown;
        const char* array_state;
    } cases[] = {
        // state_store: re-add only of a faulty member out of its slot.
        {.what = "re-add of a faulty member that keeps its slot",
         .scenario = "array md1 raid5 blocks=2048 disks=3 broken\nmember loop0 dev=7:0 role=0 faulty\n"
                     "member loop1 dev=7:1 role=1\nmember loop2 dev=7:2 role=2\n",
         .member = "loop0",
         .text = "re-add\n",
         .result = -1,
         .error = EBUSY,
         .shown = "md1 : active raid5 loop2[2] loop1[1] loop0[0](F)\n"
                  "      2048 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [_UU]",
         .array_state = "broken\n"},
        {.what = "re-add of a faulty member out of its slot",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 faulty\nmember loop1 dev=7:1 role=1\n",
         .member = "loop0",
         .text = "re-add",
         .shown = "md1 : active raid1 loop1[1] loop0[0]\n      1024 blocks super 1.2 [2/2] [UU]",
         .array_state = "clean\n"},
        // set_disk_faulty's rule: the last mirror stays, the array is broken
        // and stays so, though the write fails.
        {.what = "faulty of the last mirror",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 faulty\nmember loop1 dev=7:1 role=1\n",
         .member = "loop1",
         .text = "faulty\n",
         .result = -1,
         .error = EBUSY,
         .shown = "md1 : active raid1 loop1[1] loop0[0](F)\n      1024 blocks super 1.2 [2/1] [_U]",
         .array_state = "broken\n"},
        {.what = "faulty of a spare beside the last mirror",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 spare\n",
         .member = "loop1",
         .text = "faulty\n",
         .shown = "md1 : active raid1 loop1[1](F) loop0[0]\n      1024 blocks super 1.2 [2/1] [U_]",
         .array_state = "clean\n"},
        {.what = "remove of a faulty member",
         .scenario = "array md1 raid1 disks=2\nmember loop0 dev=7:0 faulty\nmember loop1 dev=7:1 role=1\n",
         .member = "loop0",
         .text = "remove\n",
         .shown = "md1 : active raid1 loop1[1]\n      1024 blocks super 1.2 [2/1] [_U]",
         .array_state = "clean\n"},
        {.what = "remove of a member being recovered onto",
         .scenario = "array md1 raid1 disks=2 recovery=held\nmember loop0 dev=7:0 role=0 recovering\n"
                     "member loop1 dev=7:1 role=1\n",
         .member = "loop0",
         .text = "remove\n",
         .result = -1,
         .error = EBUSY,
         .shown = "md1 : active raid1 loop1[1] loop0[0]\n      1024 blocks super 1.2 [2/1] [_U]",
         .array_state = "clean\n"},
    };
    for (const auto& c : cases) {
        mdsim::state s = parse(c.scenario);
        const mdsim::answer out = mdsim::write_attribute(s, dev + c.member + "/state", c.text, loop_names);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(mdsim::errno_name(out.error), mdsim::errno_name(c.error)) << c.what;
        EXPECT_EQ(array_lines(s, 1), c.shown) << c.what;
        EXPECT_EQ(sysfs_file(s, "md1/md/array_state"), c.array_state) << c.what;
    }
}

// ---- A read-only array's lines in /proc/mdstat: "(read-only)" before the
// personality, and no recovery while it is read-only (md_check_recovery
// starts none); once writable, the recovery shows.

std::string array_block(const mdsim::state& s, int number) {
    const std::string text = mdsim::render_mdstat(s);
    const size_t at = text.find("md" + std::to_string(number) + " : ");
    if (at == std::string::npos) return "(not shown)";
    // Up to the next array's first line or the last line.
    const size_t end = std::min(text.find("\nmd", at), text.find("\nunused", at));
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

TEST(pinned_mdstat, a_read_only_array_shows_no_recovery_until_it_is_writable) {
    for (const char* mode : {"yes", "auto"}) {
        const std::string label = std::string(mode) == "yes" ? "(read-only)" : "(auto-read-only)";
        const mdsim::state s = parse(std::string("array md1 raid1 blocks=3072 disks=2 events=10 recovery=held readonly=") +
                                     mode + "\nmember loop1 dev=7:1 desc=1 role=1\n");
        const mdsim::array& md1 = *s.find(1);
        request readd = add_new_disk(1, {0, 7, 0, 0, in_sync});
        readd.devices = read_as({{.minor = 0, .of = with_member(md1, loop_member(0, 0, 0)), .as = loop_member(0, 0, 0)}},
                                md1.metadata);
        // Served as it is, read-only or auto-read-only: back in its slot,
        // not in sync, no recovery.
        mdsim::reply r = mdsim::handle_request(s, readd, true, loop_names);
        ASSERT_EQ(r.result, 0) << mode << " " << mdsim::errno_name(r.error);
        EXPECT_EQ(array_block(r.next, 1), "md1 : active " + label +
                                              " raid1 loop0[0] loop1[1]\n"
                                              "      3072 blocks super 1.2 [2/1] [_U]\n"
                                              "      \n")
            << mode;
        r = mdsim::handle_request(r.next, {.number = mdsim::restart_array_rw_request, .array = 1}, true, loop_names);
        ASSERT_EQ(r.result, 0) << mode << " " << mdsim::errno_name(r.error);
        EXPECT_EQ(array_block(r.next, 1), "md1 : active raid1 loop0[0] loop1[1]\n"
                                          "      3072 blocks super 1.2 [2/1] [_U]\n"
                                          "      [>....................]  recovery =  0.0% (1/3072) finish=0.0min "
                                          "speed=1000K/sec\n"
                                          "      \n")
            << mode;
        // The scenario's own recovering member waits the same.
        const mdsim::state waiting = parse(std::string("array md2 raid1 blocks=3072 disks=2 recovery=held readonly=") +
                                           mode + "\nmember loop0 dev=7:0 role=0 recovering\nmember loop1 dev=7:1 role=1\n");
        EXPECT_EQ(array_block(waiting, 2), "md2 : active " + label +
                                               " raid1 loop1[1] loop0[0]\n"
                                               "      3072 blocks super 1.2 [2/1] [_U]\n"
                                               "      \n");
    }
    // A resync held back while read-only shows as pending (measured), and
    // runs once the array is writable: settled, it is gone.
    const mdsim::state pending = parse("array md26 raid1 blocks=31744 readonly=auto progress=\"\tresync=PENDING\"\n"
                                       "member loop10 dev=7:10 desc=1\nmember loop9 dev=7:9 desc=0\n");
    EXPECT_EQ(array_block(pending, 26), "md26 : active (auto-read-only) raid1 loop9[0] loop10[1]\n"
                                        "      31744 blocks super 1.2 [2/2] [UU]\n"
                                        "      \tresync=PENDING\n"
                                        "      \n");
    const mdsim::reply restarted =
        mdsim::handle_request(pending, {.number = mdsim::restart_array_rw_request, .array = 26}, true, loop_names);
    ASSERT_EQ(restarted.result, 0) << mdsim::errno_name(restarted.error);
    EXPECT_EQ(array_block(restarted.next, 26), "md26 : active raid1 loop9[0] loop10[1]\n"
                                               "      31744 blocks super 1.2 [2/2] [UU]\n"
                                               "      \n");
    // A read-only array with a bitmap: the bitmap line after the blocks line.
    EXPECT_EQ(array_block(parse("array md3 raid1 blocks=3072 disks=2 readonly=yes bitmap=\"0/1 pages [0KB], 65536KB chunk\"\n"
                                "member loop0 dev=7:0\nmember loop1 dev=7:1\n"),
                          3),
              "md3 : active (read-only) raid1 loop1[1] loop0[0]\n"
              "      3072 blocks super 1.2 [2/2] [UU]\n"
              "      bitmap: 0/1 pages [0KB], 65536KB chunk\n\n");
}

}  // namespace
