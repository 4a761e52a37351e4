// SPDX-License-Identifier: GPL-2.0-or-later
// The preload layer as real programs meet it: every wrapped entry point is
// reached by the probe program, and common tools run inside a machine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "sim_support.h"
#include "model/sysfs_text.h"

namespace {

class preload : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m / "dev");
        ASSERT_EQ(m.mdsim({"mknod", m.root(), "/dev/sdb1", "8", "17"}).exit_status, 0);
    }
    sim_machine m;
};

const std::vector<std::string> stat_entries = {
    "stat", "stat64", "lstat", "lstat64", "__xstat", "__xstat64", "__lxstat", "__lxstat64", "fstatat", "fstatat64",
    "__fxstatat", "__fxstatat64", "fstatat-dirfd", "statx", "fstat", "fstat64", "__fxstat", "__fxstat64",
};

TEST_F(preload, every_stat_entry_shows_a_node_link_as_a_block_device) {
    for (const auto& entry : stat_entries) {
        const auto r = probe(m, {entry, "/dev/sdb1"});
        EXPECT_EQ(r.out, "ok b 8:17 0660 size=0\n") << entry << ": " << r.err;
        EXPECT_EQ(r.exit_status, 0) << entry;
    }
}

TEST_F(preload, a_device_the_machine_lacks_is_missing_even_when_the_real_dev_has_it) {
    // Some real entry of /dev that is not one of the pass-through files.
    std::string real;
    for (const auto& e : std::filesystem::directory_iterator("/dev")) {
        const std::string name = e.path().filename().string();
        if (name != "null" && name != "zero" && name != "full" && name != "random" && name != "urandom" &&
            name != "tty" && name != "ptmx" && name != "stdin" && name != "stdout" && name != "stderr" &&
            name != "pts" && name != "fd" && name != "shm") {
            real = "/dev/" + name;
            break;
        }
    }
    if (real.empty()) GTEST_SKIP() << "the real /dev has nothing but pass-through files";
    for (const auto& entry : stat_entries) {
        if (entry == "fstatat-dirfd") continue;  // needs the directory, which exists
        EXPECT_EQ(probe(m, {entry, real}).out, "err ENOENT\n") << entry << " " << real;
    }
    for (const auto& entry : {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2",
                              "__openat64_2", "fopen", "fopen64", "access", "faccessat"})
        EXPECT_EQ(probe(m, {entry, real}).out, "err ENOENT\n") << entry << " " << real;
}

TEST_F(preload, pass_through_devices_stay_real) {
    EXPECT_EQ(probe(m, {"stat", "/dev/null"}).out, "ok c 1:3 0666 size=0\n");
    EXPECT_EQ(probe(m, {"open", "/dev/zero"}).out, "ok read=10\n");
}

TEST_F(preload, every_open_entry_reads_data_from_a_node) {
    for (const auto& entry : {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2",
                              "__openat64_2", "__read_chk"})
        EXPECT_EQ(probe(m, {entry, "/dev/sdb1"}).out, "ok read=10\n") << entry;
    EXPECT_EQ(probe(m, {"pread", "/dev/sdb1"}).out, "ok read=16\n");
    const auto r = m.run({"sh", "-c", "head -c 10 /dev/sdb1 | od -An -tx1"});
    EXPECT_EQ(r.out, " 00 00 00 00 00 00 00 00 00 00\n") << r.err;
}

// A node's bytes are its device's, whoever reads them and however: the
// layer's wrappers, libc's own reads behind stdio, a descriptor the shell
// opened, mmap, and another node of the same number.
TEST_F(preload, a_node_gives_its_devices_bytes_to_every_way_of_reading) {
    ASSERT_EQ(m.mdsim({"mknod", m.root(), "/dev/disk/alias", "8", "17"}).exit_status, 0);
    // perl and python free nothing at exit: in a sanitizer build those leaks are theirs.
    program_options foreign;
    foreign.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const auto w = m.run({"sh", "-c",
                          "perl -e 'open(F, \"+<\", \"/dev/sdb1\") or die; seek(F, 512, 0); print F \"MDSIMDATA\"' && "
                          "printf X > /dev/sdb1"},
                         foreign);
    ASSERT_EQ(w.exit_status, 0) << w.err;
    const struct {
        const char* how;
        const char* command;
        const char* expected;
    } cases[] = {
        {.how = "read", .command = "tail -c +513 /dev/sdb1 | head -c 9", .expected = "MDSIMDATA"},
        {.how = "inherited", .command = "tail -c +513 < /dev/sdb1 | head -c 9", .expected = "MDSIMDATA"},
        {.how = "stdio", .command = "od -An -c -j 512 -N 9 /dev/sdb1 | tr -d ' '", .expected = "MDSIMDATA\n"},
        {.how = "first byte", .command = "head -c 2 /dev/sdb1 | od -An -tx1", .expected = " 58 00\n"},
        {.how = "mmap",
         .command = "python3 -c \"import mmap, os, sys; fd = os.open('/dev/sdb1', os.O_RDONLY); "
                    "sys.stdout.write(mmap.mmap(fd, 4096, prot=mmap.PROT_READ)[512:521].decode())\"",
         .expected = "MDSIMDATA"},
        {.how = "other node", .command = "tail -c +513 /dev/disk/alias | head -c 9", .expected = "MDSIMDATA"},
        {.how = "size", .command = "wc -c < /dev/sdb1", .expected = "65536\n"},
    };
    for (const auto& c : cases) {
        const auto r = m.run({"sh", "-c", c.command}, foreign);
        EXPECT_EQ(r.out, c.expected) << c.how << ": " << r.err;
    }
    EXPECT_EQ(std::filesystem::file_size(m.real("/mdsim/devices/b8:17")), 65536u) << "a redirect does not truncate a device";
}

