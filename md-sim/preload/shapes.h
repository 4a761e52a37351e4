// SPDX-License-Identifier: GPL-2.0-or-later
// The shapes of the wrappers (wrappers.def names one for each entry point):
// each takes the call to the emulation when it concerns the simulated
// machine named by MDSIM_ROOT, otherwise straight to libc's definition
// (libc.h). The way through for calls the machine does not concern takes no
// lock and allocates nothing. May call emulation/ and libc.h.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "emulation/debug.h"
#include "emulation/descriptors.h"
#include "emulation/exec_checks.h"
#include "emulation/fts_walks.h"
#include "emulation/guard.h"
#include "emulation/node_making.h"
#include "emulation/nodes.h"
#include "emulation/open_calls.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "emulation/stat_calls.h"
#include "emulation/status_file.h"
#include "emulation/walks.h"
#include "preload/libc.h"

namespace mdsim::preload {

namespace em = mdsim::emulation;
using em::where;

static_assert(sizeof(struct stat) == sizeof(struct stat64) && alignof(struct stat) == alignof(struct stat64),
              "struct stat and struct stat64 share one layout on this system");
inline struct stat64* as64(struct stat* st) { return reinterpret_cast<struct stat64*>(st); }
inline struct stat64* as64(struct stat64* st) { return st; }

// The versioned forms (__xstat, __xmknod and the rest) go on to the next
// versioned definition, never to the plain one: an interposer loaded beside
// this one (libfakeroot) defines the plain names by calling the versioned
// ones, which come back here, so going on to a plain name would loop.
// The versions are x86_64's (_STAT_VER_LINUX, _MKNOD_VER).
constexpr int stat_version = 1;
constexpr int mknod_version = 0;
inline int next_plain_fstatat(int dirfd, const char* path, struct stat64* st, int flags) {
    return LIBC(fstatat64)(dirfd, path, st, flags);
}
inline int next_versioned_fstatat(int dirfd, const char* path, struct stat64* st, int flags) {
    return LIBC(__fxstatat64)(stat_version, dirfd, path, st, flags);
}
inline int next_plain_mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
    return LIBC(mknodat)(dirfd, path, mode, dev);
}
inline int next_versioned_mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
    return LIBC(__xmknodat)(mknod_version, dirfd, path, mode, &dev);
}

inline mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The status file's answer when the kernel refuses the call with errno e.
inline auto refused(int e) {
    return [e] {
        errno = e;
        return -1;
    };
}

// Path calls that only need the path moved into the machine; on_mdstat
// gives the status file's answer, as the kernel gives it for /proc/mdstat.
template <typename Call, typename Mdstat>
auto path_call_at(const char* what, int dirfd, const char* path, Mdstat on_mdstat, Call call)
    -> decltype(call(dirfd, path)) {
    using result = decltype(call(dirfd, path));
    if (em::inside() || em::is_null(path)) return call(dirfd, path);
    char real[em::real_path_max];
    switch (em::route_at(dirfd, path, real)) {
    case where::pass:
        return call(dirfd, path);
    case where::mdstat:
        return static_cast<result>(on_mdstat());
    case where::redirect:
        break;
    }
    const result rc = call(AT_FDCWD, static_cast<const char*>(real));
    em::debug("%s %s -> %s (%s)", what, path, real, em::outcome(rc != -1));
    return rc;
}
template <typename Call, typename Mdstat>
auto path_call(const char* what, const char* path, Mdstat on_mdstat, Call call) {
    return path_call_at(what, AT_FDCWD, path, on_mdstat, [&](int, const char* p) { return call(p); });
}

// A call with two paths (link, rename): each is moved into the machine on
// its own. The status file lies on another file system than anything a
// program can name outside /proc (EXDEV); as a new name it exists.
template <typename Call>
int two_paths(const char* what, int from_dir, const char* from, int to_dir, const char* to, bool to_exists_error,
              Call call) {
    if (em::inside() || em::is_null(from) || em::is_null(to)) return call(from_dir, from, to_dir, to);
    char real_from[em::real_path_max];
    char real_to[em::real_path_max];
    const where f = em::route_at(from_dir, from, real_from);
    const where t = em::route_at(to_dir, to, real_to);
    if (t == where::mdstat && to_exists_error) return refused(EEXIST)();
    if (f == where::mdstat || t == where::mdstat) return refused(EXDEV)();
    if (f == where::pass && t == where::pass) return call(from_dir, from, to_dir, to);
    const int rc = call(f == where::redirect ? AT_FDCWD : from_dir, f == where::redirect ? real_from : from,
                        t == where::redirect ? AT_FDCWD : to_dir, t == where::redirect ? real_to : to);
    em::debug("%s %s %s -> %s %s (%s)", what, from, to, f == where::redirect ? real_from : from,
              t == where::redirect ? real_to : to, em::outcome(rc == 0));
    // A node's link moved (or linked) to another depth points there again.
    if (rc == 0 && t == where::redirect) em::fix_node_link(real_to);
    return rc;
}

