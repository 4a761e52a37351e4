// SPDX-License-Identifier: GPL-2.0-or-later
#include "testbed/machine_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/behaviours.h"
#include "machine/root_files.h"
#include "machine/state_store.h"

namespace mdsim::testbed {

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
    if (!problem.empty()) return {};
    // A failure that fell due since the last look is there for this one too.
    mdsim::settle_due_unlocked(real);
    return real;
}

std::string not_a_machine(const std::string& arg) {
    return arg + ": not a simulated machine (make one with mdsim create)";
}

std::shared_ptr<const state> machine_state(const std::string& root, const std::string& arg, std::string& problem) {
    mdsim::settle_due_unlocked(root);
    std::string error;
    auto s = mdsim::load_state(root, error);
    if (!s) problem = !error.empty() ? error : not_a_machine(arg);
    return s;
}

}  // namespace mdsim::testbed
