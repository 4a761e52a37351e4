// SPDX-License-Identifier: GPL-2.0-or-later
// Interposes the libc entry points that the md programs reach. Each wrapper is
// thin: when the call concerns the simulated machine named by MDSIM_ROOT it
// goes to the emulation (emulation.h), otherwise straight to the next
// definition of the same symbol (libc's). The way through for calls the
// machine does not concern takes no lock and allocates nothing.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/emulation.h"
#include "preload/libc_entry_points.h"

extern "C" [[noreturn]] void __chk_fail(void);

namespace em = mdsim::emulation;
using em::kind;
using em::where;

// Every name this library defines; the list in md-sim/driver-rules.md ("Exported
// entry points") is compared with the built library by a test.
#define MDSIM_WRAPPED(X)                                                                                  \
    X(open) X(open64) X(openat) X(openat64) X(__open_2) X(__open64_2) X(__openat_2) X(__openat64_2)         \
    X(fopen) X(fopen64) X(fclose) X(fileno) X(fileno_unlocked)                                             \
    X(read) X(__read_chk) X(pread) X(pread64) X(write) X(pwrite) X(pwrite64) X(lseek) X(lseek64) X(close) X(dup) X(dup2) X(dup3) X(fcntl) X(fcntl64) X(ioctl)               \
    X(poll) X(__poll_chk) X(select) X(pselect) X(epoll_ctl) X(epoll_wait) X(epoll_pwait) X(epoll_pwait2) X(inotify_add_watch)     \
    X(mmap) X(mmap64) X(fchmod) X(fchown) X(futimens) X(copy_file_range) X(sendfile) X(sendfile64)                                     \
    X(stat) X(stat64) X(lstat) X(lstat64) X(fstat) X(fstat64) X(fstatat) X(fstatat64) X(statx)            \
    X(__xstat) X(__xstat64) X(__lxstat) X(__lxstat64) X(__fxstat) X(__fxstat64) X(__fxstatat)              \
    X(__fxstatat64) X(mknod) X(mknodat) X(__xmknod) X(__xmknodat) X(mkdir) X(mkdirat) X(rmdir)             \
    X(unlink) X(unlinkat) X(access) X(faccessat) X(opendir) X(closedir) X(readdir) X(readdir64)            \
    X(getxattr) X(lgetxattr) X(listxattr) X(llistxattr) X(sleep) X(nanosleep) X(clock_nanosleep)           \
    X(creat) X(creat64) X(freopen) X(freopen64) X(truncate) X(truncate64)                                   \
    X(chmod) X(lchmod) X(fchmodat) X(chown) X(lchown) X(fchownat)                                           \
    X(utime) X(utimes) X(lutimes) X(futimesat) X(utimensat)                                                 \
    X(link) X(linkat) X(symlink) X(symlinkat) X(rename) X(renameat) X(renameat2) X(remove)                  \
    X(readlink) X(readlinkat) X(__readlink_chk) X(__readlinkat_chk)                                         \
    X(realpath) X(__realpath_chk) X(canonicalize_file_name)                                                 \
    X(statfs) X(statfs64) X(statvfs) X(statvfs64) X(pathconf) X(mkfifo) X(mkfifoat)                        \
    X(euidaccess) X(eaccess) X(setxattr) X(lsetxattr) X(removexattr) X(lremovexattr)                        \
    X(chdir) X(fchdir) X(getcwd) X(__getcwd_chk) X(getwd) X(__getwd_chk) X(get_current_dir_name)            \
    X(scandir) X(scandir64) X(scandirat) X(scandirat64) X(glob) X(glob64)                                   \
    X(ftw) X(ftw64) X(nftw) X(nftw64) X(ftruncate) X(ftruncate64) X(name_to_handle_at)                     \
    X(mkstemp) X(mkstemp64) X(mkostemp) X(mkostemp64) X(mkstemps) X(mkstemps64) X(mkostemps)              \
    X(mkostemps64) X(mkdtemp) X(execve) X(execv) X(execvp) X(execvpe) X(execl) X(execlp) X(execle) X(fexecve) X(posix_spawn) X(posix_spawnp)  \
    X(fts_open) X(fts_read) X(fts_children) X(fts_close) X(fts64_open) X(fts64_read) X(fts64_children) X(fts64_close)

namespace {

static_assert(sizeof(struct stat) == sizeof(struct stat64) && alignof(struct stat) == alignof(struct stat64),
              "struct stat and struct stat64 share one layout on this system");
struct stat64* as64(struct stat* st) { return reinterpret_cast<struct stat64*>(st); }

// The next definition of each wrapped symbol, found once at load (and on the
// first call when another library's constructor calls in earlier), so that
// no call made later, from a signal handler say, has to ask the dynamic linker.
#define MDSIM_SLOT(name) void* next_slot_##name = nullptr;
MDSIM_WRAPPED(MDSIM_SLOT)
#undef MDSIM_SLOT

void* resolve(void** slot, const char* name) {
    void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (p != nullptr) return p;
    p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        dprintf(2, "mdsim-preload: %s not found after the preload\n", name);
        abort();
    }
    __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    return p;
}

// A name this libc lacks is reported only when a program calls it.
// This library's file as the dynamic linker loaded it, for the check of a
// program's environment before an exec (kept at load: an exec may come from
// a signal handler, which may not ask the dynamic linker).
char library_file[4096];
// Whether the program was started on a machine: one that then leaves it
// (env -i clears the environment before its exec) is still told.
bool started_inside = false;

__attribute__((constructor)) void resolve_all() {
#define MDSIM_RESOLVE(name) __atomic_store_n(&next_slot_##name, dlsym(RTLD_NEXT, #name), __ATOMIC_RELEASE);
    MDSIM_WRAPPED(MDSIM_RESOLVE)
#undef MDSIM_RESOLVE
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&resolve_all), &info) != 0 && info.dli_fname != nullptr &&
        strlen(info.dli_fname) < sizeof library_file)
        memcpy(library_file, info.dli_fname, strlen(info.dli_fname) + 1);
    started_inside = em::machine_root() != nullptr;
    // A status file or node inherited across exec is one from the start.
    em::recognise_inherited();
    em::adopt_inherited();
}

#define NEXT(name) const auto next_##name = reinterpret_cast<decltype(&name)>(resolve(&next_slot_##name, #name))

// libc declares most path arguments non-null, yet a program may pass NULL and
// must then get libc's own answer rather than a crash in the layer.
bool is_null(const void* p) {
    asm("" : "+r"(p));
    return p == nullptr;
}

mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// A descriptor number the layer knew may come back from a call that made it
// behind the layer's back.
void fresh_descriptor(int fd) {
    if (fd >= 0) em::forget(fd);
}

// A path that names an open descriptor: it may be the status file's.
bool is_descriptor_link(const char* path) {
    return strncmp(path, "/proc/", 6) == 0 || strncmp(path, "/dev/fd/", 8) == 0;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
    NEXT(openat);
    if (em::inside() || is_null(path)) return next_openat(dirfd, path, flags, mode);
    char real[em::real_path_max];
    switch (em::route_at(dirfd, path, real)) {
    case where::pass: {
        const int fd = next_openat(dirfd, path, flags, mode);
        if (fd >= 0 && em::tracking()) {
            fresh_descriptor(fd);
            if (path[0] != '/')
                if (const em::handle* dir = em::find(dirfd, kind::directory)) em::opened_relative(fd, *dir, path);
        }
        // A descriptor's link (/proc/self/fd/N, /dev/fd/N) may open the status file anew.
        if (fd >= 0 && is_descriptor_link(path)) em::recognise(fd);
        return fd;
    }
    case where::mdstat:
        return em::open_mdstat(em::machine_root(), flags);
    case where::redirect:
        break;
    }
    if (em::is_view(real)) return em::open_view(path, real, flags, mode);
    // A node opens its device as a device node would: never truncated or
    // made, whatever O_NOFOLLOW says; a node whose device has no content is
    // no device (ENXIO), but for the md major, whose driver makes an array
    // device on first open.
    const std::optional<mdsim::device_id> node = em::node_link(real);
    if (node) {
        flags &= ~(O_TRUNC | O_NOFOLLOW);
        if ((flags & O_EXCL) == 0) flags &= ~O_CREAT;
        // O_EXCL alone opens a block device exclusively (blkdev_get_by_dev
        // with FMODE_EXCL): not one an array holds.
        if ((flags & (O_EXCL | O_CREAT)) == O_EXCL && em::claimed_by_array(*node)) {
            em::debug("open %s -> %s (%s)", path, real, strerror(EBUSY));
            errno = EBUSY;
            return -1;
        }
    }
    // Not under the guard: the open of a FIFO, say, waits and a signal cuts it short.
    int fd = next_openat(AT_FDCWD, real, flags, mode);
    if (fd < 0 && node && errno == ENOENT) {
        fd = em::make_md_device(*node) == 0 ? next_openat(AT_FDCWD, real, flags, mode) : -1;
        if (fd < 0 && errno == ENOENT) errno = ENXIO;
    }
    em::debug("open %s -> %s (%s)", path, real, em::outcome(fd >= 0));
    if (fd >= 0) {
        const int saved = errno;
        em::opened_redirected(fd, em::machine_root(), path, real);
        errno = saved;
    }
    return fd;
}

