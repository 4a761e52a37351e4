// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim record on a machine tree of its own: /proc/mdstat as the kernel
// wrote it plus the md sysfs attributes; the scenario it writes must make the
// same status file again.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "cli/recording.h"
#include "model/mdstat_text.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "model/superblock.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// One member's md/dev-NAME directory, held as the text of its attributes without the newline,
// which make() adds. A slot of "none" stands for a member that holds no slot.
struct recorded_member {
    const char* name;
    // Written as major:minor, because make() uses it both as the contents of block/dev and as a
    // directory name under sys/dev/block.
    const char* dev;
    const char* slot;
    const char* state = "in_sync";
    const char* sectors = nullptr;  // its device's size in sysfs, when it has one
};
// The cases fill this by position, so sync_action can be left off and stays idle. A field put in
// before it would shift the values in the recovery case.
struct recorded_array {
    int number;
    const char* metadata;
    const char* raid_disks;
    std::vector<recorded_member> members;
    const char* sync_action = "idle";
};
struct machine_case {
    // make() tells the two apart by the ending: a value ending in .mdstat names a fixture, while
    // the inline texts end in a newline.
    const char* capture;  // a capture of tests/fixtures/real-kernel, or the text itself
    std::vector<recorded_array> arrays;
    const char* scenario_line;  // one line the scenario must hold
};

// Creates the missing directories first, as an ofstream does not. A second put to the same path
// replaces the contents, and the temporary stream is closed before put returns, so the text can be
// read back at once.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

class record_test : public testing::Test {
protected:
    // The process id keeps test processes running side by side out of each other's tree. Tests
    // within one process share the path, which is why it is removed both before and after each.
    fs::path root = fs::temp_directory_path() / ("mdsim-record-" + std::to_string(getpid()));
    void SetUp() override { fs::remove_all(root); }
    void TearDown() override { fs::remove_all(root); }

    // Lays out the files for one case. It only adds to the tree, so whatever an earlier call left
    // under root stays unless SetUp() clears it.
    void make(const machine_case& c) {
        const std::string capture = c.capture;
        put(root / "proc/mdstat", capture.ends_with(".mdstat")
                                      ? read_file(std::string(ZELMO_FIXTURES_DIR) + "/real-kernel/" + capture)
                                      : capture);
        for (const auto& a : c.arrays) {
            const fs::path md = root / ("sys/block/md" + std::to_string(a.number)) / "md";
            put(md / "metadata_version", std::string(a.metadata) + "\n");
            put(md / "raid_disks", std::string(a.raid_disks) + "\n");
            put(md / "sync_action", std::string(a.sync_action) + "\n");
            for (const auto& m : a.members) {
                put(md / ("dev-" + std::string(m.name)) / "block/dev", std::string(m.dev) + "\n");
                put(md / ("dev-" + std::string(m.name)) / "slot", std::string(m.slot) + "\n");
                put(md / ("dev-" + std::string(m.name)) / "state", std::string(m.state) + "\n");
                // The size goes under the device's number rather than the member's name. It counts
                // 512-byte sectors: 131072 * 512 = 67108864, the byte count in the scenario's
                // "device 7:1" line.
                if (m.sectors != nullptr) put(root / "sys/dev/block" / m.dev / "size", std::string(m.sectors) + "\n");
            }
        }
    }
};