// A node's link stands for the node itself (see wrappers.def).
inline bool is_node(int dirfd, const char* p) { return em::is_node_at(dirfd, p); }
inline mode_t node_mode(const char* p, mode_t mode) { return is_node(AT_FDCWD, p) ? mode | mdsim::device_mark : mode; }
inline int node_follows(int dirfd, const char* p, int flags) {
    return (flags & AT_SYMLINK_NOFOLLOW) != 0 && is_node(dirfd, p) ? flags & ~AT_SYMLINK_NOFOLLOW : flags;
}
// fchmodat of a node's link changes its device's content, which keeps its mark.
inline int fchmodat_node_aware(int d, const char* p, mode_t mode, int flags) {
    const int f = node_follows(d, p, flags);
    return LIBC(fchmodat)(d, p, f != flags || is_node(d, p) ? mode | mdsim::device_mark : mode, f);
}
// The user namespace of extended attributes is for regular files and
// directories only: a node's refuses to be written (xattr_permission).
inline bool user_attribute_of_node(const char* p, const char* name) {
    return name != nullptr && std::strncmp(name, "user.", 5) == 0 && is_node(AT_FDCWD, p);
}
// Times set to "now" (as utimensat takes them), which the owner alone may not refuse.
inline bool times_now(const struct timespec times[2]) {
    return times == nullptr || (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW);
}

// A temporary file made from a template in a directory of the machine: the
// template moved below the machine's directory, and the name made there
// written back into the program's template (the last component is the same).
template <typename Call>
auto from_template(char* tmpl, Call call) {
    using result = decltype(call(tmpl));
    char real[em::real_path_max];
    const char* path = tmpl;
    const where w = em::inside() || em::is_null(tmpl) ? where::pass : em::route_at(AT_FDCWD, path, real);
    if (w == where::pass) return call(tmpl);
    if (w == where::mdstat) {
        errno = EINVAL;  // no template: no XXXXXX at its end
        return result{};
    }
    const result r = call(real);
    const size_t tail = strlen(strrchr(real, '/') + 1);
    const size_t length = strlen(tmpl);
    if (r != result{} && tail <= length) memcpy(tmpl + length - tail, real + strlen(real) - tail, tail);
    em::debug("mkstemp %s -> %s", tmpl, real);
    return r;
}
// The descriptor calls give -1 on failure, which from_template takes for
// "none" as it does a null directory name.
struct descriptor {
    int fd = -1;
    bool operator!=(const descriptor& o) const { return fd != o.fd; }
};

}  // namespace mdsim::preload

// ---- The shapes, as wrappers.def describes them

#define WRAP_OPEN(name, params, dirfd)                                         \
    int name params {                                                          \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        const mode_t mode = mdsim::preload::mode_argument(flags, ap);          \
        va_end(ap);                                                            \
        return mdsim::emulation::openat(dirfd, path, flags, mode, LIBC(openat)); \
    }
#define WRAP_OPEN_CHECKED(name, params, dirfd) \
    int name params { return mdsim::emulation::openat(dirfd, path, flags, 0, LIBC(openat)); }
#define WRAP_CREAT(name)                                                                          \
    int name(const char* path, mode_t mode) {                                                     \
        return mdsim::emulation::openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, LIBC(openat)); \
    }
#define WRAP_FOPEN(name) \
    FILE* name(const char* path, const char* mode) { return mdsim::emulation::fopen(path, mode, LIBC(name), LIBC(fileno)); }
#define WRAP_FREOPEN(name)                                               \
    FILE* name(const char* path, const char* mode, FILE* stream) {       \
        return mdsim::emulation::freopen(path, mode, stream, LIBC(name)); \
    }
