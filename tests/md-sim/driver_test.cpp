// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated driver as programs reach it: control requests on array nodes,
// the request log, fault injection and state shared between processes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

// The log without its time stamps and process numbers.
std::vector<std::string> log_entries(const sim_machine& m) {
    // Keeps the fourth group of each line: "12.000345 4242 md3 HOT_REMOVE_DISK 1792 0 -" becomes
    // "md3 HOT_REMOVE_DISK 1792 0 -", so a test can compare the whole list although times and
    // process numbers differ from run to run.
    std::vector<std::string> out;
    const std::regex line(R"(^(\d+)\.(\d{6}) (\d+) (.*)$)");
    for (const auto& l : m.request_log()) {
        std::smatch match;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. A line that
        // does not match leaves its groups unset, so an empty string is pushed and the list keeps
        // one entry for each log line.
        EXPECT_TRUE(std::regex_match(l, match, line)) << l;
        out.push_back(match[4]);
    }
    return out;
}

// Each test gets a machine of its own, built in SetUp, so faults, removals and injections do not
// carry over. The short methods bind that machine to the free helpers of the same names.
class driver : public ::testing::Test {
protected:
    void SetUp() override {
        // The added lines give two array nodes, numbered 9:40 and 9:7. The tests take md40 for the
        // running array, and md7 for a node with no array behind it.
        machine.create(read_file(std::string(MDSIM_SCENARIOS_DIR) + "/fixtures/11a_mp090_before_ioctls.scn") +
                       "dir /var/run/zelmo\nnode /var/run/zelmo/md40 9 40\nnode /var/run/zelmo/md7 9 7\n");
    }
    program_result in_machine(const std::vector<std::string>& command) { return machine.run(command); }
    // The leading :: is needed: inside the class the plain name finds this method, which hides the
    // free function.
    program_result probe(const std::vector<std::string>& args) { return ::probe(machine, args); }
    std::string mdstat() { return machine.mdstat(); }
    std::string capture(const std::string& name) {
        return read_file(std::string(ZELMO_FIXTURES_DIR) + "/real-kernel/" + name + ".mdstat");
    }
    std::vector<std::string> log_entries() { return ::log_entries(machine); }
    program_result mdsim(const std::vector<std::string>& args) { return machine.mdsim(args); }

    sim_machine machine;
    // Has to stay below machine: members are initialised in the order they are declared, and this
    // one refers to a string that the machine holds.
    const std::string& root = machine.root();
};

// The md driver claims its members' devices: an exclusive open of one is
// EBUSY (what mdadm --add checks first), of any other device it opens; a
// member removed is free again.
TEST_F(driver, an_exclusive_open_of_a_member_is_busy) {
    // loop2 gets a node but is no member of md40, so it shows that an exclusive open works on a
    // device that the array has not claimed.
    mdsim({"mknod", root, "/dev/loop2", "7", "2"});
    EXPECT_EQ(probe({"open-flags", "/dev/loop0", "exclusive"}).out, "err EBUSY\n");
    EXPECT_EQ(probe({"open-flags", "/dev/loop2", "exclusive"}).out, "ok read=10\n");
    // EBADF comes from reading through a descriptor opened for its path alone, so the open itself
    // was let through where the exclusive one got EBUSY.
    EXPECT_EQ(probe({"open-flags", "/dev/loop0", "path"}).out, "err EBADF\n") << "only O_EXCL claims";
    ASSERT_EQ(mdsim({"remove", root, "md40", "loop0"}).exit_status, 0);
    EXPECT_EQ(probe({"open-flags", "/dev/loop0", "exclusive"}).out, "ok read=10\n");
}

