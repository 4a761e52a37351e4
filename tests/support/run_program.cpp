// SPDX-License-Identifier: GPL-2.0-or-later
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Starts a child process with its three standard streams on pipes, gathers what it writes and
// reports how it ended. The constructor spawns the child and feeds its input, pump moves available
// output into the result, and finish repeats that until both pipes are closed or the deadline
// passes, then reaps the child. A descriptor of -1 marks a closed pipe, and reaped_ keeps later
// calls from touching a pid that is no longer ours. The remaining functions give tests files,
// scratch directories, a full device and a polling wait.
extern char** environ;

namespace {

// Inherited entries named in env or unset_env are dropped before the new ones are appended. With
// FULL=/a inherited and FULL=/b in the options, the child sees only FULL=/b. A name in both lists
// ends up set.
std::vector<std::string> build_environment(const program_options& options) {
    std::vector<std::string> env;
    auto overridden = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        for (const auto& e : options.env)
            if (e.substr(0, e.find('=')) == name) return true;
        for (const auto& u : options.unset_env)
            if (u == name) return true;
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    for (const auto& e : options.env) env.push_back(e);
    return env;
}

}  // namespace

program_result run_program(const std::vector<std::string>& argv, const program_options& options) {
    started_program program(argv, options);
    return program.finish();
}

started_program::started_program(const std::vector<std::string>& argv, const program_options& options)
    : name_(argv.empty() ? std::string() : argv[0]) {
    deadline_ = std::chrono::steady_clock::now() + options.hang_limit;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // do not carry the flag. A child holding the write end of its own input would never see end of
    // file.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    // The child starts with default signal dispositions and an empty mask, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose id is the child's pid, so that kill(-pid_) also reaches the
    // processes it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    // Attributes set above take effect only if their flag is named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The pointer array built from these strings refers to their storage, so they must stay alive
    // until the spawn call has returned.
    const std::vector<std::string> env_strings = build_environment(options);
    std::vector<char*> env;
    for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno, which is why strerror gets rc.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up the child's ends. If it kept the write ends of the output pipes,
    // reading would never reach end of file and finish would run until the deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(rc);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return;
    }
    // Set only after a successful spawn; on the failure paths pid_ stays -1 and the other methods
    // do nothing.
    pid_ = pid;
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];

    // Feed standard input in one go; the programs under test read little or nothing.
    if (!options.stdin_text.empty()) {
        // A child that exits without reading would otherwise kill the test process through
        // SIGPIPE. The setting is process-wide and stays in force afterwards.
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
        (void)ignored;
    }
    // Closed even when there was no text, so that the child reads end of file instead of waiting.
    close(in_pipe[1]);
}

started_program::~started_program() {
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int& fd : fds_)
        if (fd >= 0) close(fd);
}

bool started_program::send_signal(int signal) {
    // After reaping, the pid may belong to another process, and kill with -1 would signal every
    // process we may signal.
    if (pid_ <= 0 || reaped_) return false;
    return kill(pid_, signal) == 0;
}

// Moves whatever the pipes hold into the result, waiting at most timeout_ms
// for something to arrive.
void started_program::pump(int timeout_ms) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    // poll skips negative descriptors, so one closed pipe is fine, but with both closed it would
    // just sleep for the whole timeout.
    if (fds_[0] < 0 && fds_[1] < 0) return;
    if (poll(fds, 2, timeout_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
        // Any event counts, not only POLLIN: a hangup without data must lead to the read that
        // returns 0 and closes the pipe.
        if (fds_[i] < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        // One read per ready pipe and call; a second one could block when the pipe has been
        // drained.
        const ssize_t n = read(fds_[i], buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds_[i]);
            fds_[i] = -1;
        }
    }
}

const std::string& started_program::err_so_far() {
    pump(0);
    return result_.err;
}

// Calling it again returns the stored result. If the program never started, that is the default
// one, with exit_status -1.
program_result started_program::finish() {
    if (pid_ <= 0 || reaped_) return result_;
    // End of file comes only when every process holding a write end has closed it, including any
    // children the program left behind.
    while (fds_[0] >= 0 || fds_[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result_.timed_out = true;
            kill(-pid_, SIGKILL);
            break;
        }
        pump(static_cast<int>(left.count()));
    }
    for (int& fd : fds_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    EXPECT_FALSE(result_.timed_out) << name_ << " hung and was killed";
    return result_;
}

// The condition is tested before the clock, so it is checked at least once even with a limit of
// zero, and once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream s;
    // Copying an empty file sets the fail bit of s, but str() still returns the empty string.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
    // string must be writable and holds the final path afterwards.
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelmo-test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string make_full_device(const std::string& path) {
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        return "cannot make a full device (char 1:7) at " + path + ": " + std::strerror(errno);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Creating the node is not proof enough, since a filesystem mounted nodev refuses to open it.
    // errno is read right after the write, before close can change it.
    const bool no_space = fd >= 0 && write(fd, "x", 1) < 0 && errno == ENOSPC;
    if (fd >= 0) close(fd);
    return no_space ? "" : "the device made at " + path + " does not refuse writes as full";
}