// A link made in the machine to an absolute name of the machine leads to the
// machine's file, whatever the host has by that name, and reads back as written.
TEST_F(preload, a_link_to_an_absolute_name_of_the_machine_stays_in_it) {
    const auto r = m.run({"sh", "-c",
                          "ln -s /dev/sdb1 /dev/by-abs && readlink /dev/by-abs && stat -L -c '%F %t:%T' /dev/by-abs && "
                          "ln -s /nowhere /dev/elsewhere && readlink /dev/elsewhere"});
    EXPECT_EQ(r.out, "/dev/sdb1\nblock special file 8:11\n/nowhere\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(std::filesystem::read_symlink(m.real("/dev/by-abs")), m.real("/dev/sdb1"));
    EXPECT_EQ(std::filesystem::read_symlink(m.real("/dev/elsewhere")), "/nowhere") << "a host path stays the host's";
    // A watch of a node watches its device.
    EXPECT_EQ(probe(m, {"inotify_add_watch", "/dev/by-abs"}).out, "ok mask=0x20\n");
}

TEST_F(preload, raw_status_file_is_served_verbatim) {
    std::string content = "Personalities : [multipath] \nmd0 : active multipath sdb1[1] sda1[0](F)\n";
    content += std::string("\0\x01garbage\xff", 11);
    content += std::string(1 << 20, 'x');  // a megabyte line
    content += "\nunused devices: <none>";  // no final newline
    write_file(m / "proc/mdstat", content);
    for (const auto& entry : {"fopen", "fopen64", "cat"}) {
        const auto r = probe(m, {entry, "/proc/mdstat"});
        EXPECT_TRUE(r.out == content) << entry << ": " << r.out.size() << " bytes instead of " << content.size();
    }
    const auto r = m.run({"cat", "/proc/mdstat"});
    EXPECT_TRUE(r.out == content) << "cat: " << r.out.size() << " bytes; " << r.err;
    EXPECT_EQ(probe(m, {"stat", "/proc/mdstat"}).out, "ok f 0:0 0" +
                  [&] {
                      struct stat st;
                      stat((m / "proc/mdstat").c_str(), &st);
                      char mode[8];
                      snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
                      return std::string(mode + 1);
                  }() + " size=" + std::to_string(content.size()) + "\n");
}

TEST_F(preload, status_file_of_an_empty_machine_is_missing) {
    for (const auto& entry : {"fopen", "fopen64", "open", "stat", "access"})
        EXPECT_EQ(probe(m, {entry, "/proc/mdstat"}).out, "err ENOENT\n") << entry;
}

TEST_F(preload, programs_make_and_remove_nodes_in_the_run_directory) {
    // The run directory does not exist yet: mknod fails as on a real machine.
    EXPECT_EQ(probe(m, {"mknod", "/var/run/zelmo/md0", "9", "0"}).out, "err ENOENT\n");
    EXPECT_EQ(probe(m, {"mkdir", "/var"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"mkdirat", "/var/run"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"mkdir", "/var/run/zelmo"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"mkdir", "/var/run/zelmo"}).out, "err EEXIST\n");
    EXPECT_EQ(probe(m, {"stat", "/var/run/zelmo"}).out.substr(0, 5), "ok d ");
    EXPECT_TRUE(std::filesystem::is_directory(m / "var/run/zelmo"));

    // Made as the control library makes them: 060600 with the classic number.
    EXPECT_EQ(probe(m, {"mknod-classic", "/var/run/zelmo/md3", "9", "3"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"stat", "/var/run/zelmo/md3"}).out, "ok b 9:3 0600 size=0\n");
    EXPECT_EQ(node_at(m / "var/run/zelmo/md3"), "b 9 3");
    EXPECT_EQ(probe(m, {"mknod", "/var/run/zelmo/md3", "9", "3"}).out, "err EEXIST\n");
    EXPECT_EQ(probe(m, {"mknodat", "/var/run/zelmo/md0_disk1", "8", "17"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"__xmknod", "/var/run/zelmo/md0_disk2", "7", "300"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"stat", "/var/run/zelmo/md0_disk2"}).out, "ok b 7:300 0600 size=0\n");
    EXPECT_EQ(probe(m, {"opendir", "/var/run/zelmo"}).out, "ok md0_disk1 md0_disk2 md3\n");
    EXPECT_EQ(probe(m, {"unlink", "/var/run/zelmo/md3"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"unlinkat", "/var/run/zelmo/md0_disk1"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"unlink", "/var/run/zelmo/md3"}).out, "err ENOENT\n");
    EXPECT_EQ(probe(m, {"access", "/var/run/zelmo/md0_disk2"}).out, "ok\n");
    EXPECT_EQ(probe(m, {"faccessat", "/var/run/zelmo/md3"}).out, "err ENOENT\n");
    EXPECT_EQ(probe(m, {"rmdir", "/var/run/zelmo"}).out, "err ENOTEMPTY\n");

    // Other places under /var stay real.
    EXPECT_FALSE(std::filesystem::exists(m / "var/lib"));
    EXPECT_EQ(probe(m, {"stat", "/var/lib"}).out.substr(0, 5), "ok d ");
}

TEST_F(preload, common_tools_see_the_simulated_dev) {
    ASSERT_EQ(m.mdsim({"mknod", m.root(), "/dev/disk/sdc", "8", "32"}).exit_status, 0);
    auto r = m.run({"stat", "-c", "%F %t:%T %a %n", "/dev/sdb1", "/dev/disk/sdc", "/dev/null"});
    EXPECT_EQ(r.out,
              "block special file 8:11 660 /dev/sdb1\n"
              "block special file 8:20 660 /dev/disk/sdc\n"
              "character special file 1:3 666 /dev/null\n")
        << r.err;
    r = m.run({"ls", "/dev", "/dev/disk"});
    EXPECT_EQ(without_kept_dev_entries(r.out), "/dev:\ndisk\nsdb1\n\n/dev/disk:\nsdc\n") << r.err;
    r = m.run({"sh", "-c", "find /dev -type b | sort"});
    EXPECT_EQ(r.out, "/dev/disk/sdc\n/dev/sdb1\n") << r.err;
    EXPECT_EQ(m.run({"test", "-b", "/dev/sdb1"}).exit_status, 0);
}

TEST_F(preload, without_a_machine_everything_is_real) {
    // The same probe with and without the preload, MDSIM_ROOT unset or empty.
    for (const auto& root_setting : std::vector<std::vector<std::string>>{{}, {"MDSIM_ROOT="}}) {
        program_options plain;
        plain.unset_env = {"LD_PRELOAD", "MDSIM_ROOT"};
        program_options preloaded;
        std::string preload = ZELMO_SANITIZER_PRELOAD;
        preload += std::string(preload.empty() ? "" : " ") + MDSIM_PRELOAD;
        preloaded.env = {"LD_PRELOAD=" + preload};
        preloaded.env.insert(preloaded.env.end(), root_setting.begin(), root_setting.end());
        if (root_setting.empty()) preloaded.unset_env = {"MDSIM_ROOT"};
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"stat", "/dev/null"}, {"stat", "/proc/mdstat"}, {"stat", "/dev/sdb1"}, {"statx", "/var/run"}}) {
            std::vector<std::string> argv{MDSIM_PROBE};
            argv.insert(argv.end(), args.begin(), args.end());
            EXPECT_EQ(run_program(argv, preloaded).out, run_program(argv, plain).out) << args[0] << " " << args[1];
        }
    }
}

TEST_F(preload, debug_variable_tells_what_was_redirected) {
    program_options o;
    o.env = {"MDSIM_DEBUG=1"};
    const auto r = probe(m, {"stat", "/dev/sdb1"}, o);
    EXPECT_EQ(r.err, "mdsim: stat /dev/sdb1 -> " + m.root() + "/dev/sdb1 (ok)\n");
    EXPECT_EQ(probe(m, {"stat", "/dev/sdb1"}).err, "");
}

// Tools that make files by relative names (mkdir -p goes down with chdir),
// by a shell's redirection, or by renaming, as a user would run them. Run in
// a private mount namespace whose /dev is an empty file system but for
// /dev/null, so that whatever got past the machine would show there.
// The machine's sysfs is listed in the kernel's order (kernfs), through
// rewinds and seeks; its other directories in the real directory's.
TEST(machine_listing, sysfs_directories_come_in_the_kernels_order_and_the_rest_in_the_file_systems) {
    sim_machine m;
    m.create("node /dev/loop0 7 0\nnode /dev/loop1 7 1\nnode /dev/loop2 7 2\nnode /dev/loop10 7 10\n"
             "node /dev/md16 9 16\narray md16 raid1\n"
             "member loop0\nmember loop1\nmember loop2\nmember loop10\n");
    const auto words = [](const std::string& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    };
    for (const std::string dir : {"/sys/block/md16/md", "/sys/devices/virtual/block/md16/md/dev-loop1", "/dev"}) {
        const auto r = probe(m, {"order", dir});
        std::istringstream lines(r.out);
        std::string first, rewound, resumed;
        std::getline(lines, first);
        std::getline(lines, rewound);
        std::getline(lines, resumed);
        const auto names = words(first);
        ASSERT_GT(names.size(), 4u) << dir << ": " << r.out << r.err;
        EXPECT_EQ(names[0], "ok") << dir;
        const auto from = [&](const char* label, size_t at) {
            std::vector<std::string> v{label};
            v.insert(v.end(), names.begin() + static_cast<std::ptrdiff_t>(at), names.end());
            return v;
        };
        EXPECT_EQ(words(rewound), from("rewound", 1)) << dir;
        EXPECT_EQ(words(resumed), from("resumed", 5)) << dir;
        std::vector<std::string> expected;
        if (dir == "/dev") {
            DIR* d = opendir(m.real(dir).c_str());
            ASSERT_NE(d, nullptr);
            while (const dirent* e = readdir(d)) expected.push_back(e->d_name);
            closedir(d);
        } else {
            expected.assign(names.begin() + 1, names.end());
            std::sort(expected.begin(), expected.end(), mdsim::kernfs_listed_before);
        }
        EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), expected) << dir;
    }
    // The members in the order of the guest's captures (mdadm --detail --export).
    const auto r = probe(m, {"order", "/sys/block/md16/md"});
    std::vector<std::string> members;
    for (const auto& w : words(r.out.substr(0, r.out.find('\n'))))
        if (w.starts_with("dev-")) members.push_back(w);
    EXPECT_EQ(members, (std::vector<std::string>{"dev-loop2", "dev-loop0", "dev-loop10", "dev-loop1"}));
}

TEST(closed_machine, tools_that_make_files_in_dev_make_them_in_the_machine) {
    if (access("/usr/bin/unshare", X_OK) != 0 || run_program({"/usr/bin/unshare", "-rm", "true"}).exit_status != 0)
        GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    sim_machine m;
    m.create("node /dev/sdb1 8 17\n");
    temp_dir dir;
    const std::string script =
        "mkdir \"$1/real-dev\" && mount --rbind /dev \"$1/real-dev\" && mount -t tmpfs none /dev &&\n"
        "touch /dev/null && mount --bind \"$1/real-dev/null\" /dev/null || exit 99\n"
        "\"$2\" run \"$3\" -- sh -c '\n"
        "  mkdir -p /dev/mapper/empty && : > /dev/made && touch /dev/touched && mv /dev/touched /dev/moved &&\n"
        "  ln -s sdb1 /dev/disk && ln /dev/sdb1 /dev/hard && mkfifo /dev/fifo && chmod 600 /dev/sdb1 &&\n"
        "  cd / && mkdir -p dev/a/b && cd /dev/a && mkdir ../c && pwd && ls /dev && realpath /dev/disk'\n"
        "ls -A /dev | sed s/^/host=/\n";
    const auto r = run_program({"/usr/bin/unshare", "-rm", "sh", "-c", script, "sh", dir.path(), MDSIM_CLI, m.root()});
    EXPECT_EQ(without_kept_dev_entries(r.out),
              "/dev/a\n"
              "a\nc\ndisk\nfifo\nhard\nmade\nmapper\nmoved\nsdb1\n"
              "/dev/sdb1\n"
              "host=null\n")
        << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_directory(m.real("/dev/mapper/empty")));
    EXPECT_TRUE(std::filesystem::is_directory(m.real("/dev/a/b")));
    EXPECT_TRUE(std::filesystem::is_fifo(m.real("/dev/fifo")));
    EXPECT_EQ(node_at(m.real("/dev/hard")), "b 8 17");
    // The device behind the node took the mode, and kept its mark.
    EXPECT_EQ(std::filesystem::status(m.real("/dev/sdb1")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::sticky_bit);
}