// fstatat and its relatives; struct stat and struct stat64 are one layout.
int do_fstatat(int dirfd, const char* path, struct stat64* st, int flags) {
    NEXT(fstatat64);
    if (em::inside() || is_null(path)) return next_fstatat64(dirfd, path, st, flags);
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        const em::handle* h = em::find(dirfd);
        const int rc = next_fstatat64(dirfd, path, st, flags);
        if (rc != 0) return rc;
        if (h != nullptr && h->what == kind::mdstat) {
            em::stat_status_descriptor(dirfd, *h, st);
            if (em::find(dirfd) != nullptr) return rc;
            h = nullptr;  // forgotten: the number is another file's now
        }
        if (h == nullptr) em::recognise(dirfd, st);
        if ((h == nullptr && em::may_be_node(*st)) || (h != nullptr && h->what == kind::node))
            if (const em::handle* node = em::node_of(dirfd, *st)) em::show_as_node(st, node->node);
        return rc;
    }
    char real[em::real_path_max];
    switch (em::route_at(dirfd, path, real)) {
    case where::mdstat:
        return em::stat_mdstat(em::machine_root(), st);
    case where::redirect: {
        int rc = next_fstatat64(AT_FDCWD, real, st, flags);
        if (rc != 0 && errno == ENOENT && (flags & AT_SYMLINK_NOFOLLOW) == 0 && em::stat_dangling_node(real, st)) rc = 0;
        em::debug("stat %s -> %s (%s)", path, real, em::outcome(rc == 0));
        if (rc == 0) em::adjust_if_node(real, st);
        return rc;
    }
    case where::pass:
        break;
    }
    const int rc = next_fstatat64(dirfd, path, st, flags);
    if (rc == 0 && path[0] != '/' && (S_ISLNK(st->st_mode) || S_ISREG(st->st_mode)))
        if (const em::handle* dir = em::find(dirfd, kind::directory)) em::adjust_if_node(*dir, path, st);
    if (rc == 0 && is_descriptor_link(path) && em::is_status_text(st->st_dev, st->st_ino)) em::show_as_status(st);
    return rc;
}

int do_fstat(int fd, struct stat64* st) { return do_fstatat(fd, "", st, AT_EMPTY_PATH); }

int do_mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
    NEXT(mknodat);
    if (em::inside() || is_null(path)) return next_mknodat(dirfd, path, mode, dev);
    char real[em::real_path_max];
    switch (em::route_at(dirfd, path, real)) {
    case where::mdstat:
        errno = EEXIST;
        return -1;
    case where::pass:
        return next_mknodat(dirfd, path, mode, dev);
    case where::redirect:
        break;
    }
    return em::make_node(real, path, mode, dev);
}

// Path calls that only need the path moved into the machine; on_mdstat
// gives the status file's answer, as the kernel gives it for /proc/mdstat.
template <typename Call, typename Mdstat>
auto path_call_at(const char* what, int dirfd, const char* path, Mdstat on_mdstat, Call call) {
    if (em::inside() || is_null(path)) return call(dirfd, path);
    char real[em::real_path_max];
    switch (em::route_at(dirfd, path, real)) {
    case where::pass:
        return call(dirfd, path);
    case where::mdstat:
        return on_mdstat();
    case where::redirect:
        break;
    }
    const auto rc = call(AT_FDCWD, static_cast<const char*>(real));
    em::debug("%s %s -> %s (%s)", what, path, real, em::outcome(rc != -1));
    return rc;
}
template <typename Call, typename Mdstat>
auto path_call(const char* what, const char* path, Mdstat on_mdstat, Call call) {
    return path_call_at(what, AT_FDCWD, path, on_mdstat, [&](int, const char* p) { return call(p); });
}

// The status file's answer when the kernel refuses the call with errno e.
auto refused(int e) {
    return [e] {
        errno = e;
        return -1;
    };
}

// Setting times of a file one does not own: EACCES for "now", EPERM for
// given times (the status file belongs to root).
int refused_times(bool now) {
    errno = now ? EACCES : EPERM;
    return -1;
}

