// The mdsim command: running programs inside a machine and its errors.
#include <filesystem>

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

TEST(mdsim_run, a_missing_program_is_reported) {
    sim_machine m;
    const auto r = m.run({"/nonexistent/program"});
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_EQ(r.err, "mdsim: cannot run /nonexistent/program: No such file or directory\n");
}

constexpr char usage[] =
    "usage: mdsim create ROOT SCENARIO\n"
    "       mdsim run ROOT [--] COMMAND [ARGUMENT...]\n"
    "       mdsim mdstat ROOT\n"
    "       mdsim state ROOT\n"
    "       mdsim log ROOT\n"
    "       mdsim fail ROOT mdN MEMBER\n"
    "       mdsim restore ROOT mdN MEMBER\n"
    "       mdsim remove ROOT mdN MEMBER\n"
    "       mdsim mknod ROOT PATH MAJOR MINOR\n"
    "       mdsim inject ROOT request NAME ERRNO [once|always]\n"
    "       mdsim inject ROOT read DEVICE empty|eintr COUNT\n"
    "       mdsim inject ROOT mdstat unreadable\n"
    "       mdsim inject ROOT clear\n"
    "       mdsim record\n";

TEST(mdsim_cli, usage_errors_exit_2_with_the_problem_and_the_usage) {
    sim_machine m;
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
        {{"create", m.root()}, "create: expected ROOT SCENARIO"},
        {{"fail", m.root(), "md0"}, "fail: expected ROOT mdN MEMBER"},
        {{"restore", m.root(), "sda", "loop0"}, "restore: bad array name: sda"},
        {{"inject", m.root()}, "inject: expected ROOT WHAT..."},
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

}  // namespace
