// SPDX-License-Identifier: GPL-2.0-or-later
// A change of a machine is whole or absent across its state and its
// members' superblocks: killed at any moment, or refused on a full disk.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "machine/layout.h"
#include "machine/state_store.h"
#include "machine/superblock_io.h"
#include "model/superblock.h"
#include "model/superblock_updates.h"
#include "sim_support.h"

namespace {

constexpr char scenario[] =
    "node /var/run/zelmo/md0 9 0\n"
    "node /dev/loop3 7 3\n"
    "personalities raid1\n"
    "array md0 raid1 metadata=1.2 blocks=1024 disks=2\n"
    "member loop0 dev=7:0\n"
    "member loop1 dev=7:1\n"
    "member loop2 dev=7:2 spare\n";

// Why the superblocks on the machine's devices are not those its state
// says the driver last wrote: empty when they are.
std::string disagreement(const std::string& root) {
    std::string error;
    const auto s = mdsim::load_state(root, error);
    if (!s) return "no state: " + error;
    for (mdsim::array a : s->arrays) {
        const mdsim::superblock_plan plan = mdsim::superblocks_to_write(a, false);
        for (const auto& w : plan.writes) {
            const mdsim::array& view = plan.views[w.view];
            const mdsim::member& m = view.members[w.member];
            const std::string who = "md" + std::to_string(a.number) + " " + m.name;
            const auto d = mdsim::read_superblock(root, view.metadata, m.major, m.minor);
            if (d.check != mdsim::superblock_check::ok) return who + ": no superblock";
            mdsim::superblock want;
            mdsim::member_superblock(view, m, d.bytes, d.sb.utime, want);
            unsigned char got_bytes[mdsim::superblock_bytes];
            unsigned char want_bytes[mdsim::superblock_bytes];
            mdsim::encode_superblock(d.sb, got_bytes);
            mdsim::encode_superblock(want, want_bytes);
            if (std::memcmp(got_bytes, want_bytes, sizeof got_bytes) != 0)
                return who + ": events " + std::to_string(d.sb.events) + ", the state's " + std::to_string(a.events);
        }
    }
    return {};
}

// SET_DISK_FAULTY of 7:0 through the array's node, or mdsim fail.
std::vector<std::string> change_argv(const sim_machine& m, bool through_request) {
    if (through_request) return m.run_argv({MDSIM_PROBE, "ioctl", "/var/run/zelmo/md0", "0x929", "1792"});
    return {MDSIM_CLI, "fail", m.root(), "md0", "loop0"};
}

TEST(change_atomicity, a_change_killed_at_any_moment_leaves_superblocks_that_agree_with_the_state) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 5000);
    int between = 0;  // rounds killed after the state was kept and before its superblocks
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        sim_machine m;
        m.create(scenario);
        program_options options;
        options.hang_limit = std::chrono::seconds(20);
        started_program change(change_argv(m, round % 2 == 1), options);
        ASSERT_TRUE(change.started());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        change.send_signal(SIGKILL);
        const program_result r = change.finish();
        ASSERT_FALSE(r.timed_out);
        if (access(mdsim::pending_superblocks_path(m.root()).c_str(), F_OK) == 0) ++between;
        // The next locked operation finishes what the killed one left.
        const auto next = m.mdsim({"inject", m.root(), "clear"});
        ASSERT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(disagreement(m.root()), "");
        EXPECT_NE(access(mdsim::pending_superblocks_path(m.root()).c_str(), F_OK), 0);
    }
    std::cout << between << " of 200 rounds were killed between the state and its superblocks\n";
}