// A call with two paths (link, rename): each is moved into the machine on
// its own. The status file lies on another file system than anything a
// program can name outside /proc (EXDEV); as a new name it exists.
template <typename Call>
int two_paths(const char* what, int from_dir, const char* from, int to_dir, const char* to, bool to_exists_error,
              Call call) {
    if (em::inside() || is_null(from) || is_null(to)) return call(from_dir, from, to_dir, to);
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

// A node's link stands for the node itself: what is asked of the link (its
// mode, owner and times, even by the calls that do not follow links) is asked
// of its device's content, which keeps its mark.
static bool machine_node(int dirfd, const char* p) { return em::is_node_at(dirfd, p); }
static mode_t node_mode(const char* p, mode_t mode) { return machine_node(AT_FDCWD, p) ? mode | mdsim::device_mark : mode; }
static int node_follows(int dirfd, const char* p, int flags) {
    return (flags & AT_SYMLINK_NOFOLLOW) != 0 && machine_node(dirfd, p) ? flags & ~AT_SYMLINK_NOFOLLOW : flags;
}
// The user namespace of extended attributes is for regular files and
// directories only: a node's refuses to be written (xattr_permission).
static bool user_attribute_of_node(const char* p, const char* name) {
    return name != nullptr && strncmp(name, "user.", 5) == 0 && machine_node(AT_FDCWD, p);
}

// access of the status file: readable by everyone, by no one writable.
int access_mdstat(int how) {
    struct stat64 st;
    if (em::stat_mdstat(em::machine_root(), &st) != 0) return -1;
    if ((how & (W_OK | X_OK)) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// A directory of the machine opened for the walks below, tracked so that
// its entries show node records as devices.
DIR* open_machine_dir(const char* real) {
    NEXT(opendir);
    DIR* d = next_opendir(real);
    if (d != nullptr) {
        const int saved = errno;
        em::opened_directory(dirfd(d), em::machine_root(), real);
        errno = saved;
    }
    return d;
}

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

template <typename Dirent, typename Next>
int do_scandirat(int dirfd, const char* path, Dirent*** list, int (*filter)(const Dirent*),
                 int (*compar)(const Dirent**, const Dirent**), Dirent* (*next_entry)(DIR*), Next next) {
    if (em::inside() || is_null(path)) return next(dirfd, path);
    char real[em::real_path_max];
    switch (em::route_at(dirfd, path, real)) {
    case where::mdstat:
        return refused(ENOTDIR)();
    case where::redirect:
        em::debug("scandir %s -> %s", path, real);
        return scan(open_machine_dir(real), list, filter, compar, next_entry);
    case where::pass:
        break;
    }
    // Relative to a directory of the machine: its entries through the layer.
    if (path[0] != '/' && em::find(dirfd, kind::directory) != nullptr) {
        const int fd = do_openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return -1;
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        return scan(d, list, filter, compar, next_entry);
    }
    return next(dirfd, path);
}

// glob of a pattern whose fixed leading directories are the machine's
// (absolute, or relative to a working directory that leads there): the
// same pattern below the machine's directory, the matches named as the
// program named the directories.
template <typename Glob, typename Next>
int do_glob(const char* pattern, int flags, int (*errfunc)(const char*, int), Glob* g, Next next) {
    if (em::inside() || is_null(pattern) || (flags & GLOB_ALTDIRFUNC) != 0 || g == nullptr ||
        em::machine_root() == nullptr)
        return next(pattern, flags, errfunc, g);
    // The directories before the first component with a wildcard in it.
    size_t fixed = 0;
    size_t i = 0;
    for (; pattern[i] != '\0'; ++i) {
        if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[' || pattern[i] == '\\') break;
        if (pattern[i] == '/') fixed = i == 0 ? 1 : i;
    }
    if (pattern[i] == '\0') fixed = i;  // no wildcard: the file itself
    char dir[em::real_path_max];
    if (fixed == 0 || fixed >= sizeof dir) return next(pattern, flags, errfunc, g);
    memcpy(dir, pattern, fixed);
    dir[fixed] = '\0';
    char real[em::real_path_max];
    const char* dir_path = dir;
    const where w = em::route_at(AT_FDCWD, dir_path, real);
    if (w == where::mdstat && (flags & GLOB_NOCHECK) == 0) {
        // The status file itself: it matches when the machine shows one.
        struct stat64 st;
        if (em::stat_mdstat(em::machine_root(), &st) != 0) return GLOB_NOMATCH;
        return next(pattern, flags | GLOB_NOCHECK, errfunc, g);
    }
    // Out of the machine from one of its directories, real holds the real
    // directory as well.
    if (w != where::redirect && dir_path == dir) return next(pattern, flags, errfunc, g);
    // The real directory, its wildcards escaped, before the rest of the pattern.
    char moved[em::real_path_max];
    size_t n = 0;
    for (const char* p = real; *p != '\0' && n + 2 < sizeof moved; ++p) {
        if ((flags & GLOB_NOESCAPE) == 0 && strchr("*?[\\", *p) != nullptr) moved[n++] = '\\';
        moved[n++] = *p;
    }
    if (n + strlen(pattern + fixed) >= sizeof moved) return next(pattern, flags, errfunc, g);
    memcpy(moved + n, pattern + fixed, strlen(pattern + fixed) + 1);
    const size_t before = (flags & GLOB_APPEND) != 0 ? g->gl_pathc : 0;
    const int rc = next(moved, flags, errfunc, g);
    em::debug("glob %s -> %s (%d)", pattern, moved, rc);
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
thread_local __attribute__((tls_model("initial-exec"))) walk* current_walk = nullptr;

int walk_entry(const char* real, const struct stat* st, int type, struct FTW* where_in) {
    const walk& w = *current_walk;
    if (w.changes_directory) em::cwd_changed();
    struct stat shown;
    const struct stat* seen = st;
    if (st != nullptr && (type == FTW_F || type == FTW_SL || type == FTW_SLN)) {
        shown = *st;
        em::adjust_if_node(real, as64(&shown));
        if (type == FTW_SLN && em::stat_dangling_node(real, as64(&shown))) type = FTW_F;
        if (S_ISBLK(shown.st_mode) || S_ISCHR(shown.st_mode)) type = FTW_F;
        seen = &shown;
    }
    // A walk started by a relative name goes on by that name: the real
    // start is swapped for it.
    char named[em::real_path_max];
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
int do_walk(const char* path, walk w, Next next) {
    if (em::inside() || is_null(path)) return next(path, false);
    char real[em::real_path_max];
    switch (em::route_at(AT_FDCWD, path, real)) {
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
    w.root = em::machine_root();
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
    if (w.changes_directory) em::cwd_changed();
    return rc;
}
FILE* do_fopen(const char* path, const char* mode, FILE* (*next)(const char*, const char*)) {
    NEXT(fileno);
    if (em::inside() || is_null(path) || mode == nullptr) return next(path, mode);
    char real[em::real_path_max];
    const where w = em::route_at(AT_FDCWD, path, real);
    if (w == where::mdstat) return em::open_mdstat_stream(em::machine_root(), mode);
    if (w == where::redirect && mode[0] != 'r' && em::is_view(real)) return em::open_view_stream(path, real, mode);
    FILE* f = next(w == where::redirect ? real : path, mode);
    if (w == where::redirect) em::debug("fopen %s -> %s (%s)", path, real, em::outcome(f != nullptr));
    if (f != nullptr && em::tracking()) fresh_descriptor(next_fileno(f));
    return f;
}

template <typename Entry>
Entry* typed(DIR* dir, Entry* e) {
    // Directory entries of nodes carry the type of the node they stand for
    // (find -type b trusts the type of the entry), not their link's.
    if (e != nullptr && e->d_type == DT_LNK && em::tracking() && !em::inside())
        if (const em::handle* h = em::find(dirfd(dir), kind::directory)) em::type_entry(*h, e->d_name, &e->d_type);
    return e;
}

// A directory of the machine's sysfs lists its entries in the kernel's
// order; while none is open, any other costs one load more.
template <typename Entry>
Entry* listed(DIR* dir, Entry* e) {
    if (e == nullptr || !em::kernfs_directory_open() || em::inside()) return e;
    em::handle* h = em::find(dirfd(dir), kind::directory);
    return h != nullptr && h->kernfs ? em::kernfs_entry(*h, e) : e;
}

// The kernel's epoll_pwait, which a signal interrupts as libc's would be.
int kernel_epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask) {
    return static_cast<int>(syscall(SYS_epoll_pwait, epfd, events, maxevents, timeout, mask, _NSIG / 8));
}

// A descriptor of the status file, still one.
bool is_status_descriptor(int fd) {
    if (em::inside() || !em::tracking()) return false;
    const em::handle* h = em::find(fd, kind::mdstat);
    return h != nullptr && em::owns(fd, *h);
}

bool is_simulated(int fd) {
    const em::handle* h = em::find(fd);
    if (h == nullptr || h->what == kind::directory || em::inside()) return false;
    return h->what != kind::mdstat || em::owns(fd, *h);
}

// A temporary file made from a template in a directory of the machine: the
// template moved below the machine's directory, and the name made there
// written back into the program's template (the last component is the same).
template <typename Call>
auto from_template(char* tmpl, Call call) {
    using result = decltype(call(tmpl));
    char real[em::real_path_max];
    const char* path = tmpl;
    const where w = em::inside() || is_null(tmpl) ? where::pass : em::route_at(AT_FDCWD, path, real);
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
// ---- fts walks of the machine's directories

// libc's fts walks the real directories below the machine's directory. The
// entry it returns last carries the machine's names (fts_path, and
// fts_accpath when it is the same) and shows node records as devices; the
// real names are put back before libc looks at its entries again.
struct fts_walk {
    std::atomic<void*> fts{nullptr};
    std::string root;
    void* shown = nullptr;  // the entry, or the first of the list, shown with the machine's names
    bool list = false;      // shown is fts_children's list
};
constexpr size_t fts_walk_slots = 16;
fts_walk fts_walks[fts_walk_slots];

fts_walk* walk_of(void* fts) {
    if (fts == nullptr) return nullptr;
    for (fts_walk& w : fts_walks)
        if (w.fts.load(std::memory_order_acquire) == fts) return &w;
    return nullptr;
}

template <typename Fts, typename Ent>
void show_entry(const fts_walk& w, Fts* sp, Ent* p) {
    const size_t n = w.root.size();
    if (p->fts_path != sp->fts_path || p->fts_pathlen <= n || strncmp(p->fts_path, w.root.c_str(), n) != 0 ||
        p->fts_path[n] != '/')
        return;
    if ((p->fts_info == FTS_F || p->fts_info == FTS_SL || p->fts_info == FTS_SLNONE) && p->fts_statp != nullptr) {
        auto* st = reinterpret_cast<struct stat64*>(p->fts_statp);
        if (p->fts_info == FTS_SLNONE) em::stat_dangling_node(p->fts_path, st);
        em::adjust_if_node(p->fts_path, st);
        if (S_ISBLK(p->fts_statp->st_mode) || S_ISCHR(p->fts_statp->st_mode)) p->fts_info = FTS_DEFAULT;
    }
    if (p->fts_accpath == p->fts_path) p->fts_accpath += n;
    p->fts_path += n;
    p->fts_pathlen = static_cast<unsigned short>(p->fts_pathlen - n);
}

template <typename Fts, typename Ent>
void restore_entry(const fts_walk& w, Fts* sp, Ent* p) {
    const size_t n = w.root.size();
    if (p->fts_path != sp->fts_path + n) return;
    if (p->fts_accpath == p->fts_path) p->fts_accpath -= n;
    p->fts_path -= n;
    p->fts_pathlen = static_cast<unsigned short>(p->fts_pathlen + n);
}

template <typename Fts, typename Ent>
void restore_all(fts_walk& w, Fts* sp) {
    for (auto* p = static_cast<Ent*>(w.shown); p != nullptr; p = w.list ? p->fts_link : nullptr)
        restore_entry(w, sp, p);
    w.shown = nullptr;
}

template <typename Fts, typename Ent, typename Next>
Fts* do_fts_open(char* const* argv, Next next) {
    if (em::inside() || argv == nullptr || em::machine_root() == nullptr) return next(argv);
    std::vector<std::string> moved;
    bool any = false;
    for (char* const* a = argv; *a != nullptr; ++a) {
        char real[em::real_path_max];
        const char* path = *a;
        const where w = em::route_at(AT_FDCWD, path, real);
        any = any || w == where::redirect;
        moved.emplace_back(w == where::redirect ? real : path);
    }
    if (!any) return next(argv);
    std::vector<char*> list;
    for (auto& m : moved) list.push_back(m.data());
    list.push_back(nullptr);
    Fts* sp = next(list.data());
    if (sp == nullptr) return nullptr;
    for (fts_walk& w : fts_walks) {
        void* expected = nullptr;
        if (!w.fts.compare_exchange_strong(expected, sp)) continue;
        w.root = em::machine_root();
        w.shown = nullptr;
        em::debug("fts_open %s -> %s", argv[0], list[0]);
        return sp;
    }
    return sp;  // no room to follow it: the walk shows the real names
}

template <typename Fts, typename Ent, typename Next>
Ent* do_fts_read(Fts* sp, Next next) {
    fts_walk* w = walk_of(sp);
    if (w == nullptr) return next(sp);
    restore_all<Fts, Ent>(*w, sp);
    Ent* p = next(sp);
    // fts changes the working directory unless told not to.
    em::cwd_changed();
    if (p != nullptr) {
        show_entry(*w, sp, p);
        w->shown = p;
        w->list = false;
    }
    return p;
}

template <typename Fts, typename Ent, typename Next>
Ent* do_fts_children(Fts* sp, int options, Next next) {
    fts_walk* w = walk_of(sp);
    if (w == nullptr) return next(sp, options);
    restore_all<Fts, Ent>(*w, sp);
    Ent* list = next(sp, options);
    em::cwd_changed();
    for (Ent* p = list; p != nullptr; p = p->fts_link) show_entry(*w, sp, p);
    w->shown = list;
    w->list = true;
    return list;
}

template <typename Fts, typename Ent, typename Next>
int do_fts_close(Fts* sp, Next next) {
    fts_walk* w = walk_of(sp);
    if (w == nullptr) return next(sp);
    restore_all<Fts, Ent>(*w, sp);
    w->root.clear();
    w->fts.store(nullptr, std::memory_order_release);
    const int rc = next(sp);
    em::cwd_changed();
    return rc;
}
// ---- Programs started from inside the machine

// One line on standard error, written whole with raw system calls (an exec
// may come from a signal handler).
void say(const char* file, const char* what) {
    char line[1024];
    size_t n = 0;
    for (const char* part : {"mdsim-preload: ", file, what, " and runs outside the machine\n"})
        for (const char* p = part; *p != '\0' && n < sizeof line; ++p) line[n++] = *p;
    const long ignored = syscall(SYS_write, 2, line, n);
    (void)ignored;
}

const char* variable(char* const* env, const char* name, size_t length) {
    for (char* const* e = env; e != nullptr && *e != nullptr; ++e)
        if (strncmp(*e, name, length) == 0) return *e + length;
    return nullptr;
}

// The file execvp would run for name, in out; false when none.
bool search(const char* name, char* out, size_t size) {
    const char* path = variable(environ, "PATH=", 5);
    if (path == nullptr) path = "/bin:/usr/bin";
    const size_t name_length = strlen(name);
    for (const char* p = path;; ++p) {
        const char* end = strchr(p, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (length + 1 + name_length < size) {
            memcpy(out, p, length);
            out[length] = '/';
            memcpy(out + length + 1, name, name_length + 1);
            if (syscall(SYS_faccessat, AT_FDCWD, length == 0 ? name : out, X_OK) == 0) return true;
        }
        if (end == nullptr) return false;
        p = end;
    }
}

// A program started from inside with what would take it out of the machine
// gets a line of its own: an environment without MDSIM_ROOT or without this
// library in LD_PRELOAD (env -i, say), or a file set-user-ID or set-group-ID
// to someone else, for which the dynamic linker ignores LD_PRELOAD. The
// program still starts, as it would on the kernel. Asked of programs that
// run on a machine or were started on one.
void before_exec(const char* name, bool searched, int fd, char* const* env) {
    if (em::inside() || name == nullptr || (!started_inside && em::machine_root() == nullptr)) return;
    const int saved = errno;
    const char* root = variable(env, "MDSIM_ROOT=", 11);
    const char* preload = variable(env, "LD_PRELOAD=", 11);
    if (root == nullptr || *root == '\0') {
        say(name, " starts without MDSIM_ROOT");
    } else if (library_file[0] != '\0' && (preload == nullptr || strstr(preload, library_file) == nullptr)) {
        say(name, " starts without the preload in LD_PRELOAD");
    } else {
        char found[4096];
        const char* file = searched && strchr(name, '/') == nullptr ? (search(name, found, sizeof found) ? found : nullptr) : name;
        struct stat st;
        const long rc = fd >= 0 ? syscall(SYS_fstat, fd, &st) : file != nullptr ? syscall(SYS_newfstatat, AT_FDCWD, file, &st, 0) : -1;
        if (rc == 0 && (((st.st_mode & S_ISUID) != 0 && st.st_uid != getuid()) ||
                        ((st.st_mode & S_ISGID) != 0 && st.st_gid != getgid())))
            say(name, " is set-user-ID or set-group-ID");
    }
    errno = saved;
}

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}
int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }

FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    return do_fopen(path, mode, next_fopen);
}
FILE* fopen64(const char* path, const char* mode) {
    NEXT(fopen64);
    return do_fopen(path, mode, next_fopen64);
}

int fileno(FILE* stream) {
    NEXT(fileno);
    const int fd = em::stream_fd(stream);
    return fd >= 0 ? fd : next_fileno(stream);
}
int fileno_unlocked(FILE* stream) {
    NEXT(fileno_unlocked);
    const int fd = em::stream_fd(stream);
    return fd >= 0 ? fd : next_fileno_unlocked(stream);
}

int fclose(FILE* stream) {
    NEXT(fclose);
    NEXT(fileno);
    NEXT(close);
    if (em::inside()) return next_fclose(stream);
    const int fd = em::forget_stream(stream);
    // A stream made by fdopen closes its descriptor behind the close wrapper.
    if (fd < 0 && em::tracking() && !is_null(stream)) em::forget(next_fileno(stream));
    const int rc = next_fclose(stream);
    if (fd >= 0) {
        em::forget(fd);
        next_close(fd);
    }
    return rc;
}

int stat(const char* path, struct stat* st) { return do_fstatat(AT_FDCWD, path, as64(st), 0); }
int stat64(const char* path, struct stat64* st) { return do_fstatat(AT_FDCWD, path, st, 0); }
int lstat(const char* path, struct stat* st) { return do_fstatat(AT_FDCWD, path, as64(st), AT_SYMLINK_NOFOLLOW); }
int lstat64(const char* path, struct stat64* st) { return do_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
int fstat(int fd, struct stat* st) { return do_fstat(fd, as64(st)); }
int fstat64(int fd, struct stat64* st) { return do_fstat(fd, st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return do_fstatat(dirfd, path, as64(st), flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) { return do_fstatat(dirfd, path, st, flags); }
int __xstat(int, const char* path, struct stat* st) { return do_fstatat(AT_FDCWD, path, as64(st), 0); }
int __xstat64(int, const char* path, struct stat64* st) { return do_fstatat(AT_FDCWD, path, st, 0); }
int __lxstat(int, const char* path, struct stat* st) {
    return do_fstatat(AT_FDCWD, path, as64(st), AT_SYMLINK_NOFOLLOW);
}
int __lxstat64(int, const char* path, struct stat64* st) {
    return do_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
int __fxstat(int, int fd, struct stat* st) { return do_fstat(fd, as64(st)); }
int __fxstat64(int, int fd, struct stat64* st) { return do_fstat(fd, st); }
int __fxstatat(int, int dirfd, const char* path, struct stat* st, int flags) {
    return do_fstatat(dirfd, path, as64(st), flags);
}
int __fxstatat64(int, int dirfd, const char* path, struct stat64* st, int flags) {
    return do_fstatat(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    NEXT(statx);
    if (em::inside() || is_null(path)) return next_statx(dirfd, path, flags, mask, stx);
    // Answered from fstatat, which knows every simulated file, when the call
    // concerns one; statx's own answer otherwise.
    char real[em::real_path_max];
    const where w = em::route_at(dirfd, path, real);
    bool simulated = w != where::pass;
    if (!simulated && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) simulated = is_simulated(dirfd);
    else if (!simulated && path[0] != '/') simulated = em::find(dirfd, kind::directory) != nullptr;
    if (!simulated) {
        const int rc = next_statx(dirfd, path, flags, mask, stx);
        if (rc == 0 && (is_descriptor_link(path) || (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)) &&
            em::is_status_text(makedev(stx->stx_dev_major, stx->stx_dev_minor), stx->stx_ino)) {
            stx->stx_mode = S_IFREG | 0444;
            stx->stx_size = 0;
            stx->stx_blocks = 0;
            stx->stx_nlink = 1;
        }
        return rc;
    }
    struct stat64 st;
    const int rc = do_fstatat(dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT));
    if (rc != 0) return rc;
    // Start from statx's own answer on the file behind it for the fields
    // that fstatat does not give, then overlay what the simulation says.
    const int base = w == where::redirect ? next_statx(AT_FDCWD, real, flags & ~AT_EMPTY_PATH, mask, stx)
                     : w == where::pass   ? next_statx(dirfd, path, flags, mask, stx)
                                          : -1;
    if (base != 0) memset(stx, 0, sizeof *stx);
    stx->stx_mask |= STATX_BASIC_STATS;
    stx->stx_mode = static_cast<uint16_t>(st.st_mode);
    stx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    stx->stx_uid = st.st_uid;
    stx->stx_gid = st.st_gid;
    stx->stx_ino = st.st_ino;
    stx->stx_size = static_cast<uint64_t>(st.st_size);
    stx->stx_blocks = static_cast<uint64_t>(st.st_blocks);
    stx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    stx->stx_rdev_major = major(st.st_rdev);
    stx->stx_rdev_minor = minor(st.st_rdev);
    stx->stx_dev_major = major(st.st_dev);
    stx->stx_dev_minor = minor(st.st_dev);
    stx->stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
    stx->stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
    stx->stx_ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec), 0};
    return 0;
}

int mknod(const char* path, mode_t mode, dev_t dev) { return do_mknodat(AT_FDCWD, path, mode, dev); }
int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) { return do_mknodat(dirfd, path, mode, dev); }
int __xmknod(int, const char* path, mode_t mode, dev_t* dev) { return do_mknodat(AT_FDCWD, path, mode, *dev); }
int __xmknodat(int, int dirfd, const char* path, mode_t mode, dev_t* dev) {
    return do_mknodat(dirfd, path, mode, *dev);
}

int mkdir(const char* path, mode_t mode) {
    NEXT(mkdir);
    return path_call("mkdir", path, refused(EEXIST), [&](const char* p) { return next_mkdir(p, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkdirat);
    return path_call_at("mkdir", dirfd, path, refused(EEXIST),
                        [&](int d, const char* p) { return next_mkdirat(d, p, mode); });
}
int rmdir(const char* path) {
    NEXT(rmdir);
    return path_call("rmdir", path, refused(ENOTDIR), [&](const char* p) { return next_rmdir(p); });
}
int unlink(const char* path) {
    NEXT(unlink);
    return path_call("unlink", path, refused(EACCES), [&](const char* p) { return next_unlink(p); });
}
int unlinkat(int dirfd, const char* path, int flags) {
    NEXT(unlinkat);
    return path_call_at("unlink", dirfd, path, refused((flags & AT_REMOVEDIR) != 0 ? ENOTDIR : EACCES),
                        [&](int d, const char* p) { return next_unlinkat(d, p, flags); });
}
int remove(const char* path) {
    NEXT(remove);
    return path_call("remove", path, refused(EACCES), [&](const char* p) { return next_remove(p); });
}

int access(const char* path, int how) {
    NEXT(access);
    return path_call("access", path, [&] { return access_mdstat(how); }, [&](const char* p) { return next_access(p, how); });
}
int faccessat(int dirfd, const char* path, int how, int flags) {
    NEXT(faccessat);
    return path_call_at("access", dirfd, path, [&] { return access_mdstat(how); },
                        [&](int d, const char* p) { return next_faccessat(d, p, how, flags); });
}
int euidaccess(const char* path, int how) {
    NEXT(euidaccess);
    return path_call("access", path, [&] { return access_mdstat(how); }, [&](const char* p) { return next_euidaccess(p, how); });
}
int eaccess(const char* path, int how) {
    NEXT(eaccess);
    return path_call("access", path, [&] { return access_mdstat(how); }, [&](const char* p) { return next_eaccess(p, how); });
}

DIR* opendir(const char* path) {
    NEXT(opendir);
    char real[em::real_path_max];
    const where w = em::inside() || is_null(path) ? where::pass : em::route_at(AT_FDCWD, path, real);
    if (w == where::mdstat) {
        errno = ENOTDIR;
        return nullptr;
    }
    if (w == where::pass) {
        DIR* d = next_opendir(path);
        if (d != nullptr && em::tracking()) fresh_descriptor(dirfd(d));
        return d;
    }
    em::debug("opendir %s -> %s", path, real);
    return open_machine_dir(real);
}
int closedir(DIR* dir) {
    NEXT(closedir);
    if (!is_null(dir) && em::tracking()) em::forget(dirfd(dir));
    return next_closedir(dir);
}
struct dirent* readdir(DIR* dir) {
    NEXT(readdir);
    return typed(dir, listed(dir, next_readdir(dir)));
}
struct dirent64* readdir64(DIR* dir) {
    NEXT(readdir64);
    return typed(dir, listed(dir, next_readdir64(dir)));
}

// Extended attributes (asked by ls -l, for instance) of the files in the
// machine; the status file has none (proc keeps no extended attributes).
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    NEXT(getxattr);
    return path_call("getxattr", path, [] { return ssize_t(refused(EOPNOTSUPP)()); },
                     [&](const char* p) { return next_getxattr(p, name, value, size); });
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    NEXT(lgetxattr);
    return path_call("getxattr", path, [] { return ssize_t(refused(EOPNOTSUPP)()); },
                     [&](const char* p) { return next_lgetxattr(p, name, value, size); });
}
ssize_t listxattr(const char* path, char* list, size_t size) {
    NEXT(listxattr);
    return path_call("listxattr", path, [] { return ssize_t(0); },
                     [&](const char* p) { return next_listxattr(p, list, size); });
}
ssize_t llistxattr(const char* path, char* list, size_t size) {
    NEXT(llistxattr);
    return path_call("listxattr", path, [] { return ssize_t(0); },
                     [&](const char* p) { return next_llistxattr(p, list, size); });
}
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    NEXT(setxattr);
    return path_call("setxattr", path, refused(EOPNOTSUPP),
                     [&](const char* p) { return user_attribute_of_node(p, name) ? refused(EPERM)() : next_setxattr(p, name, value, size, flags); });
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    NEXT(lsetxattr);
    return path_call("setxattr", path, refused(EOPNOTSUPP),
                     [&](const char* p) { return user_attribute_of_node(p, name) ? refused(EPERM)() : next_lsetxattr(p, name, value, size, flags); });
}
int removexattr(const char* path, const char* name) {
    NEXT(removexattr);
    return path_call("removexattr", path, refused(EOPNOTSUPP), [&](const char* p) {
        return user_attribute_of_node(p, name) ? refused(EPERM)() : next_removexattr(p, name);
    });
}
int lremovexattr(const char* path, const char* name) {
    NEXT(lremovexattr);
    return path_call("removexattr", path, refused(EOPNOTSUPP), [&](const char* p) {
        return user_attribute_of_node(p, name) ? refused(EPERM)() : next_lremovexattr(p, name);
    });
}

// A watch of a file of the machine watches the file behind it; one of the
// status file watches the file whose content it is (so opens and reads show
// as on the kernel; a change of the state shows as a modification, which
// the kernel's seq_file never reports).
int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    NEXT(inotify_add_watch);
    return path_call("inotify_add_watch", path, [&] {
        char file[em::real_path_max];
        return em::status_file_real_path(em::machine_root(), file, sizeof file) ? next_inotify_add_watch(fd, file, mask)
                                                                               : refused(ENAMETOOLONG)();
    }, [&](const char* p) { return next_inotify_add_watch(fd, p, mask); });
}

int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// freopen of the status file: the stream is reopened on a descriptor of it.
static FILE* do_freopen(const char* path, const char* mode, FILE* stream, FILE* (*next)(const char*, const char*, FILE*)) {
    if (em::inside() || is_null(path) || mode == nullptr) return next(path, mode, stream);
    char real[em::real_path_max];
    switch (em::route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next(path, mode, stream);
    case where::redirect:
        em::debug("freopen %s -> %s", path, real);
        return next(real, mode, stream);
    case where::mdstat:
        break;
    }
    if (strchr(mode, 'w') != nullptr || strchr(mode, 'a') != nullptr || strchr(mode, '+') != nullptr) {
        errno = EACCES;
        fclose(stream);
        return nullptr;
    }
    const int fd = em::open_mdstat(em::machine_root(), O_RDONLY);
    if (fd < 0) {
        const int saved = errno;
        fclose(stream);
        errno = saved;
        return nullptr;
    }
    FILE* f = next("/dev/null", mode, stream);
    if (f != nullptr) dup2(fd, fileno(f));
    close(fd);
    return f;
}
FILE* freopen(const char* path, const char* mode, FILE* stream) {
    NEXT(freopen);
    return do_freopen(path, mode, stream, next_freopen);
}
FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    NEXT(freopen64);
    return do_freopen(path, mode, stream, next_freopen64);
}

// A node stands for a device, which truncate refuses (EINVAL, as
// vfs_truncate answers for anything but a regular file or a directory).
static int do_truncate(const char* path, off64_t length, int (*next)(const char*, off64_t)) {
    if (em::inside() || is_null(path)) return next(path, length);
    char real[em::real_path_max];
    switch (em::route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next(path, length);
    case where::mdstat:
        return refused(EACCES)();
    case where::redirect:
        break;
    }
    const int rc = em::node_link(real) ? refused(EINVAL)() : next(real, length);
    em::debug("truncate %s -> %s (%s)", path, real, em::outcome(rc == 0));
    return rc;
}
int truncate(const char* path, off_t length) {
    NEXT(truncate64);
    return do_truncate(path, length, next_truncate64);
}
int truncate64(const char* path, off64_t length) {
    NEXT(truncate64);
    return do_truncate(path, length, next_truncate64);
}

// Neither a device nor the status file can be truncated (do_ftruncate: EINVAL
// for anything but a regular file open for writing).
int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    if (is_simulated(fd)) return refused(EINVAL)();
    return next_ftruncate(fd, length);
}
int ftruncate64(int fd, off64_t length) {
    NEXT(ftruncate64);
    if (is_simulated(fd)) return refused(EINVAL)();
    return next_ftruncate64(fd, length);
}

int chmod(const char* path, mode_t mode) {
    NEXT(chmod);
    return path_call("chmod", path, refused(EPERM), [&](const char* p) { return next_chmod(p, node_mode(p, mode)); });
}
int lchmod(const char* path, mode_t mode) {
    NEXT(lchmod);
    NEXT(chmod);
    return path_call("chmod", path, refused(EPERM), [&](const char* p) {
        return machine_node(AT_FDCWD, p) ? next_chmod(p, node_mode(p, mode)) : next_lchmod(p, mode);
    });
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    NEXT(fchmodat);
    return path_call_at("chmod", dirfd, path, refused(EPERM), [&](int d, const char* p) {
        const int f = node_follows(d, p, flags);
        return next_fchmodat(d, p, f != flags || machine_node(d, p) ? mode | mdsim::device_mark : mode, f);
    });
}
int chown(const char* path, uid_t owner, gid_t group) {
    NEXT(chown);
    return path_call("chown", path, refused(EPERM), [&](const char* p) { return next_chown(p, owner, group); });
}
int lchown(const char* path, uid_t owner, gid_t group) {
    NEXT(lchown);
    NEXT(chown);
    return path_call("chown", path, refused(EPERM), [&](const char* p) {
        return machine_node(AT_FDCWD, p) ? next_chown(p, owner, group) : next_lchown(p, owner, group);
    });
}
int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    NEXT(fchownat);
    return path_call_at("chown", dirfd, path, refused(EPERM), [&](int d, const char* p) {
        return next_fchownat(d, p, owner, group, node_follows(d, p, flags));
    });
}

int utime(const char* path, const struct utimbuf* times) {
    NEXT(utime);
    return path_call("utime", path, [&] { return refused_times(times == nullptr); },
                     [&](const char* p) { return next_utime(p, times); });
}
int utimes(const char* path, const struct timeval times[2]) {
    NEXT(utimes);
    return path_call("utime", path, [&] { return refused_times(times == nullptr); },
                     [&](const char* p) { return next_utimes(p, times); });
}
int lutimes(const char* path, const struct timeval times[2]) {
    NEXT(lutimes);
    NEXT(utimes);
    return path_call("utime", path, [&] { return refused_times(times == nullptr); }, [&](const char* p) {
        return machine_node(AT_FDCWD, p) ? next_utimes(p, times) : next_lutimes(p, times);
    });
}
int futimesat(int dirfd, const char* path, const struct timeval times[2]) {
    NEXT(futimesat);
    return path_call_at("utime", dirfd, path, [&] { return refused_times(times == nullptr); },
                        [&](int d, const char* p) { return next_futimesat(d, p, times); });
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    NEXT(utimensat);
    const bool now = times == nullptr || (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW);
    return path_call_at("utime", dirfd, path, [&] { return refused_times(now); },
                        [&](int d, const char* p) { return next_utimensat(d, p, times, node_follows(d, p, flags)); });
}

int link(const char* from, const char* to) {
    NEXT(linkat);
    return two_paths("link", AT_FDCWD, from, AT_FDCWD, to, true,
                     [&](int fd, const char* f, int td, const char* t) { return next_linkat(fd, f, td, t, 0); });
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    NEXT(linkat);
    return two_paths("link", from_dir, from, to_dir, to, true,
                     [&](int fd, const char* f, int td, const char* t) { return next_linkat(fd, f, td, t, flags); });
}
int rename(const char* from, const char* to) {
    NEXT(renameat);
    return two_paths("rename", AT_FDCWD, from, AT_FDCWD, to, false,
                     [&](int fd, const char* f, int td, const char* t) { return next_renameat(fd, f, td, t); });
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    NEXT(renameat);
    return two_paths("rename", from_dir, from, to_dir, to, false,
                     [&](int fd, const char* f, int td, const char* t) { return next_renameat(fd, f, td, t); });
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    NEXT(renameat2);
    return two_paths("rename", from_dir, from, to_dir, to, false,
                     [&](int fd, const char* f, int td, const char* t) { return next_renameat2(fd, f, td, t, flags); });
}
// The link's text is the program's own; only where it is made is moved.
// A link made in the machine to an absolute name of the machine leads to
// the file there, not to the host's of that name: its target is the real
// path (readlink shows it as the machine's name again).
static const char* link_target(int dirfd, const char* p, const char* target, char* real) {
    if (is_null(target) || target[0] != '/' || em::inside()) return target;
    const bool in_machine = p[0] == '/' ? em::machine_prefix(p) > 0 : em::find(dirfd, kind::directory) != nullptr;
    if (!in_machine) return target;
    const char* t = target;
    return em::route_at(AT_FDCWD, t, real) == where::redirect ? real : target;
}
int symlink(const char* target, const char* path) {
    NEXT(symlink);
    char real[em::real_path_max];
    return path_call("symlink", path, refused(EEXIST),
                     [&](const char* p) { return next_symlink(link_target(AT_FDCWD, p, target, real), p); });
}
int symlinkat(const char* target, int dirfd, const char* path) {
    NEXT(symlinkat);
    char real[em::real_path_max];
    return path_call_at("symlink", dirfd, path, refused(EEXIST),
                        [&](int d, const char* p) { return next_symlinkat(link_target(d, p, target, real), d, p); });
}

ssize_t readlink(const char* path, char* buf, size_t size) {
    NEXT(readlink);
    return path_call("readlink", path, [] { return ssize_t(refused(EINVAL)()); }, [&](const char* p) {
        if (machine_node(AT_FDCWD, p)) return ssize_t(refused(EINVAL)());
        return em::shown_link_target(buf, next_readlink(p, buf, size), size);
    });
}
ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
    NEXT(readlinkat);
    return path_call_at("readlink", dirfd, path, [] { return ssize_t(refused(EINVAL)()); }, [&](int d, const char* p) {
        if (machine_node(d, p)) return ssize_t(refused(EINVAL)());
        return em::shown_link_target(buf, next_readlinkat(d, p, buf, size), size);
    });
}
ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) __chk_fail();
    return readlink(path, buf, size);
}
ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) __chk_fail();
    return readlinkat(dirfd, path, buf, size);
}

