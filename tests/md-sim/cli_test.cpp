// SPDX-License-Identifier: GPL-2.0-or-later
// The mdsim command: running programs inside a machine and its errors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

TEST(mdsim_run, the_program_keeps_its_own_exit_status_and_signals) {
    sim_machine m;
    EXPECT_EQ(m.run({"sh", "-c", "exit 7"}).exit_status, 7);
    const auto killed = m.run({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.signal, 15);
    EXPECT_EQ(killed.exit_status, -1);
    // No process of mdsim stands between: the program is mdsim's process itself.
    const auto r = m.run({"sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline"});
    EXPECT_EQ(r.out, "sh -c tr '\\0' ' ' < /proc/$$/cmdline ");
    const auto env = m.mdsim({"run", m.root(), "printenv", "MDSIM_ROOT"});
    EXPECT_EQ(env.out, std::filesystem::canonical(m.root()).string() + "\n");
}

TEST(mdsim_run, its_preload_comes_first_and_the_callers_after) {
    sim_machine m;
    const std::string ours = std::filesystem::canonical(MDSIM_PRELOAD).string();
    const std::string first = std::string(ZELMO_SANITIZER_PRELOAD).empty() ? ours : ZELMO_SANITIZER_PRELOAD " " + ours;
    const struct {
        std::optional<std::string> caller;  // nullopt: LD_PRELOAD unset
        std::string expected;
    } cases[] = {
        {.caller = std::nullopt, .expected = first},
        {.caller = "", .expected = first},
        {.caller = "/nonexistent/a.so:/nonexistent/b.so  /nonexistent/c.so:",
         .expected = first + " /nonexistent/a.so /nonexistent/b.so /nonexistent/c.so"},
        // What the caller preloaded already is not repeated.
        {.caller = "/nonexistent/a.so " + first + ":/nonexistent/b.so",
         .expected = first + " /nonexistent/a.so /nonexistent/b.so"},
    };
    for (const auto& c : cases) {
        program_options options;
        if (c.caller) options.env = {"LD_PRELOAD=" + *c.caller};
        else options.unset_env = {"LD_PRELOAD"};
        const auto r = m.mdsim({"run", m.root(), "--", "printenv", "LD_PRELOAD"}, options);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected + "\n") << c.caller.value_or("unset");
    }
}

TEST(mdsim_run, a_missing_program_is_reported) {
    sim_machine m;
    const auto r = m.run({"/nonexistent/program"});
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_EQ(r.err, "mdsim: cannot run /nonexistent/program: No such file or directory\n");
}

// The usage text is what mdsim --help prints.
std::string usage_text() {
    const auto r = run_program({MDSIM_CLI, "--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: mdsim create ROOT SCENARIO\n")) << r.out;
    return r.out;
}