// Walks one member through failure, removal and return. The steps build on each other, so moving
// one changes both the captures and the log expected at the end. Devices are passed as major * 256
// + minor: 1792 is 7:0 (loop0), 1793 is 7:1 (loop1) and 2065 is 8:17, which is no member.
TEST_F(driver, control_requests_through_the_array_node_change_the_status_file) {
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, capture("11a_mp090_before_ioctls"));
    // The state is a bit mask in md's own numbering: 0x6 is active and in sync, 0x1 faulty, 0x8
    // removed.
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "1"}).out, "ok number=1 major=7 minor=0 raid_disk=1 state=0x6\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "ok\n");
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, capture("11b_after_SET_DISK_FAULTY_loop0"));
    // The failed loop0 moves from number 1 to number 2 and has no slot any more (raid_disk=-1).
    // Its old number 1 then answers as an empty place, with device 0:0 and the removed state.
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "2"}).out, "ok number=2 major=7 minor=0 raid_disk=-1 state=0x1\n");
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "1"}).out, "ok number=1 major=0 minor=0 raid_disk=-1 state=0x8\n");
    // loop1 is the last working member here. The request reports success, yet the member stays in
    // use: the removal that follows is refused as busy, and the later status matches a capture in
    // which just loop0 has gone.
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1793"}).out, "ok\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x922", "1793"}).out, "err EBUSY\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x922", "1792"}).out, "ok\n");
    EXPECT_EQ(mdstat(), capture("11d_after_HOT_REMOVE_faulty_loop0"));
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x928", "1792"}).out, "ok\n");
    EXPECT_EQ(mdstat(), capture("11e_after_HOT_ADD_loop0_090"));
    // The same unknown device gives two different errors: ENODEV when it is to be failed, ENXIO
    // when it is to be removed.
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "2065"}).out, "err ENODEV\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x922", "2065"}).out, "err ENXIO\n");
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md7", "0"}).out, "err ENODEV\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x1234", "0"}).out, "err ENOTTY\n");
    // A request on a member's node is refused too, but it leaves no log entry: the list below ends
    // with the unknown request sent to md40.
    EXPECT_EQ(probe({"ioctl", "/dev/loop0", "0x929", "1792"}).out, "err ENOTTY\n");

    // An entry holds array, request, argument, result and error name, in the order of the calls.
    // Refused requests are logged with -1, and an unknown one under its number with "-" for the
    // argument. Reading the status file adds nothing.
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "md40 GET_DISK_INFO number=1 0 -",
                                 "md40 SET_DISK_FAULTY 1792 0 -",
                                 "md40 GET_DISK_INFO number=2 0 -",
                                 "md40 GET_DISK_INFO number=1 0 -",
                                 "md40 SET_DISK_FAULTY 1793 0 -",
                                 "md40 HOT_REMOVE_DISK 1793 -1 EBUSY",
                                 "md40 HOT_REMOVE_DISK 1792 0 -",
                                 "md40 HOT_ADD_DISK 1792 0 -",
                                 "md40 SET_DISK_FAULTY 2065 -1 ENODEV",
                                 "md40 HOT_REMOVE_DISK 2065 -1 ENXIO",
                                 "md7 GET_DISK_INFO number=0 -1 ENODEV",
                                 "md40 0x1234 - -1 ENOTTY",
                             }));
}

TEST_F(driver, only_the_reading_requests_are_open_to_a_process_without_cap_sys_admin) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // Without CAP_SYS_ADMIN in the bounding set, nothing run under it has the capability.
    const auto unprivileged = [&](const std::vector<std::string>& args) {
        // For a root process, exec grants the inheritable set together with the bounding set, so
        // the capability has to be taken out of both.
        std::vector<std::string> command{"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin",
                                         MDSIM_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(machine.run_argv(command));
    };
    // Tries the same options on a harmless command first, so that a system which forbids dropping
    // capabilities skips the test and does not fail it.
    const auto probe_caps = run_program({"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin", "true"});
    if (probe_caps.exit_status != 0) GTEST_SKIP() << "setpriv cannot drop CAP_SYS_ADMIN here: " << probe_caps.err;
    EXPECT_EQ(unprivileged({"disk-info", "/var/run/zelmo/md40", "0"}).out,
              "ok number=0 major=7 minor=1 raid_disk=0 state=0x6\n");
    for (const char* request : {"0x929", "0x922", "0x928"})
        EXPECT_EQ(unprivileged({"ioctl", "/var/run/zelmo/md40", request, "1792"}).out, "err EACCES\n") << request;
    // The three refused requests must also have left the array as it was.
    EXPECT_EQ(mdstat(), capture("11a_mp090_before_ioctls"));
}