// ---- Every exported entry point, reached one by one

// The names the built library defines, as the dynamic linker sees them.
std::set<std::string> exported_names() {
    const auto r = run_program({"nm", "-D", "--defined-only", MDSIM_PRELOAD});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

// The list of the "Exported entry points" section of driver-rules.md: the words of its
// first fenced block.
std::set<std::string> documented_names() {
    std::ifstream in(MDSIM_DRIVER_RULES);
    EXPECT_TRUE(in) << "cannot read " << MDSIM_DRIVER_RULES;
    std::string line;
    while (std::getline(in, line) && line != "## Exported entry points") {
    }
    while (std::getline(in, line) && line.rfind("```", 0) != 0) {
    }
    std::set<std::string> names;
    while (std::getline(in, line) && line.rfind("```", 0) != 0) {
        std::istringstream words(line);
        std::string w;
        while (words >> w) names.insert(w);
    }
    EXPECT_FALSE(names.empty()) << MDSIM_DRIVER_RULES << ": no list under \"## Exported entry points\"";
    return names;
}

TEST(exports, the_library_defines_exactly_the_documented_libc_names) {
    EXPECT_EQ(exported_names(), documented_names());
}

// What a call answers on a real file, for the rows whose answer depends on
// the file system under the machine (extended attributes).
std::string real_answer(ssize_t n) {
    if (n < 0) return std::string("err ") + strerrorname_np(errno) + "\n";
    return "ok size=" + std::to_string(n) + "\n";
}

std::string plain_file(const std::string& real) {
    struct stat st;
    EXPECT_EQ(stat(real.c_str(), &st), 0) << real;
    char line[64];
    snprintf(line, sizeof line, "ok f 0:0 %04o size=%lld\n", st.st_mode & 07777, static_cast<long long>(st.st_size));
    return line;
}

// A step's answer as it is compared: where the step lists the machine's /dev,
// without what every machine keeps of the host's and the directory's own path
// that fts repeats for each of them.
std::string comparable(const std::vector<std::string>& args, const std::string& text) {
    if (std::find_if(args.begin(), args.end(), [](const std::string& a) {
            return a == "/dev" || a == "dev" || a == "../../dev";
        }) == args.end())
        return text;
    std::string out;
    std::istringstream words(without_kept_dev_entries(text));
    for (std::string word; words >> word;)
        if (word != "/dev" && word != "/dev/") out += (out.empty() ? "" : " ") + word;
    return out;
}

class entry_points : public ::testing::Test {
protected:
    void SetUp() override {
        // Names no real /dev has, so that a wrapper that stops redirecting
        // gets ENOENT instead of some real device.
        m.create("node /dev/mdsimtest0 8 17\nnode /dev/mdsimtest1 8 33\nnode /dev/md0 9 0\n"
                 "array md0 multipath metadata=0.90\nmember mdsimtest0 size=64K\nmember mdsimtest1\n");
        status = m.mdstat();
        ASSERT_GT(status.size(), 15u);
    }
    sim_machine m;
    std::string status;
    std::set<std::string> reached;

    // Runs the probe for one row: each name in entries is the wrapper whose
    // redirection the expected answer proves.
    void expect(const std::vector<std::string>& entries, const std::vector<std::string>& args,
                const std::string& expected, const program_options& options = {}) {
        const auto r = probe(m, args, options);
        EXPECT_EQ(r.out, expected) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_FALSE(r.timed_out) << args[0];
        reached.insert(entries.begin(), entries.end());
    }
};

const std::string node_line = "ok b 8:17 0660 size=0\n";

TEST_F(entry_points, every_wrapper_is_reached_and_redirects) {
    const std::string n0 = "/dev/mdsimtest0";
    const std::string md = "/proc/mdstat";

    for (const char* e : {"stat", "stat64", "lstat", "lstat64", "__xstat", "__xstat64", "__lxstat", "__lxstat64",
                          "fstatat", "fstatat64", "__fxstatat", "__fxstatat64", "statx", "fstat", "fstat64", "__fxstat",
                          "__fxstat64"})
        expect({e}, {e, n0}, node_line);
    expect({"fstatat", "openat"}, {"fstatat-dirfd", n0}, node_line);
    for (const char* e : {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2"})
        expect({e}, {e, n0}, "ok read=10\n");

    // Contents: the device's from a node (a member's holds its superblock),
    // the snapshot from the status file.
    expect({"read"}, {"cat", n0}, read_file(m.real("/mdsim/devices/b8:17")));
    expect({"read"}, {"cat", md}, status);
    expect({"fopen"}, {"fopen", md}, status);
    expect({"fopen64"}, {"fopen64", md}, status);
    expect({"__read_chk"}, {"__read_chk", md}, "ok read=10\n");
    expect({"pread"}, {"pread", md}, "ok read=16\n");
    expect({"pread64"}, {"pread64", n0, "65530"}, "ok read=6\n");
    expect({"lseek"}, {"lseek", n0}, "ok end=65536\n");
    expect({"lseek"}, {"lseek", md}, "err EINVAL\n");
    expect({"lseek64"}, {"lseek64", md}, "ok read=10\n");

    // A refused write is refused; one to a node reaches its device, within
    // the device's size, and the node stays a node.
    expect({"write"}, {"write", md}, "err EINVAL\n");
    for (const char* e : {"fchmod", "fchown", "futimens"}) {
        expect({e}, {e, md}, "err EPERM\n");
        expect({}, {e, n0}, "ok\n");
    }
    expect({"write"}, {"write", n0}, "ok wrote=5\n");
    expect({"pwrite"}, {"pwrite", n0, "65534"}, "ok wrote=2\n");
    expect({"pwrite64"}, {"pwrite64", n0, "65536"}, "err ENOSPC\n");
    expect({"pwrite"}, {"pwrite", md, "0"}, "err EINVAL\n");
    const std::string device = read_file(m.real("/mdsim/devices/b8:17"));
    EXPECT_EQ(device.size(), 65536u);
    EXPECT_EQ(device.substr(0, 5), "data\n");
    EXPECT_EQ(device.substr(65534), "da");
    EXPECT_EQ(m.node(n0), "b 8 17");
    expect({}, {"stat", n0}, node_line);
    for (const char* e : {"mmap", "mmap64"}) {
        expect({e}, {e, md}, "err EIO\n");
        expect({}, {e, "/dev/null"}, "err ENODEV\n");
        expect({}, {e, n0}, "ok first=d\n");
    }
    for (const char* e : {"copy_file_range", "sendfile", "sendfile64"}) {
        expect({e}, {e, md}, "err EINVAL\n");
        expect({e}, {e, n0}, "err EINVAL\n");
    }

    // Streams and descriptors of the status file.
    expect({"fileno"}, {"fileno", md}, "ok f 0:0 0444 size=0\n");
    expect({"fileno_unlocked"}, {"fileno_unlocked", md}, "ok f 0:0 0444 size=0\n");
    expect({"fclose"}, {"fclose", md}, "ok closed\n");
    expect({"close"}, {"close", md}, "ok read=pipe\n");
    for (const char* e : {"dup", "dup2", "dup3", "fcntl", "fcntl64"}) expect({e}, {e, md}, "ok read=10\n");
    expect({"ioctl"}, {"disk-info", "/dev/md0", "0"}, "ok number=0 major=8 minor=17 raid_disk=0 state=0x6\n");

    // Directories.
    for (const auto& [entry, expected] : std::vector<std::pair<std::string, std::string>>{
             {"opendir", "ok md0 mdsimtest0 mdsimtest1\n"},
             {"readdir", "ok md0:b mdsimtest0:b mdsimtest1:b\n"},
             {"readdir64", "ok md0:b mdsimtest0:b mdsimtest1:b\n"}}) {
        EXPECT_EQ(without_kept_dev_entries(probe(m, {entry, "/dev"}).out), expected) << entry;
        reached.insert(entry);
    }
    expect({"closedir"}, {"closedir", "/dev", m.real("/dev"), "mdsimtest0"}, plain_file(m.real(n0)));

    // Extended attributes: the answer of the file behind the node.
    const std::string real0 = m.real(n0);
    char value[256];
    expect({"getxattr"}, {"getxattr", n0}, real_answer(getxattr(real0.c_str(), "user.mdsim", value, 64)));
    expect({"lgetxattr"}, {"lgetxattr", n0}, real_answer(lgetxattr(real0.c_str(), "user.mdsim", value, 64)));
    expect({"listxattr"}, {"listxattr", n0}, real_answer(listxattr(real0.c_str(), value, sizeof value)));
    expect({"llistxattr"}, {"llistxattr", n0}, real_answer(llistxattr(real0.c_str(), value, sizeof value)));
    ASSERT_NE(real_answer(getxattr("/dev/mdsimtest0", "user.mdsim", value, 64)), real_answer(getxattr(real0.c_str(), "user.mdsim", value, 64)))
        << "the real /dev has a file by the name of the machine's node";

    // Making and removing; each step stops the test when it fails, so that
    // nothing reaches the real /var.
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>> steps = {
        // The real /var/run exists (EEXIST) and is no empty directory.
        {{"rmdir"}, {"rmdir", "/var/run"}, "ok\n"},
        {{"mkdirat"}, {"mkdirat", "/var/run"}, "ok\n"},
        {{"rmdir"}, {"rmdir", "/var/run"}, "ok\n"},
        {{"mkdir"}, {"mkdir", "/var/run"}, "ok\n"},
        {{"mkdir"}, {"mkdir", "/var/run/zelmo"}, "ok\n"},
        {{"mknod"}, {"mknod", "/var/run/zelmo/a", "9", "1"}, "ok\n"},
        {{"mknodat"}, {"mknodat", "/var/run/zelmo/b", "9", "2"}, "ok\n"},
        {{"__xmknod"}, {"__xmknod", "/var/run/zelmo/c", "9", "3"}, "ok\n"},
        {{"__xmknodat"}, {"__xmknodat", "/var/run/zelmo/d", "9", "4"}, "ok\n"},
        {{"access"}, {"access", "/var/run/zelmo/a"}, "ok\n"},
        {{"faccessat"}, {"faccessat", "/var/run/zelmo/d"}, "ok\n"},
        {{"unlink"}, {"unlink", "/var/run/zelmo/a"}, "ok\n"},
        {{"unlinkat"}, {"unlinkat", "/var/run/zelmo/b"}, "ok\n"},
        {{}, {"opendir", "/var/run/zelmo"}, "ok c d\n"},
        {{"mkdir"}, {"mkdir", "/var/run/zelmo/e"}, "ok\n"},
        {{}, {"rmdir", "/var/run/zelmo/e"}, "ok\n"},
    };
    for (const auto& [entries, args, expected] : steps) {
        const auto r = probe(m, args);
        ASSERT_EQ(comparable(args, r.out), comparable(args, expected)) << args[0] << " " << args[1] << ": " << r.err;
        reached.insert(entries.begin(), entries.end());
    }
    EXPECT_EQ(node_at(m.real("/var/run/zelmo/d")), "b 9 4");
    EXPECT_FALSE(std::filesystem::exists(m.real("/var/run/zelmo/e")));

    // Every other call that names a file, in the run directory (which the
    // real machine lacks) where it makes or changes one.
    const std::string z = "/var/run/zelmo";
    const std::string n1 = "/dev/mdsimtest1";
    const auto mode_line = [&](const char* mode) { return "ok b 8:33 " + std::string(mode) + " size=0\n"; };
    struct statfs machine_fs;
    ASSERT_EQ(statfs(m.root().c_str(), &machine_fs), 0);
    char fs_line[128];
    snprintf(fs_line, sizeof fs_line, "ok type=0x%lx fsid=%x:%x\n", static_cast<unsigned long>(machine_fs.f_type),
             machine_fs.f_fsid.__val[0], machine_fs.f_fsid.__val[1]);
    struct statvfs machine_vfs;
    ASSERT_EQ(statvfs(m.root().c_str(), &machine_vfs), 0);
    char vfs_line[64];
    snprintf(vfs_line, sizeof vfs_line, "ok fsid=%lx\n", machine_vfs.f_fsid);
    const std::string name_max = "ok name_max=" + std::to_string(pathconf(m.root().c_str(), _PC_NAME_MAX)) + "\n";
    const std::string dev_listing = "ok md0:b mdsimtest0:b mdsimtest1:b\n";
    const std::string dev_walk = "ok /dev/md0:b /dev/mdsimtest0:b /dev/mdsimtest1:b /dev:d\n";
    const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>> more_steps = {
        {{"creat"}, {"creat", z + "/c1"}, "ok\n"},
        {{"creat64"}, {"creat64", z + "/c2"}, "ok\n"},
        {{"truncate64"}, {"truncate64", z + "/c1", "3"}, "ok\n"},
        {{"truncate"}, {"truncate", z + "/c1", "2"}, "ok\n"},
        {{}, {"stat", z + "/c1"}, "ok f 0:0 0600 size=2\n"},
        // A node stands for a device, which cannot be truncated.
        {{}, {"truncate", z + "/d", "0"}, "err EINVAL\n"},
        {{"ftruncate"}, {"ftruncate", z + "/d"}, "err EINVAL\n"},
        {{"ftruncate64"}, {"ftruncate64", z + "/c1"}, "ok\n"},
        {{}, {"stat", z + "/c1"}, "ok f 0:0 0600 size=0\n"},
        {{"chmod"}, {"chmod", n1, "0640"}, "ok\n"},
        {{}, {"stat", n1}, mode_line("0640")},
        {{"lchmod"}, {"lchmod", n1, "0600"}, "ok\n"},
        {{}, {"stat", n1}, mode_line("0600")},
        {{"fchmodat"}, {"fchmodat", n1, "0660"}, "ok\n"},
        {{}, {"stat", n1}, mode_line("0660")},
        {{"chown"}, {"chown", n1}, "ok\n"},
        {{"lchown"}, {"lchown", n1}, "ok\n"},
        {{"fchownat"}, {"fchownat", n1}, "ok\n"},
        {{"utime"}, {"utime", n1}, "ok mtime=1\n"},
        {{"utimes"}, {"utimes", n0}, "ok mtime=1\n"},
        {{"lutimes"}, {"lutimes", "/dev/md0"}, "ok mtime=1\n"},
        {{"futimesat"}, {"futimesat", z + "/c1"}, "ok mtime=1\n"},
        {{"utimensat"}, {"utimensat", z + "/c2"}, "ok mtime=1\n"},
        // /dev and /var/run are file systems of their own, as on the kernel.
        {{}, {"link", n0, z + "/l1"}, "err EXDEV\n"},
        {{"link"}, {"link", n0, "/dev/l1"}, "ok\n"},
        {{"linkat"}, {"linkat", n0, "/dev/l2"}, "ok\n"},
        {{}, {"stat", "/dev/l1"}, node_line},
        {{}, {"remove", "/dev/l2"}, "ok\n"},
        {{"symlink"}, {"symlink", "../../../dev/mdsimtest0", z + "/s1"}, "ok\n"},
        {{"inotify_add_watch"}, {"inotify_add_watch", n0}, "ok mask=0x20\n"},
        {{}, {"inotify_add_watch", md}, "ok mask=0x20\n"},
        {{"symlinkat"}, {"symlinkat", "c", z + "/s2"}, "ok\n"},
        {{"readlink"}, {"readlink", z + "/s1"}, "ok ../../../dev/mdsimtest0\n"},
        {{"readlinkat"}, {"readlinkat", z + "/s2"}, "ok c\n"},
        {{"__readlink_chk"}, {"__readlink_chk", z + "/s1"}, "ok ../../../dev/mdsimtest0\n"},
        {{"__readlinkat_chk"}, {"__readlinkat_chk", z + "/s2"}, "ok c\n"},
        {{"realpath"}, {"realpath", z + "/s1"}, "ok /dev/mdsimtest0\n"},
        {{"__realpath_chk"}, {"__realpath_chk", z + "/s2"}, "ok /var/run/zelmo/c\n"},
        {{"canonicalize_file_name"}, {"canonicalize_file_name", "/dev/../dev/md0"}, "ok /dev/md0\n"},
        {{"rename"}, {"rename", "/dev/l1", "/dev/r1"}, "ok\n"},
        {{"renameat"}, {"renameat", "/dev/r1", "/dev/r2"}, "ok\n"},
        {{"renameat2"}, {"renameat2", "/dev/r2", "/dev/r3"}, "ok\n"},
        {{}, {"stat", "/dev/r3"}, node_line},
        {{"remove"}, {"remove", "/dev/r3"}, "ok\n"},
        {{}, {"stat", "/dev/r3"}, "err ENOENT\n"},
        {{"mkfifo"}, {"mkfifo", z + "/f1"}, "ok\n"},
        {{"mkfifoat"}, {"mkfifoat", z + "/f2"}, "ok\n"},
        {{}, {"stat", z + "/f2"}, "ok p 0:0 0600 size=0\n"},
        {{"euidaccess"}, {"euidaccess", n0}, "ok\n"},
        {{"eaccess"}, {"eaccess", n1}, "ok\n"},
        // A node takes no attribute of the user namespace (xattr_permission: EPERM).
        {{"setxattr"}, {"setxattr", n0}, "err EPERM\n"},
        {{"lsetxattr"}, {"lsetxattr", n0}, "err EPERM\n"},
        {{"removexattr"}, {"removexattr", n0}, "err EPERM\n"},
        {{"lremovexattr"}, {"lremovexattr", n0}, "err EPERM\n"},
        {{"statfs"}, {"statfs", "/dev"}, fs_line},
        {{"statfs64"}, {"statfs64", n0}, fs_line},
        {{"statvfs"}, {"statvfs", "/dev"}, vfs_line},
        {{"statvfs64"}, {"statvfs64", n0}, vfs_line},
        {{"pathconf"}, {"pathconf", n0}, name_max},
        // The working directory, inside the machine and on the way to it.
        {{"chdir", "getcwd"}, {"chdir", "/dev"}, "ok /dev\n"},
        {{"__getcwd_chk"}, {"chdir", z, "__getcwd_chk"}, "ok /var/run/zelmo\n"},
        {{"getwd"}, {"chdir", "/dev", "getwd"}, "ok /dev\n"},
        {{"__getwd_chk"}, {"chdir", "/dev", "__getwd_chk"}, "ok /dev\n"},
        {{"get_current_dir_name"}, {"chdir", "/dev", "get_current_dir_name"}, "ok /dev\n"},
        {{"fchdir"}, {"fchdir", "/dev"}, "ok /dev\n"},
        {{}, {"chdir-stat", "/dev", "mdsimtest0"}, node_line},
        {{}, {"chdir-stat", "/", "dev/mdsimtest0"}, node_line},
        {{}, {"chdir-stat", "/tmp", "../dev/mdsimtest0"}, node_line},
        {{}, {"chdir-stat", "/dev", "null"}, "ok c 1:3 0666 size=0\n"},
        // Directories listed and walked by libc's own functions.
        {{"scandir"}, {"scandir", "/dev"}, dev_listing},
        {{"scandir64"}, {"scandir64", "/dev"}, dev_listing},
        {{"scandirat"}, {"scandirat", "/dev"}, dev_listing},
        {{"scandirat64"}, {"scandirat64", "/dev"}, dev_listing},
        {{"glob"}, {"glob", "/dev/md*"}, "ok /dev/md0 /dev/mdsimtest0 /dev/mdsimtest1\n"},
        {{"glob64"}, {"glob64", "/dev/mdsimtest?"}, "ok /dev/mdsimtest0 /dev/mdsimtest1\n"},
        {{"ftw"}, {"ftw", "/dev"}, dev_walk},
        {{"ftw64"}, {"ftw64", "/dev"}, dev_walk},
        {{"nftw"}, {"nftw", "/dev"}, dev_walk},
        {{"nftw64"}, {"nftw64", "/dev"}, dev_walk},
        // By relative names, from the machine's directories and on the way to them.
        {{}, {"in", "/", "glob", "dev/md*"}, "ok dev/md0 dev/mdsimtest0 dev/mdsimtest1\n"},
        {{}, {"in", "/dev", "glob", "../dev/mdsimtest?"}, "ok ../dev/mdsimtest0 ../dev/mdsimtest1\n"},
        {{}, {"in", "/dev", "glob", "mdsimtest?"}, "ok mdsimtest0 mdsimtest1\n"},
        {{}, {"in", "/", "nftw", "dev"}, "ok dev/md0:b dev/mdsimtest0:b dev/mdsimtest1:b dev:d\n"},
        {{}, {"in", "/var/run", "scandir", "../../dev"}, dev_listing},
        {{"fts_open", "fts_read", "fts_children", "fts_close"}, {"fts", "/dev"},
         "ok /dev/md0:b /dev/mdsimtest0:b /dev/mdsimtest1:b /dev:d /dev/ /dev/ /dev/\n"},
        {{}, {"fts", "/dev", "chdir"}, "ok /dev/md0:b:b /dev/mdsimtest0:b:b /dev/mdsimtest1:b:b /dev:d /dev /dev /dev\n"},
        {{"fts64_open", "fts64_read", "fts64_children", "fts64_close"}, {"fts64", "/dev", "chdir"},
         "ok /dev/md0:b:b /dev/mdsimtest0:b:b /dev/mdsimtest1:b:b /dev:d /dev /dev /dev\n"},
    };
    for (const char* e : {"mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "mkstemps", "mkstemps64", "mkostemps",
                          "mkostemps64", "mkdtemp"}) {
        // The *s variants keep a suffix after the X's.
        const std::string tmpl = z + "/tmpXXXXXX" + (std::string(e).find("temps") != std::string::npos ? ".x" : "");
        const auto r = probe(m, {"mkstemp", tmpl, e});
        ASSERT_TRUE(r.out.starts_with("ok " + z + "/tmp")) << e << ": " << r.out << r.err;
        const std::string made = r.out.substr(3, r.out.find(' ', 3) - 3);
        EXPECT_EQ(r.out, "ok " + made + (e == std::string("mkdtemp") ? " d\n" : " f\n")) << e;
        EXPECT_NE(made, tmpl) << e;
        EXPECT_EQ(made.size(), tmpl.size()) << e;
        EXPECT_TRUE(std::filesystem::exists(m.real(made))) << e << " " << made;
        reached.insert(e);
    }
    {
        // The kernel's answer for the real file behind the node, which the
        // real machine lacks (ENOENT).
        char room[sizeof(file_handle) + MAX_HANDLE_SZ];
        auto* h = reinterpret_cast<file_handle*>(room);
        h->handle_bytes = MAX_HANDLE_SZ;
        int mount_id = 0;
        const int rc = name_to_handle_at(AT_FDCWD, m.real(n0).c_str(), h, &mount_id, 0);
        expect({"name_to_handle_at"}, {"name_to_handle_at", n0}, rc == 0 ? "ok\n" : real_answer(-1));
    }
    for (const auto& [entries, args, expected] : more_steps) {
        const auto r = probe(m, args);
        ASSERT_EQ(comparable(args, r.out), comparable(args, expected)) << args[0] << " " << args[1] << ": " << r.err;
        reached.insert(entries.begin(), entries.end());
    }
    // A stream reopened on a file of the machine reads it.
    write_file(m.real(z + "/c1"), "plain\n");
    for (const char* e : {"freopen", "freopen64"}) expect({e}, {e, z + "/c1"}, "plain\n");

    // Waiting for a change: the probe polls, another process fails a member.
    for (const auto& [entry, expected] :
         std::vector<std::pair<std::string, std::string>>{{"poll", "ok 1 revents=0xa\n"}, {"__poll_chk", "ok 1 revents=0xa\n"}}) {
        program_options options;
        options.hang_limit = std::chrono::seconds(60);
        started_program waiting(m.run_argv({MDSIM_PROBE, entry, md, "30000"}), options);
        ASSERT_TRUE(wait_until([&] { return waiting.err_so_far() == "polling\n"; }, std::chrono::seconds(60)));
        // The second is the last path, never failed; md_error tells of the event all the same.
        const auto failed = m.mdsim({"fail", m.root(), "md0", entry == "poll" ? "mdsimtest0" : "mdsimtest1"});
        ASSERT_TRUE(failed.exit_status == 0 || failed.err.ends_with(": its last path is never failed\n")) << failed.err;
        EXPECT_EQ(waiting.finish().out, expected) << entry;
        reached.insert(entry);
    }
    // select and pselect: the event is an exception; epoll: EPOLLPRI|EPOLLERR with the caller's data.
    const std::vector<std::tuple<std::string, std::string, std::string>> waits = {
        {"select", "restore", "ok 1 read=0 except=1\n"},
        {"pselect", "fail", "ok 1 read=0 except=1\n"},
        {"epoll_wait", "restore", "ok 1 events=0xa data=42\n"},
        {"epoll_pwait", "fail", "ok 1 events=0xa data=42\n"},
        {"epoll_pwait2", "restore", "ok 1 events=0xa data=42\n"},
    };
    for (const auto& [entry, change, expected] : waits) {
        program_options options;
        options.hang_limit = std::chrono::seconds(60);
        started_program waiting(m.run_argv({MDSIM_PROBE, entry, md, "30000"}), options);
        ASSERT_TRUE(wait_until([&] { return waiting.err_so_far() == "polling\n"; }, std::chrono::seconds(60)));
        ASSERT_EQ(m.mdsim({change, m.root(), "md0", "mdsimtest0"}).exit_status, 0);
        EXPECT_EQ(waiting.finish().out, expected) << entry;
        reached.insert(entry);
        if (entry.starts_with("epoll")) reached.insert("epoll_ctl");
    }

    // Sleeps scaled to nothing: unscaled, they would outlast the hang limit.
    program_options quick;
    quick.env = {"MDSIM_SLEEP_SCALE=0"};
    quick.hang_limit = std::chrono::seconds(30);
    for (const char* e : {"sleep", "nanosleep", "clock_nanosleep"}) expect({e}, {e, "600"}, "ok\n", quick);

    // Programs started from inside (a_program_started_outside_the_machine_is_named).
    for (const char* e : {"execve", "execv", "execvp", "execvpe", "execl", "execlp", "execle", "fexecve", "posix_spawn",
                          "posix_spawnp"}) {
        expect({e}, {"exec", e, "/bin/echo"}, "ran\n");
    }
    EXPECT_EQ(reached, exported_names()) << "every exported name has a row above";
}

// The status file is a real descriptor: every way of reading it reads what
// the kernel serves, as a seq_file such as /proc/version is read.
TEST_F(entry_points, the_status_file_reads_alike_whatever_reads_it) {
    const std::string md = "/proc/mdstat";
    struct case_t {
        std::vector<std::string> command;
        std::string out;
        int status = 0;
    };
    const case_t cases[] = {
        {.command = {"sh", "-c", "cat < /proc/mdstat"}, .out = status},
        {.command = {"sh", "-c", "exec 3< /proc/mdstat; cat <&3; stat -L -c '%s %a' /proc/self/fd/3"},
         .out = status + "0 444\n"},
        {.command = {MDSIM_PROBE, "fdopen", md}, .out = status},
        {.command = {MDSIM_PROBE, "readv", md}, .out = status},
        {.command = {MDSIM_PROBE, "reopen", md}, .out = status + "ok f 0:0 0444 size=0\n"},
        {.command = {MDSIM_PROBE, "fork-offset", md}, .out = "ok at=30 " + status.substr(20, 10) + "\n"},
        {.command = {MDSIM_PROBE, "closed-behind", md, "close_range"}, .out = "ok read=pipe\n"},
        {.command = {MDSIM_PROBE, "closed-behind", md, "fclose"}, .out = "ok read=pipe\n"},
        {.command = {MDSIM_PROBE, "open-flags", md, "path"}, .out = "err EBADF\n", .status = 1},
        {.command = {MDSIM_PROBE, "open-flags", md, "directory"}, .out = "err ENOTDIR\n", .status = 1},
        {.command = {MDSIM_PROBE, "lseek", md}, .out = "err EINVAL\n", .status = 1},
        {.command = {MDSIM_PROBE, "select", md, "0"}, .out = "ok 0 read=0 except=0\n"},
        {.command = {MDSIM_PROBE, "select", md, "0", "read"}, .out = "ok 1 read=1 except=0\n"},
        {.command = {MDSIM_PROBE, "epoll_wait", md, "0"}, .out = "ok 0\n"},
        {.command = {MDSIM_PROBE, "epoll_wait", md, "0", "read"}, .out = "ok 1 events=0x1 data=42\n"},
    };
    for (const case_t& c : cases) {
        const auto r = m.run(c.command);
        EXPECT_EQ(r.out, c.out) << c.command.back() << ": " << r.err;
        EXPECT_EQ(r.exit_status, c.status) << c.command.back();
    }
}

TEST_F(entry_points, a_status_descriptor_inherited_across_exec_is_signalled) {
    program_options options;
    options.hang_limit = std::chrono::seconds(60);
    started_program waiting(
        m.run_argv({"sh", "-c", std::string("exec 3< /proc/mdstat; exec ") + MDSIM_PROBE + " poll-fd 3 30000"}), options);
    ASSERT_TRUE(wait_until([&] { return waiting.err_so_far() == "polling\n"; }, std::chrono::seconds(60)));
    ASSERT_EQ(m.mdsim({"fail", m.root(), "md0", "mdsimtest0"}).exit_status, 0);
    EXPECT_EQ(waiting.finish().out, "ok 1 revents=0xa\n");
}

// The status file to every call that names a file: what the kernel answers
// for /proc/mdstat, a file of proc that belongs to root, mode 0444.
TEST_F(entry_points, the_status_file_answers_as_the_kernel_does_for_proc_mdstat) {
    const std::string md = "/proc/mdstat";
    struct statfs proc;
    ASSERT_EQ(statfs("/proc", &proc), 0);
    char proc_fs[128];
    snprintf(proc_fs, sizeof proc_fs, "ok type=0x%lx fsid=%x:%x\n", static_cast<unsigned long>(proc.f_type),
             proc.f_fsid.__val[0], proc.f_fsid.__val[1]);
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } rows[] = {
        {{"creat", md}, "err EACCES\n"},
        {{"truncate", md, "0"}, "err EACCES\n"},
        {{"chmod", md, "0600"}, "err EPERM\n"},
        {{"fchmodat", md, "0600"}, "err EPERM\n"},
        {{"chown", md}, "err EPERM\n"},
        {{"fchownat", md}, "err EPERM\n"},
        {{"utime", md}, "err EPERM\n"},
        {{"utime", md, "now"}, "err EACCES\n"},
        {{"utimensat", md}, "err EPERM\n"},
        // proc is a file system of its own, and the name exists.
        {{"link", md, "/dev/x"}, "err EXDEV\n"},
        {{"link", "/dev/mdsimtest0", md}, "err EEXIST\n"},
        {{"rename", md, "/dev/x"}, "err EXDEV\n"},
        {{"rename", "/dev/mdsimtest0", md}, "err EXDEV\n"},
        {{"symlink", "x", md}, "err EEXIST\n"},
        {{"unlink", md}, "err EACCES\n"},
        {{"remove", md}, "err EACCES\n"},
        {{"rmdir", md}, "err ENOTDIR\n"},
        {{"mkdir", md}, "err EEXIST\n"},
        {{"mkfifo", md}, "err EEXIST\n"},
        {{"mknod", md, "8", "1"}, "err EEXIST\n"},
        {{"readlink", md}, "err EINVAL\n"},
        {{"realpath", md}, "ok /proc/mdstat\n"},
        {{"canonicalize_file_name", "/proc/../proc/mdstat"}, "ok /proc/mdstat\n"},
        {{"statfs", md}, proc_fs},
        {{"eaccess", md}, "ok\n"},
        {{"euidaccess", md}, "ok\n"},
        {{"getxattr", md}, "err EOPNOTSUPP\n"},
        {{"setxattr", md}, "err EOPNOTSUPP\n"},
        {{"listxattr", md}, "ok size=0\n"},
        {{"name_to_handle_at", md}, "err EOPNOTSUPP\n"},
        {{"chdir", md}, "err ENOTDIR\n"},
        {{"opendir", md}, "err ENOTDIR\n"},
        {{"scandir", md}, "err ENOTDIR\n"},
        {{"glob", md}, "ok /proc/mdstat\n"},
        {{"ftw", md}, "ok /proc/mdstat:f\n"},
        {{"mkstemp", md}, "err EINVAL\n"},
    };
    for (const auto& r : rows) {
        const auto result = probe(m, r.args);
        EXPECT_EQ(result.out, r.expected) << r.args[0] << " " << r.args[1] << ": " << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(m.real("/dev/x")));
}

// Every entry point of libc that names a file or a directory, by family.
// Each is wrapped (and so reached by the test above), or not reached, for
// the reason given (and README.md says so).
const std::vector<std::string> libc_path_entry_points = {
    "open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2", "creat", "creat64",
    "fopen", "fopen64", "freopen", "freopen64", "name_to_handle_at", "mkstemp", "mkstemp64", "mkostemp", "mkostemp64",
    "mkstemps", "mkstemps64", "mkostemps", "mkostemps64", "mkdtemp",
    "stat", "stat64", "lstat", "lstat64", "fstatat", "fstatat64", "statx", "__xstat", "__xstat64", "__lxstat",
    "__lxstat64", "__fxstatat", "__fxstatat64",
    "access", "faccessat", "euidaccess", "eaccess",
    "link", "linkat", "symlink", "symlinkat", "rename", "renameat", "renameat2",
    "unlink", "unlinkat", "remove", "rmdir", "mkdir", "mkdirat",
    "chmod", "lchmod", "fchmodat", "chown", "lchown", "fchownat",
    "truncate", "truncate64", "utime", "utimes", "lutimes", "futimesat", "utimensat",
    "readlink", "readlinkat", "__readlink_chk", "__readlinkat_chk", "realpath", "__realpath_chk",
    "canonicalize_file_name",
    "statfs", "statfs64", "statvfs", "statvfs64", "pathconf",
    "mkfifo", "mkfifoat", "mknod", "mknodat", "__xmknod", "__xmknodat",
    "getxattr", "lgetxattr", "listxattr", "llistxattr", "setxattr", "lsetxattr", "removexattr", "lremovexattr",
    "inotify_add_watch", "opendir", "scandir", "scandir64", "scandirat", "scandirat64", "glob", "glob64", "ftw", "ftw64", "nftw", "nftw64",
    "fts_open", "fts64_open",
    "chdir", "getcwd", "__getcwd_chk", "getwd", "__getwd_chk", "get_current_dir_name",
};
const std::map<std::string, std::string> libc_path_entry_points_not_reached = {
    {"chroot", "a superuser's call that changes what every path means"},
    {"mount", "a superuser's call on the host's kernel"},
    {"umount", "a superuser's call on the host's kernel"},
    {"umount2", "a superuser's call on the host's kernel"},
    {"swapon", "a superuser's call on the host's kernel"},
    {"swapoff", "a superuser's call on the host's kernel"},
    {"acct", "a superuser's call on the host's kernel"},
    {"quotactl", "a superuser's call on the host's kernel"},
    {"fanotify_mark", "a superuser's watch of the host's files"},
    {"execveat", "an exec by descriptor and name, without the check fexecve gets"},
};

// The names libc.so.6 of this process defines.
std::set<std::string> libc_names() {
    std::ifstream maps("/proc/self/maps");
    std::string line, libc;
    while (std::getline(maps, line))
        if (const size_t at = line.find('/'); at != std::string::npos && line.find("/libc.so.6") != std::string::npos)
            libc = line.substr(at);
    EXPECT_FALSE(libc.empty()) << "libc.so.6 is not mapped";
    const auto r = run_program({"nm", "-D", "--defined-only", libc});
    std::set<std::string> names;
    std::istringstream in(r.out);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

TEST(exports, every_libc_entry_point_that_names_a_file_is_wrapped) {
    const auto libc = libc_names();
    const auto ours = exported_names();
    for (const auto& name : libc_path_entry_points) {
        EXPECT_TRUE(libc.contains(name)) << name << " is no name of this libc";
        EXPECT_TRUE(ours.contains(name)) << name << " names a file but is not wrapped";
    }
    for (const auto& [name, why] : libc_path_entry_points_not_reached) {
        EXPECT_TRUE(libc.contains(name)) << name << " is no name of this libc";
        EXPECT_FALSE(ours.contains(name)) << name << " is wrapped: move it to the list above";
    }
    // What the layer wraps besides: descriptors, waiting and sleeping.
    std::set<std::string> others;
    for (const auto& name : ours)
        if (std::find(libc_path_entry_points.begin(), libc_path_entry_points.end(), name) == libc_path_entry_points.end())
            others.insert(name);
    EXPECT_EQ(others, (std::set<std::string>{"__fxstat", "__fxstat64", "__poll_chk", "__read_chk", "clock_nanosleep",
                                             "close", "closedir", "copy_file_range", "dup", "dup2", "dup3", "fchdir",
                                             "fclose", "fcntl", "fcntl64", "fileno", "fileno_unlocked", "fstat",
                                             "fstat64", "ftruncate", "ftruncate64", "ioctl", "lseek", "lseek64",
                                             "nanosleep", "poll", "pread", "pread64", "pwrite", "pwrite64", "read", "readdir", "readdir64",
                                             "execve", "execv", "execvp", "execvpe", "execl", "execlp", "execle",
                                             "fexecve", "posix_spawn", "posix_spawnp", "fts_read", "fts_children",
                                             "fts_close", "fts64_read", "fts64_children", "fts64_close",
                                             "sendfile", "sendfile64", "sleep", "write", "select", "pselect",
                                             "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2", "mmap", "mmap64",
                                             "fchmod", "fchown", "futimens"}));
}

// A program started from inside with what takes it out of the machine (an
// empty environment, a set-user-ID file) starts, as it would on the kernel,
// with a line that says so.
TEST_F(entry_points, a_program_started_outside_the_machine_is_named) {
    const std::string echo = "/bin/echo";
    for (const char* e : {"execve", "execv", "execvp", "execvpe", "execl", "execlp", "execle", "fexecve", "posix_spawn",
                          "posix_spawnp"}) {
        const auto r = probe(m, {"exec", e, echo, "empty"});
        EXPECT_EQ(r.out, "ran\n") << e;
        // In the machine's namespace it still sees the machine's files.
        EXPECT_EQ(r.err, std::string("mdsim-preload: ") + (e == std::string("fexecve") ? "fexecve" : echo.c_str()) +
                             " starts without MDSIM_ROOT: it runs on the machine's files without its md driver\n")
            << e;
        const auto inside = probe(m, {"exec", e, echo});
        EXPECT_EQ(inside.out + inside.err, "ran\n") << e;
    }
    auto preload_only = m.run_argv({MDSIM_PROBE, "exec", "execve", echo, "empty"});
    preload_only.insert(preload_only.begin() + 2, "--preload-only");
    EXPECT_EQ(run_program(preload_only).err,
              "mdsim-preload: " + echo + " starts without MDSIM_ROOT and runs outside the machine\n");
    if (geteuid() != 0) GTEST_SKIP() << "only a superuser can give a program to another user";
    if (const char* p = getenv("LD_PRELOAD"); p != nullptr && std::strstr(p, "vgpreload") != nullptr)
        GTEST_SKIP() << "under valgrind, which runs no set-user-ID program";
    temp_dir dir;
    const std::string other = dir / "echo";
    std::filesystem::copy_file(echo, other);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(other.c_str(), 04755), 0);
    const auto r = probe(m, {"exec", "execv", other});
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, "mdsim-preload: " + other +
                         " is set-user-ID or set-group-ID: it runs on the machine's files without its md driver\n");
}

// A node opened with O_PATH or O_DIRECT is the device it stands for: fstat
// shows it, and reads are refused as the kernel refuses them for such a
// descriptor of a block device (O_DIRECT: 512-byte aligned buffer and offset).
TEST_F(entry_points, a_node_opened_with_o_path_or_o_direct_is_a_device) {
    const struct {
        const char* flags;
        const char* use;
        const char* expected;
    } cases[] = {
        {.flags = "path", .use = "fstat", .expected = "ok b 8:17 0660 size=0\n"},
        {.flags = "path", .use = "read", .expected = "err EBADF\n"},
        {.flags = "path", .use = "pread-unaligned", .expected = "err EBADF\n"},
        {.flags = "direct", .use = "fstat", .expected = "ok b 8:17 0660 size=0\n"},
        {.flags = "direct", .use = "read", .expected = "ok read=512\n"},
        {.flags = "direct", .use = "unaligned", .expected = "err EINVAL\n"},
        {.flags = "direct", .use = "pread-unaligned", .expected = "err EINVAL\n"},
    };
    for (const auto& c : cases) {
        const auto r = probe(m, {"opened", "/dev/mdsimtest0", c.flags, c.use});
        EXPECT_EQ(r.out, c.expected) << c.flags << " " << c.use << ": " << r.err;
    }
    // The block layer's size requests, which it answers before the driver:
    // the size reads deliver: a member's as the scenario gives it, or its
    // share of the array (1024 blocks) and 128 KiB for a 0.90 superblock,
    // and the array's.
    EXPECT_EQ(probe(m, {"block-size", "/dev/mdsimtest0"}).out, "ok logical=512 physical=512 sectors=128 bytes=65536\n");
    EXPECT_EQ(probe(m, {"block-size", "/dev/mdsimtest1"}).out, "ok logical=512 physical=512 sectors=2304 bytes=1179648\n");
    EXPECT_EQ(probe(m, {"block-size", "/dev/md0"}).out, "ok logical=512 physical=512 sectors=2048 bytes=1048576\n");
    // An md device that no array runs on is made empty on its first open, as the driver makes it.
    ASSERT_EQ(m.mdsim({"mknod", m.root(), "/dev/md7", "9", "7"}).exit_status, 0);
    std::filesystem::remove(m.real("/mdsim/devices/b9:7"));
    EXPECT_EQ(probe(m, {"block-size", "/dev/md7"}).out, "ok logical=512 physical=512 sectors=0 bytes=0\n");
    // Any other node whose device is gone is no device; it still stats as the node.
    std::filesystem::remove(m.real("/mdsim/devices/b8:33"));
    EXPECT_EQ(probe(m, {"open", "/dev/mdsimtest1"}).out, "err ENXIO\n");
    EXPECT_EQ(probe(m, {"stat", "/dev/mdsimtest1"}).out, "ok b 8:33 0660 size=0\n");
}

// A node descriptor the program was given by whoever started it answers as
// a node: fstat, and the driver's requests on an array's node.
TEST_F(entry_points, a_node_descriptor_inherited_across_exec_is_a_node) {
    const struct {
        const char* node;
        std::vector<std::string> use;
        const char* expected;
    } cases[] = {
        {.node = "/dev/md0", .use = {"fstat"}, .expected = "ok b 9:0 0660 size=0\n"},
        {.node = "/dev/md0", .use = {"array-info"}, .expected = "ok level=-4 raid_disks=2 active_disks=2\n"},
        {.node = "/dev/md0", .use = {"disk-info", "1"},
         .expected = "ok number=1 major=8 minor=33 raid_disk=1 state=0x6\n"},
        {.node = "/dev/mdsimtest1", .use = {"fstat"}, .expected = "ok b 8:33 0660 size=0\n"},
        {.node = "/dev/mdsimtest1", .use = {"array-info"}, .expected = "err ENOTTY\n"},
    };
    for (const auto& c : cases) {
        std::string command = std::string("exec 3<") + c.node + "; exec " + MDSIM_PROBE + " inherited 3";
        for (const auto& word : c.use) command += " " + word;
        const auto r = m.run({"sh", "-c", command});
        EXPECT_EQ(r.out, c.expected) << c.node << " " << c.use[0] << ": " << r.err;
    }
    // Its data is the device's (a 0.90 superblock's magic at the start of
    // 64 KiB), not the record's.
    const auto r = m.run({"sh", "-c", "exec 3</dev/mdsimtest0; exec head -c 4 <&3 | od -An -tx1"});
    EXPECT_EQ(r.out, " fc 4e 2b a9\n") << r.err;
}

// A node closed behind the layer (close_range) leaves its number to the next
// file: a pipe there is a pipe to fstat, ioctl and read, whichever comes
// first, and another node's record there is that node.
TEST_F(entry_points, a_number_closed_behind_the_layer_is_what_it_is_now) {
    const std::string other = m.real("/dev/mdsimtest1");
    for (const char* first : {"fstat", "ioctl", "read"}) {
        expect({"fstat", "ioctl", "read"}, {"reused", "/dev/md0", "pipe", first},
               "ok p 0:0 ioctl=ENOTTY read=9 pipe data\n");
        expect({"fstat", "ioctl", "read"}, {"reused", "/dev/md0", other, first}, "ok b 8:33 ioctl=ENOTTY read=9\n");
        expect({"fstat", "ioctl", "read"}, {"reused", "/dev/mdsimtest1", m.real("/dev/md0"), first},
               "ok b 9:0 ioctl=ok read=9\n");
    }
}

// A handler that writes while the thread is inside close must not wait for it.
TEST_F(entry_points, a_signal_handler_may_write_while_the_thread_is_in_close) {
    program_options options;
    options.hang_limit = std::chrono::seconds(120);  // only catches a hang
    const auto r = probe(m, {"close-under-signals", "2000"}, options);
    EXPECT_FALSE(r.timed_out) << "hangs under the simulated md driver";
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);
}