TEST(mdsim_cli, usage_errors_exit_2_with_the_problem_and_the_usage) {
    sim_machine m;
    const std::string usage = usage_text();
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{}, "missing command"},
        {{"frobnicate"}, "unknown command: frobnicate"},
        {{"run"}, "run: missing ROOT"},
        {{"run", m.root(), "--"}, "run: missing COMMAND"},
        {{"mknod", m.root(), "/dev/sda"}, "mknod: expected ROOT PATH MAJOR MINOR"},
        {{"mknod", m.root(), "/dev/sda", "8x", "0"}, "mknod: bad MAJOR: 8x"},
        {{"mknod", m.root(), "/dev/sda", "8", "-1"}, "mknod: bad MINOR: -1"},
        {{"mknod", m.root(), "/dev/sda", "4096", "0"}, "mknod: bad MAJOR: 4096"},
        {{"mknod", m.root(), "/dev/sda", "8", "1048576"}, "mknod: bad MINOR: 1048576"},
        {{"create", m.root()}, "create: expected ROOT SCENARIO"},
        {{"fail", m.root(), "md0"}, "fail: expected ROOT mdN MEMBER"},
        {{"restore", m.root(), "sda", "loop0"}, "restore: bad array name: sda"},
        {{"inject", m.root()}, "inject: expected ROOT WHAT..."},
        {{"finish", m.root()}, "finish: expected ROOT mdN"},
        {{"finish", m.root(), "sda"}, "finish: bad array name: sda"},
        {{"mdstat"}, "mdstat: expected ROOT"},
        {{"record", m.root()}, "record: takes no arguments"},
    };
    for (const auto& c : cases) {
        const auto r = m.mdsim(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.problem;
        EXPECT_EQ(r.err, "mdsim: " + c.problem + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(mdsim_cli, mknod_errors_name_the_path) {
    sim_machine m;
    EXPECT_EQ(m.mdsim({"mknod", m.root(), "/dev/sda", "8", "0"}).exit_status, 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"mknod", m.root(), "/dev/sda", "8", "0"}, "mdsim: /dev/sda: File exists\n"},
        {{"mknod", m.root(), "/etc/sda", "8", "0"}, "mdsim: /etc/sda: not a path of the simulated machine\n"},
        {{"mknod", m / "missing", "/dev/sda", "8", "0"}, "mdsim: " + (m / "missing") + ": not a directory\n"},
        {{"run", m / "missing", "true"}, "mdsim: " + (m / "missing") + ": not a directory\n"},
    };
    for (const auto& c : cases) {
        const auto r = m.mdsim(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(mdsim_create, a_malformed_scenario_makes_no_machine) {
    temp_dir dir;
    write_file(dir / "bad.scn", "node /dev/loop0 7 0\narray md0 raid1\nmember loop0\nmember loop1\n");
    const auto r = run_program({MDSIM_CLI, "create", dir / "machine", dir / "bad.scn"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, dir / "bad.scn" + ":4: member loop1: no device number (give dev=MAJOR:MINOR or a node /dev/loop1)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "machine"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const auto missing = run_program({MDSIM_CLI, "create", dir / "machine", dir / "none.scn"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "mdsim: " + (dir / "none.scn") + ": No such file or directory\n");

    write_file(dir / "full/x", "");
    write_file(dir / "good.scn", "");
    const auto full = run_program({MDSIM_CLI, "create", dir / "full", dir / "good.scn"});
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "mdsim: " + (dir / "full") + ": exists and is not an empty directory\n");
}

TEST(mdsim_create, a_machine_from_a_scenario) {
    temp_dir dir;
    write_file(dir / "m.scn",
               "personalities multipath\n"
               "dir /var/run/zelmo\n"
               "node /var/run/zelmo/md0 9 0\n"
               "node /dev/sda1 8 1\n"
               "node /dev/sdb1 8 17\n"
               "array md0 multipath metadata=0.90 blocks=4096\n"
               "member sda1\n"
               "member sdb1\n");
    std::filesystem::create_directory(dir / "machine");  // an empty directory may stand there
    const auto r = run_program({MDSIM_CLI, "create", dir / "machine", dir / "m.scn"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "machine/var/run/zelmo/md0"), "mdsim-node b 9 0\n");
    EXPECT_EQ(read_file(dir / "machine/dev/sdb1"), "mdsim-node b 8 17\n");
    const std::string mdstat =
        "Personalities : [multipath] \n"
        "md0 : active multipath sdb1[1] sda1[0]\n"
        "      4096 blocks [2/2] [UU]\n"
        "      \n"
        "unused devices: <none>\n";
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "machine"}).out, mdstat);

    // Members failed and brought back from the command line, by name or number.
    EXPECT_EQ(run_program({MDSIM_CLI, "fail", dir / "machine", "md0", "sda1"}).exit_status, 0);
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "machine"}).out,
              "Personalities : [multipath] \n"
              "md0 : active multipath sdb1[1] sda1[2](F)\n"
              "      4096 blocks [2/1] [_U]\n"
              "      \n"
              "unused devices: <none>\n");
    EXPECT_EQ(run_program({MDSIM_CLI, "remove", dir / "machine", "0", "8:1"}).exit_status, 0);
    EXPECT_EQ(run_program({MDSIM_CLI, "restore", dir / "machine", "md0", "/dev/sda1"}).exit_status, 0);
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "machine"}).out,
              "Personalities : [multipath] \n"
              "md0 : active multipath sda1[0] sdb1[1]\n"
              "      4096 blocks [2/2] [UU]\n"
              "      \n"
              "unused devices: <none>\n");
    const auto no_member = run_program({MDSIM_CLI, "fail", dir / "machine", "md0", "sdq"});
    EXPECT_EQ(no_member.exit_status, 1);
    EXPECT_EQ(no_member.err, "mdsim: md0: sdq is no member\n");
    const auto no_array = run_program({MDSIM_CLI, "fail", dir / "machine", "md5", "sda1"});
    EXPECT_EQ(no_array.err, "mdsim: md5: no such array\n");
    const auto no_machine = run_program({MDSIM_CLI, "fail", dir.path(), "md0", "sda1"});
    EXPECT_EQ(no_machine.err, "mdsim: " + dir.path() + ": no simulated md driver (make one with mdsim create)\n");
}

