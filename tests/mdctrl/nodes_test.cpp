// SPDX-License-Identifier: GPL-2.0-or-later
// Array and disk nodes and the default run directory, in-process on a
// simulated machine: this binary runs under the simulated md driver, and each test
// points MDSIM_ROOT at a fresh directory, so /var/run/zelmo is that
// directory's var/run/zelmo.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mdctrl.h"
#include "sim_machine.h"

namespace {

// Makes and removes device nodes and the default run directory on a simulated machine, then checks
// them from two sides. Plain paths such as /var/run/zelmo/md0 go through the preloaded library, as
// the tested functions' own calls do, while machine_.real gives the place on the host where the
// same thing lies. The fixture enters a machine before the test and leaves it afterwards. Nodes
// need the run directory first, so the node tests call make_run_dir, and the last tests let
// make_run_directory build it.
constexpr char notdir_message[] = "make_directory @ 109: Exists but not as directory\n";

class simulated_machine : public ::testing::Test {
protected:
    void SetUp() override {
        // The null test must come first, since strstr may not be given a null pointer. Without the
        // library the paths would be the host's own, so the test is skipped before it touches
        // anything.
        if (std::getenv("LD_PRELOAD") == nullptr || std::strstr(std::getenv("LD_PRELOAD"), "mdsim") == nullptr)
            GTEST_SKIP() << "not running under the preload library of the simulated md driver";
        // The tests spell out paths below this directory, so any other value would make their
        // expectations meaningless.
        ASSERT_STREQ(run_dir, "/var/run/zelmo");
        saved_umask_ = umask(022);
        machine_.enter();
    }
    void TearDown() override {
        sim_machine::leave();
        umask(saved_umask_);
    }
    // Built on the host side with the standard library, so the node tests do not depend on
    // make_run_directory working.
    void make_run_dir() { std::filesystem::create_directories(machine_.real("/var/run/zelmo")); }

