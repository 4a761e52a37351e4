// The simulated driver as programs reach it: control requests on array nodes,
// the request log, fault injection and state shared between processes.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

class driver : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(scn_dir / "11a.scn", read_file(std::string(MDSIM_SCENARIOS_DIR) + "/fixtures/11a_mp090_before_ioctls.scn") +
                                         "dir /var/run/zelmo\nnode /var/run/zelmo/md40 9 40\nnode /var/run/zelmo/md7 9 7\n");
        const auto r = run_program({MDSIM_CLI, "create", root, scn_dir / "11a.scn"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    program_result in_machine(const std::vector<std::string>& command) {
        std::vector<std::string> argv{MDSIM_CLI, "run", root, "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run_program(argv);
    }
    program_result probe(const std::vector<std::string>& args) {
        std::vector<std::string> command{MDSIM_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return in_machine(command);
    }
    std::string mdstat() { return run_program({MDSIM_CLI, "mdstat", root}).out; }
    std::string capture(const std::string& name) {
        return read_file(std::string(ZELMO_FIXTURES_DIR) + "/real-kernel/" + name + ".mdstat");
    }
    // The log without its time stamps and process numbers.
    std::vector<std::string> log_entries() {
        std::vector<std::string> out;
        const std::string text = run_program({MDSIM_CLI, "log", root}).out;
        const std::regex line(R"(^(\d+)\.(\d{6}) (\d+) (.*)$)");
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string l = text.substr(start, end - start);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            out.push_back(m[4]);
            start = end + 1;
        }
        return out;
    }
    temp_dir scn_dir;
    std::string root = scn_dir / "machine";
};

TEST_F(driver, control_requests_through_the_array_node_change_the_status_file) {
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, capture("11a_mp090_before_ioctls"));
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "1"}).out, "ok number=1 major=7 minor=0 raid_disk=1 state=0x6\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "ok\n");
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, capture("11b_after_SET_DISK_FAULTY_loop0"));
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "2"}).out, "ok number=2 major=7 minor=0 raid_disk=-1 state=0x1\n");
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "1"}).out, "ok number=1 major=0 minor=0 raid_disk=-1 state=0x8\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1793"}).out, "ok\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x922", "1793"}).out, "err EBUSY\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x922", "1792"}).out, "ok\n");
    EXPECT_EQ(mdstat(), capture("11d_after_HOT_REMOVE_faulty_loop0"));
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x928", "1792"}).out, "ok\n");
    EXPECT_EQ(mdstat(), capture("11e_after_HOT_ADD_loop0_090"));
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "2065"}).out, "err ENODEV\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x922", "2065"}).out, "err ENXIO\n");
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md7", "0"}).out, "err ENODEV\n");
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x1234", "0"}).out, "err ENOTTY\n");
    EXPECT_EQ(probe({"ioctl", "/dev/loop0", "0x929", "1792"}).out, "err ENOTTY\n");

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
        std::vector<std::string> argv{"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin",
                                      MDSIM_CLI,          "run",                       root,
                                      "--",               MDSIM_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    };
    const auto probe_caps = run_program({"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin", "true"});
    if (probe_caps.exit_status != 0) GTEST_SKIP() << "setpriv cannot drop CAP_SYS_ADMIN here: " << probe_caps.err;
    EXPECT_EQ(unprivileged({"disk-info", "/var/run/zelmo/md40", "0"}).out,
              "ok number=0 major=7 minor=1 raid_disk=0 state=0x6\n");
    for (const char* request : {"0x929", "0x922", "0x928"})
        EXPECT_EQ(unprivileged({"ioctl", "/var/run/zelmo/md40", request, "1792"}).out, "err EACCES\n") << request;
    EXPECT_EQ(mdstat(), capture("11a_mp090_before_ioctls"));
}

