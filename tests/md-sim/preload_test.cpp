// The preload layer as real programs meet it: every wrapped entry point is
// reached by the probe program, and common tools run inside a machine.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "sim_support.h"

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

TEST_F(preload, every_stat_entry_shows_a_node_record_as_a_block_device) {
    for (const auto& entry : stat_entries) {
        const auto r = m.probe({entry, "/dev/sdb1"});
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
        EXPECT_EQ(m.probe({entry, real}).out, "err ENOENT\n") << entry << " " << real;
    }
    for (const auto& entry : {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2",
                              "__openat64_2", "fopen", "fopen64", "access", "faccessat"})
        EXPECT_EQ(m.probe({entry, real}).out, "err ENOENT\n") << entry << " " << real;
}

TEST_F(preload, pass_through_devices_stay_real) {
    EXPECT_EQ(m.probe({"stat", "/dev/null"}).out, "ok c 1:3 0666 size=0\n");
    EXPECT_EQ(m.probe({"open", "/dev/zero"}).out, "ok read=10\n");
}

TEST_F(preload, every_open_entry_reads_data_from_a_node) {
    for (const auto& entry : {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2",
                              "__openat64_2", "__read_chk"})
        EXPECT_EQ(m.probe({entry, "/dev/sdb1"}).out, "ok read=10\n") << entry;
    EXPECT_EQ(m.probe({"pread", "/dev/sdb1"}).out, "ok read=16\n");
    const auto r = m.run({"sh", "-c", "head -c 10 /dev/sdb1 | od -An -tx1"});
    EXPECT_EQ(r.out, " 00 00 00 00 00 00 00 00 00 00\n") << r.err;
}

TEST_F(preload, raw_status_file_is_served_verbatim) {
    std::string content = "Personalities : [multipath] \nmd0 : active multipath sdb1[1] sda1[0](F)\n";
    content += std::string("\0\x01garbage\xff", 11);
    content += std::string(1 << 20, 'x');  // a megabyte line
    content += "\nunused devices: <none>";  // no final newline
    write_file(m / "proc/mdstat", content);
    for (const auto& entry : {"fopen", "fopen64", "cat"}) {
        const auto r = m.probe({entry, "/proc/mdstat"});
        EXPECT_TRUE(r.out == content) << entry << ": " << r.out.size() << " bytes instead of " << content.size();
    }
    const auto r = m.run({"cat", "/proc/mdstat"});
    EXPECT_TRUE(r.out == content) << "cat: " << r.out.size() << " bytes; " << r.err;
    EXPECT_EQ(m.probe({"stat", "/proc/mdstat"}).out, "ok f 0:0 0" +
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
        EXPECT_EQ(m.probe({entry, "/proc/mdstat"}).out, "err ENOENT\n") << entry;
}

TEST_F(preload, programs_make_and_remove_nodes_in_the_run_directory) {
    // The run directory does not exist yet: mknod fails as on a real machine.
    EXPECT_EQ(m.probe({"mknod", "/var/run/zelmo/md0", "9", "0"}).out, "err ENOENT\n");
    EXPECT_EQ(m.probe({"mkdir", "/var"}).out, "ok\n");
    EXPECT_EQ(m.probe({"mkdirat", "/var/run"}).out, "ok\n");
    EXPECT_EQ(m.probe({"mkdir", "/var/run/zelmo"}).out, "ok\n");
    EXPECT_EQ(m.probe({"mkdir", "/var/run/zelmo"}).out, "err EEXIST\n");
    EXPECT_EQ(m.probe({"stat", "/var/run/zelmo"}).out.substr(0, 5), "ok d ");
    EXPECT_TRUE(std::filesystem::is_directory(m / "var/run/zelmo"));

    // Made as the control library makes them: 060600 with the classic number.
    EXPECT_EQ(m.probe({"mknod-classic", "/var/run/zelmo/md3", "9", "3"}).out, "ok\n");
    EXPECT_EQ(m.probe({"stat", "/var/run/zelmo/md3"}).out, "ok b 9:3 0600 size=0\n");
    EXPECT_EQ(read_file(m / "var/run/zelmo/md3"), "mdsim-node b 9 3\n");
    EXPECT_EQ(m.probe({"mknod", "/var/run/zelmo/md3", "9", "3"}).out, "err EEXIST\n");
    EXPECT_EQ(m.probe({"mknodat", "/var/run/zelmo/md0_disk1", "8", "17"}).out, "ok\n");
    EXPECT_EQ(m.probe({"__xmknod", "/var/run/zelmo/md0_disk2", "7", "300"}).out, "ok\n");
    EXPECT_EQ(m.probe({"stat", "/var/run/zelmo/md0_disk2"}).out, "ok b 7:300 0600 size=0\n");
    EXPECT_EQ(m.probe({"opendir", "/var/run/zelmo"}).out, "ok md0_disk1 md0_disk2 md3\n");
    EXPECT_EQ(m.probe({"unlink", "/var/run/zelmo/md3"}).out, "ok\n");
    EXPECT_EQ(m.probe({"unlinkat", "/var/run/zelmo/md0_disk1"}).out, "ok\n");
    EXPECT_EQ(m.probe({"unlink", "/var/run/zelmo/md3"}).out, "err ENOENT\n");
    EXPECT_EQ(m.probe({"access", "/var/run/zelmo/md0_disk2"}).out, "ok\n");
    EXPECT_EQ(m.probe({"faccessat", "/var/run/zelmo/md3"}).out, "err ENOENT\n");
    EXPECT_EQ(m.probe({"rmdir", "/var/run/zelmo"}).out, "err ENOTEMPTY\n");

    // Other places under /var stay real.
    EXPECT_FALSE(std::filesystem::exists(m / "var/lib"));
    EXPECT_EQ(m.probe({"stat", "/var/lib"}).out.substr(0, 5), "ok d ");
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
    EXPECT_EQ(r.out, "/dev:\ndisk\nsdb1\n\n/dev/disk:\nsdc\n") << r.err;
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
    const auto r = m.probe({"stat", "/dev/sdb1"}, o);
    EXPECT_EQ(r.err, "mdsim: stat /dev/sdb1 -> " + m.root() + "/dev/sdb1 (ok)\n");
    EXPECT_EQ(m.probe({"stat", "/dev/sdb1"}).err, "");
}

}  // namespace
