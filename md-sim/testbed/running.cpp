// SPDX-License-Identifier: GPL-2.0-or-later
// Programs run in a machine from the calling process: a child forked, its
// standard streams set, then the same start as mdsim run's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testbed/preload_file.h"
#include "testbed/program_start.h"
#include "zelmo-mdsim/testbed.h"

namespace zelmo::mdsim {
namespace {

namespace bed = ::mdsim::testbed;

result failed(std::string message) { return {status::failed, std::move(message)}; }

// In the child: FDS on 0, 1 and 2 where given (an overlap of the numbers
// taken care of), the signal mask and the dispositions a caller's runtime
// changes (a Python caller ignores SIGPIPE) as a program expects them.
bool set_up_child(const int (&fds)[3]) {
    int copies[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0 && (copies[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3)) < 0) return false;
    for (int i = 0; i < 3; ++i)
        if (copies[i] >= 0 && dup2(copies[i], i) < 0) return false;
    for (int signal : {SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// The exit status of a waited-for child: its own, or 128 + its signal.
int exit_status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

result wait_for(pid_t pid, int& exit_status) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR) return failed(std::string("waitpid: ") + std::strerror(errno));
    exit_status = exit_status_of(wait_status);
    return {};
}

// Writes to a pipe whose reader may be gone without the SIGPIPE that would
// end the caller: EPIPE instead.
ssize_t write_quietly(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
        const int err = errno;
        const timespec now{0, 0};
        // The signal this write raised, taken away unless it was pending before.
        if (!sigismember(&old, SIGPIPE)) sigtimedwait(&pipe_only, nullptr, &now);
        errno = err;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

}  // namespace

result machine::spawn(const std::vector<std::string>& argv, pid_t& pid, const run_options& options) const {
    if (root_.empty()) return failed("no machine");
    if (argv.empty()) return {status::bad_argument, "no program to run"};
    char root[PATH_MAX];
    std::string problem;
    if (!bed::machine_to_run_in(root_.c_str(), root, problem)) return failed(problem);
    char preload[PATH_MAX];
    if (!bed::preload_to_load(preload, problem)) return failed(problem);
    // Everything the child needs made before the fork: it only execs.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int fds[3] = {options.in, options.out, options.err};
    pid = fork();
    if (pid < 0) return failed(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int status = set_up_child(fds) ? bed::exec_in_machine(root, preload, args.data(), options.how) : 126;
        // A child whose exec failed leaves as its parent would, its memory given back.
        std::vector<char*>().swap(args);
        _exit(status);
    }
    return {};
}

result machine::run(const std::vector<std::string>& argv, int& exit_status, const run_options& options) const {
    pid_t pid = 0;
    if (result r = spawn(argv, pid, options); !r) return r;
    return wait_for(pid, exit_status);
}

result machine::run(const std::vector<std::string>& argv, completed& done, const std::string& input,
                    isolation how) const {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return failed(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return failed(std::string("pipe: ") + std::strerror(errno));
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return failed(std::string("pipe: ") + std::strerror(errno));
    }
    pid_t pid = 0;
    result started = spawn(argv, pid, {in[0], out[1], err[1], how});
    close(in[0]), close(out[1]), close(err[1]);
    if (!started) {
        close(in[1]), close(out[0]), close(err[0]);
        return started;
    }
    done.out.clear();
    done.err.clear();
    // Input written and both outputs read as each is ready, so that a
    // program that writes much before it reads does not stall either side.
    size_t written = 0;
    int writing = in[1];
    // Never blocked on a full pipe while the program waits to be read.
    fcntl(writing, F_SETFL, O_NONBLOCK);
    if (input.empty()) close(writing), writing = -1;
    pollfd polled[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {writing, POLLOUT, 0}};
    std::string* into[2] = {&done.out, &done.err};
    while (polled[0].fd >= 0 || polled[1].fd >= 0 || polled[2].fd >= 0) {
        if (poll(polled, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(polled[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(polled[i].fd);
                polled[i].fd = -1;
            }
        }
        if (polled[2].fd >= 0 && polled[2].revents != 0) {
            const ssize_t n = write_quietly(polled[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A reader gone before the end of its input is the program's affair.
            if (written == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                close(polled[2].fd);
                polled[2].fd = -1;
            }
        }
    }
    for (const pollfd& p : polled)
        if (p.fd >= 0) close(p.fd);
    return wait_for(pid, done.exit_status);
}

}  // namespace zelmo::mdsim
