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
    "usage: mdsim run ROOT [--] COMMAND [ARGUMENT...]\n"
    "       mdsim mknod ROOT PATH MAJOR MINOR\n";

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

}  // namespace
