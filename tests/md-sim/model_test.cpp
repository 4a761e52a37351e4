// The driver model alone: generated /proc/mdstat against the real kernel's
// captures, the answers to control requests, and the scenario syntax.
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "model.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

const std::string captures = std::string(ZELMO_FIXTURES_DIR) + "/real-kernel/";

mdsim::state load(const std::string& name) {
    const std::string file = std::string(MDSIM_SCENARIOS_DIR) + "/fixtures/" + name + ".scn";
    std::string error;
    const auto sc = mdsim::parse_scenario(read_file(file), file, error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : mdsim::state{};
}

std::string capture(const std::string& name) { return read_file(captures + name + ".mdstat"); }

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
        std::string error;
        const auto again = mdsim::parse_scenario(mdsim::format_state(s), "state", error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(mdsim::render_mdstat(again->driver), mdsim::render_mdstat(s)) << e.path();
        EXPECT_EQ(mdsim::format_state(again->driver), mdsim::format_state(s));
    }
}

constexpr uint64_t loop0 = 7 << 8 | 0, loop1 = 7 << 8 | 1, loop2 = 7 << 8 | 2, sdz = 8 << 8 | 99;

std::optional<std::string> loop_names(unsigned major, unsigned minor) {
    if (major == 7) return "loop" + std::to_string(minor);
    return std::nullopt;
}

struct step {
    const char* request;
    uint64_t device;
    int result;
    int error;
    const char* capture;  // what /proc/mdstat shows afterwards
};

void replay(const char* start, int array, const std::vector<step>& steps) {
    mdsim::state s = load(start);
    for (const auto& st : steps) {
        const std::string r = st.request;
        const mdsim::answer a = r == "SET_DISK_FAULTY" ? mdsim::set_disk_faulty(s, array, st.device)
                                : r == "HOT_REMOVE_DISK" ? mdsim::hot_remove_disk(s, array, st.device)
                                                         : mdsim::hot_add_disk(s, array, st.device, loop_names);
        EXPECT_EQ(a.result, st.result) << r << " " << st.device;
        EXPECT_EQ(a.error, st.error) << r << " " << st.device;
        EXPECT_EQ(mdsim::render_mdstat(s), capture(st.capture)) << r << " " << st.device;
    }
}

TEST(requests, the_captured_sequence_on_a_090_multipath_array) {
    replay("11a_mp090_before_ioctls", 40,
           {{"SET_DISK_FAULTY", loop0, 0, 0, "11b_after_SET_DISK_FAULTY_loop0"},
            {"SET_DISK_FAULTY", loop1, 0, 0, "11c_after_SET_DISK_FAULTY_last_path_loop1"},
            {"HOT_REMOVE_DISK", loop1, -1, EBUSY, "11c_after_SET_DISK_FAULTY_last_path_loop1"},
            {"HOT_REMOVE_DISK", loop0, 0, 0, "11d_after_HOT_REMOVE_faulty_loop0"},
            {"HOT_REMOVE_DISK", loop0, -1, ENXIO, "11d_after_HOT_REMOVE_faulty_loop0"},
            {"HOT_ADD_DISK", loop0, 0, 0, "11e_after_HOT_ADD_loop0_090"}});
    replay("01a_mp090_2paths", 0,
           {{"SET_DISK_FAULTY", sdz, -1, ENODEV, "01a_mp090_2paths"},
            {"SET_DISK_FAULTY", loop0, 0, 0, "01b_mp090_failed"},
            {"HOT_REMOVE_DISK", loop0, 0, 0, "01c_mp090_removed"},
            {"HOT_ADD_DISK", loop0, 0, 0, "01d_mp090_readded"}});
    // With 1.2 metadata the member keeps its number, and hot-add is refused.
    replay("02a_mp12_3paths", 1,
           {{"SET_DISK_FAULTY", loop0, 0, 0, "02b_mp12_failed"},
            {"HOT_REMOVE_DISK", loop2, -1, EBUSY, "02b_mp12_failed"},
            {"HOT_ADD_DISK", loop0, -1, EINVAL, "02b_mp12_failed"}});
}

