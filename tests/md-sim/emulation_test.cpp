// SPDX-License-Identifier: GPL-2.0-or-later
// The emulation behind the preload's wrappers, in this process and without
// the preload: routing shortcuts, the environment cache, the descriptor
// table, the status file, nodes, directories, poll and the sleep scale.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulation/attributes.h"
#include "emulation/debug.h"
#include "emulation/descriptors.h"
#include "emulation/epoll.h"
#include "emulation/guard.h"
#include "emulation/kernfs_order.h"
#include "emulation/node_io.h"
#include "emulation/node_making.h"
#include "emulation/nodes.h"
#include "emulation/poll.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "emulation/sleep.h"
#include "emulation/status_file.h"
#include "machine/routes.h"
#include "sim_machine.h"

namespace em = mdsim::emulation;

// Declared here because one test takes the whole environment away for a moment.
extern char** environ;

namespace {

// These tests set MDSIM_ROOT in the test process itself, so the machine is left both before and
// after each one; otherwise a root set by one test would route the paths of the next.
class emulation : public ::testing::Test {
protected:
    void SetUp() override { sim_machine::leave(); }
    void TearDown() override { sim_machine::leave(); }
};

TEST_F(emulation, paths_it_lets_pass_unasked_are_never_routed) {
    // Generated paths over the components that matter; whatever the shortcut
    // lets pass, the routing table must let pass too.
    const std::vector<std::string> parts = {"", ".", "..", "dev", "var", "run", "zelmo", "proc", "mdstat",
                                            "usr", "etc", "sys", "pts", "null", "devices", "x"};
    // A fixed seed gives the same 20000 paths in every run, so a failure can be repeated.
    std::mt19937 random(8);
    int passed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string path;
        const int n = 1 + static_cast<int>(random() % 5);
        for (int j = 0; j < n; ++j) path += "/" + parts[random() % parts.size()];
        if (random() % 4 == 0) path += "/";
        // The check goes one way. Asking the table about a path that then passes just costs time,
        // but a path let through by the shortcut that the table would route would reach the real
        // system.
        if (!em::may_route(path.c_str())) {
            ++passed;
            EXPECT_EQ(mdsim::route_path("/m", path).kind, mdsim::route_kind::pass) << path;
        }
    }
    // A shortcut that sent everything to the table would meet the check above without testing
    // anything, so a fair share of the paths must take it.
    EXPECT_GT(passed, 5000) << "the shortcut lets few paths pass";
    // No match: "/devices" and "/variable" go on after the routed name, "/tmp/a/dev" has it too
    // deep, and "dev/sda" and the empty string are not absolute.
    for (const char* p : {"/usr/lib/x", "/etc/vantor.d", "/tmp/a/dev", "dev/sda", "", "/devices", "/variable"})
        EXPECT_FALSE(em::may_route(p)) << p;
    // A path with a doubled slash or a dot part has to be asked about, even "/x/.", because its
    // first part does not show where it leads.
    for (const char* p : {"/dev", "/dev/sda", "/var", "/proc/mdstat", "//dev", "/usr/../dev", "/./var", "/x/."})
        EXPECT_TRUE(em::may_route(p)) << p;
    EXPECT_FALSE(em::may_route(nullptr));
}