TEST_F(record_test, the_recorded_scenario_renders_the_status_file_it_was_recorded_from) {
    // In a member line, desc is the number in brackets in the status file and role is the slot
    // from sysfs: loop0[3] with slot 0 gives desc=3 role=0. The first case leaves loop0's state at
    // in_sync and still expects faulty, so that word has to come from the status file.
    const std::vector<machine_case> cases = {
        {.capture = "01b_mp090_failed.mdstat",
         .arrays = {{0, "0.90", "2", {{"loop1", "7:1", "0"}, {"loop0", "7:0", "none"}}}},
         .scenario_line = "member loop0 dev=7:0 desc=2 faulty"},
        // A failed member whose slot sysfs still gives keeps it.
        {.capture = "01b_mp090_failed.mdstat",
         .arrays = {{0, "0.90", "2", {{"loop1", "7:1", "0"}, {"loop0", "7:0", "1", "faulty"}}}},
         .scenario_line = "member loop0 dev=7:0 desc=2 role=1 faulty"},
        // Each device's size as sysfs gives it, in sectors.
        {.capture = "01b_mp090_failed.mdstat",
         .arrays = {{0, "0.90", "2", {{"loop1", "7:1", "0", "in_sync", "131072"}, {"loop0", "7:0", "none"}}}},
         .scenario_line = "device 7:1 size=67108864"},
        {.capture = "04h_r1_write_mostly.mdstat",
         .arrays = {{7, "1.2", "2", {{"loop0", "7:0", "none"}, {"loop1", "7:1", "1"}}},
                    {8, "1.2", "2", {{"loop2", "7:2", "0"}}},
                    {9, "1.2", "2", {{"loop3", "7:3", "0"}, {"loop4", "7:4", "1"}}}},
         .scenario_line = "member loop4 dev=7:4 desc=1 role=1 write-mostly"},
        {.capture = "03d_three_arrays_two_with_bitmap.mdstat",
         .arrays = {{2, "1.2", "2", {{"loop0", "7:0", "0"}, {"loop1", "7:1", "1"}}},
                    {3, "1.2", "2", {{"loop2", "7:2", "0"}, {"loop3", "7:3", "1"}}},
                    {4, "1.2", "2", {{"loop4", "7:4", "0"}, {"loop5", "7:5", "1"}}}},
         .scenario_line = "array md4 raid1 metadata=1.2 blocks=64512 disks=2 bitmap=\"1/1 pages [4KB], 64KB chunk\""},
        // In the middle of a recovery (the real 6.1 driver, 0.90 raid1, a
        // member added back and a spare added after it).
        {.capture = "Personalities : [raid1] \n"
                    "md2 : active raid1 loop120[2](S) loop0[3] loop1[1]\n"
                    "      262080 blocks [2/1] [_U]\n"
                    "      [>....................]  recovery =  0.3% (1408/262080) finish=6.1min speed=704K/sec\n"
                    "      \n"
                    "unused devices: <none>\n",
         .arrays = {{2, "0.90", "2",
                     {{"loop1", "7:1", "1"}, {"loop0", "7:0", "0", "spare"}, {"loop120", "7:120", "none", "spare"}},
                     "recover"}},
         .scenario_line = "member loop0 dev=7:0 desc=3 role=0 recovering"},
    };
    for (const auto& c : cases) {
        // The framework calls SetUp() once for the whole test, so each case clears the tree
        // itself. Otherwise the size written for 7:1 in the third case would still be there for
        // the later machines that have a loop1.
        SetUp();
        make(c);
        std::string text, error;
        // An ASSERT leaves the test function, so a case that cannot be recorded or parsed also
        // ends the cases after it.
        ASSERT_EQ(mdsim::record_machine(root.string(), text, error), 0) << c.capture << ": " << error;
        // The added newline pins the end of the line, so a further attribute behind the expected
        // ones fails the case.
        EXPECT_NE(text.find(std::string(c.scenario_line) + "\n"), std::string::npos) << c.capture << ":\n" << text;
        const auto sc = mdsim::parse_scenario(text, "recorded", error);
        ASSERT_TRUE(sc) << c.capture << ": " << error << "\n" << text;
        // The round trip: the recorded text is parsed into a driver state, rendered, and compared
        // byte for byte with the file in the tree. Reading it back from there serves both fixtures
        // and inline text.
        EXPECT_EQ(mdsim::render_mdstat(sc->driver), read_file((root / "proc/mdstat").string())) << c.capture;
        // Only a machine in the middle of a recovery holds it.
        EXPECT_EQ(text.find(" recovery=held") != std::string::npos, std::string(c.arrays[0].sync_action) == "recover")
            << c.capture;
    }
}