// Runs argv under strace (its trace in the file trace), killed by SIGKILL
// at its first system call named call: a moment chosen without anything
// built into mdsim for it.
std::vector<std::string> killed_at(const std::string& trace, const std::string& call,
                                   const std::vector<std::string>& argv) {
    std::vector<std::string> traced{"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=" + call,
                                    "-e", "inject=" + call + ":signal=KILL:when=1"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

TEST(change_atomicity, a_change_killed_before_its_superblocks_is_finished_by_the_next_holder_of_the_lock) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    for (const bool through_request : {false, true}) {
        SCOPED_TRACE(through_request ? "SET_DISK_FAULTY" : "mdsim fail");
        sim_machine m;
        m.create(scenario);
        const std::string device = m.real("/mdsim/devices/b7:1");
        const std::string old_device = read_file(device);
        // The superblocks are the change's only pwrite64: killed at the first.
        const auto r = run_program(killed_at(m / "trace", "pwrite64", change_argv(m, through_request)));
        if (r.err.starts_with("strace: ")) GTEST_SKIP() << "strace cannot trace here: " << r.err;
    EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_NE(m.mdsim({"state", m.root()}).out.find("member loop0 dev=7:0 desc=0 faulty\n"), std::string::npos);
        EXPECT_EQ(read_file(device), old_device);
        EXPECT_EQ(read_file(mdsim::pending_superblocks_path(m.root())), "0 2\n");
        EXPECT_NE(disagreement(m.root()), "");
        const auto next = m.mdsim({"inject", m.root(), "clear"});
        ASSERT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(disagreement(m.root()), "");
        EXPECT_NE(access(mdsim::pending_superblocks_path(m.root()).c_str(), F_OK), 0);
    }
}

TEST(change_atomicity, a_change_killed_before_its_state_is_kept_leaves_nothing_of_it) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    sim_machine m;
    m.create(scenario);
    const std::string before = read_file(m.real("/mdsim/state"));
    const std::string device = read_file(m.real("/mdsim/devices/b7:1"));
    const auto r = run_program(killed_at(m / "trace", "rename", change_argv(m, false)));
    if (r.err.starts_with("strace: ")) GTEST_SKIP() << "strace cannot trace here: " << r.err;
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(read_file(m.real("/mdsim/state")), before);
    EXPECT_EQ(read_file(m.real("/mdsim/devices/b7:1")), device);
    ASSERT_EQ(m.mdsim({"inject", m.root(), "clear"}).exit_status, 0);
    EXPECT_EQ(read_file(m.real("/mdsim/devices/b7:1")), device);
    EXPECT_EQ(disagreement(m.root()), "");
    EXPECT_NE(access(mdsim::pending_superblocks_path(m.root()).c_str(), F_OK), 0);
}

TEST(change_atomicity, superblocks_left_unwritten_refuse_the_next_change) {
    sim_machine m;
    m.create(scenario);
    const std::string pending = mdsim::pending_superblocks_path(m.root());
    std::filesystem::create_directory(pending);
    const std::string before = read_file(m.real("/mdsim/state"));
    const auto r = m.mdsim({"fail", m.root(), "md0", "loop0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/state") +
                         ": cannot save the state: the superblocks of the last change are unwritten: " + pending +
                         ": Is a directory\n");
    EXPECT_EQ(probe(m, {"ioctl", "/var/run/zelmo/md0", "0x929", "1792"}).out, "err EIO\n");
    EXPECT_EQ(read_file(m.real("/mdsim/state")), before);
    // Once the list can be read again, the change goes through.
    std::filesystem::remove(pending);
    EXPECT_EQ(m.mdsim({"fail", m.root(), "md0", "loop0"}).exit_status, 0);
    EXPECT_EQ(disagreement(m.root()), "");
}

// A small tmpfs at dir, mounted in a mount namespace of this process's
// own: empty, or why not, for GTEST_SKIP.
std::string private_tmpfs(const std::string& dir) {
    if (geteuid() != 0) return "needs root to mount a tmpfs in a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        return std::string("mounting a tmpfs: ") + std::strerror(errno);
    return {};
}

// Grows or cuts the file fd, on the file system at dir, until exactly free
// blocks of it are left; false when it cannot.
bool leave_free(int fd, const std::string& dir, uint64_t free) {
    for (int tries = 0; tries < 8; ++tries) {
        struct statfs fs;
        struct stat st;
        if (statfs(dir.c_str(), &fs) != 0 || fstat(fd, &st) != 0) return false;
        const auto block = static_cast<off_t>(fs.f_bsize);
        const off_t size = st.st_size / block * block;
        if (fs.f_bavail == free && size == st.st_size) return true;
        if (fs.f_bavail < free) {
            if (ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(free - fs.f_bavail) * block)) != 0)
                return false;
            continue;
        }
        const std::string zeros(static_cast<size_t>(block), '\0');
        for (uint64_t i = 0; i < fs.f_bavail - free; ++i)
            if (pwrite(fd, zeros.data(), zeros.size(), size + static_cast<off_t>(i) * block) != block) return false;
        if (ftruncate(fd, size + static_cast<off_t>(fs.f_bavail - free) * block) != 0) return false;
    }
    return false;
}

