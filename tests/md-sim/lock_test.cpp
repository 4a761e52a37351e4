// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's lock and signals as programs meet them: handlers that touch
// paths while their thread allocates, waits for the lock that a signal ends
// or cuts short, forks from threads, and the lock's file taken away.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

using namespace std::chrono_literals;

// Runs the lock probe as a child process on a machine made for the test and checks what it prints,
// how it ends, and what the machine's log and event count say afterwards. Where timing matters,
// held_lock first takes the machine's lock in the test process, waits_for_the_lock then reads
// /proc until the child sleeps in flock, and after that a signal is sent or the lock released.
// That order makes the outcome the same however the two processes are scheduled.
const std::string node = "/var/run/zelmo/md0";
// Two members, so that failing loop0, device 7:0, still leaves a working path. The tests name it
// by the number 1792, which is 7 * 256 + 0.
const std::string two_paths =
    "node /dev/loop0 7 0\nnode /dev/loop1 7 1\ndir /var/run/zelmo\nnode /var/run/zelmo/md0 9 0\n"
    "array md0 multipath metadata=0.90\nmember loop0\nmember loop1\n";
// Every SET_DISK_FAULTY of its one path is answered 0 and is an md event.
const std::string one_path =
    "node /dev/loop0 7 0\ndir /var/run/zelmo\nnode /var/run/zelmo/md0 9 0\n"
    "array md0 multipath metadata=0.90\nmember loop0\n";

// Options with a hang limit; the limit only catches a hang.
program_options limit(std::chrono::milliseconds hang_limit) {
    program_options options;
    options.hang_limit = hang_limit;
    return options;
}

std::vector<std::string> lock_probe(const sim_machine& m, const std::vector<std::string>& args) {
    // The program comes first, then its command and arguments. Their count has to match the
    // probe's own table, or the probe prints its usage and exits with 2 before it reaches the
    // lock.
    std::vector<std::string> command{MDSIM_LOCK_PROBE};
    command.insert(command.end(), args.begin(), args.end());
    return m.run_argv(command);
}