TEST_F(record_test, a_status_file_it_cannot_read_is_named_in_the_error) {
    std::string text, error;
    // Nothing has been put yet and SetUp() removed root, so opening the status file fails with
    // ENOENT.
    EXPECT_EQ(mdsim::record_machine(root.string(), text, error), -1);
    EXPECT_EQ(error, (root / "proc/mdstat").string() + ": No such file or directory");
    put(root / "proc/mdstat", "Personalities : [raid1] \nmd0 : resting raid1 loop0[0]\n");
    EXPECT_EQ(mdsim::record_machine(root.string(), text, error), -1);
    // The error gives the line counted from 1: "resting" stands on the second line, after
    // Personalities.
    EXPECT_EQ(error, (root / "proc/mdstat").string() + ":2: unknown array state: resting");
}

// The array's identity comes from its members' superblocks, read through
// their nodes: the newest count of those that are not faulty.
TEST_F(record_test, the_identity_is_read_from_the_members_superblocks) {
    make({.capture = "Personalities : [raid1] \n"
                     "md3 : active raid1 loop2[2](F) loop1[1] loop0[0]\n"
                     "      3072 blocks super 1.2 [2/2] [UU]\n"
                     "      \n"
                     "unused devices: <none>\n",
          .arrays = {{3, "1.2", "2", {{"loop0", "7:0", "0"}, {"loop1", "7:1", "1"}, {"loop2", "7:2", "none", "faulty"}}}},
          .scenario_line = ""});
    std::string error;
    // This scenario is only the source of the superblocks. loop2 gets a uuid of its own so that
    // the recorded member line can be checked against it.
    auto sc = mdsim::parse_scenario("array md3 raid1 blocks=3072 uuid=8ae0e8f2:82ee56d8:6497eccc:92427c4e "
                                    "name=\"(none):3\" ctime=1700000000\nmember loop0 dev=7:0\nmember loop1 dev=7:1\n"
                                    "member loop2 dev=7:2 uuid=00000000:00000000:00000000:00000009\n",
                                    "s.scn", error);
    ASSERT_TRUE(sc) << error;
    mdsim::array& a = sc->driver.arrays[0];
    // The counts are chosen so that each wrong rule shows: the highest of all is 9, but loop2 is
    // faulty, so the newest that counts is loop0's 7, and loop1 at 5 lags behind it.
    for (const auto& [m, events] : {std::pair{&a.members[0], 7}, {&a.members[1], 5}, {&a.members[2], 9}}) {
        // member_superblock takes the update count from the array, so it is changed before each
        // member's superblock is made.
        a.events = static_cast<uint64_t>(events);
        auto sb = std::make_unique<mdsim::superblock>();
        mdsim::member_superblock(a, *m, 4 << 20, 1700000100, *sb);
        unsigned char block[mdsim::superblock_bytes];
        mdsim::encode_superblock(*sb, block);
        std::string device(4 << 20, '\0');
        // Metadata 1.2 keeps its superblock 4096 bytes from the start of the device; at another
        // offset the recorder would not find it.
        std::copy(block, block + sizeof block, device.begin() + 4096);
        put(root / "dev" / m->name, device);
    }
    std::string text;
    ASSERT_EQ(mdsim::record_machine(root.string(), text, error), 0) << error;
    EXPECT_NE(text.find(" uuid=8ae0e8f2:82ee56d8:6497eccc:92427c4e name=(none):3 ctime=1700000000 events=7\n"),
              std::string::npos)
        << text;
    // The newline right after the uuid also shows that loop2's count of 9 is not written.
    EXPECT_NE(text.find("member loop2 dev=7:2 desc=2 faulty uuid=00000000:00000000:00000000:00000009\n"),
              std::string::npos)
        << text;
    // A member in sync whose superblock is older keeps its own count.
    EXPECT_NE(text.find("member loop1 dev=7:1 desc=1 role=1 events=5 "), std::string::npos) << text;
    // loop0's count equals the array's 7, so no events= stands between its role and its uuid.
    EXPECT_NE(text.find("member loop0 dev=7:0 desc=0 role=0 uuid="), std::string::npos) << text;
}

}  // namespace