TEST_F(entry_points, sleep_scale_must_be_a_factor_from_0_to_1) {
    for (const char* value : {"2", "x", "0.5s", "-1", ".", "0.0000000001"}) {
        program_options o;
        o.env = {std::string("MDSIM_SLEEP_SCALE=") + value};
        const auto r = probe(m, {"sleep", "1"}, o);
        EXPECT_EQ(r.out, "") << value;
        EXPECT_EQ(r.err, std::string("mdsim-preload: MDSIM_SLEEP_SCALE=\"") + value +
                             "\" is not a decimal number from 0 to 1\n")
            << value;
        EXPECT_EQ(r.signal, SIGABRT) << value;
    }
    program_options half;
    half.env = {"MDSIM_SLEEP_SCALE=0.001"};
    EXPECT_EQ(probe(m, {"sleep", "1"}, half).out, "ok\n");
}

// ---- What the layer costs on paths it does not redirect

// System calls by name, from the summary of strace -c -f.
std::map<std::string, long> syscall_counts(const std::string& summary) {
    std::map<std::string, long> counts;
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 5 && f.back() != "total" && std::isdigit(static_cast<unsigned char>(f[3][0])))
            counts[f.back()] = std::stol(f[3]);
    }
    return counts;
}

TEST(pass_through, a_tree_walk_outside_the_machine_makes_the_system_calls_it_makes_natively) {
    if (run_program({"strace", "-o", "/dev/null", "true"}).exit_status != 0)
        GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace not permitted)";
    // 2,000 files, each stat'ed by find: any system call the layer added per
    // call would show thousands of times.
    temp_dir tree;
    for (int d = 0; d < 40; ++d) {
        std::filesystem::create_directory(tree / ("d" + std::to_string(d)));
        for (int f = 0; f < 50; ++f) write_file(tree / ("d" + std::to_string(d) + "/f" + std::to_string(f)), "");
    }
    sim_machine m;
    m.create("node /dev/sda1 8 1\narray md0 multipath\nmember sda1\n");
    const std::vector<std::string> walk = {"find", tree.path(), "-size", "-1"};
    auto traced = [&](const std::vector<std::string>& argv, const std::string& file) {
        std::vector<std::string> command = {"strace", "-f", "-c", "-o", file};
        command.insert(command.end(), argv.begin(), argv.end());
        program_options o;
        o.unset_env = {"LD_PRELOAD", "MDSIM_ROOT"};
        o.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
        const auto r = run_program(command, o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return syscall_counts(read_file(file));
    };
    const auto native = traced(walk, tree / "native.txt");
    const auto simulated = traced(m.run_argv(walk), tree / "simulated.txt");
    // What the layer and mdsim need to start (the machine's namespace, loading
    // the library, the sanitizer runtime in such a build) is a constant: the
    // same program that walks nothing shows it.
    const std::vector<std::string> nothing = {"find", tree.path() + "/d0/f0"};
    const auto native_start = traced(nothing, tree / "native-start.txt");
    const auto simulated_start = traced(m.run_argv(nothing), tree / "simulated-start.txt");
    ASSERT_GE(native.count("newfstatat") ? native.at("newfstatat") : 0, 2000) << "find stats every file";
    constexpr long slack = 10;  // far below one a file
    for (const char* call : {"newfstatat", "statx", "openat", "close", "getdents64", "fcntl", "read", "pread64",
                             "lseek", "rt_sigprocmask", "readlink", "poll", "flock"}) {
        const auto count = [&](const std::map<std::string, long>& counts) {
            return counts.count(call) ? counts.at(call) : 0;
        };
        const long n = count(native) - count(native_start);
        const long s = count(simulated) - count(simulated_start);
        EXPECT_LE(s, n + slack) << call << ": " << s << " for the walk under the simulated md driver, " << n
                                << " natively";
    }
}