TEST_F(driver, injected_faults) {
    // Requests: the next one, or every one, of a kind.
    ASSERT_EQ(run_program({MDSIM_CLI, "inject", root, "request", "SET_DISK_FAULTY", "EIO", "once"}).exit_status, 0);
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "err EIO\n");
    EXPECT_EQ(mdstat(), capture("11a_mp090_before_ioctls"));
    EXPECT_EQ(probe({"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "ok\n");
    ASSERT_EQ(run_program({MDSIM_CLI, "inject", root, "request", "GET_DISK_INFO", "ENOMEM", "always"}).exit_status, 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "0"}).out, "err ENOMEM\n");

    // Reads of a node: interrupted twice, then data; or no data at all.
    ASSERT_EQ(run_program({MDSIM_CLI, "inject", root, "read", "/dev/loop1", "eintr", "2"}).exit_status, 0);
    EXPECT_EQ(probe({"open", "/dev/loop1"}).out, "err EINTR\n");
    EXPECT_EQ(probe({"open", "/dev/loop1"}).out, "err EINTR\n");
    EXPECT_EQ(probe({"open", "/dev/loop1"}).out, "ok read=10\n");
    ASSERT_EQ(run_program({MDSIM_CLI, "inject", root, "read", "7:0", "empty"}).exit_status, 0);
    EXPECT_EQ(probe({"open", "/dev/loop0"}).out, "ok read=0\n");

    // The status file.
    ASSERT_EQ(run_program({MDSIM_CLI, "inject", root, "mdstat", "unreadable"}).exit_status, 0);
    EXPECT_EQ(probe({"fopen", "/proc/mdstat"}).out, "err EACCES\n");
    EXPECT_EQ(probe({"open", "/proc/mdstat"}).out, "err EACCES\n");

    ASSERT_EQ(run_program({MDSIM_CLI, "inject", root, "clear"}).exit_status, 0);
    EXPECT_EQ(probe({"open", "/dev/loop0"}).out, "ok read=10\n");
    EXPECT_EQ(probe({"fopen", "/proc/mdstat"}).out, capture("11b_after_SET_DISK_FAULTY_loop0"));
    EXPECT_EQ(probe({"disk-info", "/var/run/zelmo/md40", "0"}).out, "ok number=0 major=7 minor=1 raid_disk=0 state=0x6\n");

    const auto bad = run_program({MDSIM_CLI, "inject", root, "request", "GET_DISK_INFO", "EWHAT"});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "mdsim: unknown errno 'EWHAT'");
}

TEST_F(driver, concurrent_changes_are_never_lost) {
    // Twenty processes add an injection each at the same time; every one stays.
    const std::string cmd = std::string("for i in $(seq 20); do '") + MDSIM_CLI + "' inject '" + root +
                            "' request RAID_VERSION EIO once & done; wait";
    ASSERT_EQ(run_program({"sh", "-c", cmd}).exit_status, 0);
    const std::string state = run_program({MDSIM_CLI, "state", root}).out;
    size_t count = 0;
    for (size_t at = state.find("inject request RAID_VERSION EIO once"); at != std::string::npos;
         at = state.find("inject request RAID_VERSION EIO once", at + 1))
        ++count;
    EXPECT_EQ(count, 20u);
    EXPECT_TRUE(std::filesystem::is_empty(scn_dir / "machine/mdsim") == false);
    for (const auto& e : std::filesystem::directory_iterator(scn_dir / "machine/mdsim"))
        EXPECT_TRUE(e.path().filename() == "state" || e.path().filename() == "lock" || e.path().filename() == "log")
            << e.path();
}

TEST_F(driver, a_raw_status_file_hides_the_generated_one) {
    write_file(root + "/proc/mdstat", "md9 : active raid1 [dev 08:11][0]\n");
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, "md9 : active raid1 [dev 08:11][0]\n");
    std::filesystem::remove(root + "/proc/mdstat");
    EXPECT_EQ(in_machine({"cat", "/proc/mdstat"}).out, capture("11a_mp090_before_ioctls"));
}

}  // namespace
