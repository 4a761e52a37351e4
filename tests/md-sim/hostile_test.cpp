// SPDX-License-Identifier: GPL-2.0-or-later
// A machine's directory is the user's: a link in place of a directory or
// file the driver writes never takes its writes outside the machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "machine/root_files.h"
#include "machine/state_store.h"
#include "sim_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char two_paths[] =
    "personalities multipath\n"
    "dir /var/run/zelmo\n"
    "node /var/run/zelmo/md0 9 0\n"
    "node /dev/sda1 8 1\n"
    "node /dev/sdb1 8 17\n"
    "array md0 multipath metadata=0.90 blocks=4096\n"
    "member sda1\n"
    "member sdb1\n";

// Every name below dir with the content of its regular files.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        found[it->path().string()] = it->is_regular_file() ? read_file(it->path()) : std::string("(other)");
    return found;
}

// A machine of two_paths beside a directory outside it that holds a canary,
// with path below ROOT (when given) replaced by a link to that directory or,
// not to_directory, to its canary.
struct linked_machine {
    sim_machine machine;
    temp_dir outside;
    std::string root;
    explicit linked_machine(const std::string& path = {}, bool to_directory = true) {
        machine.create(two_paths);
        write_file(outside / "canary", "canary\n");
        root = fs::canonical(machine.root()).string();
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(root + path, ec);
        fs::create_symlink(to_directory ? outside.path() : outside / "canary", root + path);
    }
};

struct hostile_case {
    std::string path;     // below ROOT, replaced by a link
    bool directory;       // a link to the outside directory, else to its canary file
    std::string refusal;  // the machine's refusal after "ROOT", empty when it is used as ever
};