TEST(pass_through, fstat_and_other_requests_on_descriptors_the_machine_lacks_add_no_system_call) {
    if (run_program({"strace", "-o", "/dev/null", "true"}).exit_status != 0)
        GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace not permitted)";
    // fstat and FIONREAD on a pipe, and cat of files beside the machine (on
    // its file system; empty and larger than a record), 2,000 against 2 of
    // each: what the many add under the simulated md driver is what they add natively,
    // whatever the start costs (the sanitizer runtime's in such a build).
    temp_dir work;
    for (int f = 0; f < 1000; ++f) {
        write_file(work / ("e" + std::to_string(f)), "");
        write_file(work / ("l" + std::to_string(f)), std::string(100, 'x'));
    }
    sim_machine m;
    m.create("node /dev/sda1 8 1\narray md0 multipath\nmember sda1\n");
    auto cat = [&](int files) {
        std::vector<std::string> argv = {"cat"};
        for (int f = 0; f < files / 2; ++f) {
            argv.push_back(work / ("e" + std::to_string(f)));
            argv.push_back(work / ("l" + std::to_string(f)));
        }
        return argv;
    };
    auto traced = [&](const std::vector<std::string>& argv) {
        const std::string file = work / "trace.txt";
        std::vector<std::string> command = {"strace", "-f", "-c", "-o", file};
        command.insert(command.end(), argv.begin(), argv.end());
        program_options o;
        o.unset_env = {"LD_PRELOAD", "MDSIM_ROOT"};
        o.env = {"ASAN_OPTIONS=detect_leaks=0"};
        const auto r = run_program(command, o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return syscall_counts(read_file(file));
    };
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
        {{MDSIM_PROBE, "pass-loop", "2"}, {MDSIM_PROBE, "pass-loop", "2000"}},
        {cat(2), cat(2000)},
    };
    for (const auto& [few, many] : pairs) {
        auto native_few = traced(few);
        auto native_many = traced(many);
        auto simulated_few = traced(m.run_argv(few));
        auto simulated_many = traced(m.run_argv(many));
        // (read is left out: the sanitizer runtime reads /proc/self/maps as
        // the program's memory grows; the layer itself reads with pread.)
        for (const char* call : {"newfstatat", "fstat", "ioctl", "pread64", "readlink", "fcntl", "openat"}) {
            const long native = native_many[call] - native_few[call];
            const long simulated = simulated_many[call] - simulated_few[call];
            EXPECT_LE(simulated, native) << many[0] << " " << call << ": " << simulated << " more under the simulated md driver, "
                                         << native << " natively";
        }
    }
}