TEST(mdsim_cli, finish_ends_a_held_recovery) {
    temp_dir dir;
    write_file(dir / "m.scn",
               "personalities raid1\n"
               "array md2 raid1 metadata=0.90 blocks=4032 disks=2 recovery=held\n"
               "member loop1 dev=7:1 desc=1 role=1\n"
               "member loop0 dev=7:0 desc=2 role=0 recovering\n");
    ASSERT_EQ(run_program({MDSIM_CLI, "create", dir / "m", dir / "m.scn"}).exit_status, 0);
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "m"}).out,
              "Personalities : [raid1] \n"
              "md2 : active raid1 loop0[2] loop1[1]\n"
              "      4032 blocks [2/1] [_U]\n"
              "      [>....................]  recovery =  0.0% (1/4032) finish=0.0min speed=1000K/sec\n"
              "      \n"
              "unused devices: <none>\n");
    const auto done = run_program({MDSIM_CLI, "finish", dir / "m", "md2"});
    EXPECT_EQ(done.exit_status, 0) << done.err;
    EXPECT_EQ(done.out + done.err, "");
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "m"}).out,
              "Personalities : [raid1] \n"
              "md2 : active raid1 loop0[0] loop1[1]\n"
              "      4032 blocks [2/2] [UU]\n"
              "      \n"
              "unused devices: <none>\n");
    const auto again = run_program({MDSIM_CLI, "finish", dir / "m", "2"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.err, "mdsim: md2: no recovery under way\n");
    const auto no_array = run_program({MDSIM_CLI, "finish", dir / "m", "md5"});
    EXPECT_EQ(no_array.exit_status, 1);
    EXPECT_EQ(no_array.err, "mdsim: md5: no such array\n");
}

