// SPDX-License-Identifier: GPL-2.0-or-later
// zelmo-simfail stopped by signals at random moments, a thousand times and
// more, on the simulated md driver. The five-second pause is shortened by the
// preload library (MDSIM_SLEEP_SCALE), never in the program. Per run: exit status 0,
// one "Catched signal N" line per signal caught, no hang, and no request in
// the request log after the signal except those of a pass already under way.
// Runs go in parallel; their waits are bounded only to catch a hang.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_machine.h"

namespace {

using namespace std::chrono_literals;

constexpr int runs = 1200;
constexpr char sleep_scale[] = "0.002";  // the five-second pause lasts 10 ms
constexpr double pause_seconds = 5 * 0.002;
constexpr int requests_per_pass = 4;  // two arrays, each: one GET_DISK_INFO and one SET_DISK_FAULTY
constexpr auto hang_limit = 60s;
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Two multipath arrays with 0.90 metadata: after the first pass each keeps
// its last path, so every pass asks the same two requests of each array.
constexpr char scenario[] =
    "node /dev/sda1 8 1\nnode /dev/sdb1 8 17\nnode /dev/sdc1 8 33\nnode /dev/sdd1 8 49\n"
    "dir /var/run/zelmo\nnode /var/run/zelmo/md0 9 0\nnode /var/run/zelmo/md1 9 1\n"
    "array md0 multipath metadata=0.90\nmember sda1\nmember sdb1\n"
    "array md1 multipath metadata=0.90\nmember sdc1\nmember sdd1\n";

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The four stop signals are caught: the program's handlers are in place.
bool handlers_installed(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        for (const int s : stop_signals)
            if ((mask & (uint64_t{1} << (s - 1))) == 0) return false;
        return true;
    }
    return false;
}

struct request {
    double time;
    std::string text;  // "mdN REQUEST ..."
};

// This run's requests: the log lines after the first `skip` with its pid.
std::vector<request> requests_of(const sim_machine& m, size_t skip, int pid, size_t* lines) {
    const std::vector<std::string> log = m.request_log();
    *lines = log.size();
    std::vector<request> list;
    for (size_t i = skip; i < log.size(); ++i) {
        std::istringstream fields(log[i]);
        request r;
        std::string p;
        fields >> r.time >> p;
        std::getline(fields, r.text);
        if (p == std::to_string(pid)) list.push_back({r.time, r.text.empty() ? r.text : r.text.substr(1)});
    }
    return list;
}

struct tally {
    std::mutex lock;
    std::vector<std::string> failures;
    int during_pass = 0;   // the signal came between requests of a pass
    int pass_after = 0;    // a pass starting as the signal came was let finish
    int second_signal = 0;
    void fail(const std::string& what) {
        std::lock_guard g(lock);
        failures.push_back(what);
    }
};

void one_run(sim_machine& m, size_t& log_lines, std::mt19937& random, int number, tally& t) {
    const std::string name = "run " + std::to_string(number);
    const unsigned pick = random() % 4;
    const int first = stop_signals[pick];
    const bool two = random() % 5 == 0;  // then a different one right after
    const int second = two ? stop_signals[(pick + 1 + random() % 3) % 4] : 0;
    const auto delay = std::chrono::microseconds(random() % static_cast<unsigned>(4 * pause_seconds * 1e6));

    program_options options;
    options.env = {std::string("MDSIM_SLEEP_SCALE=") + sleep_scale};
    options.hang_limit = hang_limit;
    const double started = wall_now();
    started_program p(m.run_argv({ZELMO_SIMFAIL}), options);
    if (!p.started()) return t.fail(name + ": not started");
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (!handlers_installed(p.pid())) {
        if (std::chrono::steady_clock::now() > deadline) return t.fail(name + ": handlers never installed");
        std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(delay);
    p.send_signal(first);
    const double signalled = wall_now();
    if (two) p.send_signal(second);
    const program_result r = p.finish();

    std::ostringstream what;
    what << name << " (" << sigabbrev_np(first) << (two ? std::string("+") + sigabbrev_np(second) : "") << " after "
         << delay.count() << " us): ";
    if (r.timed_out) return t.fail(what.str() + "hangs");
    if (r.exit_status != 0 || r.signal != 0)
        t.fail(what.str() + "exit status " + std::to_string(r.exit_status) + ", signal " + std::to_string(r.signal));
    if (!r.out.empty()) t.fail(what.str() + "standard output: " + r.out);
    const std::string line1 = "Catched signal " + std::to_string(first) + "\n";
    const std::string line2 = two ? "Catched signal " + std::to_string(second) + "\n" : "";
    if (r.err != line1 && !(two && (r.err == line1 + line2 || r.err == line2 + line1)))
        t.fail(what.str() + "standard error: \"" + r.err + "\"");

    size_t lines = 0;
    const std::vector<request> list = requests_of(m, log_lines, p.pid(), &lines);
    log_lines = lines;
    // Requests that may have come before the signal, and the last of them.
    size_t before = 0;
    double last = started;
    for (const request& q : list)
        if (q.time <= signalled) {
            ++before;
            last = q.time;
        }
    // Whole passes only, in their order; after the signal, the rest of the
    // pass under way, or a whole pass when the pause had already ended.
    const bool pause_over = before % requests_per_pass == 0 && signalled >= last + pause_seconds;
    const size_t allowed = (before + requests_per_pass - 1) / requests_per_pass * requests_per_pass +
                           (pause_over ? requests_per_pass : 0);
    if (list.size() % requests_per_pass != 0 || list.size() > allowed) {
        std::ostringstream log;
        for (const request& q : list) log << "\n  " << std::fixed << q.time << " " << q.text;
        t.fail(what.str() + std::to_string(list.size()) + " requests, " + std::to_string(before) +
               " before the signal at " + std::to_string(signalled) + ":" + log.str());
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const char* expected[] = {"md0 GET_DISK_INFO ", "md0 SET_DISK_FAULTY ", "md1 GET_DISK_INFO ",
                                  "md1 SET_DISK_FAULTY "};
        if (list[i].text.rfind(expected[i % requests_per_pass], 0) != 0)
            t.fail(what.str() + "request " + std::to_string(i) + " is \"" + list[i].text + "\"");
    }
    std::lock_guard g(t.lock);
    if (before % requests_per_pass != 0) ++t.during_pass;
    if (list.size() > before && before % requests_per_pass == 0) ++t.pass_after;
    if (two) ++t.second_signal;
}

TEST(simfail_signal_timing, stop_signals_at_random_moments) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const int workers = static_cast<int>(std::min(8u, std::max(2u, cores / 2)));
    tally t;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            sim_machine m;
            m.create(scenario);
            size_t log_lines = 0;
            std::mt19937 random(1000 + static_cast<unsigned>(w));
            for (int n; (n = next.fetch_add(1)) < runs;) one_run(m, log_lines, random, n, t);
        });
    for (auto& th : threads) th.join();

    std::cout << runs << " runs in " << workers << " workers: " << t.during_pass << " signalled between the requests of a pass, "
              << t.pass_after << " let a starting pass finish, " << t.second_signal << " with a second signal\n";
    std::ostringstream first;
    for (size_t i = 0; i < t.failures.size() && i < 20; ++i) first << t.failures[i] << "\n";
    EXPECT_TRUE(t.failures.empty()) << t.failures.size() << " failures, the first:\n" << first.str();
}

}  // namespace
