// SPDX-License-Identifier: GPL-2.0-or-later
// zelmo-simfail end to end on the simulated md driver: the real binary is run
// through "mdsim run", which execs it in place, so the pid, exit status and
// signals are the simulator's own. Waits are bounded only to catch hangs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_machine.h"

namespace {

using namespace std::chrono_literals;

constexpr auto hang_limit = 60s;
constexpr auto pause_length = 5s;

// /proc/<pid>/FILE of the running simulator, the real one.
std::string proc_file(int pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Value of a "Name:\t..." line of /proc/<pid>/status.
std::string status_field(int pid, const std::string& name) {
    std::istringstream in(proc_file(pid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return {};
}

// The four stop signals are caught: the handlers are in place.
bool handlers_installed(int pid) {
    const std::string caught = status_field(pid, "SigCgt");
    if (caught.empty()) return false;
    const uint64_t mask = std::strtoull(caught.c_str(), nullptr, 16);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        if ((mask & (uint64_t{1} << (s - 1))) == 0) return false;
    return true;
}

// The system call the simulator is blocked in, -1 while it runs or is gone.
long blocked_in(int pid) {
    const std::string text = proc_file(pid, "syscall");
    if (text.empty() || text.rfind("running", 0) == 0) return -1;
    return std::strtol(text.c_str(), nullptr, 10);
}

// Blocked in the same call twice, 100 ms apart: not a passing moment.
bool stays_blocked_in(int pid, long call) {
    if (blocked_in(pid) != call) return false;
    std::this_thread::sleep_for(100ms);
    return blocked_in(pid) == call;
}

std::string caught_lines(std::initializer_list<int> signals) {
    std::string text;
    for (const int s : signals) text += "Catched signal " + std::to_string(s) + "\n";
    return text;
}

// One simulated machine and the simulator running in it.
class machine : public sim_machine {
public:
    std::string mdstat_line(const std::string& array) const {
        std::istringstream in(mdstat());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(array + " : ", 0) == 0) return line;
        return {};
    }

    // The request log, one entry per control request.
    struct request {
        double time;      // seconds since the epoch
        std::string pid;
        std::string text;  // "mdN REQUEST ARGUMENT RESULT ERRNO"
    };
    std::vector<request> requests() const {
        std::vector<request> list;
        for (const std::string& line : request_log()) {
            std::istringstream fields(line);
            request r;
            std::string rest;
            fields >> r.time >> r.pid;
            std::getline(fields, rest);
            r.text = rest.empty() ? rest : rest.substr(1);
            list.push_back(r);
        }
        return list;
    }
    size_t request_count() const { return requests().size(); }

    // The requests grouped into passes: a pass takes far less than the
    // five-second pause that separates two of them.
    std::vector<std::vector<std::string>> passes() const {
        std::vector<std::vector<std::string>> list;
        double last = 0;
        for (const request& r : requests()) {
            if (list.empty() || r.time - last > 2.5) list.emplace_back();
            list.back().push_back(r.text);
            last = r.time;
        }
        return list;
    }
    // A FIFO in place of an array node: the simulator's open blocks there
    // until a signal cuts it short.
    void fifo(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(real(path)).parent_path());
        ASSERT_EQ(mkfifo(real(path).c_str(), 0600), 0);
    }

    started_program& start() {
        started_wall_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        program_options options;
        options.hang_limit = hang_limit;
        program_ = std::make_unique<started_program>(run_argv({ZELMO_SIMFAIL}), options);
        return *program_;
    }
    started_program& program() { return *program_; }
    double started_wall() const { return started_wall_; }

private:
    double started_wall_ = 0;
    std::unique_ptr<started_program> program_;
};

constexpr char no_arrays[] = "Personalities : [multipath] \nunused devices: <none>\n";

// The nodes every scenario below may use.
constexpr char disks[] =
    "node /dev/sda1 8 1\n"
    "node /dev/sdb1 8 17\n"
    "node /dev/sdc1 8 33\n"
    "node /dev/sdd1 8 49\n"
    "node /dev/sde1 8 65\n"
    "node /dev/sdf1 8 81\n"
    "node /dev/sdg1 8 97\n"
    "node /dev/sdh1 8 113\n"
    "node /dev/sdi1 8 129\n"
    "node /dev/sdj1 8 145\n";

// Stops a simulator that is pausing, and checks that it ends as a stop does.
void stop_in_pause(machine& m, int signal = SIGTERM, const std::string& earlier_err = "") {
    started_program& p = m.program();
    ASSERT_TRUE(wait_until([&] { return blocked_in(p.pid()) == SYS_clock_nanosleep; }, hang_limit));
    ASSERT_TRUE(p.send_signal(signal));
    const program_result r = p.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, earlier_err + caught_lines({signal}));
}

using pass_list = std::vector<std::vector<std::string>>;

TEST(simfail_start, missing_status_file_exits_255_silently) {
    machine m;  // no proc/mdstat, no driver state: the status file does not open
    program_options options;
    options.hang_limit = hang_limit;
    const program_result r = m.run({ZELMO_SIMFAIL}, options);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(simfail_passes, two_path_array_keeps_its_last_path_and_passes_come_every_five_seconds) {
    machine m;
    m.create(std::string(disks) +
             "dir /var/run/zelmo\n"
             "node /var/run/zelmo/md0 9 0\n"
             "array md0 multipath metadata=0.90\n"
             "member sda1\n"
             "member sdb1\n");
    started_program& p = m.start();
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until([&] { return m.request_count() >= 6; }, hang_limit));
    stop_in_pause(m);

    // Slot 0 fails first; with 0.90 metadata it moves to number 2, and from
    // then on slot 1 is the lowest in sync: the last path, which the driver
    // does not fail.
    const pass_list expected = {
        {"md0 GET_DISK_INFO number=0 0 -", "md0 SET_DISK_FAULTY 2049 0 -"},
        {"md0 GET_DISK_INFO number=1 0 -", "md0 SET_DISK_FAULTY 2065 0 -"},
        {"md0 GET_DISK_INFO number=1 0 -", "md0 SET_DISK_FAULTY 2065 0 -"},
    };
    EXPECT_EQ(m.passes(), expected);
    EXPECT_EQ(m.mdstat_line("md0"), "md0 : active multipath sdb1[1] sda1[2](F)");

    // No request in the first five seconds, then a pause of five seconds
    // between passes (0.1 s allows for the log's clock).
    const auto requests = m.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& r : requests) EXPECT_EQ(r.pid, std::to_string(p.pid()));
    EXPECT_GE(requests[0].time - m.started_wall(), 5.0 - 0.1);
    EXPECT_GE(requests[2].time - requests[1].time, 5.0 - 0.1);
    EXPECT_GE(requests[4].time - requests[3].time, 5.0 - 0.1);
}