TEST(hostile_machine, a_link_in_place_of_what_the_driver_writes_takes_no_write_outside) {
    const hostile_case cases[] = {
        {"/sys", true, "/sys: not a directory made by mdsim (a symbolic link)"},
        {"/proc", true, "/proc: not a directory made by mdsim (a symbolic link)"},
        {"/run", true, "/run: not a directory made by mdsim (a symbolic link)"},
        {"/mdsim", true, "/mdsim: not a directory made by mdsim (a symbolic link)"},
        {"/mdsim/devices", true, "/mdsim/devices: not a directory made by mdsim (a symbolic link)"},
        {"/mdsim/log", false, "/mdsim/log: not a file made by mdsim (a symbolic link)"},
        {"/mdsim/mdstat", false, "/mdsim/mdstat: not a file made by mdsim (a symbolic link)"},
        {"/mdsim/view-stamp", false, "/mdsim/view-stamp: not a file made by mdsim (a symbolic link)"},
        // A name the driver writes beside a file it replaces: the link itself goes.
        {"/mdsim/view-stamp.new", false, ""},
        {"/dev/disk", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        linked_machine h(c.path, c.directory);
        const sim_machine& m = h.machine;
        const temp_dir& outside = h.outside;
        const std::string& root = h.root;
        const auto before = contents(outside.path());
        const std::string refusal = c.refusal.empty() ? "" : "mdsim: " + root + c.refusal + "\n";
        const int status = c.refusal.empty() ? 0 : 1;

        const auto fail = m.mdsim({"fail", root, "md0", "sda1"});
        EXPECT_EQ(fail.err, refusal);
        EXPECT_EQ(fail.exit_status, status);
        const auto restore = m.mdsim({"restore", root, "md0", "sda1"});
        EXPECT_EQ(restore.exit_status, status) << restore.err;
        if (!c.refusal.empty()) {
            EXPECT_EQ(restore.err, refusal);
        }
        const auto read = m.mdsim({"run", root, "--", "cat", "/sys/block/md0/md/level"});
        EXPECT_EQ(read.err, refusal);
        EXPECT_EQ(read.out, c.refusal.empty() ? "multipath\n" : "");
        const auto faulty = m.mdsim({"run", root, "--", MDSIM_PROBE, "ioctl", "/var/run/zelmo/md0", "0x929", "2065"});
        EXPECT_EQ(faulty.err, refusal);
        EXPECT_EQ(faulty.out, c.refusal.empty() ? "ok\n" : "");
        EXPECT_EQ(before, contents(outside.path()));
    }
}

// What the machine's namespace mounts or mounts over is never reached
// through a link: mdsim run refuses the machine, and the outside stays.
TEST(hostile_machine, the_namespace_mounts_nothing_through_a_link) {
    std::vector<hostile_case> cases = {
        {"/dev", true, "/dev: not a directory made by mdsim (a symbolic link)"},
        {"/dev/null", false, "/dev/null: not a file made by mdsim (a symbolic link)"},
        {"/dev/pts", true, "/dev/pts: not a directory made by mdsim (a symbolic link)"},
    };
    // Mounted only where the host has one.
    if (fs::is_directory("/etc/mdadm"))
        cases.push_back({"/etc/mdadm", true, "/etc/mdadm: not a directory made by mdsim (a symbolic link)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        linked_machine h(c.path, c.directory);
        const auto before = contents(h.outside.path());
        const auto r = h.machine.mdsim({"run", "--require-namespaces", h.root, "--", "touch", "/dev/null/x",
                                        "/dev/pts/x", "/etc/mdadm/x"});
        EXPECT_EQ(r.err, "mdsim: cannot run touch: the machine's namespace: " + h.root + c.refusal + "\n");
        EXPECT_EQ(r.exit_status, 126);
        EXPECT_EQ(before, contents(h.outside.path()));
    }
}

TEST(hostile_machine, a_node_is_never_made_through_a_link) {
    const struct {
        std::string link;  // below ROOT
        std::string node;  // the node asked for
        std::string refusal;
    } cases[] = {
        {"/dev/disk", "/dev/disk/sdc", "/dev/disk: not a directory made by mdsim (a symbolic link)"},
        {"/dev/disk", "/dev/disk/by-id/sdc", "/dev/disk: not a directory made by mdsim (a symbolic link)"},
        {"/mdsim/devices", "/dev/sdc", "/mdsim/devices: not a directory made by mdsim (a symbolic link)"},
        {"/mdsim/log", "/dev/sdc", "/mdsim/log: not a file made by mdsim (a symbolic link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        linked_machine h(c.link);
        const sim_machine& m = h.machine;
        const temp_dir& outside = h.outside;
        const std::string& root = h.root;
        const auto before = contents(outside.path());
        const auto r = m.mdsim({"mknod", root, c.node, "8", "32"});
        EXPECT_EQ(r.err, "mdsim: " + root + c.refusal + "\n");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(before, contents(outside.path()));
    }
}

TEST(hostile_machine, a_program_in_the_machine_removes_no_directory_it_links_there) {
    // A link the program makes in the rendered sysfs is removed as a link
    // when the view is made again, never followed.
    linked_machine h;
    const sim_machine& m = h.machine;
    const temp_dir& outside = h.outside;
    const std::string& root = h.root;
    ASSERT_EQ(m.run({"cat", "/sys/block/md0/md/level"}).out, "multipath\n");
    fs::create_symlink(outside.path(), root + "/sys/block/md0/md/extra");
    const auto before = contents(outside.path());
    ASSERT_EQ(m.mdsim({"fail", root, "md0", "sda1"}).exit_status, 0);
    const auto r = m.run({"cat", "/sys/block/md0/md/dev-sda1/state"});
    EXPECT_EQ(r.out, "faulty\n");
    EXPECT_EQ(before, contents(outside.path()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/sys/block/md0/md/extra")));
}

TEST(hostile_machine, rendered_files_that_cannot_be_made_again_are_not_served) {
    // ROOT/proc made a link while the program runs: the view cannot be made
    // for the member failed after it, and its old files answer for nothing.
    sim_machine m;
    m.create(two_paths);
    temp_dir outside;
    write_file(outside / "canary", "canary\n");
    const std::string root = fs::canonical(m.root()).string();
    const std::string state = "/sys/block/md0/md/dev-sda1/state";
    const auto before = contents(outside.path());
    program_options quiet;
    quiet.unset_env = {"MDSIM_DEBUG"};
    const auto r = m.run({"sh", "-c",
                          "cat " + state + " && mv " + root + "/proc " + root + "/proc.old && ln -s " +
                              outside.path() + " " + root + "/proc && " + MDSIM_PROBE +
                              " ioctl /var/run/zelmo/md0 0x929 2049 && cat " + state + "; cat /proc/partitions; MDSIM_DEBUG=1 cat " + state},
                         quiet);
    EXPECT_EQ(r.out, "in_sync\nok\n");
    const std::string refused = "cat: " + state + ": Input/output error\ncat: /proc/partitions: Input/output error\n";
    EXPECT_EQ(r.err.substr(0, refused.size()), refused);
    // With MDSIM_DEBUG the refused open says so.
    EXPECT_NE(r.err.find("open " + state + " -> " + root + state + " (Input/output error)\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(before, contents(outside.path()));
    // Once the machine is whole again, the files are made for the state.
    fs::remove(root + "/proc");
    fs::rename(root + "/proc.old", root + "/proc");
    EXPECT_EQ(m.run({"cat", state}).out, "faulty\n");
}

TEST(hostile_machine, a_link_at_the_name_the_state_is_saved_under_is_removed_not_followed) {
    sim_machine m;
    m.create(two_paths);
    temp_dir outside;
    write_file(outside / "canary", "canary\n");
    const std::string root = fs::canonical(m.root()).string();
    const std::string tmp = root + "/mdsim/state.new." + std::to_string(getpid());
    fs::create_symlink(outside / "canary", tmp);
    std::string error;
    EXPECT_TRUE(mdsim::change_state(root, [](mdsim::state&) { return true; }, error)) << error;
    EXPECT_EQ(read_file(outside / "canary"), "canary\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST(root_files, a_link_on_the_way_stops_the_walk_where_it_stands) {
    temp_dir root;
    temp_dir outside;
    write_file(outside / "canary", "canary\n");
    fs::create_directories(root / "a/b");
    fs::create_symlink(outside.path(), root / "a/b/c");
    size_t stopped = 0;
    errno = 0;
    EXPECT_EQ(mdsim::open_dir_below(root.path().c_str(), "/a/b/c/d", true, &stopped), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(std::string_view("/a/b/c/d").substr(0, stopped), "/a/b/c");
    EXPECT_EQ(mdsim::refusal(root.path(), "/a/b/c", ELOOP, true),
              root.path() + "/a/b/c: not a directory made by mdsim (a symbolic link)");
    EXPECT_EQ(mdsim::open_below(root.path().c_str(), "/a/b/c/canary", O_RDONLY, 0), -1);
    EXPECT_EQ(mdsim::open_below(root.path().c_str(), "/a/b/c", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(mdsim::open_dir_below(root.path().c_str(), "/a/../a", false), -1);
    // A tree removed with a link in it loses the link, not what it points at.
    EXPECT_EQ(mdsim::remove_tree_below(root.path().c_str(), "/a"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a")));
    EXPECT_EQ(read_file(outside / "canary"), "canary\n");
    // Made where nothing stands in the way.
    const int dir = mdsim::open_dir_below(root.path().c_str(), "/x/y", true);
    EXPECT_GE(dir, 0);
    close(dir);
    EXPECT_TRUE(fs::is_directory(root / "x/y"));
    EXPECT_EQ(mdsim::replace_below(root.path().c_str(), "/x/y/f", "text\n", 0444), 0);
    EXPECT_EQ(read_file(root / "x/y/f"), "text\n");
    EXPECT_EQ(fs::status(root / "x/y/f").permissions(), fs::perms(0444));
}

TEST(hostile_machine, a_state_file_too_long_is_refused_without_reading_it) {
    sim_machine m;
    m.create(two_paths);
    const std::string root = fs::canonical(m.root()).string();
    // Sparse: four GiB that cost no disk.
    ASSERT_EQ(truncate((root + "/mdsim/state").c_str(), off_t{4} << 30), 0);
    const std::string refusal = "mdsim: " + root + "/mdsim/state: longer than 16 MiB, too long for a state\n";
    for (const std::string command : {"state", "mdstat"}) {
        SCOPED_TRACE(command);
        const auto r = m.mdsim({command, root});
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.signal, 0);
    }
    const auto fail = m.mdsim({"fail", root, "md0", "sda1"});
    EXPECT_EQ(fail.err, refusal);
    EXPECT_EQ(fail.exit_status, 1);
    // A program reading the status file meets it as a damaged state.
    const auto cat = m.run({"cat", "/proc/mdstat"});
    EXPECT_EQ(cat.err, refusal + "cat: /proc/mdstat: No such file or directory\n");
    EXPECT_EQ(cat.exit_status, 1);
    EXPECT_EQ(cat.signal, 0);
}

}  // namespace