TEST(requests, answers_of_the_md_driver) {
    const struct {
        const char* scenario;
        int array;
        const char* request;
        uint64_t device;
        int result;
        int error;
    } cases[] = {
        {"11a_mp090_before_ioctls", 41, "SET_DISK_FAULTY", loop0, -1, ENODEV},  // no such array
        {"11a_mp090_before_ioctls", 41, "HOT_REMOVE_DISK", loop0, -1, ENODEV},
        {"11a_mp090_before_ioctls", 41, "HOT_ADD_DISK", loop0, -1, ENODEV},
        {"11a_mp090_before_ioctls", 40, "HOT_REMOVE_DISK", sdz, -1, ENXIO},
        {"11a_mp090_before_ioctls", 40, "HOT_ADD_DISK", loop1, -1, EINVAL},     // already a member
        {"11a_mp090_before_ioctls", 40, "HOT_ADD_DISK", sdz, -1, EINVAL},       // no such device
        {"04c_r1_with_spare", 6, "HOT_REMOVE_DISK", loop2, 0, 0},               // a spare goes
        {"04c_r1_with_spare", 6, "HOT_ADD_DISK", 7 << 8 | 9, -1, EINVAL},       // 1.2 metadata
        {"04g_r1_created_with_missing", 8, "SET_DISK_FAULTY", loop2, -1, EBUSY},  // last mirror half
        {"05a_raid0_linear", 11, "SET_DISK_FAULTY", loop0, -1, EBUSY},
        {"05a_raid0_linear", 12, "SET_DISK_FAULTY", 7 << 8 | 2, -1, EBUSY},
        {"07i_read_only", 29, "SET_DISK_FAULTY", 7 << 8 | 11, -1, EROFS},
        {"07b_incremental_raid5_1of3_inactive", 22, "SET_DISK_FAULTY", loop0, -1, ENODEV},
    };
    for (const auto& c : cases) {
        mdsim::state s = load(c.scenario);
        const std::string r = c.request;
        const mdsim::answer a = r == "SET_DISK_FAULTY" ? mdsim::set_disk_faulty(s, c.array, c.device)
                                : r == "HOT_REMOVE_DISK" ? mdsim::hot_remove_disk(s, c.array, c.device)
                                                         : mdsim::hot_add_disk(s, c.array, c.device, loop_names);
        EXPECT_EQ(a.result, c.result) << c.scenario << " md" << c.array << " " << r << " " << c.device;
        EXPECT_EQ(a.error, c.error) << c.scenario << " md" << c.array << " " << r << " " << c.device;
    }
}

TEST(requests, disk_info_of_members_and_of_numbers_no_member_has) {
    const mdsim::state s = load("04h_r1_write_mostly");
    const struct {
        int array, number;
        mdsim::disk_info expected;
        int result, error;
    } cases[] = {
        {7, 1, {1, 7, 1, 1, 0x6}, 0, 0},      // in sync
        {7, 0, {0, 7, 0, -1, 0x1}, 0, 0},     // faulty
        {7, 2, {2, 0, 0, -1, 0x8}, 0, 0},     // no member: removed
        {9, 1, {1, 7, 4, 1, 0x206}, 0, 0},    // write-mostly
        {3, 0, {0, 11, 22, 33, 44}, -1, ENODEV},  // no array: untouched
    };
    for (const auto& c : cases) {
        mdsim::disk_info info{c.number, 11, 22, 33, 44};
        const mdsim::answer a = mdsim::get_disk_info(s, c.array, info);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ((std::vector<int>{info.number, info.major, info.minor, info.raid_disk, info.state}),
                  (std::vector<int>{c.expected.number, c.expected.major, c.expected.minor, c.expected.raid_disk,
                                    c.expected.state}))
            << "md" << c.array << " number " << c.number;
    }
}