// The machine's state and the content of each of its devices.
std::vector<std::pair<std::string, std::string>> driver_files(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> files{{"state", read_file(root + "/mdsim/state")}};
    for (const auto& entry : std::filesystem::directory_iterator(root + "/mdsim/devices"))
        files.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));
    std::sort(files.begin(), files.end());
    return files;
}

// The names of the files whose content differs between now and before.
std::string changed_files(const std::vector<std::pair<std::string, std::string>>& now,
                          const std::vector<std::pair<std::string, std::string>>& before) {
    std::string names;
    for (size_t i = 0; i < std::max(now.size(), before.size()); ++i)
        if (i >= now.size() || i >= before.size() || now[i] != before[i])
            names += " " + (i < now.size() ? now[i].first : before[i].first);
    return names;
}

TEST(change_atomicity, a_change_on_a_full_disk_fails_and_leaves_state_and_superblocks_as_they_were) {
    temp_dir dir;
    const std::string disk = dir / "disk";
    std::filesystem::create_directory(disk);
    if (const std::string why = private_tmpfs(disk); !why.empty()) GTEST_SKIP() << why;
    write_file(dir / "m.scn", scenario);
    const std::string root = disk + "/m";
    ASSERT_EQ(run_program({MDSIM_CLI, "create", root, dir / "m.scn"}).exit_status, 0);
    // A device made after the machine: nothing claimed its superblock's room yet.
    ASSERT_EQ(run_program({MDSIM_CLI, "mknod", root, "/dev/loop4", "7", "4"}).exit_status, 0);
    const auto before = driver_files(root);
    const int fill = open((disk + "/fill").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    const std::string failed = "mdsim: " + root + "/mdsim/state: cannot save the state: ";
    const std::string full = std::strerror(ENOSPC) + std::string("\n");
    const std::string fresh = failed + root + "/mdsim/devices/b7:4: " + full;
    // The room of the new device's superblock is the first thing the change lacks.
    ASSERT_TRUE(leave_free(fill, disk, 0));
    // That of one the machine was made with was claimed when it was made.
    EXPECT_EQ(run_program({MDSIM_CLI, "restore", root, "md0", "/dev/loop3"}).err, failed + full);
    const auto first = run_program({MDSIM_CLI, "restore", root, "md0", "/dev/loop4"});
    EXPECT_EQ(first.exit_status, 1);
    EXPECT_EQ(first.err, fresh);
    EXPECT_EQ(changed_files(driver_files(root), before), "");
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 200; ++round) {
        // Room for none, or some, of the new files of the change, never all.
        const int kind = round % 3;
        const auto free = std::uniform_int_distribution<uint64_t>(0, 1)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(free) + " blocks free, seed " +
                     std::to_string(seed));
        ASSERT_TRUE(leave_free(fill, disk, free));
        program_result r;
        if (kind == 0) {
            r = run_program({MDSIM_CLI, "fail", root, "md0", "loop0"});
            EXPECT_EQ(r.exit_status, 1);
        } else if (kind == 1) {
            r = run_program({MDSIM_CLI, "run", root, "--", MDSIM_PROBE, "ioctl", "/var/run/zelmo/md0", "0x929", "1792"});
            EXPECT_EQ(r.out, "err EIO\n");
        } else {
            r = run_program({MDSIM_CLI, "restore", root, "md0", round % 2 == 0 ? "/dev/loop3" : "/dev/loop4"});
            EXPECT_EQ(r.exit_status, 1);
        }
        EXPECT_TRUE(r.err == failed + full || (kind == 2 && r.err == fresh)) << r.err;
        EXPECT_EQ(changed_files(driver_files(root), before), "");
        EXPECT_NE(access(mdsim::pending_superblocks_path(root).c_str(), F_OK), 0);
    }
    close(fill);
    umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