    sim_machine machine_;
    mode_t saved_umask_ = 0;
};

struct stat_result {
    int rc = -1;
    mode_t mode = 0;
    dev_t rdev = 0;
};
// Takes a path as the simulated machine sees it. Callers check rc before they rely on the mode or
// the device number.
stat_result stat_of(const std::string& path) {
    struct stat st {};
    stat_result r;
    r.rc = stat(path.c_str(), &st);
    r.mode = st.st_mode;
    r.rdev = st.st_rdev;
    return r;
}

// Fills a single disk entry and leaves the others zero. The slot must be a valid index into disk.
// The defaults are enough for tests of the array's node, which use the array number alone.
md_array array_with(int32_t number, int32_t slot = 0, int32_t major = 0, int32_t minor = 0) {
    md_array array{};
    array.number = number;
    array.disk[slot].major = major;
    array.disk[slot].minor = minor;
    array.disk[slot].state = md_disk_working;
    return array;
}

TEST_F(simulated_machine, array_node_is_block_device_nine_and_the_array_number) {
    make_run_dir();
    struct node_case {
        int32_t number;
        const char* path;
        unsigned minor;
    };
    const node_case cases[] = {{0, "/var/run/zelmo/md0", 0}, {3, "/var/run/zelmo/md3", 3}, {255, "/var/run/zelmo/md255", 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        ASSERT_EQ(make_array_node(array_with(c.number)), 0) << std::strerror(errno);
        const stat_result st = stat_of(c.path);
        ASSERT_EQ(st.rc, 0);
        EXPECT_EQ(st.mode, S_IFBLK | 0600);
        EXPECT_EQ(major(st.rdev), 9u);
        EXPECT_EQ(minor(st.rdev), c.minor);
        // The same node as the machine itself recorded it, so the check does not rest on the
        // simulated stat alone.
        EXPECT_EQ(machine_.node(c.path), "b 9 " + std::to_string(c.minor));
    }
    // Array 3's node carries the classic value 2307.
    const stat_result st = stat_of("/var/run/zelmo/md3");
    // 9 << 8 is 2304, and 3 more makes 2307.
    EXPECT_EQ((major(st.rdev) << 8) | minor(st.rdev), 2307u);
}

TEST_F(simulated_machine, disk_node_carries_the_classic_device_number) {
    make_run_dir();
    struct disk_case {
        int32_t number, slot, major, minor;
        const char* path;
        // What the node must carry, kept apart from the major and minor asked for because the two
        // differ when the minor does not fit in eight bits.
        unsigned node_major, node_minor;
    };
    const disk_case cases[] = {
        {0, 1, 8, 17, "/var/run/zelmo/md0_disk1", 8, 17},  // value 2065
        {2, 0, 7, 0, "/var/run/zelmo/md2_disk0", 7, 0},
        {12, 31, 3, 65, "/var/run/zelmo/md12_disk31", 3, 65},
        // A minor of 256 or more overlaps the major's bits: (8 << 8) | 256 is 9:0.
        {1, 2, 8, 256, "/var/run/zelmo/md1_disk2", 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        ASSERT_EQ(make_disk_node(array_with(c.number, c.slot, c.major, c.minor), c.slot), 0) << std::strerror(errno);
        const stat_result st = stat_of(c.path);
        ASSERT_EQ(st.rc, 0);
        EXPECT_EQ(st.mode, S_IFBLK | 0600);
        EXPECT_EQ(major(st.rdev), c.node_major);
        EXPECT_EQ(minor(st.rdev), c.node_minor);
    }
    const stat_result st = stat_of("/var/run/zelmo/md0_disk1");
    // 8 << 8 is 2048, and 17 more makes 2065.
    EXPECT_EQ((major(st.rdev) << 8) | minor(st.rdev), 2065u);
}

TEST_F(simulated_machine, node_operations_fail_as_the_system_calls_do) {
    const md_array array = array_with(4, 2, 8, 33);
    // No run directory yet: mknod gives ENOENT; nothing to remove.
    struct failure_case {
        const char* what;
        // A plain function pointer gives the four operations one shape. The lambdas capture
        // nothing, which is what lets them convert to it, so the slot is written into them as 2.
        int32_t (*operation)(const md_array&);
        int error;
    };
    const failure_case without_dir[] = {
        {"make_array_node", [](const md_array& a) { return make_array_node(a); }, ENOENT},
        {"make_disk_node", [](const md_array& a) { return make_disk_node(a, 2); }, ENOENT},
        {"remove_array_node", [](const md_array& a) { return remove_array_node(a); }, ENOENT},
        {"remove_disk_node", [](const md_array& a) { return remove_disk_node(a, 2); }, ENOENT},
    };
    for (const auto& c : without_dir) {
        errno = 0;
        EXPECT_EQ(c.operation(array), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
    }

    make_run_dir();
    ASSERT_EQ(make_array_node(array), 0);
    ASSERT_EQ(make_disk_node(array, 2), 0);
    // A second make never replaces the node.
    const md_array other = array_with(4, 2, 3, 1);
    errno = 0;
    EXPECT_EQ(make_array_node(other), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(make_disk_node(other, 2), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(node_at(machine_.real("/var/run/zelmo/md4")), "b 9 4");
    EXPECT_EQ(node_at(machine_.real("/var/run/zelmo/md4_disk2")), "b 8 33");

    // Removal takes away exactly the named node, once.
    EXPECT_EQ(remove_disk_node(array, 2), 0);
    EXPECT_FALSE(std::filesystem::exists(machine_.real("/var/run/zelmo/md4_disk2")));
    EXPECT_TRUE(std::filesystem::exists(machine_.real("/var/run/zelmo/md4")));
    errno = 0;
    EXPECT_EQ(remove_disk_node(array, 2), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(remove_array_node(array), 0);
    EXPECT_FALSE(std::filesystem::exists(machine_.real("/var/run/zelmo/md4")));
    errno = 0;
    EXPECT_EQ(remove_array_node(array), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The mask can take permissions away but not add them. 0066 has no bit in common with 0600, so the
// mode stays whole; 0277 removes the owner's write bit and leaves 0400. The second node needs
// another array number, because making md1 again would fail with EEXIST.
TEST_F(simulated_machine, node_mode_follows_the_creation_mask) {
    make_run_dir();
    umask(0066);
    ASSERT_EQ(make_array_node(array_with(1)), 0);
    EXPECT_EQ(stat_of("/var/run/zelmo/md1").mode, S_IFBLK | 0600);
    umask(0077 | 0200);
    ASSERT_EQ(make_array_node(array_with(2)), 0);
    EXPECT_EQ(stat_of("/var/run/zelmo/md2").mode, S_IFBLK | 0400);
}

TEST_F(simulated_machine, make_run_directory_creates_the_default_chain_with_mode_0700) {
    // Nothing of /var exists on the machine: all three levels are made.
    testing::internal::CaptureStderr();
    errno = 0;
    const int32_t result = make_run_directory();
    // Kept before the captured output is fetched, which could overwrite errno and spoil the
    // failure text below.
    const int error = errno;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0) << std::strerror(error);
    EXPECT_EQ(err, "");
    for (const char* dir : {"/var", "/var/run", "/var/run/zelmo"}) {
        struct stat st {};
        ASSERT_EQ(lstat(machine_.real(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700) << dir;
    }
    // Now the chain exists: nothing changes, and nodes can be made.
    chmod(machine_.real("/var/run").c_str(), 0755);
    ASSERT_EQ(make_run_directory(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(machine_.real("/var/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    EXPECT_EQ(make_array_node(array_with(0)), 0);
}

// Starts with the top level alone, at 0755. That level must keep its mode while the two below it
// are made with 0700, which tells the existing directory from the new ones.
TEST_F(simulated_machine, make_run_directory_creates_only_what_is_missing) {
    std::filesystem::create_directories(machine_.real("/var"));
    chmod(machine_.real("/var").c_str(), 0755);
    ASSERT_EQ(make_run_directory(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(machine_.real("/var").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    ASSERT_EQ(lstat(machine_.real("/var/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    ASSERT_EQ(lstat(machine_.real("/var/run/zelmo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
}

// The whole of standard error must equal one message, so a second report would fail the test. The
// file's text is read again at the end to show that it was neither replaced nor emptied.
TEST_F(simulated_machine, make_run_directory_on_a_regular_file_reports_once) {
    std::filesystem::create_directories(machine_.real("/var/run"));
    write_file(machine_.real("/var/run/zelmo"), "not a directory\n");
    testing::internal::CaptureStderr();
    errno = 0;
    const int32_t result = make_run_directory();
    const int error = errno;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_EQ(err, notdir_message);
    EXPECT_EQ(read_file(machine_.real("/var/run/zelmo")), "not a directory\n");
}

}  // namespace
