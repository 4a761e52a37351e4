// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/root_files.h"
#include "machine/state_store.h"

namespace mdsim::cli {

const char usage_text[] =
    "usage: mdsim create ROOT SCENARIO\n"
    "       mdsim run [--require-namespaces | --preload-only] ROOT [--] COMMAND [ARGUMENT...]\n"
    "       mdsim mdstat ROOT\n"
    "       mdsim state ROOT\n"
    "       mdsim log ROOT [--json] [--all] [--follow] [--array mdN] [--device NAME]\n"
    "                 [--kind request|attribute|command|fault] [--since TIME] [--until TIME]\n"
    "       mdsim plot ROOT FILE.svg\n"
    "       mdsim fail ROOT mdN MEMBER\n"
    "       mdsim restore ROOT mdN MEMBER\n"
    "       mdsim remove ROOT mdN MEMBER\n"
    "       mdsim finish ROOT mdN\n"
    "       mdsim mknod ROOT PATH MAJOR MINOR\n"
    "       mdsim inject ROOT request NAME ERRNO [once|always]\n"
    "       mdsim inject ROOT read DEVICE empty|eintr COUNT\n"
    "       mdsim inject ROOT mdstat unreadable\n"
    "       mdsim inject ROOT clear\n"
    "       mdsim record\n";

bool print_command_usage(const std::string& command) {
    const std::string text = usage_text;
    const std::string head = "mdsim " + command;
    std::string lines;
    bool taken = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // Each line is "usage: mdsim ..." or indented to line up with it; a
        // line without "mdsim " goes on with the one before.
        const size_t start = line.find("mdsim ");
        const size_t after = start + head.size();
        if (start == std::string::npos) {
            if (taken) lines += line + "\n";
        } else {
            taken = line.compare(start, head.size(), head) == 0 && (after == line.size() || line[after] == ' ');
            if (taken) lines += (lines.empty() ? "usage: " : "       ") + line.substr(start) + "\n";
        }
        at = end + 1;
    }
    if (lines.empty()) return false;
    std::fputs(lines.c_str(), stdout);
    return true;
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "mdsim: %s\n%s", problem.c_str(), usage_text);
    return 2;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "mdsim: %s\n", message.c_str());
    return 1;
}

int resolve_directory(const char* dir, char (&real)[PATH_MAX]) {
    struct stat st;
    if (stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return realpath(dir, real) == nullptr ? errno : 0;
}

std::string resolve_machine_dir(const std::string& arg, std::string& problem) {
    char real[PATH_MAX];
    const int err = resolve_directory(arg.c_str(), real);
    if (err != 0) {
        problem = arg + ": " + std::strerror(err);
        return {};
    }
    // The driver writes below ROOT: never a machine with a link in place of
    // a directory or file of its own.
    problem = mdsim::machine_damage(real);
    return problem.empty() ? std::string(real) : std::string();
}

std::string not_a_machine(const std::string& arg) {
    return arg + ": not a simulated machine (make one with mdsim create)";
}

std::string resolve_machine_with_state(const std::string& arg, std::string& problem,
                                       std::optional<mdsim::state>* loaded) {
    const std::string root = resolve_machine_dir(arg, problem);
    if (root.empty()) return {};
    std::string error;
    auto s = mdsim::load_state(root, error);
    if (!s) {
        problem = !error.empty() ? error : not_a_machine(arg);
        return {};
    }
    if (loaded != nullptr) *loaded = *s;
    return root;
}

}  // namespace mdsim::cli
