// SPDX-License-Identifier: GPL-2.0-or-later
// The rendered sysfs on disk, made again for what changed alone: after every
// change it holds exactly what the renderer makes of the state, and what did
// not change keeps its files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "machine/view_sync.h"
#include "model/sysfs_text.h"
#include "rules_support.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// Each entry of ROOT/sys as "kind mode text", by its path below ROOT.
std::map<std::string, std::string> on_disk(const std::string& root) {
    std::map<std::string, std::string> found;
    for (fs::recursive_directory_iterator it(root + "/sys"), end; it != end; ++it) {
        const std::string path = it->path().string().substr(root.size());
        struct stat st;
        EXPECT_EQ(lstat(it->path().c_str(), &st), 0) << path;
        char mode[8];
        snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        if (it->is_symlink()) found[path] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) found[path] = std::string("dir ") + mode;
        else found[path] = std::string("file ") + mode + " " + read_file(it->path());
    }
    found["/sys"] = "dir 755";
    return found;
}

std::map<std::string, std::string> rendered(const mdsim::state& s) {
    std::map<std::string, std::string> want;
    for (const auto& e : mdsim::render_sysfs(s)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%o", e.mode);
        switch (e.what) {
        case mdsim::sysfs_entry::type::directory: want[e.path] = std::string("dir ") + mode; break;
        case mdsim::sysfs_entry::type::file: want[e.path] = std::string("file ") + mode + " " + e.text; break;
        case mdsim::sysfs_entry::type::link: want[e.path] = "link " + e.text; break;
        }
    }
    return want;
}

ino_t inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

const std::string two_arrays = "array md0 raid1 metadata=1.2 blocks=1024\nmember a dev=7:0\nmember b dev=7:1\n"
                               "array md1 raid1 metadata=1.2 blocks=1024\nmember c dev=7:2\nmember d dev=7:3\n";

struct rendered_view : ::testing::Test {
    temp_dir dir;
    std::string root = dir.path();
    mdsim::state s = parse(two_arrays);
    void SetUp() override { fs::create_directories(root + "/mdsim"); }
    void sync() {
        ASSERT_TRUE(mdsim::sync_view(root, s));
        EXPECT_EQ(on_disk(root), rendered(s));
    }
};

TEST_F(rendered_view, a_change_makes_again_the_parts_of_the_array_it_changed_alone) {
    sync();
    const std::string untouched = root + "/sys/devices/virtual/block/md0/md/dev-a/state";
    const std::string changed = root + "/sys/devices/virtual/block/md1/md/dev-c/state";
    const ino_t untouched_inode = inode(untouched), changed_inode = inode(changed);
    s.arrays[1].members[0].faulty = true;
    s.arrays[1].members[0].role = -1;
    sync();
    EXPECT_EQ(inode(untouched), untouched_inode);
    EXPECT_NE(inode(changed), changed_inode);
    EXPECT_EQ(read_file(changed), "faulty\n");
    // Gone with its array: its directory, its members' and their links.
    s.arrays.erase(s.arrays.begin() + 1);
    sync();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/sys/block/c")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/sys/dev/block/9:1")));
    EXPECT_EQ(inode(untouched), untouched_inode);
}

TEST_F(rendered_view, a_machine_whose_parts_are_not_known_is_walked_whole) {
    // Made before the list of parts, or with one that does not read as the
    // driver's: whatever lies in ROOT/sys is made to match.
    for (const std::string list : {"", "garbage\n", "0000000000000000\tmd0\t/etc\n", "changed\tmd0"}) {
        fs::create_directories(root + "/sys/block/stray/dir");
        fs::remove(root + "/sys/block/md0");
        write_file(root + "/sys/block/md0", "not a link");
        if (!list.empty()) write_file(root + "/mdsim/view-groups", list);
        else fs::remove(root + "/mdsim/view-groups");
        sync();
    }
    // Taken away by hand, to have it made again.
    fs::remove_all(root + "/sys");
    sync();
}

TEST_F(rendered_view, a_part_marked_as_being_made_is_made_again) {
    sync();
    // A writer killed half way: its part's files are not to be trusted.
    const std::string file = root + "/sys/devices/virtual/block/md0/md/array_state";
    write_file(file, "half\n");
    std::string list = read_file(root + "/mdsim/view-groups");
    const size_t line = list.find("\tmd0\t");
    ASSERT_NE(line, std::string::npos);
    list.replace(line - 16, 16, "changed");
    write_file(root + "/mdsim/view-groups", list);
    sync();
    // Unchanged parts are not looked at: a file changed by hand stays so
    // until its part next changes.
    write_file(file, "by hand\n");
    ASSERT_TRUE(mdsim::sync_view(root, s));
    EXPECT_EQ(read_file(file), "by hand\n");
    s.arrays[0].read_only = mdsim::read_only_mode::read_only;
    sync();
}

TEST_F(rendered_view, a_link_in_the_way_of_a_part_is_taken_away) {
    sync();
    // Above every part's own paths, where only a whole walk looks.
    const std::string virt = root + "/sys/devices/virtual";
    fs::rename(virt, root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", virt);
    s.arrays[0].read_only = mdsim::read_only_mode::read_only;
    sync();
    EXPECT_FALSE(fs::is_symlink(virt));
}

}  // namespace