TEST_F(driver, injected_faults) {
    // Requests: the next one, or every one, of a kind.
    ASSERT_EQ(mdsim({"inject", root, "request", "SET_DISK_FAULTY", "EIO", "once"}).exit_status, 0);
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "err EIO\n");
    EXPECT_EQ(mdstat(), capture("11a_mp090_before_ioctls"));
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "ok\n");
    ASSERT_EQ(mdsim({"inject", root, "request", "GET_DISK_INFO", "ENOMEM", "always"}).exit_status, 0);
    // Asked twice to show that "always" is not used up by the first match.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "0"}).out, "err ENOMEM\n");

    // Reads of a node: interrupted twice, then data; or no data at all.
    ASSERT_EQ(mdsim({"inject", root, "read", "/dev/loop1", "eintr", "2"}).exit_status, 0);
    EXPECT_EQ(probe({"open", "/dev/loop1"}).out, "err EINTR\n");
    EXPECT_EQ(probe({"open", "/dev/loop1"}).out, "err EINTR\n");
    EXPECT_EQ(probe({"open", "/dev/loop1"}).out, "ok read=10\n");
    // The device may be named by number as well as by path: 7:0 is /dev/loop0.
    ASSERT_EQ(mdsim({"inject", root, "read", "7:0", "empty"}).exit_status, 0);
    EXPECT_EQ(probe({"open", "/dev/loop0"}).out, "ok read=0\n");

    // The status file.
    ASSERT_EQ(mdsim({"inject", root, "mdstat", "unreadable"}).exit_status, 0);
    EXPECT_EQ(probe({"fopen", "/proc/mdstat"}).out, "err EACCES\n");
    EXPECT_EQ(probe({"open", "/proc/mdstat"}).out, "err EACCES\n");

    // Clearing drops the injections but not what happened to the array: the status read below
    // still shows loop0 as failed.
    ASSERT_EQ(mdsim({"inject", root, "clear"}).exit_status, 0);
    EXPECT_EQ(probe({"open", "/dev/loop0"}).out, "ok read=10\n");
    EXPECT_EQ(probe({"fopen", "/proc/mdstat"}).out, capture("11b_after_SET_DISK_FAULTY_loop0"));
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "0"}).out, "ok number=0 major=7 minor=1 raid_disk=0 state=0x6\n");

    const auto bad = mdsim({"inject", root, "request", "GET_DISK_INFO", "EWHAT"});
    EXPECT_EQ(bad.exit_status, 2);
    // Compares the first line alone, so text printed after the message does not matter.
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "mdsim: unknown errno 'EWHAT'");
}

TEST_F(driver, concurrent_changes_are_never_lost) {
    // Twenty processes add an injection each at the same time; every one stays.
    const std::string cmd = std::string("for i in $(seq 20); do '") + MDSIM_CLI + "' inject '" + root +
                            "' request RAID_VERSION EIO once & done; wait";
    ASSERT_EQ(run_program({"sh", "-c", cmd}).exit_status, 0);
    const std::string state = mdsim({"state", root}).out;
    size_t count = 0;
    // Each search starts one character after the last hit, so every occurrence in the saved state
    // is counted once.
    for (size_t at = state.find("inject request RAID_VERSION EIO once"); at != std::string::npos;
         at = state.find("inject request RAID_VERSION EIO once", at + 1))
        ++count;
    EXPECT_EQ(count, 20u);
    // Without this check an empty directory would pass the loop below, which then has nothing to
    // look at. The loop fails on any name it does not know, such as a leftover temporary file.
    EXPECT_FALSE(std::filesystem::is_empty(machine.real("/mdsim")));
    for (const auto& e : std::filesystem::directory_iterator(machine.real("/mdsim")))
        EXPECT_TRUE(e.path().filename() == "state" || e.path().filename() == "view-stamp" ||
                    e.path().filename() == "view-groups" || e.path().filename() == "lock" ||
                    e.path().filename() == "log" || e.path().filename() == "mdstat" || e.path().filename() == "devices")
            << e.path();
}