// The real path of the node that real (a path of the machine) leads to, as
// realpath gives it: the links before the node's own followed, the
// directory of the node's link resolved and its name kept.
static char* node_realpath(const char* real, char* resolved, char* (*next_realpath)(const char*, char*)) {
    char at[em::real_path_max];
    if (strlen(real) >= sizeof at) return nullptr;
    strcpy(at, real);
    for (int hops = 0; hops < 40 && !em::node_link(at); ++hops) {
        char target[em::real_path_max];
        const ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, at, target, sizeof target - 1);
        if (n <= 0) return nullptr;
        target[n] = '\0';
        char next[em::real_path_max];
        if (target[0] == '/') {
            // A link of the program's own names a path of the machine.
            const char* p = target;
            if (em::route_at(AT_FDCWD, p, next) != where::redirect) return nullptr;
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

// realpath resolves the real file below the machine's directory, and names
// it as the machine does; the status file is itself.
char* realpath(const char* path, char* resolved) {
    NEXT(realpath);
    if (em::inside() || is_null(path)) return next_realpath(path, resolved);
    char real[em::real_path_max];
    switch (em::route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next_realpath(path, resolved);
    case where::mdstat: {
        struct stat64 st;
        if (em::stat_mdstat(em::machine_root(), &st) != 0) return nullptr;
        static constexpr char status_file[] = "/proc/mdstat";
        char* out = resolved != nullptr ? resolved : static_cast<char*>(malloc(sizeof status_file));
        if (out != nullptr) memcpy(out, status_file, sizeof status_file);
        return out;
    }
    case where::redirect:
        break;
    }
    char* r = next_realpath(real, resolved);
    // The kernel resolves a node's link to its device's content: the name
    // is the node's, its directory resolved.
    if (r != nullptr && em::node_behind(real, r)) {
        if (resolved == nullptr) free(r);
        r = node_realpath(real, resolved, next_realpath);
    }
    if (r != nullptr) em::show_simulated(r);
    em::debug("realpath %s -> %s (%s)", path, real, em::outcome(r != nullptr));
    return r;
}
char* __realpath_chk(const char* path, char* resolved, size_t resolved_length) {
    if (resolved_length < PATH_MAX) __chk_fail();
    return realpath(path, resolved);
}
char* canonicalize_file_name(const char* path) { return realpath(path, nullptr); }

// The file system of the machine's directory; the status file's is /proc's.
int statfs(const char* path, struct statfs* buf) {
    NEXT(statfs);
    return path_call("statfs", path, [&] { return next_statfs("/proc", buf); }, [&](const char* p) { return next_statfs(p, buf); });
}
int statfs64(const char* path, struct statfs64* buf) {
    NEXT(statfs64);
    return path_call("statfs", path, [&] { return next_statfs64("/proc", buf); },
                     [&](const char* p) { return next_statfs64(p, buf); });
}
int statvfs(const char* path, struct statvfs* buf) {
    NEXT(statvfs);
    return path_call("statvfs", path, [&] { return next_statvfs("/proc", buf); },
                     [&](const char* p) { return next_statvfs(p, buf); });
}
int statvfs64(const char* path, struct statvfs64* buf) {
    NEXT(statvfs64);
    return path_call("statvfs", path, [&] { return next_statvfs64("/proc", buf); },
                     [&](const char* p) { return next_statvfs64(p, buf); });
}
long pathconf(const char* path, int name) {
    NEXT(pathconf);
    return path_call("pathconf", path, [&] { return next_pathconf("/proc", name); },
                     [&](const char* p) { return next_pathconf(p, name); });
}

// The kernel's file handle of a file of the machine is that of the real file
// below its directory; proc exports none.
int name_to_handle_at(int dirfd, const char* path, struct file_handle* handle, int* mount_id, int flags) {
    NEXT(name_to_handle_at);
    return path_call_at("name_to_handle_at", dirfd, path, refused(EOPNOTSUPP),
                        [&](int d, const char* p) { return next_name_to_handle_at(d, p, handle, mount_id, flags); });
}

int mkstemp(char* tmpl) {
    NEXT(mkstemp);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkstemp(t)}; }).fd;
}
int mkstemp64(char* tmpl) {
    NEXT(mkstemp64);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkstemp64(t)}; }).fd;
}
int mkostemp(char* tmpl, int flags) {
    NEXT(mkostemp);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkostemp(t, flags)}; }).fd;
}
int mkostemp64(char* tmpl, int flags) {
    NEXT(mkostemp64);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkostemp64(t, flags)}; }).fd;
}
int mkstemps(char* tmpl, int suffix) {
    NEXT(mkstemps);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkstemps(t, suffix)}; }).fd;
}
int mkstemps64(char* tmpl, int suffix) {
    NEXT(mkstemps64);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkstemps64(t, suffix)}; }).fd;
}
int mkostemps(char* tmpl, int suffix, int flags) {
    NEXT(mkostemps);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkostemps(t, suffix, flags)}; }).fd;
}
int mkostemps64(char* tmpl, int suffix, int flags) {
    NEXT(mkostemps64);
    return from_template(tmpl, [&](char* t) { return descriptor{next_mkostemps64(t, suffix, flags)}; }).fd;
}
char* mkdtemp(char* tmpl) {
    NEXT(mkdtemp);
    return from_template(tmpl, [&](char* t) { return next_mkdtemp(t) != nullptr ? tmpl : nullptr; });
}