// Runs mdsim with its standard output on a full device.
program_result to_full_device(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", MDSIM_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

TEST(mdsim_cli, output_that_cannot_be_written_is_a_failure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
    sim_machine m;
    m.create("node /dev/loop0 7 0\narray md0 raid1\nmember loop0\n");
    write_file(m.real("/mdsim/log"), "1767072000.123456 1 md0 RAID_VERSION - 0 -\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"mdstat", m.root()}, {"state", m.root()}, {"log", m.root()}}) {
        const auto r = to_full_device(args);
        EXPECT_EQ(r.exit_status, 1) << args[0];
        EXPECT_EQ(r.err, "mdsim: standard output: No space left on device\n") << args[0];
    }
    // A usage error keeps its own status.
    EXPECT_EQ(to_full_device({"frobnicate"}).exit_status, 2);
}

TEST(mdsim_cli, a_change_that_cannot_be_saved_is_a_failure) {
    sim_machine m;
    m.create("node /dev/loop0 7 0\nnode /dev/loop1 7 1\narray md0 multipath metadata=0.90\nmember loop0\nmember loop1\n");
    const std::string before = m.mdsim({"state", m.root()}).out;
    // Another user may read the machine but not change it.
    std::vector<std::string> as_other;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
        chmod(m.root().c_str(), 0755);
        chmod(std::filesystem::path(m.root()).parent_path().c_str(), 0755);
        as_other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (run_program({as_other[0], as_other[1], as_other[2], as_other[3], "true"}).exit_status != 0)
            GTEST_SKIP() << "setpriv cannot change to another user here";
    } else {
        chmod(m.real("/mdsim").c_str(), 0555);
        chmod(m.real("/mdsim/lock").c_str(), 0444);
    }
    const auto attempt = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = as_other;
        argv.push_back(MDSIM_CLI);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    };
    const std::vector<std::vector<std::string>> changes = {
        {"fail", m.root(), "md0", "loop0"},
        {"restore", m.root(), "md0", "loop0"},
        {"remove", m.root(), "md0", "loop0"},
        {"finish", m.root(), "md0"},
        {"inject", m.root(), "request", "HOT_ADD_DISK", "EIO"},
        {"inject", m.root(), "clear"},
        {"mknod", m.root(), "/dev/loop9", "7", "9"},
    };
    for (const auto& args : changes) {
        const auto r = attempt(args);
        EXPECT_EQ(r.exit_status, 1) << args[0];
        EXPECT_TRUE(r.err.starts_with("mdsim: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(": Permission denied\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    chmod(m.real("/mdsim").c_str(), 0755);
    EXPECT_EQ(m.mdsim({"state", m.root()}).out, before);
}

TEST(mdsim_cli, a_damaged_state_file_is_named) {
    const std::string scenario = "node /dev/loop0 7 0\narray md0 raid1\nmember loop0\n";
    const struct {
        std::string content;
        std::string message;  // after "mdsim: ROOT/mdsim/state"
    } cases[] = {
        // No last newline; loop0 is not the last in sync, which the driver would keep.
        {"generation 3\narray md0 raid1 metadata=1.2 blocks=10\nmember loop1 dev=7:1\nmember loop0 dev=7:0", ""},
        {"generation 3\narray md0 raid1 metadata=1.", ":2: unknown metadata '1.'"},
        {"generation 3\narray md0 raid1\nmember loop0 dev=7:0 desc=99999999999\n",
         ":3: bad number in 'desc=99999999999'"},
        {"generation x\n", ":1: expected: generation NUMBER"},
        {std::string("\x7f" "ELF\0\x01\x02", 7), ":1: unknown directive '\\x7fELF\\x00\\x01\\x02'"},
        {"array md0 raid1\nmember loop0 dev=7:0 detail=\"x\n", ":2: unterminated quote"},
        {"node /dev/loop0 7 0\n", ": holds nodes or directories, which the driver's state has not"},
    };
    for (const auto& c : cases) {
        sim_machine m;
        m.create(scenario);
        write_file(m.real("/mdsim/state"), c.content);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"state", m.root()}, {"mdstat", m.root()}, {"fail", m.root(), "md0", "loop0"},
                 {"inject", m.root(), "clear"}}) {
            const auto r = m.mdsim(args);
            if (c.message.empty()) {
                EXPECT_EQ(r.exit_status, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.exit_status, 1) << args[0] << " " << c.message;
            EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/state") + c.message + "\n") << args[0];
        }
        // A program inside the machine is told too, and nothing crashes.
        const auto cat = m.run({"cat", "/proc/mdstat"});
        EXPECT_GE(cat.exit_status, 0);
        if (!c.message.empty()) {
            EXPECT_NE(cat.err.find(m.real("/mdsim/state")), std::string::npos) << cat.err;
        }
    }
    // A state file that cannot be read at all.
    sim_machine m;
    m.create(scenario);
    std::filesystem::remove(m.real("/mdsim/state"));
    std::filesystem::create_directory(m.real("/mdsim/state"));
    const auto r = m.mdsim({"state", m.root()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/state") + ": Is a directory\n");
}

}  // namespace