TEST(simfail_passes, three_path_array_loses_one_path_per_pass_until_one_is_left) {
    machine m;
    m.create(std::string(disks) +
             "dir /var/run/zelmo\n"
             "node /var/run/zelmo/md1 9 1\n"
             "array md1 multipath metadata=1.2\n"
             "member sdc1\n"
             "member sdd1\n"
             "member sde1\n");
    started_program& p = m.start();
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until([&] { return m.request_count() >= 9; }, hang_limit));
    stop_in_pause(m);

    // Failed slots stay listed and are still asked about.
    const pass_list expected = {
        {"md1 GET_DISK_INFO number=0 0 -", "md1 SET_DISK_FAULTY 2081 0 -"},
        {"md1 GET_DISK_INFO number=0 0 -", "md1 GET_DISK_INFO number=1 0 -", "md1 SET_DISK_FAULTY 2097 0 -"},
        {"md1 GET_DISK_INFO number=0 0 -", "md1 GET_DISK_INFO number=1 0 -", "md1 GET_DISK_INFO number=2 0 -",
         "md1 SET_DISK_FAULTY 2113 0 -"},
    };
    EXPECT_EQ(m.passes(), expected);
    EXPECT_EQ(m.mdstat_line("md1"), "md1 : active multipath sde1[2] sdd1[1](F) sdc1[0](F)");
}