// A FIFO of the machine is a real one below its directory.
int mkfifo(const char* path, mode_t mode) {
    NEXT(mkfifo);
    return path_call("mkfifo", path, refused(EEXIST), [&](const char* p) { return next_mkfifo(p, mode); });
}
int mkfifoat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkfifoat);
    return path_call_at("mkfifo", dirfd, path, refused(EEXIST),
                        [&](int d, const char* p) { return next_mkfifoat(d, p, mode); });
}

// Into a directory of the machine, the process's real working directory is
// that directory below the machine's, so that relative names stay inside;
// getcwd names it as the machine does.
int chdir(const char* path) {
    NEXT(chdir);
    const int rc = path_call("chdir", path, refused(ENOTDIR), [&](const char* p) { return next_chdir(p); });
    if (rc == 0) em::cwd_changed();
    return rc;
}
int fchdir(int fd) {
    NEXT(fchdir);
    const int rc = next_fchdir(fd);
    if (rc == 0) em::cwd_changed();
    return rc;
}
char* getcwd(char* buf, size_t size) {
    NEXT(getcwd);
    char* r = next_getcwd(buf, size);
    if (em::inside()) return r;
    if (r != nullptr) {
        em::show_simulated(r);
        return r;
    }
    // The real directory may be too long for buf where the machine's name is not.
    if (errno != ERANGE || buf == nullptr || size == 0 || em::machine_root() == nullptr) return r;
    char whole[PATH_MAX] = "";
    em::show_simulated(next_getcwd(whole, sizeof whole) != nullptr ? whole : nullptr);
    if (whole[0] != '/' || strlen(whole) >= size) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(buf, whole, strlen(whole) + 1);
    return buf;
}
char* __getcwd_chk(char* buf, size_t size, size_t buflen) {
    if (size > buflen) __chk_fail();
    return getcwd(buf, size);
}
// Deprecated, yet still exported and called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
char* getwd(char* buf) {
    NEXT(getwd);
    char* r = next_getwd(buf);
    if (r != nullptr && !em::inside()) em::show_simulated(r);
    return r;
}
#pragma GCC diagnostic pop
char* __getwd_chk(char* buf, size_t buflen) {
    char* r = getcwd(buf, buflen);
    if (r == nullptr && errno == ERANGE) __chk_fail();
    return r;
}
char* get_current_dir_name() {
    NEXT(get_current_dir_name);
    char* r = next_get_current_dir_name();
    if (r != nullptr && !em::inside()) em::show_simulated(r);
    return r;
}

