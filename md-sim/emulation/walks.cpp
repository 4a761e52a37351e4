// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/walks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "emulation/debug.h"
#include "emulation/descriptors.h"
#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "emulation/status_file.h"
#include "machine/initial_exec_tls.h"

namespace mdsim::emulation {

namespace {

static_assert(sizeof(struct stat) == sizeof(struct stat64) && alignof(struct stat) == alignof(struct stat64),
              "struct stat and struct stat64 share one layout on this system");
struct stat64* as64(struct stat* st) { return reinterpret_cast<struct stat64*>(st); }


// scandir of a directory of the machine, done here because libc's own reads
// the directory behind the layer: entries copied, filtered and sorted as
// libc does.
template <typename Dirent>
int scan(DIR* d, Dirent*** list, int (*filter)(const Dirent*), int (*compar)(const Dirent**, const Dirent**),
         Dirent* (*next_entry)(DIR*)) {
    if (d == nullptr) return -1;
    Dirent** v = nullptr;
    size_t n = 0;
    size_t room = 0;
    bool failed = false;
    for (;;) {
        errno = 0;
        Dirent* e = next_entry(d);
        if (e == nullptr) {
            failed = errno != 0;
            break;
        }
        if (filter != nullptr && filter(e) == 0) continue;
        if (n == room) {
            room = room == 0 ? 16 : room * 2;
            auto* grown = static_cast<Dirent**>(realloc(v, room * sizeof *v));
            if (grown == nullptr) {
                failed = true;
                break;
            }
            v = grown;
        }
        const size_t size = offsetof(Dirent, d_name) + strlen(e->d_name) + 1;
        auto* copy = static_cast<Dirent*>(malloc(size > e->d_reclen ? size : e->d_reclen));
        if (copy == nullptr) {
            failed = true;
            break;
        }
        memcpy(copy, e, size);
        v[n++] = copy;
    }
    const int saved = errno;
    closedir(d);
    if (failed) {
        for (size_t i = 0; i < n; ++i) free(v[i]);
        free(v);
        errno = saved != 0 ? saved : ENOMEM;
        return -1;
    }
    if (compar != nullptr && n > 1)
        qsort(v, n, sizeof *v, reinterpret_cast<int (*)(const void*, const void*)>(compar));
    *list = v;
    errno = saved;
    return static_cast<int>(n);
}

template <typename Dirent>
bool scan_at(int dirfd, const char* path, Dirent*** list, int (*filter)(const Dirent*),
             int (*compar)(const Dirent**, const Dirent**), Dirent* (*next_entry)(DIR*), opendir_function libc_opendir,
             openat_function libc_openat, int* rc) {
    if (inside() || is_null(path)) return false;
    char real[real_path_max];
    switch (route_at(dirfd, path, real)) {
    case where::mdstat:
        errno = ENOTDIR;
        *rc = -1;
        return true;
    case where::redirect:
        debug("scandir %s -> %s", path, real);
        *rc = scan(open_machine_dir(real, libc_opendir), list, filter, compar, next_entry);
        return true;
    case where::pass:
        break;
    }
    // Relative to a directory of the machine: its entries through the layer.
    if (path[0] == '/' || find(dirfd, kind::directory) == nullptr) return false;
    *rc = -1;
    const int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, libc_openat);
    if (fd < 0) return true;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return true;
    }
    *rc = scan(d, list, filter, compar, next_entry);
    return true;
}

