// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/names.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulation/debug.h"
#include "emulation/descriptors.h"
#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "emulation/status_file.h"
#include "pathnames.h"

namespace mdsim::emulation {

namespace {

// The real path of the node that real (a path of the machine) leads to, as
// realpath gives it: the links before the node's own followed, the
// directory of the node's link resolved and its name kept.
char* node_realpath(const char* real, char* resolved, char* (*next_realpath)(const char*, char*)) {
    char at[real_path_max];
    if (strlen(real) >= sizeof at) return nullptr;
    strcpy(at, real);
    for (int hops = 0; hops < 40 && !node_link(at); ++hops) {
        char target[real_path_max];
        const ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, at, target, sizeof target - 1);
        if (n <= 0) return nullptr;
        target[n] = '\0';
        char next[real_path_max];
        if (target[0] == '/') {
            // A link of the program's own names a path of the machine.
            const char* p = target;
            if (route_at(AT_FDCWD, p, next) != where::redirect) return nullptr;
        } else {
            const char* slash = strrchr(at, '/');
            const size_t dir = static_cast<size_t>(slash - at) + 1;
            if (dir + static_cast<size_t>(n) >= sizeof next) return nullptr;
            memcpy(next, at, dir);
            memcpy(next + dir, target, static_cast<size_t>(n) + 1);
        }
        strcpy(at, next);
    }
    char* slash = strrchr(at, '/');
    if (slash == nullptr) return nullptr;
    char name[NAME_MAX + 2];
    if (strlen(slash) >= sizeof name) return nullptr;
    strcpy(name, slash);
    *slash = '\0';
    char dir[PATH_MAX];
    if (next_realpath(at[0] == '\0' ? "/" : at, dir) == nullptr) return nullptr;
    if (strlen(dir) + strlen(name) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char* out = resolved != nullptr ? resolved : static_cast<char*>(malloc(PATH_MAX));
    if (out == nullptr) return nullptr;
    strcpy(out, dir);
    strcat(out, name);
    return out;
}

}  // namespace

char* realpath(const char* path, char* resolved, realpath_function next_realpath) {
    if (inside() || is_null(path)) return next_realpath(path, resolved);
    char real[real_path_max];
    switch (route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next_realpath(path, resolved);
    case where::mdstat: {
        struct stat64 st;
        if (stat_mdstat(machine_root(), &st) != 0) return nullptr;
        char* out = resolved != nullptr ? resolved : static_cast<char*>(malloc(sizeof paths::mdstat));
        if (out != nullptr) memcpy(out, paths::mdstat, sizeof paths::mdstat);
        return out;
    }
    case where::redirect:
        break;
    }
    char* r = next_realpath(real, resolved);
    // The kernel resolves a node's link to its device's content: the name
    // is the node's, its directory resolved.
    if (r != nullptr && node_behind(real, r)) {
        if (resolved == nullptr) free(r);
        r = node_realpath(real, resolved, next_realpath);
    }
    if (r != nullptr) show_simulated(r);
    debug("realpath %s -> %s (%s)", path, real, outcome(r != nullptr));
    return r;
}

char* getcwd(char* buf, size_t size, getcwd_function next) {
    char* r = next(buf, size);
    if (inside()) return r;
    if (r != nullptr) {
        show_simulated(r);
        return r;
    }
    // The real directory may be too long for buf where the machine's name is not.
    if (errno != ERANGE || buf == nullptr || size == 0 || machine_root() == nullptr) return r;
    char whole[PATH_MAX] = "";
    show_simulated(next(whole, sizeof whole) != nullptr ? whole : nullptr);
    if (whole[0] != '/' || strlen(whole) >= size) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(buf, whole, strlen(whole) + 1);
    return buf;
}

const char* link_target(int dirfd, const char* p, const char* target, char* real) {
    if (is_null(target) || target[0] != '/' || inside()) return target;
    const bool in_machine = p[0] == '/' ? machine_prefix(p) > 0 : find(dirfd, kind::directory) != nullptr;
    if (!in_machine) return target;
    const char* t = target;
    return route_at(AT_FDCWD, t, real) == where::redirect ? real : target;
}

}  // namespace mdsim::emulation
