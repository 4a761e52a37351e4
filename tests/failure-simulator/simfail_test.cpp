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

#include "run_program.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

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
class machine {
public:
    std::string real(const std::string& path) const { return root_.path() + path; }
    const std::string& root() const { return root_.path(); }

    void raw_mdstat(const std::string& text) { write_file(real("/proc/mdstat"), text); }
    void node(const std::string& path, unsigned major, unsigned minor) {
        const program_result r = run_program({MDSIM_CLI, "mknod", root(), path, std::to_string(major), std::to_string(minor)});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    // A FIFO in place of an array node: the simulator's open blocks there
    // until a signal cuts it short.
    void fifo(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(real(path)).parent_path());
        ASSERT_EQ(mkfifo(real(path).c_str(), 0600), 0);
    }

    started_program& start() {
        started_at_ = clock_type::now();
        program_options options;
        options.hang_limit = hang_limit;
        program_ = std::make_unique<started_program>(std::vector<std::string>{MDSIM_CLI, "run", root(), "--", ZELMO_SIMFAIL}, options);
        return *program_;
    }
    started_program& program() { return *program_; }
    clock_type::time_point started_at() const { return started_at_; }

private:
    temp_dir root_;
    std::unique_ptr<started_program> program_;
    clock_type::time_point started_at_;
};

constexpr char no_arrays[] = "Personalities : [multipath] \nunused devices: <none>\n";

TEST(SimfailStart, MissingStatusFileExits255Silently) {
    machine m;  // no proc/mdstat, no driver state: the status file does not open
    program_options options;
    options.hang_limit = hang_limit;
    const program_result r = run_program({MDSIM_CLI, "run", m.root(), "--", ZELMO_SIMFAIL}, options);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(SimfailSignals, OtherSignalsKeepTheirDefaultAction) {
    for (const int s : {SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(strsignal(s));
        machine m;
        m.raw_mdstat(no_arrays);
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

TEST(SimfailSignals, EveryStopSignalIsReportedWhileAPassRuns) {
    // Both multipath arrays' nodes are FIFOs: each open blocks, the first
    // signal cuts md0's short, the pass goes on to md1 and blocks again.
    machine m;
    m.raw_mdstat("Personalities : [multipath] \n"
                 "md0 : active multipath loop1[1] loop0[0]\n      1 blocks [2/2] [UU]\n      \n"
                 "md1 : active multipath loop3[1] loop2[0]\n      1 blocks [2/2] [UU]\n      \n"
                 "unused devices: <none>\n");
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
}

TEST(SimfailMemory, LocksItsMemoryBeforeThePause) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer replaces mlockall with a no-op, so nothing is locked in this build";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "mlockall(MCL_CURRENT) needs root (CAP_IPC_LOCK) for a whole process";
    machine m;
    m.raw_mdstat(no_arrays);
    started_program& p = m.start();
    ASSERT_TRUE(p.started());
    // In the pause, start-up is over and the lock is in place.
    ASSERT_TRUE(wait_until([&] { return blocked_in(p.pid()) == SYS_clock_nanosleep; }, hang_limit));
    const std::string locked = status_field(p.pid(), "VmLck");
    const long kib = std::strtol(locked.c_str(), nullptr, 10);
    EXPECT_GT(kib, 0) << "VmLck:" << locked;
    std::cout << "VmLck of the running simulator:" << locked << "\n";
    ASSERT_TRUE(p.send_signal(SIGTERM));
    const program_result r = p.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, caught_lines({SIGTERM}));
}

}  // namespace