TEST(simfail_passes, only_listed_members_of_multipath_arrays_with_a_node_are_asked_about) {
    // The driver knows more than the status file shows: md0's member sda1
    // and the whole of md8 are not listed. md1 has no node. md2 to md7 are
    // of other disciplines, md5's unknown to the reader.
    machine m;
    m.create(std::string(disks) +
             "dir /var/run/zelmo\n"
             "node /var/run/zelmo/md0 9 0\n"
             "node /var/run/zelmo/md2 9 2\n"
             "node /var/run/zelmo/md3 9 3\n"
             "node /var/run/zelmo/md4 9 4\n"
             "node /var/run/zelmo/md5 9 5\n"
             "node /var/run/zelmo/md6 9 6\n"
             "node /var/run/zelmo/md7 9 7\n"
             "node /var/run/zelmo/md8 9 8\n"
             "array md0 multipath\nmember sda1\nmember sdb1\n"
             "array md1 multipath\nmember sdc1\nmember sdd1\n"
             // A device is a member of one array: the driver's md2 to md7
             // have none of those the status file lists.
             "array md2 raid0\narray md3 raid1\narray md4 raid4\narray md5 raid6\narray md6 raid5\narray md7 linear\n"
             "array md8 multipath\nmember sdi1\nmember sdj1\n");
    m.set_mdstat("Personalities : [multipath] [raid0] [raid1] [raid6] [raid5] [raid4] [linear] \n"
                 "md0 : active multipath sdb1[1]\n      1024 blocks [2/2] [UU]\n      \n"
                 "md1 : active multipath sdd1[1] sdc1[0]\n      1024 blocks [2/2] [UU]\n      \n"
                 "md2 : active raid0 sdf1[1] sde1[0]\n      2048 blocks super 1.2 512k chunks\n      \n"
                 "md3 : active raid1 sdf1[1] sde1[0]\n      1024 blocks super 1.2 [2/2] [UU]\n      \n"
                 "md4 : active raid4 sdi1[2] sdh1[1] sdg1[0]\n      2048 blocks super 1.2 level 4\n      \n"
                 "md5 : active raid6 sdj1[3] sdi1[2] sdh1[1] sdg1[0]\n      2048 blocks super 1.2 level 6\n      \n"
                 "md6 : active raid5 sdi1[2] sdh1[1] sdg1[0]\n      2048 blocks super 1.2 level 5\n      \n"
                 "md7 : active linear sdh1[1] sdg1[0]\n      2048 blocks super 1.2 0k rounding\n      \n"
                 "unused devices: <none>\n");
    started_program& p = m.start();
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until([&] { return m.request_count() >= 3; }, hang_limit));
    // The reader's message comes at every pass.
    const std::string unknown = "md5: Unknown discipline <raid6>\n";
    stop_in_pause(m, SIGTERM, unknown + unknown);

    const pass_list expected = {
        {"md0 GET_DISK_INFO number=1 0 -", "md0 SET_DISK_FAULTY 2065 0 -"},
        {"md0 GET_DISK_INFO number=1 0 -"},  // now faulty: no request to fail it
    };
    EXPECT_EQ(m.passes(), expected);
}