TEST_F(driver, a_raw_status_file_hides_the_generated_one) {
    machine.set_mdstat("md9 : active raid1 [dev 08:11][0]\n");
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, "md9 : active raid1 [dev 08:11][0]\n");
    // Taking the raw file away brings the generated text back, so the array's state was kept while
    // it was hidden.
    std::filesystem::remove(machine.real("/proc/mdstat"));
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, capture("11a_mp090_before_ioctls"));
}

TEST_F(driver, a_change_that_cannot_be_saved_fails_with_eio) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a privileged process as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // Another user with CAP_SYS_ADMIN, on a machine that user may read but not write.
    const std::vector<std::string> other{"/usr/bin/setpriv",     "--reuid=65534",          "--regid=65534",
                                         "--clear-groups",       "--inh-caps=+sys_admin", "--ambient-caps=+sys_admin"};
    std::vector<std::string> check = other;
    check.push_back("true");
    if (run_program(check).exit_status != 0) GTEST_SKIP() << "setpriv cannot run another user with CAP_SYS_ADMIN here";
    chmod(root.c_str(), 0755);
    chmod(machine.real("/var/run/zelmo/md40").c_str(), 0644);
    // setpriv goes in front of the machine's command line, so the whole simulated run belongs to
    // the other user. In the capability test above it is the other way round: setpriv runs inside
    // the machine.
    std::vector<std::string> argv = other;
    const auto in_machine = machine.run_argv({MDSIM_PROBE, "ioctl", "/var/run/zelmo/md40", "0x929", "1792"});
    argv.insert(argv.end(), in_machine.begin(), in_machine.end());
    const auto r = run_program(argv);
    EXPECT_EQ(r.out, "err EIO\n");
    EXPECT_EQ(r.err, "mdsim: " + machine.real("/mdsim/state") + ": cannot save the state: Permission denied\n");
    // A change that could not be saved must not show either: the array still has both members
    // working.
    EXPECT_EQ(mdstat(), capture("11a_mp090_before_ioctls"));
}

TEST(driver_rules, a_spare_takes_over_through_the_array_node_and_the_log_shows_the_requests) {
    sim_machine m;
    m.create("dir /var/run/zelmo\nnode /var/run/zelmo/md3 9 3\n"
             "node /dev/loop0 7 0\nnode /dev/loop1 7 1\nnode /dev/loop2 7 2\n"
             "array md3 multipath metadata=0.90 blocks=16320\nmember loop0\nmember loop1\nmember loop2 spare\n");
    EXPECT_EQ(probe(m, {"ioctl", "/var/run/zelmo/md3", "0x929", "1792"}).out, "ok\n");
    // The spare loop2 takes over slot 0 and number 0 from the failed loop0, which moves to the
    // number 2 that the spare had.
    EXPECT_EQ(probe(m, {"disk-info", "/var/run/zelmo/md3", "0"}).out, "ok number=0 major=7 minor=2 raid_disk=0 state=0x6\n");
    EXPECT_EQ(probe(m, {"disk-info", "/var/run/zelmo/md3", "2"}).out, "ok number=2 major=7 minor=0 raid_disk=-1 state=0x1\n");
    EXPECT_EQ(probe(m, {"ioctl", "/var/run/zelmo/md3", "0x922", "1792"}).out, "ok\n");
    // The text is compared byte for byte, including the blank after the last personality and the
    // line of six blanks.
    EXPECT_EQ(m.mdstat(),
              "Personalities : [multipath] [linear] [raid0] [raid1] [raid10] [raid6] [raid5] [raid4] \n"
              "md3 : active multipath loop2[0] loop1[1]\n"
              "      16320 blocks [2/2] [UU]\n"
              "      \n"
              "unused devices: <none>\n");
    EXPECT_EQ(log_entries(m), (std::vector<std::string>{
                                  "md3 SET_DISK_FAULTY 1792 0 -",
                                  "md3 GET_DISK_INFO number=0 0 -",
                                  "md3 GET_DISK_INFO number=2 0 -",
                                  "md3 HOT_REMOVE_DISK 1792 0 -",
                              }));
}

