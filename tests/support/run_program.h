// SPDX-License-Identifier: GPL-2.0-or-later
// The one way tests run a real binary: capture stdout and stderr, report the
// exit status, and kill it if it hangs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct program_result {
    std::string out;
    std::string err;
    int exit_status = -1;  // exit code when the program exited
    int signal = 0;        // signal number when it was killed by one
    bool timed_out = false;
};

struct program_options {
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::string stdin_text;
    std::string working_dir;
    std::chrono::milliseconds hang_limit{std::chrono::seconds(60)};
};

program_result run_program(const std::vector<std::string>& argv, const program_options& options = {});

// A program started in the background, for tests that act on it while it
// runs (signals at chosen moments, a look at /proc/<pid>). The hang limit
// counts from the start; a program still running when the object goes away
// is killed with its process group.
class started_program {
public:
    started_program(const std::vector<std::string>& argv, const program_options& options = {});
    ~started_program();
    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // kill(2) on the program itself; false when it is gone or never started.
    bool send_signal(int signal);
    // Standard error so far, without waiting.
    const std::string& err_so_far();
    // Waits for the end (or the hang limit) and reports what it wrote.
    program_result finish();

private:
    void pump(int timeout_ms);
    int pid_ = -1;
    bool reaped_ = false;
    std::string name_;
    int fds_[2] = {-1, -1};  // standard output, standard error
    program_result result_;
    std::chrono::steady_clock::time_point deadline_;
};

// Polls the condition every 10 ms until it holds or the limit passes, which
// only catches a hang. The result says which.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Reads a whole file; the test fails (via ADD_FAILURE) when it cannot.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes PATH a device that refuses every write with ENOSPC, as the system's
// full device does (char 1:7), so that no test writes to the real /dev. An
// empty result means done; otherwise it says why not, for GTEST_SKIP.
std::string make_full_device(const std::string& path);