TEST_F(emulation, route_fills_the_real_path_or_one_the_kernel_refuses) {
    char real[em::real_path_max];
    EXPECT_EQ(em::route("/dev/sda", real), em::where::pass) << "no machine";
    // Nothing here creates /m; the answers that follow are about the text of the paths.
    setenv("MDSIM_ROOT", "/m", 1);
    EXPECT_EQ(em::route("/dev/sda", real), em::where::redirect);
    EXPECT_STREQ(real, "/m/dev/sda");
    EXPECT_EQ(em::route("/proc/../proc/mdstat", real), em::where::mdstat);
    EXPECT_EQ(em::route("/dev/null", real), em::where::pass);
    EXPECT_EQ(em::route("/usr/bin", real), em::where::pass);
    // The name alone is as long as the buffer. The result fills it up to the terminator, and the
    // kernel then refuses it with ENAMETOOLONG; a path cut short without that refusal could name
    // another file.
    const std::string deep = "/dev/" + std::string(em::real_path_max, 'a');
    EXPECT_EQ(em::route(deep.c_str(), real), em::where::redirect);
    EXPECT_EQ(std::strlen(real), em::real_path_max - 1);
    struct stat st;
    EXPECT_EQ(stat(real, &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(emulation, relative_names_follow_the_working_directory) {
    sim_machine m;
    std::filesystem::create_directories(m / "dev/mapper");
    // getcwd reports a path with its links resolved, so the root has to be in that form too, or
    // directories below it would not be recognised when the temporary directory is reached through
    // a link.
    const std::string root = std::filesystem::canonical(m.root()).string();
    setenv("MDSIM_ROOT", root.c_str(), 1);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // Each row gives a working directory, a name and the expected answer. The same name may go
    // either way: "sdb1" in ROOT/dev stays in the machine, while "null" there must become the real
    // /dev/null, as the machine has no such node of its own.
    const struct {
        std::string cwd;
        std::string name;
        em::where where;
        std::string path;  // what the call is to use: the real path, or the name it is given
    } rows[] = {
        {.cwd = "/", .name = "dev/sdb1", .where = em::where::redirect, .path = root + "/dev/sdb1"},
        {.cwd = "/", .name = "etc/passwd", .where = em::where::pass, .path = "etc/passwd"},
        {.cwd = "/proc", .name = "mdstat", .where = em::where::mdstat, .path = "mdstat"},
        {.cwd = "/proc", .name = "self/status", .where = em::where::pass, .path = "self/status"},
        {.cwd = root + "/dev", .name = "sdb1", .where = em::where::redirect, .path = root + "/dev/sdb1"},
        {.cwd = root + "/dev", .name = "mapper/../sdb1", .where = em::where::redirect, .path = root + "/dev/sdb1"},
        // Out of the machine from one of its directories: the real file.
        {.cwd = root + "/dev", .name = "null", .where = em::where::pass, .path = "/dev/null"},
        {.cwd = root + "/dev", .name = "../etc/passwd", .where = em::where::pass, .path = "/etc/passwd"},
        {.cwd = "/tmp", .name = "../dev/sdb1", .where = em::where::redirect, .path = root + "/dev/sdb1"},
        {.cwd = "/tmp", .name = "x", .where = em::where::pass, .path = "x"},
        // ROOT itself and its mdsim directory are no directories of the machine.
        {.cwd = root, .name = "dev/x", .where = em::where::pass, .path = "dev/x"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(chdir(r.cwd.c_str()), 0) << r.cwd;
        // chdir here is libc's own, so the layer has to be told of the change before it is asked
        // about a relative name.
        em::cwd_changed();
        char real[em::real_path_max] = "";
        const char* path = r.name.c_str();
        EXPECT_EQ(em::route_at(AT_FDCWD, path, real), r.where) << r.cwd << " " << r.name;
        // A redirected call uses the buffer; one that passes uses path, which route_at may have
        // pointed at another name: "null" in ROOT/dev comes back as "/dev/null", while "x" in /tmp
        // comes back unchanged.
        EXPECT_EQ(r.where == em::where::redirect ? std::string(real) : std::string(path), r.path) << r.cwd << " " << r.name;
        // Relative to a descriptor: the descriptor's business.
        path = r.name.c_str();
        EXPECT_EQ(em::route_at(0, path, real), em::where::pass);
        // Compares the pointers, not the text: the argument must not have been replaced at all.
        EXPECT_EQ(path, r.name.c_str());
    }
    // The working directory belongs to the whole process, and the machine's directory should not
    // be the current one when the machine goes away.
    ASSERT_EQ(chdir(saved), 0);
    em::cwd_changed();
    // The reverse direction: a real directory is shown under its simulated name. ROOT itself, its
    // mdsim directory and dev/pts keep their real names, since the machine does not show them
    // under a name of its own.
    for (const auto& [real, shown] : std::vector<std::pair<std::string, std::string>>{
             {root + "/dev/mapper", "/dev/mapper"}, {root + "/mdsim", root + "/mdsim"}, {root, root},
             {root + "/dev/pts", root + "/dev/pts"}, {"/dev/mapper", "/dev/mapper"}}) {
        std::string text = real;
        // The text is shortened in place, so the string's own length is out of date afterwards and
        // the result has to be read up to the terminator.
        em::show_simulated(text.data());
        EXPECT_EQ(std::string(text.c_str()), shown) << real;
    }
}

TEST_F(emulation, machine_root_follows_every_change_of_the_environment) {
    struct step {
        const char* what;
        void (*change)();
    };
    // putenv places this very array in the environment without copying it, so it has to be static.
    // A later step writes behind the 11 characters of "MDSIM_ROOT=" and changes the value while
    // every pointer in the environment stays the same.
    static char put_entry[] = "MDSIM_ROOT=/put";
    // The steps run in this order on one environment. "kept" must leave /b standing because it
    // does not overwrite, and an emptied variable counts as no machine. A lookup that remembers
    // its last answer has to notice each of these changes.
    const std::vector<step> steps = {
        {"unset", [] { unsetenv("MDSIM_ROOT"); }},
        {"set", [] { setenv("MDSIM_ROOT", "/a", 1); }},
        {"replaced", [] { setenv("MDSIM_ROOT", "/b", 1); }},
        {"kept", [] { setenv("MDSIM_ROOT", "/c", 0); }},
        {"another added", [] { setenv("MDSIM_TEST_OTHER", "1", 1); }},
        {"another removed", [] { unsetenv("MDSIM_TEST_OTHER"); }},
        {"emptied", [] { setenv("MDSIM_ROOT", "", 1); }},
        {"put", [] { putenv(put_entry); }},
        {"put string changed", [] { std::strcpy(put_entry + 11, "/pu2"); }},
        {"removed", [] { unsetenv("MDSIM_ROOT"); }},
        {"first of many", [] {
             // Fifty more entries make the environment's array grow, so that it may move to
             // another place before the root is added.
             for (int i = 0; i < 50; ++i) setenv(("MDSIM_TEST_" + std::to_string(i)).c_str(), "x", 1);
             setenv("MDSIM_ROOT", "/d", 1);
         }},
        {"many removed", [] {
             for (int i = 0; i < 50; ++i) unsetenv(("MDSIM_TEST_" + std::to_string(i)).c_str());
         }},
    };
    // getenv gives the expected value after each step. The second question checks the answer when
    // nothing has changed since the first.
    for (const step& s : steps) {
        s.change();
        const char* expected = getenv("MDSIM_ROOT");
        if (expected != nullptr && *expected == '\0') expected = nullptr;
        const char* got = em::machine_root();
        EXPECT_STREQ(got, expected) << s.what;
        EXPECT_STREQ(em::machine_root(), expected) << s.what << ", asked again";
    }
    unsetenv("MDSIM_ROOT");
    // A program may clear environ altogether. The pointer is put back at once, since the code that
    // follows needs the environment.
    char** saved = environ;
    environ = nullptr;
    EXPECT_EQ(em::machine_root(), nullptr) << "no environment at all";
    environ = saved;
}

// The caller hands the result to em::track and does not delete it: from then on the handle lives
// as long as some number refers to it.
em::handle* fresh(em::kind what) {
    auto* h = new em::handle;
    h->what = what;
    return h;
}

TEST_F(emulation, descriptor_table_tracks_copies_and_forgets) {
    // Numbers only: the table never looks at the descriptors themselves.
    constexpr int a = 5000, b = 5001, c = 70000;
    EXPECT_EQ(em::find(a), nullptr);
    em::handle* h = fresh(em::kind::node);
    ASSERT_TRUE(em::track(a, h));
    EXPECT_TRUE(em::tracking());
    EXPECT_EQ(em::find(a), h);
    EXPECT_EQ(em::find(a, em::kind::node), h);
    EXPECT_EQ(em::find(a, em::kind::mdstat), nullptr);
    EXPECT_EQ(em::find(-1), nullptr);

    em::duplicated(a, b);
    em::duplicated(a, c);  // in a chunk of its own
    EXPECT_EQ(em::find(b), h);
    EXPECT_EQ(em::find(c), h);
    // One reference for each number: a, b and c share the handle, so forgetting a leaves two.
    EXPECT_EQ(h->refs.load(), 3);
    em::forget(a);
    EXPECT_EQ(em::find(a), nullptr);
    EXPECT_EQ(h->refs.load(), 2);

    // A number reused behind the table's back: the new handle replaces the old.
    em::handle* other = fresh(em::kind::directory);
    // b had been a copy of h. Tracking the new handle there drops that reference, and c is the
    // last one left.
    ASSERT_TRUE(em::track(b, other));
    EXPECT_EQ(em::find(b), other);
    EXPECT_EQ(h->refs.load(), 1);
    // A copy onto a tracked number lets that one go first.
    em::duplicated(c, b);
    EXPECT_EQ(em::find(b), h);
    em::forget(b);
    em::forget(c);
    em::forget(c);  // twice is harmless
    // The tracking flag has to fall back once the last number is gone, not just the single
    // entries.
    EXPECT_FALSE(em::tracking());

    // 1 << 20 is 1048576, a number the table has no place for. The call fails, and nothing may
    // count as tracked afterwards.
    EXPECT_FALSE(em::track(1 << 20, fresh(em::kind::node))) << "beyond the table";
    EXPECT_FALSE(em::tracking());
}

TEST_F(emulation, descriptor_table_holds_under_threads) {
    // Threads track, copy and forget numbers of their own while another
    // looks all of them up; none is lost or kept.
    constexpr int threads = 4, per_thread = 500, rounds = 20;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            // Only the pointers: a handle may go as soon as its number is
            // forgotten, as a program's read races its own close.
            for (int fd = 20000; fd < 20000 + 2 * threads * per_thread; ++fd) (void)em::find(fd);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            const int base = 20000 + t * 2 * per_thread;
            for (int r = 0; r < rounds; ++r) {
                for (int i = 0; i < per_thread; ++i) {
                    em::track(base + i, fresh(em::kind::node));
                    em::duplicated(base + i, base + per_thread + i);
                }
                for (int i = 0; i < per_thread; ++i) {
                    em::forget(base + i);
                    // The original has just been forgotten, so the copy's own reference has to
                    // keep the entry alive.
                    EXPECT_NE(em::find(base + per_thread + i), nullptr);
                    em::forget(base + per_thread + i);
                }
            }
        });
    for (auto& w : writers) w.join();
    // The reader stops when the writers have finished, so its lookups overlap with their changes.
    done = true;
    reader.join();
    EXPECT_FALSE(em::tracking());
}

// A machine with one two-way array, md0, over sda1 (8:1) and sdb1 (8:17), each of 64 KiB, which is
// the 65536 met in the node tests. Building it does not enter it: tests pass root to the layer or
// call m.enter() when the layer has to find it through the environment.
class machine_emulation : public emulation {
protected:
    void SetUp() override {
        m.create("node /dev/sda1 8 1\nnode /dev/sdb1 8 17\nnode /dev/md0 9 0\n"
                 "array md0 multipath metadata=0.90\nmember sda1 size=64K\nmember sdb1 size=64K\n");
        root = m.root();
    }
    sim_machine m;
    std::string root;
};

// Reads from the present offset, not from the start, so a test that wants the whole text must seek
// to 0 first or use a fresh descriptor. The loop ends on an error as well as at the end of the
// text.
std::string read_all(int fd) {
    em::handle* h = em::find(fd, em::kind::mdstat);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return "";
    std::string text;
    char buf[7];  // small pieces, as through stdio
    ssize_t n;
    while ((n = em::read_mdstat(fd, *h, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// The entry goes first. close here is libc's own and tells the table nothing, so after the other
// order the number could already belong to another file while the table still took it for the
// status file.
void close_status(int fd) {
    em::forget(fd);
    close(fd);
}

TEST_F(machine_emulation, status_file_is_the_machines_text_read_from_offset_zero) {
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    em::handle* h = em::find(fd, em::kind::mdstat);
    ASSERT_NE(h, nullptr);
    const std::string before = m.mdstat();
    // Reads through the layer, seven bytes at a time; the pread below asks the kernel directly and
    // must find the same bytes in the file.
    EXPECT_EQ(read_all(fd), before);
    // A real descriptor of the text file: its reads need no layer.
    char whole[4096];
    EXPECT_EQ(pread(fd, whole, sizeof whole, 0), static_cast<ssize_t>(before.size()));
    EXPECT_EQ(std::string(whole, before.size()), before);

    // The text is rewritten in place at a change: what the descriptor reads on from where it was.
    ASSERT_EQ(m.mdsim({"fail", root, "md0", "sda1"}).exit_status, 0);
    const std::string after = m.mdstat();
    ASSERT_NE(after, before);
    // The offset goes from 3 to 4 with the one byte read, and the relative seek by -2 then gives
    // 2.
    EXPECT_EQ(em::seek_mdstat(fd, *h, 3, SEEK_SET), 3);
    char c;
    EXPECT_EQ(em::read_mdstat(fd, *h, &c, 1), 1);
    EXPECT_EQ(c, after[3]);
    EXPECT_EQ(em::seek_mdstat(fd, *h, -2, SEEK_CUR), 2);
    // seq_file knows no end.
    for (const int whence : {SEEK_END, SEEK_DATA, SEEK_HOLE, 7}) {
        // Cleared in every round, so that an EINVAL left by the round before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(em::seek_mdstat(fd, *h, 0, whence), -1) << whence;
        EXPECT_EQ(errno, EINVAL) << whence;
    }
    EXPECT_EQ(em::seek_mdstat(fd, *h, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(em::seek_mdstat(fd, *h, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(fd), after);

    // The path is shown as the kernel shows a file in /proc: read-only for all and of size 0,
    // although the text has bytes to read.
    struct stat64 st;
    ASSERT_EQ(em::stat_mdstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    EXPECT_EQ(st.st_size, 0);
    struct stat64 own;
    ASSERT_EQ(fstat64(fd, &own), 0);
    EXPECT_EQ(own.st_ino, st.st_ino) << "the path and the descriptor are one file";
    EXPECT_TRUE(em::is_status_text(own.st_dev, own.st_ino));
    close_status(fd);
}

TEST_F(machine_emulation, status_file_opens_as_the_kernel_answers) {
    struct case_t {
        const char* name;
        int flags;
        int error;  // 0: opens
    };
    // O_RDWR opens but gives a read-only descriptor, while O_WRONLY is refused. With O_PATH the
    // access mode does not count, so write-only opens there, but O_DIRECTORY is still checked.
    const case_t cases[] = {
        {.name = "read-only", .flags = O_RDONLY, .error = 0},
        {.name = "read-write", .flags = O_RDWR, .error = 0},
        {.name = "write-only", .flags = O_WRONLY, .error = EACCES},
        {.name = "directory", .flags = O_RDONLY | O_DIRECTORY, .error = ENOTDIR},
        {.name = "path and directory", .flags = O_PATH | O_DIRECTORY, .error = ENOTDIR},
        {.name = "exclusive creation", .flags = O_RDONLY | O_CREAT | O_EXCL, .error = EEXIST},
        {.name = "path", .flags = O_PATH, .error = 0},
        {.name = "path, write-only", .flags = O_PATH | O_WRONLY, .error = 0},
    };
    for (const case_t& c : cases) {
        errno = 0;
        const int fd = em::open_mdstat(root.c_str(), c.flags);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1) << c.name;
            EXPECT_EQ(errno, c.error) << c.name;
            continue;
        }
        ASSERT_GE(fd, 0) << c.name << ": " << strerror(errno);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << c.name << ": written by the layer alone";
        em::handle* h = em::find(fd, em::kind::mdstat);
        ASSERT_NE(h, nullptr) << c.name;
        char buf[8];
        // A path descriptor is tracked like the others, yet reading from it has to fail with
        // EBADF, as the kernel does it.
        if ((c.flags & O_PATH) != 0) {
            EXPECT_EQ(em::read_mdstat(fd, *h, buf, sizeof buf), -1) << c.name;
            EXPECT_EQ(errno, EBADF) << c.name;
        } else {
            EXPECT_EQ(em::read_mdstat(fd, *h, buf, sizeof buf), 8) << c.name;
        }
        close_status(fd);
    }
    // A directory that holds no machine: both the open and the stat have to say that the file is
    // missing.
    temp_dir empty;
    EXPECT_EQ(em::open_mdstat(empty.path().c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat64 st;
    EXPECT_EQ(em::stat_mdstat(empty.path().c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(machine_emulation, a_read_from_offset_zero_gives_the_state_even_when_the_text_is_out_of_date) {
    const std::string text = m.mdstat();
    // Torn, or left behind by a machine made before the file: put right by the read.
    for (const std::string& stale : {std::string("stale\n"), text + "and more\n", std::string()}) {
        write_file(m / "mdsim/mdstat", stale);
        const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_all(fd), text) << stale;
        // The read does more than return the right text: it has also written it back to the file.
        EXPECT_EQ(read_file(m / "mdsim/mdstat"), text) << stale;
        close_status(fd);
    }
    // A machine without the file has it made at the first open.
    ASSERT_EQ(unlink((m / "mdsim/mdstat").c_str()), 0);
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(read_file(m / "mdsim/mdstat"), text);
    close_status(fd);
}

TEST_F(machine_emulation, a_raw_status_file_is_the_descriptor_itself_and_followed_at_offset_zero) {
    // The first line is 8 bytes long, which the read below takes exactly. The long rest makes sure
    // there is plenty left in the old file when it is replaced.
    const std::string first = "raw one\n" + std::string(20000, 'a');
    m.set_mdstat(first);
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    em::handle* h = em::find(fd, em::kind::mdstat);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->raw);
    char buf[8];
    ASSERT_EQ(em::read_mdstat(fd, *h, buf, 8), 8);

    // A raw file replaced by rename: the reads go on in the old one, with
    // the change pending, and a read from offset 0 sees the new one through
    // the same number, still close-on-exec.
    const std::string second = "raw two, longer\n";
    write_file(m / "proc/mdstat.new", second);
    ASSERT_EQ(rename((m / "proc/mdstat.new").c_str(), (m / "proc/mdstat").c_str()), 0);
    // The handle compares what it has open with what the path names now, so the replaced file
    // shows as a pending event before anything is read again.
    pollfd p{fd, POLLPRI, 0};
    EXPECT_EQ(em::poll(&p, 1, 0, ::poll), 1);
    // Away from offset 0 the old file goes on: these are its 20000 bytes after the first line.
    EXPECT_EQ(read_all(fd), first.substr(8));
    EXPECT_EQ(em::seek_mdstat(fd, *h, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(fd), second);
    // The read from the start took up the new file and with it the event, so nothing is pending.
    EXPECT_EQ(em::poll(&p, 1, 0, ::poll), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat64 st;
    ASSERT_EQ(fstat64(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off64_t>(second.size())) << "the raw file's own status";
    // A raw file may be sought far past its end, here to 1 TiB, and a read there gives 0 and no
    // error.
    constexpr off64_t far = off64_t{1} << 40;
    EXPECT_EQ(em::seek_mdstat(fd, *h, far, SEEK_SET), far);
    EXPECT_EQ(em::read_mdstat(fd, *h, buf, 8), 0);
    close_status(fd);
}

TEST_F(machine_emulation, a_number_closed_behind_the_layer_and_reused_is_not_the_status_file) {
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    em::handle* h = em::find(fd, em::kind::mdstat);
    ASSERT_NE(h, nullptr);
    // As close_range or the fclose of an fdopen stream: no wrapper sees it.
    ASSERT_EQ(syscall(SYS_close, fd), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // pipe takes the lowest free numbers, so its reading end gets the one just closed. The test
    // depends on that and stops if it is not so.
    ASSERT_EQ(p[0], fd);
    ASSERT_EQ(write(p[1], "pipe", 4), 4);
    EXPECT_FALSE(em::owns(p[1], *h));
    char buf[16];
    // The layer compares the descriptor with the handle before it reads. Here they differ, so the
    // read goes to the pipe and the entry is dropped; h must not be used after this call.
    EXPECT_EQ(em::read_mdstat(fd, *h, buf, sizeof buf), 4) << "the pipe's bytes";
    EXPECT_EQ(std::string(buf, 4), "pipe");
    EXPECT_EQ(em::find(fd), nullptr) << "forgotten once seen to be another file";
    close(p[0]);
    close(p[1]);
}

TEST_F(machine_emulation, threads_sharing_one_status_descriptor_read_it_whole) {
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    em::handle* h = em::find(fd, em::kind::mdstat);
    ASSERT_NE(h, nullptr);
    std::string text = m.mdstat();
    // Makes 6400 reads in all, half from offset 0, where the text is checked against the state,
    // and half from offset 5. Both name their offset, so the threads do not move each other's
    // place in the file.
    constexpr int threads = 16, rounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t)
        readers.emplace_back([&] {
            char buf[4096];
            for (int r = 0; r < rounds; ++r) {
                const ssize_t n = em::pread_mdstat(fd, *h, buf, sizeof buf, 0);
                // Counted in an atomic and checked once after the threads have ended, so a broken
                // read does not print thousands of failures.
                if (n != static_cast<ssize_t>(text.size()) || std::memcmp(buf, text.data(), text.size()) != 0) ++wrong;
                char c;
                if (em::pread_mdstat(fd, *h, &c, 1, 5) != 1 || c != text[5]) ++wrong;
            }
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    close_status(fd);
}

TEST_F(machine_emulation, a_read_from_offset_zero_is_whole_while_another_process_rewrites_the_text) {
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    em::handle* h = em::find(fd, em::kind::mdstat);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> done{false};
    std::thread changes([&] {
        // Texts of two lengths, one after the other.
        for (int i = 0; i < 40; ++i) {
            // Failing and restoring the same member by turns makes every round a real change, with
            // the text growing and shrinking.
            EXPECT_EQ(m.mdsim({i % 2 == 0 ? "fail" : "restore", root, "md0", "sda1"}).exit_status, 0);
        }
        done = true;
    });
    const std::string end = "unused devices: <none>\n";
    int reads = 0, torn = 0;
    char buf[4096];
    while (!done.load()) {
        const ssize_t n = em::pread_mdstat(fd, *h, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        const std::string text(buf, static_cast<size_t>(n));
        // A whole text starts with the personalities and has the closing line once, at its very
        // end. A short text written over a longer one would leave a second closing line behind,
        // and a half-written one would have none.
        if (!text.ends_with(end) || text.find(end) != text.size() - end.size() || !text.starts_with("Personalities"))
            ++torn;
        ++reads;
    }
    changes.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Shows that at least one read took place while the changes ran, so that zero torn reads means
    // something.
    EXPECT_GT(reads, 0);
    close_status(fd);
}

TEST_F(machine_emulation, an_inherited_status_descriptor_is_recognised_by_what_it_is) {
    // A descriptor the table never saw, as one inherited across exec.
    const int tracked = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(tracked, 0);
    // Opened by libc's own call, so that the table knows nothing of it.
    const int fd = open((m / "mdsim/mdstat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(em::find(fd), nullptr);
    // recognise is given no root and has to take the machine from the environment.
    setenv("MDSIM_ROOT", root.c_str(), 1);
    struct stat64 st;
    ASSERT_EQ(fstat64(fd, &st), 0);
    // Compares the file behind the descriptor with the machine's text file. On a match it tracks
    // the number and also rewrites st, so the caller sees the mode and size of a /proc file.
    em::recognise(fd, &st);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    EXPECT_EQ(st.st_size, 0);
    em::handle* h = em::find(fd, em::kind::mdstat);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root, root);
    // Another file is left alone.
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(fstat64(other, &st), 0);
    em::recognise(other, &st);
    EXPECT_EQ(em::find(other), nullptr);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    close(other);
    close_status(fd);
    close_status(tracked);
}

TEST_F(machine_emulation, a_stream_of_the_status_file_has_a_descriptor) {
    // The "e" in the mode asks for close-on-exec, which is checked on the descriptor below.
    FILE* f = em::open_mdstat_stream(root.c_str(), "re");
    ASSERT_NE(f, nullptr) << strerror(errno);
    const int fd = em::stream_fd(f);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(em::find(fd, em::kind::mdstat), nullptr);
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), f));
    EXPECT_EQ(text, m.mdstat());
    EXPECT_EQ(fseek(f, 0, SEEK_END), -1);
    EXPECT_EQ(errno, EINVAL);
    // -1 means that the stream is none of the layer's; stdin has a descriptor, but not one made
    // here.
    EXPECT_EQ(em::stream_fd(stdin), -1);
    // Gives the number back and unlinks the stream alone: the descriptor stays open and tracked,
    // so it is closed separately after the fclose.
    EXPECT_EQ(em::forget_stream(f), fd);
    EXPECT_EQ(em::stream_fd(f), -1);
    fclose(f);  // libc's own here: lets the stream's reference go
    close_status(fd);
    EXPECT_EQ(em::open_mdstat_stream(root.c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(em::open_mdstat_stream(root.c_str(), "a+"), nullptr);
}

TEST_F(machine_emulation, poll_reports_changes_and_waits_on_other_descriptors) {
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The layer answers for the status file and hands the other descriptors to the poll function
    // passed as the last argument, here libc's.
    pollfd fds[2] = {{fd, POLLPRI, 0}, {p[0], POLLIN, 0}};
    EXPECT_EQ(em::poll(fds, 2, 0, ::poll), 0) << "no event right after open";
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(em::poll(fds, 2, 0, ::poll), 1);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);

    ASSERT_EQ(m.mdsim({"fail", root, "md0", "sdb1"}).exit_status, 0);
    fds[0].events = POLLPRI | POLLIN;
    // The byte written to the pipe has not been read, so both entries count.
    EXPECT_EQ(em::poll(fds, 2, 0, ::poll), 2);
    // POLLERR comes without having been asked for, as poll does it, and POLLIN is there because
    // the file can be read at any time.
    EXPECT_EQ(fds[0].revents, POLLPRI | POLLERR | POLLIN);
    EXPECT_EQ(fds[0].fd, fd) << "the caller's list is left as it was";

    // Reading one byte from the start clears the event.
    char c;
    EXPECT_EQ(em::read_mdstat(fd, *em::find(fd), &c, 1), 1);
    fds[0].events = POLLPRI;
    EXPECT_EQ(em::poll(fds, 1, 0, ::poll), 0);

    // Long lists work too, on the heap.
    std::vector<pollfd> many(100, pollfd{-1, POLLIN, 0});
    many[99] = {fd, POLLIN, 0};
    EXPECT_EQ(em::poll(many.data(), many.size(), 0, ::poll), 1);
    EXPECT_EQ(many[99].revents, POLLIN);
    close_status(fd);
    close(p[0]);
    close(p[1]);
}

TEST_F(machine_emulation, select_sees_the_event_as_an_exception_and_the_file_always_readable) {
    const int fd = em::open_mdstat(root.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // select wants the highest number plus one, whichever of the two that is.
    const int nfds = std::max(fd, p[0]) + 1;
    fd_set x;
    FD_ZERO(&x);
    FD_SET(fd, &x);
    FD_SET(p[0], &x);
    EXPECT_TRUE(em::select_needed(nfds, nullptr, nullptr, &x));
    const timespec now{0, 0};
    EXPECT_EQ(em::select(nfds, nullptr, nullptr, &x, &now, nullptr), 0) << "no event right after open";
    EXPECT_FALSE(FD_ISSET(fd, &x));

    ASSERT_EQ(m.mdsim({"fail", root, "md0", "sdb1"}).exit_status, 0);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    FD_SET(p[0], &r);
    FD_ZERO(&x);
    FD_SET(fd, &x);
    sigset_t mask;
    sigemptyset(&mask);
    // No timeout means waiting without end, so the call has to see that the file is ready before
    // it blocks. The result counts bits, not descriptors: fd is in the read set and in the
    // exception set, which makes 2.
    EXPECT_EQ(em::select(nfds, &r, nullptr, &x, nullptr, &mask), 2);
    EXPECT_TRUE(FD_ISSET(fd, &r));
    EXPECT_FALSE(FD_ISSET(p[0], &r));
    EXPECT_TRUE(FD_ISSET(fd, &x));

    fd_set none;
    FD_ZERO(&none);
    FD_SET(p[0], &none);
    // With the pipe alone in the sets there is nothing for the layer to answer, and the call can
    // go straight to libc.
    EXPECT_FALSE(em::select_needed(nfds, &none, nullptr, nullptr)) << "libc's own";
    close_status(fd);
    close(p[0]);
    close(p[1]);
}

TEST_F(machine_emulation, a_node_reads_and_writes_its_device_as_a_block_device) {
    m.enter();
    const std::string dev = root + "/dev";
    const int fd = open((dev + "/sda1").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // open here is libc's own, so the layer is told by hand what was opened: the machine, the name
    // the program used and the real path.
    em::opened_redirected(fd, root.c_str(), "/dev/sda1", (dev + "/sda1").c_str());
    em::handle* node = em::find(fd, em::kind::node);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->node.major, 8u);
    EXPECT_EQ(node->node.minor, 1u);
    EXPECT_EQ(node->size, 65536u);

    // Longer than the device by 4464 bytes, so the read has to stop at 65536. It is filled with
    // 'x', so the zeros counted below must have come from the device.
    std::vector<char> buf(70000, 'x');
    EXPECT_EQ(em::read_node(fd, *node, buf.data(), buf.size()), 65536);
    // A member of 64 KiB holds its 0.90 superblock at the start, zeros after it.
    EXPECT_EQ(std::count(buf.begin() + 4096, buf.begin() + 65536, '\0'), 65536 - 4096) << "a new device is empty";
    EXPECT_EQ(em::read_node(fd, *node, buf.data(), buf.size()), 0) << "the end of the device";
    errno = 0;
    EXPECT_EQ(em::write_node(fd, *node, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC) << "a write at the end";
    // 65530 + 10 would pass the end at 65536, so 6 bytes fit: "012345", which the last read of
    // this test finds again.
    EXPECT_EQ(em::write_node(fd, *node, "0123456789", 10, 65530), 6) << "cut at the end";
    EXPECT_EQ(em::write_node(fd, *node, "hello", 5, 512), 5);
    // The offset stands where the long read left it; the two writes that name their own place have
    // not moved it.
    EXPECT_EQ(em::seek_node(fd, *node, 0, SEEK_CUR), 65536) << "pwrite keeps the offset";

    // The bytes are the device's: any descriptor of it, by any node, sees them.
    const int other = open((root + std::string(mdsim::devices_dir) + "/b8:1").c_str(), O_RDONLY);
    char got[6] = {};
    EXPECT_EQ(pread(other, got, 5, 512), 5);
    EXPECT_STREQ(got, "hello");
    struct stat content;
    ASSERT_EQ(fstat(other, &content), 0);
    EXPECT_EQ(content.st_size, 65536) << "the device did not grow";
    close(other);

    struct seek_case {
        off64_t offset;
        int whence;
        off64_t result;
        int error;
    };
    // The end itself can be reached and one byte past it cannot. The device counts as data
    // throughout: SEEK_DATA stays where it is, SEEK_HOLE gives the end, and SEEK_DATA from the end
    // has nothing to find, hence ENXIO.
    for (const seek_case& c : {seek_case{.offset = -6, .whence = SEEK_END, .result = 65530, .error = 0},
                               {.offset = 0, .whence = SEEK_END, .result = 65536, .error = 0},
                               {.offset = 1, .whence = SEEK_END, .result = -1, .error = EINVAL},
                               {.offset = -1, .whence = SEEK_SET, .result = -1, .error = EINVAL},
                               {.offset = 70000, .whence = SEEK_SET, .result = -1, .error = EINVAL},
                               {.offset = 100, .whence = SEEK_DATA, .result = 100, .error = 0},
                               {.offset = 100, .whence = SEEK_HOLE, .result = 65536, .error = 0},
                               {.offset = 65536, .whence = SEEK_DATA, .result = -1, .error = ENXIO},
                               {.offset = 0, .whence = 7, .result = -1, .error = EINVAL}}) {
        // Successful seeks are expected to leave errno at 0, so it has to be cleared in every
        // round.
        errno = 0;
        EXPECT_EQ(em::seek_node(fd, *node, c.offset, c.whence), c.result) << c.offset << " " << c.whence;
        EXPECT_EQ(errno, c.error) << c.offset << " " << c.whence;
    }
    EXPECT_EQ(em::seek_node(fd, *node, -6, SEEK_END), 65530);
    EXPECT_EQ(em::read_node(fd, *node, buf.data(), 100), 6);
    EXPECT_EQ(std::string(buf.data(), 6), "012345");
    // sda1 is no array, so a request meant for one is refused with ENOTTY.
    EXPECT_EQ(em::node_ioctl(*node, 0x929, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    em::forget(fd);
    close(fd);
}

TEST_F(machine_emulation, nodes_and_directories_opened_in_the_machine) {
    m.enter();
    const std::string dev = root + "/dev";
    const int dir_fd = open(dev.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    // The same call serves directories. The handle it makes is what the functions for relative
    // names below need to know where the names start.
    em::opened_redirected(dir_fd, root.c_str(), "/dev", dev.c_str());
    const em::handle* dir = em::find(dir_fd, em::kind::directory);
    ASSERT_NE(dir, nullptr);
    // Whether stat follows the node's link or not, it shows the node.
    for (const int flags : {0, AT_SYMLINK_NOFOLLOW}) {
        struct stat64 st;
        // The kernel describes the link or the file that stands for the node; the next call turns
        // that into a block device with its own mode and number.
        ASSERT_EQ(fstatat64(dir_fd, "sdb1", &st, flags), 0);
        em::adjust_if_node(*dir, "sdb1", &st);
        EXPECT_TRUE(S_ISBLK(st.st_mode)) << flags;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << flags;
        EXPECT_EQ(st.st_rdev, makedev(8, 17)) << flags;
        EXPECT_EQ(st.st_size, 0) << flags;
    }
    // Starts as DT_LNK, as a directory listing would report the link, and must become the type of
    // the node it stands for.
    unsigned char type = DT_LNK;
    em::type_entry(*dir, "md0", &type);
    EXPECT_EQ(type, DT_BLK);
    // Outside the machine, nothing is shown as a node even when it looks like one.
    temp_dir outside;  // beside the machine's directory
    std::filesystem::create_directories(outside / "mdsim/devices");
    write_file(outside / "mdsim/devices/b1:1", "");
    // Has the name, the mode with its mark and the link of a real device of the machine. The place
    // is the only difference, and it has to be enough.
    chmod((outside / "mdsim/devices/b1:1").c_str(), 01660);
    ASSERT_EQ(symlink("mdsim/devices/b1:1", (outside / "node").c_str()), 0);
    // Climbs from ROOT/dev to the directory above ROOT and down into the other one. This works
    // because both temporary directories lie side by side; the stat below stops the test if they
    // do not.
    const std::string escape = "../../" + outside.path().substr(outside.path().rfind('/') + 1) + "/node";
    struct stat64 st;
    ASSERT_EQ(fstatat64(dir_fd, escape.c_str(), &st, 0), 0) << escape;
    em::adjust_if_node(*dir, escape.c_str(), &st);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A file opened relative to the directory is a node too; a plain one is not tracked.
    const int rel = openat(dir_fd, "sdb1", O_RDONLY);
    em::opened_relative(rel, *dir, "sdb1");
    EXPECT_NE(em::find(rel, em::kind::node), nullptr);
    const int plain = open((root + "/mdsim/state").c_str(), O_RDONLY);
    em::opened_redirected(plain, root.c_str(), "/x", (root + "/mdsim/state").c_str());
    EXPECT_EQ(em::find(plain), nullptr);
    EXPECT_TRUE(em::node_link((dev + "/sda1").c_str()).has_value());
    EXPECT_FALSE(em::node_link((root + "/mdsim/state").c_str()).has_value());

    // mknod inside the machine makes the link and the device under the umask;
    // a second node of the number shares the device.
    const mode_t old_mask = umask(022);
    EXPECT_EQ(em::make_node((dev + "/sdc1").c_str(), "/dev/sdc1", S_IFBLK | 0666, makedev(8, 33)), 0);
    ASSERT_EQ(mkdir((dev + "/disk").c_str(), 0755), 0);
    // Asks for 0600, but the device 8:33 exists already and keeps the mode it has. The node lies
    // one directory deeper, so its link needs one more step up.
    EXPECT_EQ(em::make_node((dev + "/disk/again").c_str(), "/dev/disk/again", S_IFBLK | 0600, makedev(8, 33)), 0);
    umask(old_mask);
    EXPECT_EQ(m.node("/dev/sdc1"), "b 8 33");
    EXPECT_EQ(m.node("/dev/disk/again"), "b 8 33");
    struct stat device;
    ASSERT_EQ(stat((dev + "/disk/again").c_str(), &device), 0) << "the link resolves from its own depth";
    EXPECT_EQ(device.st_mode & 07777, 01644u) << "the first mknod's mode, with the mark";
    EXPECT_EQ(device.st_size, 65536);
    // The name is taken, so this fails although the device could be shared; the case below fails
    // because the directory is missing.
    EXPECT_EQ(em::make_node((dev + "/sdc1").c_str(), "/dev/sdc1", S_IFBLK | 0600, makedev(8, 33)), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(em::make_node((dev + "/none/x").c_str(), "/dev/none/x", S_IFBLK | 0600, makedev(8, 48)), -1);
    EXPECT_EQ(errno, ENOENT);

    // plain is not tracked, and forgetting it does no harm, so all three can go the same way.
    for (const int fd : {dir_fd, rel, plain}) {
        em::forget(fd);
        close(fd);
    }
}

TEST_F(machine_emulation, a_descriptor_is_taken_for_a_node_by_what_it_is) {
    // node_of also accepts a status that the caller already has; this supplies one.
    auto fstat_of = [](int fd) {
        struct stat64 st;
        EXPECT_EQ(fstat64(fd, &st), 0);
        return st;
    };
    const int node_fd = open((root + "/dev/md0").c_str(), O_RDONLY);
    ASSERT_GE(node_fd, 0);
    // Off the machine, or before anything tells the layer: no node.
    EXPECT_EQ(em::node_of(node_fd), nullptr);
    m.enter();
    // Untracked (inherited, say): recognised and tracked, under its device's name.
    em::handle* node = em::node_of(node_fd, fstat_of(node_fd));
    ASSERT_NE(node, nullptr);
    // A descriptor tells which device it is but not which node it was opened by, so the handle
    // gets the device's own path and not /dev/md0.
    EXPECT_EQ(node->path, "/mdsim/devices/b9:0");
    EXPECT_EQ(node->node.major, 9u);
    EXPECT_EQ(em::find(node_fd), node);
    EXPECT_EQ(em::node_of(node_fd), node) << "tracked: the same handle";

    // The number given to another file behind the layer's back: a pipe is
    // forgotten, a device outside the machine is no node, and nothing else
    // is asked for a file without the mark.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[0], node_fd), node_fd);  // libc's dup2: the layer is not preloaded here
    // The handle found earlier no longer fits the file behind the number, so it is dropped and
    // node must not be used after this.
    EXPECT_EQ(em::node_of(node_fd), nullptr);
    EXPECT_EQ(em::find(node_fd), nullptr);
    temp_dir outside;
    std::filesystem::create_directories(outside / "mdsim/devices");
    write_file(outside / "mdsim/devices/b9:0", "");
    // Name and mode are those of md0's device; only the directory is another one.
    chmod((outside / "mdsim/devices/b9:0").c_str(), 01660);
    const int foreign = open((outside / "mdsim/devices/b9:0").c_str(), O_RDONLY);
    EXPECT_EQ(em::node_of(foreign), nullptr);
    EXPECT_EQ(em::node_of(ends[1]), nullptr);
    // The machine named through a link of its own directory: still its devices.
    ASSERT_EQ(symlink(root.c_str(), (outside / "alias").c_str()), 0);
    // The root is now spelled differently from the path the node is opened by, so a comparison of
    // the two texts would fail: the layer has to compare the directories themselves.
    setenv("MDSIM_ROOT", (outside / "alias").c_str(), 1);
    const int aliased = open((root + "/dev/sdb1").c_str(), O_RDONLY);
    EXPECT_NE(em::node_of(aliased), nullptr);
    m.enter();

    // O_PATH and O_WRONLY descriptors are nodes too; their uses are refused
    // as the kernel refuses them.
    const int path_fd = open((root + "/dev/sdb1").c_str(), O_PATH);
    const em::handle* by_path = em::node_of(path_fd);
    ASSERT_NE(by_path, nullptr);
    EXPECT_TRUE(em::node_refused(path_fd, *by_path, em::node_use::read));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(em::node_refused(path_fd, *by_path, em::node_use::control));
    const int write_fd = open((root + "/dev/sda1").c_str(), O_WRONLY);
    const em::handle* writer = em::node_of(write_fd);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(em::node_refused(write_fd, *writer, em::node_use::read));
    // The address and the length are not aligned, which does not matter for a descriptor without
    // O_DIRECT.
    EXPECT_FALSE(em::node_refused(write_fd, *writer, em::node_use::write, nullptr, 5, 0));
    const int direct = open((root + "/dev/sda1").c_str(), O_RDONLY | O_DIRECT);
    const em::handle* d = em::node_of(direct);
    ASSERT_NE(d, nullptr);
    // O_DIRECT wants address, length and offset in whole blocks. An aligned start lets the cases
    // below break one of these at a time: block + 1 spoils the address, and 100 the length.
    alignas(512) static char block[1024];
    EXPECT_FALSE(em::node_refused(direct, *d, em::node_use::read, block, 512, 1024));
    EXPECT_TRUE(em::node_refused(direct, *d, em::node_use::read, block + 1, 512, 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(em::node_refused(direct, *d, em::node_use::read, block, 100, 0));
    // At offset 65536, the end of the device, a read has nothing to transfer, so neither the bad
    // address nor the length of 3 is an error.
    EXPECT_FALSE(em::node_refused(direct, *d, em::node_use::read, block + 1, 3, 65536)) << "the end comes first";
    EXPECT_FALSE(em::node_refused(direct, *d, em::node_use::seek));

    // After the dup2 node_fd and ends[0] are two numbers for the same pipe end, so both have to be
    // closed.
    for (const int fd : {node_fd, ends[0], ends[1], foreign, aliased, path_fd, write_fd, direct}) {
        em::forget(fd);
        close(fd);
    }
}

TEST_F(emulation, guard_blocks_every_signal_and_keeps_errno) {
    sigset_t before;
    // With no new set given, the call just reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    EXPECT_FALSE(em::inside());
    {
        // Set before the guard is made, to show that making it does not disturb errno; the EDOM
        // set inside does the same for its end.
        errno = ERANGE;
        em::guard g;
        EXPECT_EQ(errno, ERANGE);
        EXPECT_TRUE(em::inside());
        sigset_t during;
        pthread_sigmask(SIG_SETMASK, nullptr, &during);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGCHLD, SIGUSR1})
            EXPECT_TRUE(sigismember(&during, s)) << strsignal(s);
        errno = EDOM;
    }
    EXPECT_EQ(errno, EDOM);
    EXPECT_FALSE(em::inside());
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // Checks the standard signals 1 to 31 one by one, so the guard must restore the mask it found
    // and not simply unblock everything.
    for (int s = 1; s < 32; ++s) EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
}

TEST_F(emulation, sleep_scale_is_read_as_parts_per_billion) {
    // The scale is a whole number of billionths, so nine decimals can be kept exactly: "0.5" is
    // 500000000 and "0.000000001" is 1.
    const std::vector<std::pair<const char*, uint64_t>> good = {
        {"0", 0}, {"1", 1000000000}, {"0.5", 500000000}, {".25", 250000000}, {"0.001", 1000000},
        {"0.000000001", 1}, {"1.000", 1000000000}, {"00.1", 100000000}};
    for (const auto& [text, ppb] : good) {
        setenv("MDSIM_SLEEP_SCALE", text, 1);
        // Starts from a value that no row expects, so a call that left it unset would be noticed.
        uint64_t got = 7;
        EXPECT_TRUE(em::sleep_scale(&got)) << text;
        EXPECT_EQ(got, ppb) << text;
    }
    uint64_t got = 7;
    unsetenv("MDSIM_SLEEP_SCALE");
    // Unset and empty both mean no scaling: the call returns false and leaves the 7 as it was.
    EXPECT_FALSE(em::sleep_scale(&got));
    setenv("MDSIM_SLEEP_SCALE", "", 1);
    EXPECT_FALSE(em::sleep_scale(&got));
    EXPECT_EQ(got, 7u);
    // Among these, "1.5" and "2" are above the range, "0.0000000001" has a tenth decimal, and "
    // 0.1" fails for its leading blank.
    for (const char* bad : {"1.5", "2", "x", "0.5s", "-0.5", ".", "0.0000000001", "1e-3", " 0.1"}) {
        setenv("MDSIM_SLEEP_SCALE", bad, 1);
        // A bad value ends the process, so each one is tried in a child; the message must name the
        // variable and the rule.
        EXPECT_DEATH(em::sleep_scale(&got), "^mdsim-preload: MDSIM_SLEEP_SCALE=\".*\" is not a decimal number from 0 to 1\n")
            << bad;
    }
    unsetenv("MDSIM_SLEEP_SCALE");

    // A scale of 1000000 is one thousandth: 5 s becomes 5 ms, and in the other direction 2.5 ms
    // becomes 2.5 s, carried over into whole seconds.
    EXPECT_EQ(em::scale_down({5, 0}, 1000000).tv_nsec, 5000000);
    EXPECT_EQ(em::scale_down({5, 0}, 1000000).tv_sec, 0);
    const timespec up = em::scale_up({0, 2500000}, 1000000);
    EXPECT_EQ(up.tv_sec, 2);
    EXPECT_EQ(up.tv_nsec, 500000000);
    // With a scale of 0 there is no way back from the scaled time, and dividing by it has to be
    // avoided; the answer is 0.
    EXPECT_EQ(em::scale_up({1, 0}, 0).tv_sec, 0);
    // A scale of 1 has to return the time exactly, down to the last nanosecond.
    const timespec same = em::scale_down({3, 7}, 1000000000);
    EXPECT_EQ(same.tv_sec, 3);
    EXPECT_EQ(same.tv_nsec, 7);
}

}  // namespace
