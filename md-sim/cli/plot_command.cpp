// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim plot ROOT FILE: the timeline's JSON (every entry, none collapsed)
// piped into the plotter, a python script of matplotlib installed with
// the mdsim package (mdsim-plot.py), which draws the arrays' members over
// time into FILE as SVG.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/command_line.h"
#include "testbed/machine_access.h"
#include "cli/log_command.h"
#include "cli/log_reading.h"
#include "machine/layout.h"

namespace mdsim::cli {
namespace {

// The plotter: next to an installed mdsim (share/zelmo-mdsim), or in the
// source tree of a build.
std::string find_plotter() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    struct stat st;
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.rfind('/') + 1);
        const std::string installed = dir + MDSIM_PLOTTER_FROM_BINDIR;
        if (stat(installed.c_str(), &st) == 0) return installed;
    }
    return stat(MDSIM_PLOTTER_IN_SOURCE, &st) == 0 ? MDSIM_PLOTTER_IN_SOURCE : "";
}

}  // namespace

int cmd_plot(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("plot: expected ROOT FILE");
    std::string problem;
    const std::string root = mdsim::testbed::resolve_machine_dir(args[0], problem);
    if (root.empty()) return failure(problem);
    const std::string plotter = find_plotter();
    if (plotter.empty()) return failure("plot: the plotter mdsim-plot.py is not installed");
    const std::string log = log_path(root);
    FILE* in = std::fopen(log.c_str(), "re");
    if (in == nullptr) {
        struct stat st;
        if (errno != ENOENT) return failure(log + ": " + std::strerror(errno));
        if (stat(state_path(root).c_str(), &st) != 0) return failure(mdsim::testbed::not_a_machine(args[0]));
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return failure(std::string("plot: ") + std::strerror(errno));
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return failure(std::string("plot: ") + std::strerror(errno));
    if (child == 0) {
        dup2(pipe_fds[0], 0);
        // Its own first line names the interpreter: Debian's python3, where python3-matplotlib is.
        execl(plotter.c_str(), plotter.c_str(), args[1].c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "mdsim: plot: cannot run %s: %s (it needs /usr/bin/python3 and python3-matplotlib)\n",
                     plotter.c_str(), std::strerror(errno));
        _exit(1);
    }
    close(pipe_fds[0]);
    // A plotter that stops reading (matplotlib missing) ends the pipe.
    std::signal(SIGPIPE, SIG_IGN);
    FILE* out = fdopen(pipe_fds[1], "w");
    log_options o;
    o.json = true;
    o.all = true;
    entry_printer printer(o, out);
    line_reader reader(log);
    if (in != nullptr) {
        read_to_end(fileno(in), reader, printer);
        std::fclose(in);
    }
    reader.finish(printer);
    printer.flush();
    std::fclose(out);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return failure("plot: the plotter was killed by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace mdsim::cli