// glob of a pattern whose fixed leading directories are the machine's
// (absolute, or relative to a working directory that leads there): the
// same pattern below the machine's directory, the matches named as the
// program named the directories.
template <typename Glob>
int glob_machine(const char* pattern, int flags, glob_errfunc errfunc, Glob* g,
                 int (*next)(const char*, int, glob_errfunc, Glob*)) {
    if (inside() || is_null(pattern) || (flags & GLOB_ALTDIRFUNC) != 0 || g == nullptr ||
        machine_root() == nullptr)
        return next(pattern, flags, errfunc, g);
    // The directories before the first component with a wildcard in it.
    size_t fixed = 0;
    size_t i = 0;
    for (; pattern[i] != '\0'; ++i) {
        if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[' || pattern[i] == '\\') break;
        if (pattern[i] == '/') fixed = i == 0 ? 1 : i;
    }
    if (pattern[i] == '\0') fixed = i;  // no wildcard: the file itself
    char dir[real_path_max];
    if (fixed == 0 || fixed >= sizeof dir) return next(pattern, flags, errfunc, g);
    memcpy(dir, pattern, fixed);
    dir[fixed] = '\0';
    char real[real_path_max];
    const char* dir_path = dir;
    const where w = route_at(AT_FDCWD, dir_path, real);
    if (w == where::mdstat && (flags & GLOB_NOCHECK) == 0) {
        // The status file itself: it matches when the machine shows one.
        struct stat64 st;
        if (stat_mdstat(machine_root(), &st) != 0) return GLOB_NOMATCH;
        return next(pattern, flags | GLOB_NOCHECK, errfunc, g);
    }
    // Out of the machine from one of its directories, real holds the real
    // directory as well.
    if (w != where::redirect && dir_path == dir) return next(pattern, flags, errfunc, g);
    // The real directory, its wildcards escaped, before the rest of the pattern.
    char moved[real_path_max];
    size_t n = 0;
    for (const char* p = real; *p != '\0' && n + 2 < sizeof moved; ++p) {
        if ((flags & GLOB_NOESCAPE) == 0 && strchr("*?[\\", *p) != nullptr) moved[n++] = '\\';
        moved[n++] = *p;
    }
    if (n + strlen(pattern + fixed) >= sizeof moved) return next(pattern, flags, errfunc, g);
    memcpy(moved + n, pattern + fixed, strlen(pattern + fixed) + 1);
    const size_t before = (flags & GLOB_APPEND) != 0 ? g->gl_pathc : 0;
    const int rc = next(moved, flags, errfunc, g);
    debug("glob %s -> %s (%d)", pattern, moved, rc);
    const size_t offset = (flags & GLOB_DOOFFS) != 0 ? g->gl_offs : 0;
    const size_t real_length = strlen(real);
    for (size_t k = before; k < g->gl_pathc; ++k) {
        char*& match = g->gl_pathv[offset + k];
        if (match == nullptr || strncmp(match, real, real_length) != 0) continue;
        const size_t rest = strlen(match + real_length);
        if (fixed > real_length) {
            char* grown = static_cast<char*>(realloc(match, fixed + rest + 1));
            if (grown == nullptr) continue;
            match = grown;
        }
        memmove(match + fixed, match + real_length, rest + 1);
        memcpy(match, dir, fixed);
    }
    return rc;
}

// A walk of a directory of the machine: libc walks the real directory, and
// each entry reaches the program's function by the machine's name, node
// records shown as devices. One walk a thread at a time is remembered, and
// the walk it interrupted (a walk started from the function) comes back.
struct walk {
    int (*ftw_fn)(const char*, const struct stat*, int) = nullptr;
    int (*nftw_fn)(const char*, const struct stat*, int, struct FTW*) = nullptr;
    const char* root = nullptr;  // the machine's directory the walk started in
    size_t root_length = 0;
    const char* start = nullptr;     // the real directory it started from
    size_t start_length = 0;
    const char* relative = nullptr;  // the program's name for it, when relative
    size_t relative_length = 0;
    bool changes_directory = false;
};
MDSIM_TLS walk* current_walk = nullptr;

int walk_entry(const char* real, const struct stat* st, int type, struct FTW* where_in) {
    const walk& w = *current_walk;
    if (w.changes_directory) cwd_changed();
    struct stat shown;
    const struct stat* seen = st;
    if (st != nullptr && (type == FTW_F || type == FTW_SL || type == FTW_SLN)) {
        shown = *st;
        adjust_if_node(real, as64(&shown));
        if (type == FTW_SLN && stat_dangling_node(real, as64(&shown))) type = FTW_F;
        if (S_ISBLK(shown.st_mode) || S_ISCHR(shown.st_mode)) type = FTW_F;
        seen = &shown;
    }
    // A walk started by a relative name goes on by that name: the real
    // start is swapped for it.
    char named[real_path_max];
    const char* name = real;
    if (w.relative != nullptr && strncmp(real, w.start, w.start_length) == 0 &&
        w.relative_length + strlen(real + w.start_length) < sizeof named) {
        memcpy(named, w.relative, w.relative_length);
        memcpy(named + w.relative_length, real + w.start_length, strlen(real + w.start_length) + 1);
        name = named;
    } else if (strncmp(real, w.root, w.root_length) == 0 && real[w.root_length] == '/') {
        name = real + w.root_length;
    }
    if (w.ftw_fn != nullptr) return w.ftw_fn(name, seen, type);
    struct FTW at = *where_in;
    at.base = static_cast<int>(strlen(name) - (strlen(real) - static_cast<size_t>(at.base)));
    return w.nftw_fn(name, seen, type, &at);
}
int walk_entry_ftw(const char* real, const struct stat* st, int type) { return walk_entry(real, st, type, nullptr); }

template <typename Next>
int walk_machine(const char* path, walk w, Next next) {
    if (inside() || is_null(path)) return next(path, false);
    char real[real_path_max];
    switch (route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next(path, false);
    case where::mdstat:
        // A file: the function sees it once, as stat shows it.
        {
            struct stat st;
            if (stat(path, &st) != 0) return -1;
            if (w.ftw_fn != nullptr) return w.ftw_fn(path, &st, FTW_F);
            struct FTW at{static_cast<int>(strrchr(path, '/') - path + 1), 0};
            return w.nftw_fn(path, &st, FTW_F, &at);
        }
    case where::redirect:
        break;
    }
    w.root = machine_root();
    w.root_length = strlen(w.root);
    w.start = real;
    w.start_length = strlen(real);
    if (path[0] != '/') {
        w.relative = path;
        w.relative_length = strlen(path);
    }
    walk* outer = current_walk;
    current_walk = &w;
    const int rc = next(real, true);
    current_walk = outer;
    if (w.changes_directory) cwd_changed();
    return rc;
}

}  // namespace