TEST(requests, an_auto_read_only_array_turns_writable_at_the_first_change) {
    mdsim::state s = load("07g_auto_read_only");
    EXPECT_EQ(mdsim::set_disk_faulty(s, 25, 7 << 8 | 7).result, 0);
    EXPECT_EQ(mdsim::render_mdstat(s),
              "Personalities : [multipath] [linear] [raid0] [raid1] [raid10] [raid6] [raid5] [raid4] \n"
              "md25 : active raid1 loop7[0](F) loop8[1]\n"
              "      31744 blocks super 1.2 [2/1] [_U]\n"
              "      \n"
              "unused devices: <none>\n");
}

TEST(scenario, malformed_scenarios_name_the_file_and_line) {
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
        {"array md0 raid1 colour=red\n", "s.scn:1: unknown array option 'colour=red'"},
        {"array md0 raid1 readonly=no\n", "s.scn:1: readonly must be auto or yes, not 'no'"},
        {"array md0 raid1 detail=\"open\n", "s.scn:1: unterminated quote"},
        {"array md0 raid1\nmember loop0\n", "s.scn:2: member loop0: no device number (give dev=MAJOR:MINOR or a node /dev/loop0)"},
        {"array md0 raid1\nmember loop0 dev=7\n", "s.scn:2: bad device number '7'"},
        {"array md0 raid1\nmember loop0 dev=7:0 fast\n", "s.scn:2: unknown member option 'fast'"},
        {"array md0 raid1\nmember a dev=7:0\nmember b dev=7:1 desc=0\n", "s.scn:3: member b: descriptor number 0 taken"},
        {"array md0 raid1\nmember a dev=7:0\nmember a dev=7:1\n", "s.scn:3: member a given twice"},
        {"array md0 raid1 disks=1\nmember a dev=7:0 role=1\n", "s.scn:2: member a: role 1 beyond disks=1"},
        {"array md0 raid1\nmember a dev=7:0 spare role=0\n", "s.scn:2: a spare has no role and is not faulty"},
        {"node /etc/passwd 1 2\n", "s.scn:1: '/etc/passwd' is not below /dev or /var/run/zelmo"},
        {"node /dev/sda 8\n", "s.scn:1: expected: node PATH MAJOR MINOR [char]"},
        {"node /dev/sda 8 x\n", "s.scn:1: bad minor number 'x'"},
        {"node /dev/sda 8 0\nnode /dev/sda 8 1\n", "s.scn:2: node /dev/sda given twice"},
        {"personalities raid1\npersonalities raid0\n", "s.scn:2: personalities given twice"},
        {"inject request STOP_ARRAY EIO\n", "s.scn:1: unknown request 'STOP_ARRAY'"},
        {"inject request SET_DISK_FAULTY EWHAT\n", "s.scn:1: unknown errno 'EWHAT'"},
        {"inject read 7:0 slowly\n", "s.scn:1: expected: inject read MAJOR:MINOR empty|eintr COUNT"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(mdsim::parse_scenario(c.text, "s.scn", error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

TEST(scenario, the_example_scenarios_are_valid) {
    int examples = 0;
    for (const auto& e : fs::directory_iterator(MDSIM_SCENARIOS_DIR)) {
        if (e.path().extension() != ".scn") continue;
        std::string error;
        EXPECT_TRUE(mdsim::parse_scenario(read_file(e.path()), e.path(), error)) << error;
        ++examples;
    }
    EXPECT_GE(examples, 2);
}

TEST(scenario, defaults_for_members) {
    std::string error;
    const auto sc = mdsim::parse_scenario(
        "node /dev/sdb1 8 17\narray md3 raid1\nmember sdb1\nmember sdc1 dev=8:33 spare\nmember sdd1 dev=8:49 faulty\n",
        "s", error);
    ASSERT_TRUE(sc) << error;
    EXPECT_EQ(mdsim::format_state(sc->driver),
              "generation 1\n"
              "personalities multipath linear raid0 raid1 raid10 raid6 raid5 raid4\n"
              "array md3 raid1 metadata=1.2 blocks=1024 disks=2\n"
              "member sdb1 dev=8:17 desc=0 role=0\n"
              "member sdc1 dev=8:33 desc=1 spare\n"
              "member sdd1 dev=8:49 desc=2 faulty\n");
}

}  // namespace