TEST(pass_through, each_read_of_a_raw_status_file_is_one_read_of_the_file_itself) {
    if (run_program({"strace", "-o", "/dev/null", "true"}).exit_status != 0)
        GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace not permitted)";
    // dd reading 2,000 blocks against dd reading none, both under the
    // simulated md driver: what the reads add is one read each of the program's own
    // descriptor, which is the raw file, and what the first read from offset 0
    // does, whatever the start costs (the sanitizer runtime's in such a build).
    sim_machine m;
    m.create("");
    std::string content;
    for (int i = 0; content.size() < 2000 * 4096; ++i) content += "md" + std::to_string(i) + " : active raid1 sda1[0]\n";
    content.resize(2000 * 4096);
    m.set_mdstat(content);
    temp_dir work;
    auto traced = [&](const char* blocks) {
        const std::string file = work / ("dd" + std::string(blocks) + ".txt");
        std::vector<std::string> command = {"strace", "-f", "-c", "-o", file};
        for (const auto& a : m.run_argv({"dd", "if=/proc/mdstat", "of=/dev/null", "bs=4096", std::string("count=") + blocks}))
            command.push_back(a);
        program_options o;
        o.unset_env = {"LD_PRELOAD", "MDSIM_ROOT"};
        o.env = {"ASAN_OPTIONS=detect_leaks=0"};
        const auto r = run_program(command, o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return syscall_counts(read_file(file));
    };
    auto none = traced("0");
    auto all = traced("2000");
    EXPECT_GE(all["read"] - none["read"], 2000) << "each read, in the raw file";
    EXPECT_LE(all["read"] - none["read"], 2004) << "each read, in the raw file, and the state's at offset 0";
    // At the first read: where the offset is, the state file read and the raw
    // file looked at, under the guard; no copy of the raw file.
    for (const char* call : {"pread64", "newfstatat", "fstat", "statx", "openat", "close", "fcntl", "lseek", "rt_sigprocmask",
                             "mmap", "munmap", "brk", "flock"})
        EXPECT_LE(all[call] - none[call], 4) << call;
}


}  // namespace