int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
    NEXT(scandir);
    return do_scandirat<struct dirent>(AT_FDCWD, path, list, filter, compar, readdir,
                                       [&](int, const char* p) { return next_scandir(p, list, filter, compar); });
}
int scandir64(const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
              int (*compar)(const struct dirent64**, const struct dirent64**)) {
    NEXT(scandir64);
    return do_scandirat<struct dirent64>(AT_FDCWD, path, list, filter, compar, readdir64,
                                         [&](int, const char* p) { return next_scandir64(p, list, filter, compar); });
}
int scandirat(int dirfd, const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
              int (*compar)(const struct dirent**, const struct dirent**)) {
    NEXT(scandirat);
    return do_scandirat<struct dirent>(dirfd, path, list, filter, compar, readdir,
                                       [&](int d, const char* p) { return next_scandirat(d, p, list, filter, compar); });
}
int scandirat64(int dirfd, const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
                int (*compar)(const struct dirent64**, const struct dirent64**)) {
    NEXT(scandirat64);
    return do_scandirat<struct dirent64>(
        dirfd, path, list, filter, compar, readdir64,
        [&](int d, const char* p) { return next_scandirat64(d, p, list, filter, compar); });
}

int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* g) {
    NEXT(glob);
    return do_glob(pattern, flags, errfunc, g, next_glob);
}
int glob64(const char* pattern, int flags, int (*errfunc)(const char*, int), glob64_t* g) {
    NEXT(glob64);
    return do_glob(pattern, flags, errfunc, g, next_glob64);
}