// The driver's lock held from the test, as another process holds it.
class held_lock {
public:
    // flock belongs to the open file description, which a child would share through an inherited
    // descriptor. O_CLOEXEC keeps the programs started here from holding a copy that would outlive
    // release().
    explicit held_lock(const sim_machine& m) : fd_(open(m.real("/mdsim").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~held_lock() { release(); }
    void release() {
        // Closing the descriptor drops the lock. Setting fd_ to -1 afterwards lets the destructor
        // call this again without closing a number that may by then belong to another file.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A field of /proc/PID/status of a program the test started.
std::string status_field(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    return {};
}

// Whether the program sleeps in flock with no signal pending.
bool waits_for_the_lock(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    // A running process shows a word here instead of a number, so number becomes 0; if the file
    // cannot be opened it stays -1. Neither is SYS_flock.
    if (number != SYS_flock) return false;
    // Right after a signal is sent the program may still show the flock it was in before. The mask
    // of signals pending for the process has to be zero as well, which means that the signal has
    // been taken; an empty field means that the process is gone.
    const std::string pending = status_field(pid, "ShdPnd");
    return !pending.empty() && std::stoull(pending, nullptr, 16) == 0;
}

uint64_t generation(const sim_machine& m) {
    std::istringstream state(m.mdsim({"state", m.root()}).out);
    std::string line;
    while (std::getline(state, line))
        if (line.starts_with("generation ")) return std::stoull(line.substr(11));
    ADD_FAILURE() << "no generation line";
    return 0;
}

// The log without its time stamps and process numbers.
std::vector<std::string> log_entries(const sim_machine& m) {
    std::vector<std::string> out;
    const std::regex line(R"(^\d+\.\d{6} \d+ (.*)$)");
    for (const auto& l : m.request_log()) {
        std::smatch match;
        // A line such as 12.000345 4711 md0 SET_DISK_FAULTY 1792 0 - is kept from md0 on. A line
        // that does not match is added as an empty string, so the comparison in the test fails
        // too.
        EXPECT_TRUE(std::regex_match(l, match, line)) << l;
        out.push_back(match[1]);
    }
    return out;
}

TEST(mdsim_lock, handlers_that_touch_paths_outside_the_machine_never_hang_an_allocating_program) {
    sim_machine m;
    m.create(two_paths);
    // Run in parallel batches; the hang limit only catches a hang.
    constexpr int runs = 32;
    constexpr int batch = 8;
    for (int first = 0; first < runs; first += batch) {
        std::vector<std::unique_ptr<started_program>> programs;
        for (int i = 0; i < batch; ++i)
            programs.push_back(std::make_unique<started_program>(lock_probe(m, {"paths-under-signals", "300"}),
                                                                 limit(60s)));
        for (auto& p : programs) {
            const auto r = p->finish();
            EXPECT_FALSE(r.timed_out) << "run " << first;
            EXPECT_EQ(r.out, "ok\n") << r.err;
            EXPECT_EQ(r.exit_status, 0);
        }
    }
}

TEST(mdsim_lock, a_program_waiting_for_the_lock_stops_at_once_on_sigterm) {
    sim_machine m;
    m.create(two_paths);
    held_lock lock(m);
    started_program p(lock_probe(m, {"ioctl-signalled", node, "0x929", "1792", "no-restart"}),
                      limit(30s));
    // Without this wait the signal could arrive before the program asks for the lock, and the test
    // would pass without a wait having been cut short. The probe installs no handler for SIGTERM,
    // so the default action ends it.
    ASSERT_TRUE(wait_until([&] { return waits_for_the_lock(p.pid()); }, 20s));
    ASSERT_TRUE(p.send_signal(SIGTERM));
    // Still held: the program ends without it.
    const auto r = p.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "");
}

TEST(mdsim_lock, a_signal_during_the_wait_answers_as_the_md_driver_does) {
    struct wait_case {
        const char* name;
        const char* request;
        const char* restart;
        const char* out;
        const char* logged;
    };
    // The signal and the device, 1792 for loop0, are the same in the three cases; what differs is
    // the request and SA_RESTART. In the second, EBUSY is the ordinary answer to removing a member
    // that still works, so it shows that the request went on after the signal.
    const std::vector<wait_case> cases = {
        {.name = "under mddev_lock, no restart: interrupted",
         .request = "0x922",
         .restart = "no-restart",
         .out = "err EINTR signals=1\n",
         .logged = "md0 HOT_REMOVE_DISK 1792 -1 EINTR"},
        {.name = "under mddev_lock, SA_RESTART: waits on",
         .request = "0x922",
         .restart = "restart",
         .out = "err EBUSY signals=1\n",
         .logged = "md0 HOT_REMOVE_DISK 1792 -1 EBUSY"},
        {.name = "without mddev_lock: waits on",
         .request = "0x929",
         .restart = "no-restart",
         .out = "ok signals=1\n",
         .logged = "md0 SET_DISK_FAULTY 1792 0 -"},
    };
    for (const auto& c : cases) {
        sim_machine m;
        m.create(two_paths);
        auto lock = std::make_unique<held_lock>(m);
        started_program p(lock_probe(m, {"ioctl-signalled", node, c.request, "1792", c.restart}),
                          limit(30s));
        ASSERT_TRUE(wait_until([&] { return waits_for_the_lock(p.pid()); }, 20s)) << c.name;
        ASSERT_TRUE(p.send_signal(SIGUSR1));
        const std::string out = c.out;
        // The interrupted request has to end while the lock is still held, so the lock is released
        // for the other cases alone.
        if (!out.starts_with("err EINTR")) {
            // Handled, and waiting again.
            ASSERT_TRUE(wait_until([&] { return waits_for_the_lock(p.pid()); }, 20s)) << c.name;
            lock->release();
        }
        const auto r = p.finish();
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name << ": " << r.err;
        EXPECT_EQ(log_entries(m), std::vector<std::string>{c.logged}) << c.name;
    }
}

TEST(mdsim_lock, a_handler_that_sends_a_request_while_its_thread_waits_is_answered_first) {
    for (const char* restart : {"restart", "no-restart"}) {
        sim_machine m;
        m.create(two_paths);
        auto lock = std::make_unique<held_lock>(m);
        started_program p(lock_probe(m, {"request-in-handler", node, restart}), limit(30s));
        ASSERT_TRUE(wait_until([&] { return waits_for_the_lock(p.pid()); }, 20s)) << restart;
        ASSERT_TRUE(p.send_signal(SIGUSR1));
        // The handler waits for the lock in its turn.
        ASSERT_TRUE(wait_until([&] { return waits_for_the_lock(p.pid()); }, 20s)) << restart;
        lock->release();
        const auto r = p.finish();
        EXPECT_FALSE(r.timed_out) << restart;
        EXPECT_EQ(r.out, "ok handler=0\n") << restart << ": " << r.err;
        // The handler runs on top of the waiting SET_DISK_FAULTY, which cannot go on until it
        // returns, so GET_DISK_INFO is logged first. The handler=0 above also shows that the
        // handler ran, as its answer starts at 1.
        EXPECT_EQ(log_entries(m), (std::vector<std::string>{"md0 GET_DISK_INFO number=0 0 -",
                                                            "md0 SET_DISK_FAULTY 1792 0 -"}))
            << restart;
    }
}

TEST(mdsim_lock, children_forked_while_another_thread_holds_the_lock_all_finish) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "this build's AddressSanitizer keeps no allocator lock across fork: a child forked while "
                    "another thread allocates may wait in its allocator for ever";
#endif
    sim_machine m;
    m.create(two_paths);
    const auto r = run_program(lock_probe(m, {"fork-under-lock", node, "50"}), limit(60s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "ok finished=50\n") << r.err;
    // Nor does anything hold the machine now.
    EXPECT_EQ(m.mdsim({"fail", m.root(), "md0", "loop0"}, limit(20s)).exit_status, 0);
}

TEST(mdsim_lock, a_child_that_sleeps_without_exec_does_not_hold_the_machine) {
    sim_machine m;
    m.create(two_paths);
    const auto r = run_program(lock_probe(m, {"fork-and-sleep", node, "20"}), limit(60s));
    ASSERT_TRUE(r.out.starts_with("ok ")) << r.out << r.err;
    // The children are still asleep at this point. If one had kept the lock through a descriptor
    // from the fork, this command would wait until its limit; killing them first would hide that.
    const auto failed = m.mdsim({"fail", m.root(), "md0", "loop0"}, limit(20s));
    std::istringstream children(r.out.substr(3));
    for (int pid; children >> pid;) kill(pid, SIGKILL);
    EXPECT_FALSE(failed.timed_out);
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
}

TEST(mdsim_lock, no_acknowledged_event_is_lost_while_the_lock_file_is_removed) {
    sim_machine m;
    m.create(one_path);
    const uint64_t before = generation(m);
    constexpr int programs = 50;
    constexpr int requests = 40;
    // What a machine of the earlier layout locked, and its directory, taken
    // away again and again while the changes run.
    std::atomic<bool> stop{false};
    // There must be no early return between here and join(): destroying a joinable std::thread
    // ends the process, and the lambda uses m and stop by reference. The checks in between are
    // EXPECTs, which do not return.
    std::thread remover([&] {
        while (!stop.load()) {
            unlink(m.real("/mdsim/lock").c_str());
            rmdir(m.real("/mdsim").c_str());
            write_file(m.real("/mdsim/lock"), "");
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::unique_ptr<started_program>> running;
    for (int i = 0; i < programs; ++i)
        running.push_back(std::make_unique<started_program>(
            lock_probe(m, {"ioctl-loop", node, "0x929", "1792", std::to_string(requests)}),
            limit(120s)));
    uint64_t acknowledged = 0;
    for (auto& p : running) {
        const auto r = p->finish();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "ok done=" + std::to_string(requests) + "\n") << r.err;
        acknowledged += r.out == "ok done=" + std::to_string(requests) + "\n" ? requests : 0;
    }
    stop.store(true);
    remover.join();
    EXPECT_EQ(acknowledged, uint64_t{programs * requests});
    // 50 programs with 40 requests each make 2000 acknowledged events. Two programs that both
    // believed they held the lock could write the same next generation, and the count would come
    // out lower.
    EXPECT_EQ(generation(m), before + acknowledged);
}

TEST(mdsim_lock, a_state_file_that_is_no_regular_file_is_refused_without_waiting) {
    sim_machine m;
    m.create(two_paths);
    const std::string state = m.real("/mdsim/state");
    ASSERT_EQ(unlink(state.c_str()), 0);
    // Opening a FIFO to read it blocks until a writer comes, and here none does, so a program that
    // opened it the plain way would hang until the limit.
    ASSERT_EQ(mkfifo(state.c_str(), 0644), 0);
    const std::string message = "mdsim: " + state + ": not a regular file\n";
    const auto request = probe(m, {"ioctl", node, "0x929", "1792"}, limit(20s));
    EXPECT_EQ(request.out, "err EIO\n");
    EXPECT_EQ(request.err, message);
    const auto shown = m.mdsim({"state", m.root()}, limit(20s));
    EXPECT_EQ(shown.exit_status, 1);
    EXPECT_EQ(shown.err, message);
    const auto cat = m.run({"cat", "/proc/mdstat"}, limit(20s));
    EXPECT_FALSE(cat.timed_out);
    EXPECT_NE(cat.err.find(message), std::string::npos) << cat.err;
}

}  // namespace