bool scandir_at(int dirfd, const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**), opendir_function libc_opendir,
                openat_function libc_openat, int* rc) {
    return scan_at(dirfd, path, list, filter, compar, ::readdir, libc_opendir, libc_openat, rc);
}
bool scandir_at(int dirfd, const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
                int (*compar)(const struct dirent64**, const struct dirent64**), opendir_function libc_opendir,
                openat_function libc_openat, int* rc) {
    return scan_at(dirfd, path, list, filter, compar, ::readdir64, libc_opendir, libc_openat, rc);
}

int glob(const char* pattern, int flags, glob_errfunc errfunc, glob_t* g,
         int (*next)(const char*, int, glob_errfunc, glob_t*)) {
    return glob_machine(pattern, flags, errfunc, g, next);
}
int glob(const char* pattern, int flags, glob_errfunc errfunc, glob64_t* g,
         int (*next)(const char*, int, glob_errfunc, glob64_t*)) {
    return glob_machine(pattern, flags, errfunc, g, next);
}

int ftw(const char* path, ftw_function fn, int fds, int (*next)(const char*, ftw_function, int)) {
    walk w;
    w.ftw_fn = fn;
    return walk_machine(path, w, [&](const char* p, bool machine) { return next(p, machine ? walk_entry_ftw : fn, fds); });
}
int nftw(const char* path, nftw_function fn, int fds, int flags, int (*next)(const char*, nftw_function, int, int)) {
    walk w;
    w.nftw_fn = fn;
    w.changes_directory = (flags & FTW_CHDIR) != 0;
    return walk_machine(path, w, [&](const char* p, bool machine) { return next(p, machine ? walk_entry : fn, fds, flags); });
}

}  // namespace mdsim::emulation