// Past 16 MiB the log keeps its newest half, whole lines, and goes on; mdsim
// log reads it as before, the old run of one process's reading requests as
// one entry.
TEST(driver_rules, a_full_log_keeps_its_newest_lines) {
    sim_machine m;
    m.create("dir /var/run/zelmo\nnode /var/run/zelmo/md3 9 3\nnode /dev/loop0 7 0\nnode /dev/loop1 7 1\n"
             "array md3 multipath metadata=0.90 blocks=16320\nmember loop0\nmember loop1\n");
    // One time stamp and one process number for all the old entries, so that mdsim log can join
    // them into a single run.
    const std::string head = "2026-01-01T00:00:00.000000Z 1 mdadm request md3 GET_DISK_INFO number=";
    std::string old;
    int number = 0;
    // Stops just past 16 MiB. number ends up as the count of lines written, so the last line
    // carries number - 1.
    for (; old.size() <= (size_t{16} << 20); ++number) old += head + std::to_string(number) + " 0\n";
    write_file(m.real("/mdsim/log"), old);
    // This one request makes the log shrink, and its own entry is added after the lines that were
    // kept.
    EXPECT_EQ(probe(m, {"disk-info", "/var/run/zelmo/md3", "1"}).out,
              "ok number=1 major=7 minor=1 raid_disk=1 state=0x6\n");
    const std::string kept = read_file(m.real("/mdsim/log"));
    EXPECT_LE(kept.size(), size_t{8} << 20);
    // An old line has at most 78 bytes: 69 of head, up to 6 digits and 3 at the end. A margin of
    // 200 therefore allows for the line lost at the cut, but not for a log cut much shorter than
    // half.
    EXPECT_GT(kept.size(), (size_t{8} << 20) - 200);
    // Whole lines, the newest of the old ones, then the request.
    EXPECT_TRUE(kept.starts_with(head)) << kept.substr(0, 80);
    // The search starts before the final newline and so finds the end of the line before; last is
    // where the new request's line begins.
    const size_t last = kept.rfind('\n', kept.size() - 2) + 1;
    // Being a suffix of the old text proves that nothing was dropped or changed in the middle.
    EXPECT_TRUE(old.ends_with(kept.substr(0, last)));
    EXPECT_TRUE(kept.ends_with(" request md3 GET_DISK_INFO number=1 0\n")) << kept.substr(kept.size() - 80);
    const size_t kept_old = static_cast<size_t>(std::count(kept.begin(), kept.begin() + static_cast<long>(last), '\n'));
    const auto shown = m.mdsim({"log", m.root()});
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    const std::string first_number = kept.substr(head.size(), kept.find(' ', head.size()) - head.size());
    EXPECT_EQ(shown.out, "2026-01-01T00:00:00.000000Z 1 mdadm request md3 GET_DISK_INFO \u00d7" +
                             std::to_string(kept_old) + " number=" + first_number + ".." + std::to_string(number - 1) +
                             " 0\n" + kept.substr(last));
    EXPECT_EQ(m.mdsim({"log", m.root(), "--all"}).out, kept);
}

}  // namespace