#define WRAP_STAT(name, params, dirfd, path, st, flags, next)                                            \
    int name params {                                                                                     \
        using namespace mdsim::preload;                                                                   \
        return mdsim::emulation::fstatat(dirfd, path, as64(st), flags, next_##next##_fstatat);           \
    }
#define WRAP_MKNOD(name, params, dirfd, dev, next) \
    int name params { return mdsim::emulation::mknodat(dirfd, path, mode, dev, mdsim::preload::next_##next##_mknodat); }
#define WRAP_TRUNCATE(name, length_type) \
    int name(const char* path, length_type length) { return mdsim::emulation::truncate(path, length, LIBC(truncate64)); }
#define WRAP_PATH(type, name, params, what, on_mdstat, call)                                     \
    type name params {                                                                            \
        using namespace mdsim::preload;                                                           \
        return path_call(what, path, on_mdstat, [&](const char* p) -> type { return call; });    \
    }
#define WRAP_AT(type, name, params, what, on_mdstat, call)                                                \
    type name params {                                                                                     \
        using namespace mdsim::preload;                                                                    \
        return path_call_at(what, dirfd, path, on_mdstat, [&](int d, const char* p) -> type { return call; }); \
    }
#define WRAP_TWO_PATHS(name, params, what, from_dir, to_dir, exists_error, call)                          \
    int name params {                                                                                      \
        return mdsim::preload::two_paths(what, from_dir, from, to_dir, to, exists_error,                   \
                                         [&](int fd, const char* f, int td, const char* t) { return call; }); \
    }
#define WRAP_TEMPLATE(name, params, args)                                                                \
    int name params {                                                                                    \
        using mdsim::preload::descriptor;                                                                \
        return mdsim::preload::from_template(tmpl, [&](char* t) { return descriptor{LIBC(name) args}; }).fd; \
    }
#define WRAP_FD_REFUSED(type, name, params, refuse, error, args) \
    type name params {                                           \
        namespace em = mdsim::emulation;                         \
        if (refuse) return mdsim::preload::refused(error)();     \
        return LIBC(name) args;                                  \
    }
#define WRAP_DUP(name, params, args)                           \
    int name params {                                          \
        const int copy = LIBC(name) args;                      \
        if (copy >= 0) mdsim::emulation::duplicated(fd, copy); \
        return copy;                                           \
    }
// The argument is passed on as libc reads it: one word, whatever its type.
#define WRAP_FCNTL(name)                                                                                  \
    int name(int fd, int command, ...) {                                                                  \
        va_list ap;                                                                                       \
        va_start(ap, command);                                                                            \
        void* arg = va_arg(ap, void*);                                                                    \
        va_end(ap);                                                                                       \
        const int rc = LIBC(name)(fd, command, arg);                                                      \
        if (rc >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) mdsim::emulation::duplicated(fd, rc); \
        return rc;                                                                                        \
    }
#define WRAP_SCANDIR(name, params, dirfd, args)                                                             \
    int name params {                                                                                       \
        int rc;                                                                                             \
        if (mdsim::emulation::scandir_at(dirfd, path, list, filter, compar, LIBC(opendir), LIBC(openat), &rc)) \
            return rc;                                                                                      \
        return LIBC(name) args;                                                                             \
    }
#define WRAP_GLOB(name, glob_type)                                                      \
    int name(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_type* g) { \
        return mdsim::emulation::glob(pattern, flags, errfunc, g, LIBC(name));         \
    }
// The 64-bit walks share the layout of the others (as64).
#define WRAP_FTW(name, stat_type)                                                                  \
    int name(const char* path, int (*fn)(const char*, const struct stat_type*, int), int fds) {   \
        using mdsim::emulation::ftw_function;                                                     \
        return mdsim::emulation::ftw(path, reinterpret_cast<ftw_function>(fn), fds,               \
                                     reinterpret_cast<int (*)(const char*, ftw_function, int)>(LIBC(name))); \
    }
#define WRAP_NFTW(name, stat_type)                                                                            \
    int name(const char* path, int (*fn)(const char*, const struct stat_type*, int, struct FTW*), int fds, int flags) { \
        using mdsim::emulation::nftw_function;                                                               \
        return mdsim::emulation::nftw(path, reinterpret_cast<nftw_function>(fn), fds, flags,                 \
                                      reinterpret_cast<int (*)(const char*, nftw_function, int, int)>(LIBC(name))); \
    }
#define WRAP_FTS(prefix, fts_type, entry_type)                                                                  \
    fts_type* prefix##_open(char* const* argv, int options, int (*compar)(const entry_type**, const entry_type**)) { \
        return mdsim::emulation::fts_open(argv, options, compar, LIBC(prefix##_open));                           \
    }                                                                                                            \
    entry_type* prefix##_read(fts_type* sp) { return mdsim::emulation::fts_read(sp, LIBC(prefix##_read)); }       \
    entry_type* prefix##_children(fts_type* sp, int options) {                                                   \
        return mdsim::emulation::fts_children(sp, options, LIBC(prefix##_children));                             \
    }                                                                                                            \
    int prefix##_close(fts_type* sp) { return mdsim::emulation::fts_close(sp, LIBC(prefix##_close)); }
#define WRAP_EXEC(name, params, file, searched, fd, env, args)      \
    int name params {                                                \
        mdsim::emulation::before_exec(file, searched, fd, env);      \
        return LIBC(name) args;                                      \
    }