TEST(simfail_signals, other_signals_keep_their_default_action) {
    for (const int s : {SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(strsignal(s));
        machine m;
        m.set_mdstat(no_arrays);
        started_program& p = m.start();
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(wait_until([&] { return handlers_installed(p.pid()); }, hang_limit));
        ASSERT_TRUE(p.send_signal(s));
        const program_result r = p.finish();
        EXPECT_EQ(r.signal, s);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// Each stop signal at each moment of the loop.
enum class moment { before_first_pass, during_pause, during_pass };
struct stop_case {
    int signal;
    moment when;
};

std::string stop_case_text(const stop_case& c) {
    const char* names[] = {"before_first_pass", "during_pause", "during_pass"};
    return std::string(sigabbrev_np(c.signal)) + "_" + names[static_cast<int>(c.when)];
}
std::string stop_case_name(const ::testing::TestParamInfo<stop_case>& info) { return stop_case_text(info.param); }
void PrintTo(const stop_case& c, std::ostream* os) { *os << stop_case_text(c); }

class simfail_stop : public ::testing::TestWithParam<stop_case> {};

TEST_P(simfail_stop, reports_the_signal_and_exits_zero) {
    const stop_case c = GetParam();
    machine m;
    // In a pass md0 comes first; for a signal during the pass its node is a
    // FIFO, whose open blocks until the signal cuts it short.
    m.create(std::string(disks) +
             "dir /var/run/zelmo\n" + (c.when == moment::during_pass ? "" : "node /var/run/zelmo/md0 9 0\n") +
             "node /var/run/zelmo/md1 9 1\n"
             "array md0 multipath\nmember sda1\nmember sdb1\n"
             "array md1 multipath\nmember sdc1\nmember sdd1\n");
    if (c.when == moment::during_pass) m.fifo("/var/run/zelmo/md0");
    started_program& p = m.start();
    ASSERT_TRUE(p.started());

    pass_list expected;
    switch (c.when) {
    case moment::before_first_pass:
        ASSERT_TRUE(wait_until([&] { return handlers_installed(p.pid()); }, hang_limit));
        break;
    case moment::during_pause:
        ASSERT_TRUE(wait_until([&] { return m.request_count() >= 4; }, hang_limit));
        ASSERT_TRUE(wait_until([&] { return blocked_in(p.pid()) == SYS_clock_nanosleep; }, hang_limit));
        expected = {{"md0 GET_DISK_INFO number=0 0 -", "md0 SET_DISK_FAULTY 2049 0 -",
                     "md1 GET_DISK_INFO number=0 0 -", "md1 SET_DISK_FAULTY 2081 0 -"}};
        break;
    case moment::during_pass:
        ASSERT_TRUE(wait_until([&] { return stays_blocked_in(p.pid(), SYS_openat); }, hang_limit));
        // The pass goes on to md1 after the signal.
        expected = {{"md1 GET_DISK_INFO number=0 0 -", "md1 SET_DISK_FAULTY 2081 0 -"}};
        break;
    }
    ASSERT_TRUE(p.send_signal(c.signal));
    const program_result r = p.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, caught_lines({c.signal}));
    // No further pass after the stop.
    EXPECT_EQ(m.passes(), expected);
}

std::vector<stop_case> all_stop_cases() {
    std::vector<stop_case> cases;
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        for (const moment w : {moment::before_first_pass, moment::during_pause, moment::during_pass})
            cases.push_back({s, w});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(each_signal_and_moment, simfail_stop, ::testing::ValuesIn(all_stop_cases()), stop_case_name);

TEST(simfail_signals, every_signal_is_reported_and_the_pass_still_finishes) {
    // md0's and md1's nodes are FIFOs: the first signal cuts md0's open
    // short, the pass goes on to md1 and blocks again, the second signal cuts
    // that short, and md2 still gets its request.
    machine m;
    m.create(std::string(disks) +
             "dir /var/run/zelmo\n"
             "node /var/run/zelmo/md2 9 2\n"
             "array md0 multipath\nmember sda1\nmember sdb1\n"
             "array md1 multipath\nmember sdc1\nmember sdd1\n"
             "array md2 multipath\nmember sde1\nmember sdf1\n");
    m.fifo("/var/run/zelmo/md0");
    m.fifo("/var/run/zelmo/md1");
    started_program& p = m.start();
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until([&] { return stays_blocked_in(p.pid(), SYS_openat); }, hang_limit));
    ASSERT_TRUE(p.send_signal(SIGHUP));
    ASSERT_TRUE(wait_until([&] { return p.err_so_far() == caught_lines({SIGHUP}); }, hang_limit));
    ASSERT_TRUE(wait_until([&] { return stays_blocked_in(p.pid(), SYS_openat); }, hang_limit));
    ASSERT_TRUE(p.send_signal(SIGTERM));
    const program_result r = p.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, caught_lines({SIGHUP, SIGTERM}));
    const pass_list expected = {{"md2 GET_DISK_INFO number=0 0 -", "md2 SET_DISK_FAULTY 2113 0 -"}};
    EXPECT_EQ(m.passes(), expected);
}

TEST(simfail_memory, locks_its_memory_before_the_pause) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer replaces mlockall with a no-op, so nothing is locked in this build";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "mlockall(MCL_CURRENT) needs root (CAP_IPC_LOCK) for a whole process";
    machine m;
    m.set_mdstat(no_arrays);
    started_program& p = m.start();
    ASSERT_TRUE(p.started());
    // In the pause, start-up is over and the lock is in place.
    ASSERT_TRUE(wait_until([&] { return blocked_in(p.pid()) == SYS_clock_nanosleep; }, hang_limit));
    const std::string locked = status_field(p.pid(), "VmLck");
    EXPECT_GT(std::strtol(locked.c_str(), nullptr, 10), 0) << "VmLck:" << locked;
    std::cout << "VmLck of the running simulator:" << locked << "\n";
    stop_in_pause(m);
}

}  // namespace