int ftw(const char* path, int (*fn)(const char*, const struct stat*, int), int fds) {
    NEXT(ftw);
    walk w;
    w.ftw_fn = fn;
    return do_walk(path, w, [&](const char* p, bool machine) { return next_ftw(p, machine ? walk_entry_ftw : fn, fds); });
}
int ftw64(const char* path, int (*fn)(const char*, const struct stat64*, int), int fds) {
    NEXT(ftw64);
    walk w;
    w.ftw_fn = reinterpret_cast<int (*)(const char*, const struct stat*, int)>(fn);
    return do_walk(path, w, [&](const char* p, bool machine) {
        return next_ftw64(p, machine ? reinterpret_cast<int (*)(const char*, const struct stat64*, int)>(walk_entry_ftw) : fn,
                          fds);
    });
}
int nftw(const char* path, int (*fn)(const char*, const struct stat*, int, struct FTW*), int fds, int flags) {
    NEXT(nftw);
    walk w;
    w.nftw_fn = fn;
    w.changes_directory = (flags & FTW_CHDIR) != 0;
    return do_walk(path, w, [&](const char* p, bool machine) { return next_nftw(p, machine ? walk_entry : fn, fds, flags); });
}
int nftw64(const char* path, int (*fn)(const char*, const struct stat64*, int, struct FTW*), int fds, int flags) {
    NEXT(nftw64);
    walk w;
    w.nftw_fn = reinterpret_cast<int (*)(const char*, const struct stat*, int, struct FTW*)>(fn);
    w.changes_directory = (flags & FTW_CHDIR) != 0;
    return do_walk(path, w, [&](const char* p, bool machine) {
        return next_nftw64(
            p, machine ? reinterpret_cast<int (*)(const char*, const struct stat64*, int, struct FTW*)>(walk_entry) : fn,
            fds, flags);
    });
}

ssize_t read(int fd, void* buf, size_t count) {
    NEXT(read);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        if (h->what == kind::mdstat) return em::read_mdstat(fd, *h, buf, count);
        if (h->what == kind::node)
            if (em::handle* node = em::node_of(fd))
                return em::node_refused(fd, *node, em::node_use::read, buf, count) ? -1 : em::read_node(fd, *node, buf, count);
    }
    return next_read(fd, buf, count);
}
ssize_t __read_chk(int fd, void* buf, size_t count, size_t) { return read(fd, buf, count); }

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    NEXT(pread);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        if (h->what == kind::mdstat) return em::pread_mdstat(fd, *h, buf, count, offset);
        // (h is gone when node_of finds the number taken by another file.)
        if (h->what == kind::node && offset >= 0)
            if (em::handle* node = em::node_of(fd))
                return em::node_refused(fd, *node, em::node_use::read, buf, count, offset)
                           ? -1
                           : em::read_node(fd, *node, buf, count, offset);
    }
    return next_pread(fd, buf, count, offset);
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return pread(fd, buf, count, offset); }

ssize_t write(int fd, const void* buf, size_t count) {
    NEXT(write);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        // (h is gone when owns or node_of finds the number taken by another file.)
        if (h->what == kind::mdstat) {
            if (em::owns(fd, *h)) {
                errno = EINVAL;
                return -1;
            }
        } else if (h->what == kind::attribute) {
            return em::write_view(fd, *h, buf, count);
        } else if (h->what == kind::node) {
            if (em::handle* node = em::node_of(fd))
                return em::node_refused(fd, *node, em::node_use::write, buf, count) ? -1
                                                                                    : em::write_node(fd, *node, buf, count);
        }
    }
    return next_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    NEXT(pwrite);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        if (h->what == kind::mdstat) {
            if (em::owns(fd, *h)) {
                errno = EINVAL;
                return -1;
            }
        } else if (h->what == kind::node && offset >= 0) {
            if (em::handle* node = em::node_of(fd))
                return em::node_refused(fd, *node, em::node_use::write, buf, count, offset)
                           ? -1
                           : em::write_node(fd, *node, buf, count, offset);
        }
    }
    return next_pwrite(fd, buf, count, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) { return pwrite(fd, buf, count, offset); }

off_t lseek(int fd, off_t offset, int whence) {
    NEXT(lseek);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        if (h->what == kind::mdstat) return em::seek_mdstat(fd, *h, offset, whence);
        if (h->what == kind::node)
            if (em::handle* node = em::node_of(fd))
                return em::node_refused(fd, *node, em::node_use::seek) ? -1 : em::seek_node(fd, *node, offset, whence);
    }
    return next_lseek(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) { return lseek(fd, offset, whence); }

// The status file belongs to root, mode 0444, as its path answers: its
// descriptor may not change the file behind it either.
int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    if (is_status_descriptor(fd)) return refused(EPERM)();
    // A device's content keeps its mark.
    if (!em::inside() && em::machine_root() != nullptr && em::node_of(fd) != nullptr) mode |= mdsim::device_mark;
    return next_fchmod(fd, mode);
}
int fchown(int fd, uid_t owner, gid_t group) {
    NEXT(fchown);
    if (is_status_descriptor(fd)) return refused(EPERM)();
    return next_fchown(fd, owner, group);
}
int futimens(int fd, const struct timespec times[2]) {
    NEXT(futimens);
    if (is_status_descriptor(fd)) return refused(EPERM)();
    return next_futimens(fd, times);
}

// The md driver's status file has no mmap (proc_reg_mmap: EIO); the file
// behind it would map.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    NEXT(mmap);
    if (fd >= 0 && em::tracking() && !em::inside())
        if (const em::handle* h = em::find(fd, kind::mdstat); h != nullptr && em::owns(fd, *h)) {
            errno = EIO;
            return MAP_FAILED;
        }
    return next_mmap(addr, length, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}

// Copies between descriptors would bypass the simulated content; refusing
// them makes tools such as cat fall back to read and write.
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned flags) {
    NEXT(copy_file_range);
    if (is_simulated(in) || is_simulated(out)) {
        errno = EINVAL;
        return -1;
    }
    return next_copy_file_range(in, in_off, out, out_off, len, flags);
}
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    NEXT(sendfile);
    if (is_simulated(in)) {
        errno = EINVAL;
        return -1;
    }
    return next_sendfile(out, in, offset, count);
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) { return sendfile(out, in, offset, count); }

int close(int fd) {
    NEXT(close);
    if (em::tracking()) em::forget(fd);
    if (em::epoll_watching()) em::epoll_closed(fd);
    return next_close(fd);
}

int dup(int fd) {
    NEXT(dup);
    const int copy = next_dup(fd);
    if (copy >= 0) em::duplicated(fd, copy);
    return copy;
}
int dup2(int fd, int to) {
    NEXT(dup2);
    const int copy = next_dup2(fd, to);
    if (copy >= 0) em::duplicated(fd, copy);
    return copy;
}
int dup3(int fd, int to, int flags) {
    NEXT(dup3);
    const int copy = next_dup3(fd, to, flags);
    if (copy >= 0) em::duplicated(fd, copy);
    return copy;
}
// The argument is passed on as libc reads it: one word, whatever its type.
int fcntl(int fd, int command, ...) {
    NEXT(fcntl);
    va_list ap;
    va_start(ap, command);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = next_fcntl(fd, command, arg);
    if (rc >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) em::duplicated(fd, rc);
    return rc;
}
int fcntl64(int fd, int command, ...) {
    NEXT(fcntl64);
    va_list ap;
    va_start(ap, command);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = next_fcntl64(fd, command, arg);
    if (rc >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) em::duplicated(fd, rc);
    return rc;
}

int ioctl(int fd, unsigned long request, ...) {
    NEXT(ioctl);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const em::handle* h = em::find(fd);
    // An untracked descriptor is looked at (one fstat) only for md and block
    // requests, which a node inherited across exec may be sent.
    if ((h == nullptr && !em::node_request(request)) || em::inside()) return next_ioctl(fd, request, arg);
    if (h != nullptr && h->what == kind::mdstat) {
        if (em::owns(fd, *h)) {
            errno = ENOTTY;
            return -1;
        }
        h = nullptr;  // forgotten: the number is another file's now
    }
    if ((h != nullptr && h->what == kind::node) || (h == nullptr && em::machine_root() != nullptr))
        if (const em::handle* node = em::node_of(fd))
            return em::node_refused(fd, *node, em::node_use::control) ? -1 : em::node_ioctl(*node, request, arg);
    return next_ioctl(fd, request, arg);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    NEXT(poll);
    if (em::inside() || !em::tracking()) return next_poll(fds, nfds, timeout);
    return em::poll(fds, nfds, timeout, next_poll);
}
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t) { return poll(fds, nfds, timeout); }

// A status file in one of the sets: waited on as poll does (its event is an
// exception, and it is always readable). Otherwise libc's own.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    NEXT(select);
    if (em::inside() || !em::select_needed(nfds, readfds, writefds, exceptfds))
        return next_select(nfds, readfds, writefds, exceptfds, timeout);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000)) {
        errno = EINVAL;
        return -1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec asked = timeout != nullptr ? timespec{timeout->tv_sec, timeout->tv_usec * 1000} : timespec{};
    const int rc = em::select(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &asked : nullptr, nullptr);
    if (timeout != nullptr) {
        // As Linux: the time left.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = (asked.tv_sec - (now.tv_sec - start.tv_sec)) * 1000000 +
                       (asked.tv_nsec - (now.tv_nsec - start.tv_nsec)) / 1000;
        if (left < 0) left = 0;
        timeout->tv_sec = static_cast<time_t>(left / 1000000);
        timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
    }
    return rc;
}
int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timespec* timeout,
            const sigset_t* mask) {
    NEXT(pselect);
    if (em::inside() || !em::select_needed(nfds, readfds, writefds, exceptfds))
        return next_pselect(nfds, readfds, writefds, exceptfds, timeout, mask);
    return em::select(nfds, readfds, writefds, exceptfds, timeout, mask);
}

// epoll takes no regular file: a status file is stood in for (see emulation.h).
int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    NEXT(epoll_ctl);
    int rc = 0;
    if (!em::inside() && (em::tracking() || em::epoll_watching()) && em::epoll_ctl_status(epfd, op, fd, event, &rc))
        return rc;
    return next_epoll_ctl(epfd, op, fd, event);
}
int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    NEXT(epoll_wait);
    if (em::inside() || !em::epoll_watching()) return next_epoll_wait(epfd, events, maxevents, timeout);
    return em::epoll_wait(epfd, events, maxevents, timeout, nullptr, kernel_epoll_wait);
}
// The wait with a timespec: the same wait, its timeout in milliseconds
// (rounded up, as the kernel does not end a wait early).
int epoll_pwait2(int epfd, struct epoll_event* events, int maxevents, const struct timespec* timeout,
                 const sigset_t* mask) {
    NEXT(epoll_pwait2);
    if (em::inside() || !em::epoll_watching()) return next_epoll_pwait2(epfd, events, maxevents, timeout, mask);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)) {
        errno = EINVAL;
        return -1;
    }
    int ms = -1;
    if (timeout != nullptr) {
        const int64_t total = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        ms = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    }
    return em::epoll_wait(epfd, events, maxevents, ms, mask, kernel_epoll_wait);
}
int epoll_pwait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask) {
    NEXT(epoll_pwait);
    if (em::inside() || !em::epoll_watching()) return next_epoll_pwait(epfd, events, maxevents, timeout, mask);
    return em::epoll_wait(epfd, events, maxevents, timeout, mask, kernel_epoll_wait);
}

// With MDSIM_SLEEP_SCALE set, relative sleeps last that fraction of the time
// asked, so that tests need not wait out a program's real pauses. A sleep
// cut short reports what is left in the program's own units.
unsigned int sleep(unsigned int seconds) {
    NEXT(sleep);
    NEXT(nanosleep);
    uint64_t ppb = 0;
    if (!em::sleep_scale(&ppb)) return next_sleep(seconds);
    const timespec asked{static_cast<time_t>(seconds), 0};
    const timespec scaled = em::scale_down(asked, ppb);
    timespec left{};
    if (next_nanosleep(&scaled, &left) == 0) return 0;
    const timespec up = em::scale_up(left, ppb);
    const uint64_t unslept = static_cast<uint64_t>(up.tv_sec) + (up.tv_nsec > 0 ? 1 : 0);
    return static_cast<unsigned int>(unslept < seconds ? unslept : seconds);
}
int nanosleep(const struct timespec* asked, struct timespec* left) {
    NEXT(nanosleep);
    uint64_t ppb = 0;
    if (is_null(asked) || asked->tv_sec < 0 || asked->tv_nsec < 0 || asked->tv_nsec >= 1000000000 ||
        !em::sleep_scale(&ppb))
        return next_nanosleep(asked, left);
    const timespec scaled = em::scale_down(*asked, ppb);
    timespec rest{};
    const int rc = next_nanosleep(&scaled, &rest);
    if (rc != 0 && errno == EINTR && left != nullptr) {
        const timespec up = em::scale_up(rest, ppb);
        *left = up.tv_sec < asked->tv_sec || (up.tv_sec == asked->tv_sec && up.tv_nsec < asked->tv_nsec) ? up : *asked;
    }
    return rc;
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* asked, struct timespec* left) {
    NEXT(clock_nanosleep);
    uint64_t ppb = 0;
    // An absolute deadline is a moment, not a length: it stays as it is.
    if ((flags & TIMER_ABSTIME) != 0 || is_null(asked) || asked->tv_sec < 0 || asked->tv_nsec < 0 ||
        asked->tv_nsec >= 1000000000 || !em::sleep_scale(&ppb))
        return next_clock_nanosleep(clock, flags, asked, left);
    const timespec scaled = em::scale_down(*asked, ppb);
    timespec rest{};
    const int rc = next_clock_nanosleep(clock, flags, &scaled, &rest);
    if (rc == EINTR && left != nullptr) {
        const timespec up = em::scale_up(rest, ppb);
        *left = up.tv_sec < asked->tv_sec || (up.tv_sec == asked->tv_sec && up.tv_nsec < asked->tv_nsec) ? up : *asked;
    }
    return rc;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
    NEXT(execve);
    before_exec(path, false, -1, envp);
    return next_execve(path, argv, envp);
}
int execv(const char* path, char* const argv[]) {
    NEXT(execv);
    before_exec(path, false, -1, environ);
    return next_execv(path, argv);
}
int execvp(const char* file, char* const argv[]) {
    NEXT(execvp);
    before_exec(file, true, -1, environ);
    return next_execvp(file, argv);
}
int execvpe(const char* file, char* const argv[], char* const envp[]) {
    NEXT(execvpe);
    before_exec(file, true, -1, envp);
    return next_execvpe(file, argv, envp);
}
// The list forms, as libc's own: the arguments gathered into a vector on
// the stack, then the vector form of libc.
#define MDSIM_GATHER(first)                                                  \
    size_t count = 1;                                                        \
    va_list ap;                                                              \
    va_start(ap, first);                                                     \
    while (va_arg(ap, char*) != nullptr) ++count;                            \
    va_end(ap);                                                              \
    auto** argv = static_cast<char**>(__builtin_alloca((count + 1) * sizeof(char*))); \
    argv[0] = const_cast<char*>(first);                                      \
    va_start(ap, first);                                                     \
    for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(ap, char*);
int execl(const char* path, const char* arg, ...) {
    NEXT(execv);
    MDSIM_GATHER(arg)
    va_end(ap);
    before_exec(path, false, -1, environ);
    return next_execv(path, argv);
}
int execlp(const char* file, const char* arg, ...) {
    NEXT(execvp);
    MDSIM_GATHER(arg)
    va_end(ap);
    before_exec(file, true, -1, environ);
    return next_execvp(file, argv);
}
int execle(const char* path, const char* arg, ...) {
    NEXT(execve);
    MDSIM_GATHER(arg)
    char* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    before_exec(path, false, -1, envp);
    return next_execve(path, argv, envp);
}
#undef MDSIM_GATHER
int fexecve(int fd, char* const argv[], char* const envp[]) {
    NEXT(fexecve);
    before_exec("fexecve", false, fd, envp);
    return next_fexecve(fd, argv, envp);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[]) {
    NEXT(posix_spawn);
    before_exec(path, false, -1, envp);
    return next_posix_spawn(pid, path, actions, attr, argv, envp);
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                 char* const argv[], char* const envp[]) {
    NEXT(posix_spawnp);
    before_exec(file, true, -1, envp);
    return next_posix_spawnp(pid, file, actions, attr, argv, envp);
}

FTS* fts_open(char* const* argv, int options, int (*compar)(const FTSENT**, const FTSENT**)) {
    NEXT(fts_open);
    return do_fts_open<FTS, FTSENT>(argv, [&](char* const* a) { return next_fts_open(a, options, compar); });
}
FTSENT* fts_read(FTS* sp) {
    NEXT(fts_read);
    return do_fts_read<FTS, FTSENT>(sp, next_fts_read);
}
FTSENT* fts_children(FTS* sp, int options) {
    NEXT(fts_children);
    return do_fts_children<FTS, FTSENT>(sp, options, next_fts_children);
}
int fts_close(FTS* sp) {
    NEXT(fts_close);
    return do_fts_close<FTS, FTSENT>(sp, next_fts_close);
}
FTS64* fts64_open(char* const* argv, int options, int (*compar)(const FTSENT64**, const FTSENT64**)) {
    NEXT(fts64_open);
    return do_fts_open<FTS64, FTSENT64>(argv, [&](char* const* a) { return next_fts64_open(a, options, compar); });
}
FTSENT64* fts64_read(FTS64* sp) {
    NEXT(fts64_read);
    return do_fts_read<FTS64, FTSENT64>(sp, next_fts64_read);
}
FTSENT64* fts64_children(FTS64* sp, int options) {
    NEXT(fts64_children);
    return do_fts_children<FTS64, FTSENT64>(sp, options, next_fts64_children);
}
int fts64_close(FTS64* sp) {
    NEXT(fts64_close);
    return do_fts_close<FTS64, FTSENT64>(sp, next_fts64_close);
}

#pragma GCC visibility pop
}  // extern "C"
