// SPDX-License-Identifier: GPL-2.0-or-later
// Interposes the libc entry points that the md programs reach. Each wrapper is
// thin: when the call concerns the simulated machine named by MDSIM_ROOT it
// goes to the emulation (emulation.h), otherwise straight to the next
// definition of the same symbol (libc's). The way through for calls the
// machine does not concern takes no lock and allocates nothing.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation.h"
#include "libc_entry_points.h"

namespace em = mdsim::emulation;
using em::kind;
using em::where;

// Every name this library defines; the list in md-sim/driver-rules.md ("Exported
// entry points") is compared with the built library by a test.
#define MDSIM_WRAPPED(X)                                                                                  \
    X(open) X(open64) X(openat) X(openat64) X(__open_2) X(__open64_2) X(__openat_2) X(__openat64_2)         \
    X(fopen) X(fopen64) X(fclose) X(fileno) X(fileno_unlocked)                                             \
    X(read) X(__read_chk) X(pread) X(pread64) X(write) X(lseek) X(lseek64) X(close) X(dup) X(dup2) X(dup3) X(fcntl) X(fcntl64) X(ioctl)               \
    X(poll) X(__poll_chk) X(select) X(pselect) X(epoll_ctl) X(epoll_wait) X(epoll_pwait)     \
    X(mmap) X(mmap64) X(copy_file_range) X(sendfile) X(sendfile64)                                     \
    X(stat) X(stat64) X(lstat) X(lstat64) X(fstat) X(fstat64) X(fstatat) X(fstatat64) X(statx)            \
    X(__xstat) X(__xstat64) X(__lxstat) X(__lxstat64) X(__fxstat) X(__fxstat64) X(__fxstatat)              \
    X(__fxstatat64) X(mknod) X(mknodat) X(__xmknod) X(__xmknodat) X(mkdir) X(mkdirat) X(rmdir)             \
    X(unlink) X(unlinkat) X(access) X(faccessat) X(opendir) X(closedir) X(readdir) X(readdir64)            \
    X(getxattr) X(lgetxattr) X(listxattr) X(llistxattr) X(sleep) X(nanosleep) X(clock_nanosleep)

namespace {

// as64 casts between the two types, and the stat wrappers fill either through the same code. Were
// the layouts to differ, callers of stat would get their fields in the wrong places.
static_assert(sizeof(struct stat) == sizeof(struct stat64) && alignof(struct stat) == alignof(struct stat64),
              "struct stat and struct stat64 share one layout on this system");
struct stat64* as64(struct stat* st) { return reinterpret_cast<struct stat64*>(st); }

// The next definition of each wrapped symbol, found once at load (and on the
// first call when another library's constructor calls in earlier), so that
// no call made later, from a signal handler say, has to ask the dynamic linker.
#define MDSIM_SLOT(name) void* next_slot_##name = nullptr;
// Makes one pointer for each name in the list. They are zero before any constructor runs, so a
// call that comes in early finds null and looks its symbol up itself.
MDSIM_WRAPPED(MDSIM_SLOT)
#undef MDSIM_SLOT

void* resolve(void** slot, const char* name) {
    // Needs no lock: two threads that both find null look up the same symbol and store the same
    // address.
    void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (p != nullptr) return p;
    // RTLD_NEXT searches the libraries after this one; a plain lookup could find the wrapper
    // itself and make it call itself without end.
    p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        dprintf(2, "mdsim-preload: %s not found after the preload\n", name);
        abort();
    }
    __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    return p;
}

// A name this libc lacks is reported only when a program calls it.
__attribute__((constructor)) void resolve_all() {
#define MDSIM_RESOLVE(name) __atomic_store_n(&next_slot_##name, dlsym(RTLD_NEXT, #name), __ATOMIC_RELEASE);
    // A failed lookup leaves the slot null without a message. resolve then asks again when the
    // wrapper is called, and there the failure ends the program.
    MDSIM_WRAPPED(MDSIM_RESOLVE)
#undef MDSIM_RESOLVE
    // A status file inherited across exec is one from the start.
    em::recognise_inherited();
}

// Declares a local next_NAME with the type of the wrapped function, so calls through it are
// checked like direct ones. A wrapper can use it for other listed names as well, as fclose does
// with fileno and close.
#define NEXT(name) const auto next_##name = reinterpret_cast<decltype(&name)>(resolve(&next_slot_##name, #name))

// libc declares most path arguments non-null, yet a program may pass NULL and
// must then get libc's own answer rather than a crash in the layer.
bool is_null(const void* p) {
    // The empty asm makes the compiler treat p as changed. Otherwise it could conclude from a
    // non-null declaration that the test below is false and drop it.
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
    // The /proc/ test lets through far more than descriptor links, so callers use it just to
    // decide whether a closer look by em::recognise or em::is_status_text is worthwhile.
    return strncmp(path, "/proc/", 6) == 0 || strncmp(path, "/dev/fd/", 8) == 0;
}

// All the open wrappers end here. em::route sorts the path into one of three ways: libc with the
// arguments unchanged, the emulated status file, or the path it wrote to real. A descriptor opened
// on any of them has to leave the layer's records right, because read, ioctl and the others go by
// the number alone.
int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
    NEXT(openat);
    if (em::inside() || is_null(path)) return next_openat(dirfd, path, flags, mode);
    char real[em::real_path_max];
    switch (em::route(path, real)) {
    case where::pass: {
        const int fd = next_openat(dirfd, path, flags, mode);
        if (fd >= 0 && em::tracking()) {
            // Must come before opened_relative and recognise: they may record the new descriptor,
            // and forgetting afterwards would undo that.
            fresh_descriptor(fd);
            // An absolute path ignores dirfd, so the directory handle matters for relative paths
            // alone.
            if (path[0] != '/')
                if (const em::handle* dir = em::find(dirfd, kind::directory)) em::opened_relative(fd, *dir, path);
        }
        // A descriptor's link (/proc/self/fd/N, /dev/fd/N) may open the status file anew.
        if (fd >= 0 && is_descriptor_link(path)) em::recognise(fd);
        return fd;
    }
    case where::mdstat:
        // Neither dirfd nor mode plays a part here; flags are handed on for the emulation to
        // judge.
        return em::open_mdstat(em::machine_root(), flags);
    case where::redirect:
        break;
    }
    // A node record is opened for its device number, never truncated.
    if ((flags & O_TRUNC) != 0 && em::is_record(real)) flags &= ~O_TRUNC;
    // Not under the guard: the open of a FIFO, say, waits and a signal cuts it short.
    const int fd = next_openat(AT_FDCWD, real, flags, mode);
    em::debug("open %s -> %s (%s)", path, real, em::outcome(fd >= 0));
    if (fd >= 0) {
        // The open has succeeded, so recording it must not leave a changed errno behind for the
        // program.
        const int saved = errno;
        em::opened_redirected(fd, em::machine_root(), path, real);
        errno = saved;
    }
    return fd;
}

// fstatat and its relatives; struct stat and struct stat64 are one layout.
int do_fstatat(int dirfd, const char* path, struct stat64* st, int flags) {
    // Everything is asked through the 64-bit variant; callers with a plain struct stat convert it
    // by as64.
    NEXT(fstatat64);
    if (em::inside() || is_null(path)) return next_fstatat64(dirfd, path, st, flags);
    // An empty path with AT_EMPTY_PATH asks about dirfd itself. This is the way do_fstat comes in,
    // so fstat and this form of fstatat agree.
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        const em::handle* h = em::find(dirfd);
        // The real call comes first: a bad descriptor gets the system's own error, and a good one
        // gives the fields that are then overlaid.
        const int rc = next_fstatat64(dirfd, path, st, flags);
        if (rc != 0) return rc;
        if (h == nullptr) {
            // A descriptor without a handle may still be the status file, for instance when it was
            // opened behind the layer. The fresh stat result is passed along for that check.
            em::recognise(dirfd, st);
        } else if (h->what == kind::node) {
            // The record is a small regular file; the program is to see the device it stands for.
            em::show_as_node(st, h->node);
        } else if (h->what == kind::mdstat) {
            em::stat_status_descriptor(dirfd, *h, st);
        }
        return rc;
    }
    char real[em::real_path_max];
    switch (em::route(path, real)) {
    case where::mdstat:
        return em::stat_mdstat(em::machine_root(), st);
    case where::redirect: {
        // real replaces the whole path, so dirfd no longer applies. The caller's flags stay, which
        // keeps lstat from following a link.
        const int rc = next_fstatat64(AT_FDCWD, real, st, flags);
        em::debug("stat %s -> %s (%s)", path, real, em::outcome(rc == 0));
        if (rc == 0) em::adjust_if_node(real, st);
        return rc;
    }
    case where::pass:
        break;
    }
    const int rc = next_fstatat64(dirfd, path, st, flags);
    // Node records are regular files, so other types need no lookup. A relative path below a known
    // directory can reach a record without being redirected.
    if (rc == 0 && path[0] != '/' && S_ISREG(st->st_mode))
        if (const em::handle* dir = em::find(dirfd, kind::directory)) em::adjust_if_node(*dir, path, st);
    // A stat of a link such as /proc/self/fd/5 passes to the real system, which would describe the
    // file behind the status file; device and inode tell when that has happened.
    if (rc == 0 && is_descriptor_link(path) && em::is_status_text(st->st_dev, st->st_ino)) em::show_as_status(st);
    return rc;
}

// The empty path sends this to the descriptor branch above.
int do_fstat(int fd, struct stat64* st) { return do_fstatat(fd, "", st, AT_EMPTY_PATH); }

int do_mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
    NEXT(mknodat);
    if (em::inside() || is_null(path)) return next_mknodat(dirfd, path, mode, dev);
    char real[em::real_path_max];
    switch (em::route(path, real)) {
    case where::mdstat:
        // The status file counts as an existing name, and mknod never replaces one.
        errno = EEXIST;
        return -1;
    case where::pass:
        return next_mknodat(dirfd, path, mode, dev);
    case where::redirect:
        break;
    }
    // real says where the record goes; path is the name the program used.
    return em::make_node(real, path, mode, dev);
}

// Path calls that only need the path moved into the machine.
template <typename Call>
auto redirected(const char* what, const char* path, Call call) {
    // Moves the path for calls that need no other change. The status file is not a redirect, so it
    // goes to libc under its own name here; wrappers that must answer for it, such as unlink and
    // access, test for it before they call this.
    char real[em::real_path_max];
    if (em::inside() || em::route(path, real) != where::redirect) return call(path);
    const auto rc = call(real);
    em::debug("%s %s -> %s", what, path, real);
    return rc;
}

// fopen and fopen64 share this and pass in their own next function. The status file gets a stream
// made by the emulation, and any other path a stream of libc.
FILE* do_fopen(const char* path, const char* mode, FILE* (*next)(const char*, const char*)) {
    // libc's fileno is enough below, because the stream it is asked about has just come from libc.
    NEXT(fileno);
    if (em::inside() || is_null(path) || mode == nullptr) return next(path, mode);
    char real[em::real_path_max];
    const where w = em::route(path, real);
    if (w == where::mdstat) return em::open_mdstat_stream(em::machine_root(), mode);
    FILE* f = next(w == where::redirect ? real : path, mode);
    if (w == where::redirect) em::debug("fopen %s -> %s (%s)", path, real, em::outcome(f != nullptr));
    // libc opens the file internally, past the open wrapper, so a stale record of the reused
    // number has to be dropped here.
    if (f != nullptr && em::tracking()) fresh_descriptor(next_fileno(f));
    return f;
}

// One template serves dirent and dirent64, which share the field names used here. It changes the
// entry in place and needs the directory to have been recorded, as opendir does for redirected
// ones.
template <typename Entry>
Entry* typed(DIR* dir, Entry* e) {
    // Directory entries of node records carry the type of the node they stand
    // for (find -type b trusts the type of the entry).
    if (e != nullptr && e->d_type == DT_REG && em::tracking() && !em::inside())
        if (const em::handle* h = em::find(dirfd(dir), kind::directory)) em::type_entry(*h, e->d_name, &e->d_type);
    return e;
}

// The kernel's epoll_pwait, which a signal interrupts as libc's would be.
int kernel_epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask) {
    // The kernel wants the size of its own signal set in bytes: _NSIG is 65 in glibc, and 65 / 8
    // gives the 8 it expects. A null mask leaves the signal mask alone, which is how epoll_wait
    // uses this.
    return static_cast<int>(syscall(SYS_epoll_pwait, epfd, events, maxevents, timeout, mask, _NSIG / 8));
}

// Tells whether the content behind fd comes from the emulation. A directory has a handle too, but
// its handle serves lookups of names below it and not content.
bool is_simulated(int fd) {
    const em::handle* h = em::find(fd);
    if (h == nullptr || h->what == kind::directory || em::inside()) return false;
    // The number may have been closed and reused unseen, so a status handle is confirmed by
    // em::owns. h must not be used after that returns false.
    return h->what != kind::mdstat || em::owns(fd, *h);
}

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

// The variadic wrappers differ in whether they take a dirfd. Each has to fetch the mode itself,
// since the argument list cannot be forwarded as it stands.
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
// These are the names that fortified programs call when they pass no mode, hence the 0.
int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }

FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    // The function that was called decides which libc function makes the stream, so fopen64 stays
    // fopen64.
    return do_fopen(path, mode, next_fopen);
}
FILE* fopen64(const char* path, const char* mode) {
    NEXT(fopen64);
    return do_fopen(path, mode, next_fopen64);
}

int fileno(FILE* stream) {
    NEXT(fileno);
    // Streams made by the emulation have their number kept in em::stream_fd. A negative result
    // means an ordinary stream, and libc knows its number.
    const int fd = em::stream_fd(stream);
    return fd >= 0 ? fd : next_fileno(stream);
}
int fileno_unlocked(FILE* stream) {
    NEXT(fileno_unlocked);
    const int fd = em::stream_fd(stream);
    return fd >= 0 ? fd : next_fileno_unlocked(stream);
}

// Handles two kinds of stream. For one made by the emulation forget_stream gives a descriptor that
// fclose does not close, so it is closed here; for an ordinary one the record of its descriptor is
// dropped.
int fclose(FILE* stream) {
    NEXT(fclose);
    NEXT(fileno);
    NEXT(close);
    if (em::inside()) return next_fclose(stream);
    // Has to run before the real fclose, after which the pointer is dead and its address may be
    // given to a new stream.
    const int fd = em::forget_stream(stream);
    // A stream made by fdopen closes its descriptor behind the close wrapper.
    if (fd < 0 && em::tracking() && !is_null(stream)) em::forget(next_fileno(stream));
    const int rc = next_fclose(stream);
    if (fd >= 0) {
        // Forgotten before it is closed: once closed, another thread could get the same number,
        // and its new record would be lost.
        em::forget(fd);
        next_close(fd);
    }
    return rc;
}

// All the stat names come down to do_fstatat. They differ in dirfd, in the struct they fill and in
// whether a final link is followed.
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
// The first argument of the __xstat family is glibc's version of the struct. It is ignored because
// one layout serves all.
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
    // Kept in w because it is needed twice: to decide whether the call is simulated, and later to
    // pick the file that fills the remaining fields.
    const where w = em::route(path, real);
    bool simulated = w != where::pass;
    // An empty path asks about the descriptor itself. The branch after it covers a relative path
    // below a recorded directory, which may lead to a node record.
    if (!simulated && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) simulated = is_simulated(dirfd);
    else if (!simulated && path[0] != '/') simulated = em::find(dirfd, kind::directory) != nullptr;
    if (!simulated) {
        const int rc = next_statx(dirfd, path, flags, mask, stx);
        // Covers a status file that was reached by a descriptor or a link to one without having a
        // handle. Device and inode identify it in the answer.
        if (rc == 0 && (is_descriptor_link(path) || (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)) &&
            em::is_status_text(makedev(stx->stx_dev_major, stx->stx_dev_minor), stx->stx_ino)) {
            // The regular file behind it has a size and permissions of its own; the program should
            // see a read-only file of size 0, as proc files show.
            stx->stx_mode = S_IFREG | 0444;
            stx->stx_size = 0;
            stx->stx_blocks = 0;
            stx->stx_nlink = 1;
        }
        return rc;
    }
    struct stat64 st;
    // Flags that statx alone knows are removed, since fstatat would refuse them.
    const int rc = do_fstatat(dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT));
    if (rc != 0) return rc;
    // Start from statx's own answer on the file behind it for the fields
    // that fstatat does not give, then overlay what the simulation says.
    const int base = w == where::redirect ? next_statx(AT_FDCWD, real, flags & ~AT_EMPTY_PATH, mask, stx)
                     : w == where::pass   ? next_statx(dirfd, path, flags, mask, stx)
                                          : -1;
    // The status file has no base answer, and the second statx can fail. Clearing the struct keeps
    // the caller's old bytes from passing as results.
    if (base != 0) memset(stx, 0, sizeof *stx);
    // Says that the basic fields are filled, whatever mask asked for. Bits already set stay, so
    // extra fields from the base answer remain valid.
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
    // The last value fills the reserved member of the timestamp. Birth time is not touched, as
    // struct stat has none.
    stx->stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
    stx->stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
    stx->stx_ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec), 0};
    // Success even when the base statx failed, because do_fstatat has already answered for the
    // file.
    return 0;
}

int mknod(const char* path, mode_t mode, dev_t dev) { return do_mknodat(AT_FDCWD, path, mode, dev); }
int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) { return do_mknodat(dirfd, path, mode, dev); }
// This older glibc entry passes the device number by pointer.
int __xmknod(int, const char* path, mode_t mode, dev_t* dev) { return do_mknodat(AT_FDCWD, path, mode, *dev); }
int __xmknodat(int, int dirfd, const char* path, mode_t mode, dev_t* dev) {
    return do_mknodat(dirfd, path, mode, *dev);
}

int mkdir(const char* path, mode_t mode) {
    NEXT(mkdir);
    return redirected("mkdir", path, [&](const char* p) { return next_mkdir(p, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkdirat);
    // A relative path depends on dirfd, which a moved path would lose, so it goes to libc. An
    // absolute path makes dirfd irrelevant and can be redirected.
    if (is_null(path) || path[0] != '/') return next_mkdirat(dirfd, path, mode);
    return redirected("mkdir", path, [&](const char* p) { return next_mkdirat(dirfd, p, mode); });
}
int rmdir(const char* path) {
    NEXT(rmdir);
    return redirected("rmdir", path, [&](const char* p) { return next_rmdir(p); });
}
int unlink(const char* path) {
    NEXT(unlink);
    char real[em::real_path_max];
    if (!em::inside() && em::route(path, real) == where::mdstat) {
        // Tested apart because redirected would hand the status file's path on to the real system.
        errno = EACCES;
        return -1;
    }
    return redirected("unlink", path, [&](const char* p) { return next_unlink(p); });
}
int unlinkat(int dirfd, const char* path, int flags) {
    NEXT(unlinkat);
    if (is_null(path) || path[0] != '/') return next_unlinkat(dirfd, path, flags);
    return redirected("unlink", path, [&](const char* p) { return next_unlinkat(dirfd, p, flags); });
}

int access(const char* path, int how) {
    NEXT(access);
    char real[em::real_path_max];
    if (!em::inside() && em::route(path, real) == where::mdstat) {
        struct stat64 st;
        // When the status file cannot be described, the call fails with the errno set there.
        if (em::stat_mdstat(em::machine_root(), &st) != 0) return -1;
        // Reading and mere existence are granted; asking to write or execute is refused even when
        // combined with R_OK.
        if ((how & (W_OK | X_OK)) != 0) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    return redirected("access", path, [&](const char* p) { return next_access(p, how); });
}
int faccessat(int dirfd, const char* path, int how, int flags) {
    NEXT(faccessat);
    if (is_null(path) || path[0] != '/') return next_faccessat(dirfd, path, how, flags);
    char real[em::real_path_max];
    // Uses the wrapper above so that both calls give one answer; flags have no bearing on the
    // status file.
    if (!em::inside() && em::route(path, real) == where::mdstat) return access(path, how);
    return redirected("access", path, [&](const char* p) { return next_faccessat(dirfd, p, how, flags); });
}

DIR* opendir(const char* path) {
    NEXT(opendir);
    char real[em::real_path_max];
    if (em::inside() || em::route(path, real) != where::redirect) {
        DIR* d = next_opendir(path);
        // libc opens the directory internally, so no open wrapper has dropped an old record of
        // this number.
        if (d != nullptr && em::tracking()) fresh_descriptor(dirfd(d));
        return d;
    }
    DIR* d = next_opendir(real);
    em::debug("opendir %s -> %s", path, real);
    if (d != nullptr) {
        const int saved = errno;
        // Records the directory, which typed and the calls with relative paths later look up by
        // its descriptor.
        em::opened_directory(dirfd(d), em::machine_root(), real);
        errno = saved;
    }
    return d;
}
int closedir(DIR* dir) {
    NEXT(closedir);
    // libc closes the descriptor internally, past the close wrapper. It has to be asked for now,
    // as dir is invalid after the call.
    if (!is_null(dir) && em::tracking()) em::forget(dirfd(dir));
    return next_closedir(dir);
}
struct dirent* readdir(DIR* dir) {
    NEXT(readdir);
    return typed(dir, next_readdir(dir));
}
struct dirent64* readdir64(DIR* dir) {
    NEXT(readdir64);
    return typed(dir, next_readdir64(dir));
}

// Extended attributes (asked by ls -l, for instance) of the files in the machine.
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    // The four wrappers differ in the libc function they keep: the l variants ask about a link
    // itself, the others about its target.
    NEXT(getxattr);
    return redirected("getxattr", path, [&](const char* p) { return next_getxattr(p, name, value, size); });
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    NEXT(lgetxattr);
    return redirected("getxattr", path, [&](const char* p) { return next_lgetxattr(p, name, value, size); });
}
ssize_t listxattr(const char* path, char* list, size_t size) {
    NEXT(listxattr);
    return redirected("listxattr", path, [&](const char* p) { return next_listxattr(p, list, size); });
}
ssize_t llistxattr(const char* path, char* list, size_t size) {
    NEXT(llistxattr);
    return redirected("listxattr", path, [&](const char* p) { return next_llistxattr(p, list, size); });
}

ssize_t read(int fd, void* buf, size_t count) {
    NEXT(read);
    // Handles are looked up by number. A directory handle matches neither kind below and falls
    // through to libc, as does a number without a handle.
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        if (h->what == kind::mdstat) return em::read_mdstat(fd, *h, buf, count);
        if (h->what == kind::node) return em::read_node(*h, buf, count);
    }
    return next_read(fd, buf, count);
}
ssize_t __read_chk(int fd, void* buf, size_t count, size_t) { return read(fd, buf, count); }

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    NEXT(pread);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        // The handle is passed with an explicit offset, unlike in read, where the position is not
        // an argument.
        if (h->what == kind::node) return em::pread_node(*h, buf, count, offset);
        if (h->what == kind::mdstat) return em::pread_mdstat(fd, *h, buf, count, offset);
    }
    return next_pread(fd, buf, count, offset);
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return pread(fd, buf, count, offset); }

ssize_t write(int fd, const void* buf, size_t count) {
    NEXT(write);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        // Data written to a simulated disk goes nowhere; the record stays.
        if (h->what == kind::node) return static_cast<ssize_t>(count);
        // (h is gone when owns finds the number taken by another file.)
        if (h->what == kind::mdstat && em::owns(fd, *h)) {
            // Reached when em::owns confirms that fd is still the status file. Otherwise the write
            // goes on to the file that now has the number.
            errno = EINVAL;
            return -1;
        }
    }
    return next_write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    NEXT(lseek);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        // The position of simulated content is the emulation's affair, so libc's lseek is not
        // called from here for either kind.
        if (h->what == kind::mdstat) return em::seek_mdstat(fd, *h, offset, whence);
        if (h->what == kind::node) return em::seek_node(*h, offset, whence);
    }
    return next_lseek(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) { return lseek(fd, offset, whence); }

// The md driver's status file has no mmap (proc_reg_mmap: EIO); the file
// behind it would map.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    NEXT(mmap);
    // Anonymous mappings usually carry fd -1 and leave at the first test, before any lookup.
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
    // One simulated end is enough to refuse, since the kernel would copy the bytes of the file
    // behind it.
    if (is_simulated(in) || is_simulated(out)) {
        errno = EINVAL;
        return -1;
    }
    return next_copy_file_range(in, in_off, out, out_off, len, flags);
}
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    NEXT(sendfile);
    // Refused before the kernel can send what the real file holds in place of the simulated
    // content.
    if (is_simulated(in)) {
        errno = EINVAL;
        return -1;
    }
    return next_sendfile(out, in, offset, count);
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) { return sendfile(out, in, offset, count); }

int close(int fd) {
    NEXT(close);
    // Both records are updated before the real close. Afterwards the number is free, and another
    // thread's new file could be the one that gets forgotten.
    if (em::tracking()) em::forget(fd);
    if (em::epoll_watching()) em::epoll_closed(fd);
    return next_close(fd);
}

int dup(int fd) {
    NEXT(dup);
    const int copy = next_dup(fd);
    // Told of every successful copy, whatever fd refers to.
    if (copy >= 0) em::duplicated(fd, copy);
    return copy;
}
int dup2(int fd, int to) {
    NEXT(dup2);
    const int copy = next_dup2(fd, to);
    // dup2 closes what was at to without passing through close. With dup2(5, 5) both numbers are
    // equal, so em::duplicated has to cope with that as well.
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
    // For these two commands the result is a new descriptor; for others it is a plain value and
    // must not be recorded.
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
    // The same step as in fcntl, because a program may be bound to either name.
    if (rc >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) em::duplicated(fd, rc);
    return rc;
}

int ioctl(int fd, unsigned long request, ...) {
    NEXT(ioctl);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (em::handle* h = em::find(fd); h != nullptr && !em::inside()) {
        // A simulated device is driven from here: the request and its untouched argument go to the
        // emulation, and the real file never sees them.
        if (h->what == kind::node) return em::node_ioctl(*h, request, arg);
        if (h->what == kind::mdstat && em::owns(fd, *h)) {
            // The answer for a file that knows no such request. A number that em::owns disowns
            // goes on to libc.
            errno = ENOTTY;
            return -1;
        }
    }
    return next_ioctl(fd, request, arg);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    NEXT(poll);
    // Without any tracked descriptor the array needs no scan.
    if (em::inside() || !em::tracking()) return next_poll(fds, nfds, timeout);
    // libc's poll is handed over so that the emulation can do the real waiting without coming back
    // through this wrapper.
    return em::poll(fds, nfds, timeout, next_poll);
}
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t) { return poll(fds, nfds, timeout); }

// A status file in one of the sets: waited on as poll does (its event is an
// exception, and it is always readable). Otherwise libc's own.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    NEXT(select);
    if (em::inside() || !em::select_needed(nfds, readfds, writefds, exceptfds))
        return next_select(nfds, readfds, writefds, exceptfds, timeout);
    // Checked here because the values are converted below: 1000000 µs or more would make tv_nsec
    // exceed its range of 0 to 999999999.
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000)) {
        errno = EINVAL;
        return -1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Without a timeout asked stays zero and is not used; a null pointer is passed instead, which
    // keeps the unlimited wait apart from a timeout of zero.
    const timespec asked = timeout != nullptr ? timespec{timeout->tv_sec, timeout->tv_usec * 1000} : timespec{};
    const int rc = em::select(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &asked : nullptr, nullptr);
    if (timeout != nullptr) {
        // As Linux: the time left.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Microseconds asked less those passed. With 2.5 s asked, from 10.9 to 11.65, the seconds
        // give (2 - 1) * 1000000 and the rest (500000000 + 250000000) / 1000, together 1750000.
        int64_t left = (asked.tv_sec - (now.tv_sec - start.tv_sec)) * 1000000 +
                       (asked.tv_nsec - (now.tv_nsec - start.tv_nsec)) / 1000;
        // A wait that overran its time leaves 0, not a negative value.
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
    // pselect's timeout is const, so no time left is written back; the signal mask goes along.
    return em::select(nfds, readfds, writefds, exceptfds, timeout, mask);
}

// epoll takes no regular file: a status file is stood in for (see emulation.h).
int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    NEXT(epoll_ctl);
    int rc = 0;
    // em::epoll_ctl_status returns true when it has dealt with the call and puts the result in rc.
    // Either condition is enough to ask it, so a watch can still be handled when nothing is
    // tracked.
    if (!em::inside() && (em::tracking() || em::epoll_watching()) && em::epoll_ctl_status(epfd, op, fd, event, &rc))
        return rc;
    return next_epoll_ctl(epfd, op, fd, event);
}
int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    NEXT(epoll_wait);
    // As long as no status file is watched through epoll, events come straight from libc.
    if (em::inside() || !em::epoll_watching()) return next_epoll_wait(epfd, events, maxevents, timeout);
    // The null mask is what sets this apart from epoll_pwait.
    return em::epoll_wait(epfd, events, maxevents, timeout, nullptr, kernel_epoll_wait);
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
    // No scale in force: libc's sleep keeps its own behaviour.
    if (!em::sleep_scale(&ppb)) return next_sleep(seconds);
    const timespec asked{static_cast<time_t>(seconds), 0};
    const timespec scaled = em::scale_down(asked, ppb);
    timespec left{};
    // left is filled when a signal cuts the sleep short. It starts as zero, so a failure that does
    // not fill it reports nothing left.
    if (next_nanosleep(&scaled, &left) == 0) return 0;
    const timespec up = em::scale_up(left, ppb);
    // sleep returns whole seconds, so a part counts as a full one: 2.3 s left after scaling up
    // gives 3. The last line keeps rounding from reporting more than was asked.
    const uint64_t unslept = static_cast<uint64_t>(up.tv_sec) + (up.tv_nsec > 0 ? 1 : 0);
    return static_cast<unsigned int>(unslept < seconds ? unslept : seconds);
}
int nanosleep(const struct timespec* asked, struct timespec* left) {
    NEXT(nanosleep);
    // Invalid times skip the scaling and go to libc for its own error. The null test has to come
    // first, as the others read through asked.
    uint64_t ppb = 0;
    if (is_null(asked) || asked->tv_sec < 0 || asked->tv_nsec < 0 || asked->tv_nsec >= 1000000000 ||
        !em::sleep_scale(&ppb))
        return next_nanosleep(asked, left);
    const timespec scaled = em::scale_down(*asked, ppb);
    // Taken even when the program passes no left, and kept apart because it is in scaled time.
    timespec rest{};
    const int rc = next_nanosleep(&scaled, &rest);
    // The time left has a meaning just after an interruption; otherwise the program's struct is
    // not touched. It is capped at asked, so that a loop that sleeps again for the rest cannot
    // grow.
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
    // flags are passed on unchanged; TIMER_ABSTIME has been ruled out above.
    const int rc = next_clock_nanosleep(clock, flags, &scaled, &rest);
    // Unlike nanosleep, this function returns the error number itself and does not set errno, so
    // rc is what is compared.
    if (rc == EINTR && left != nullptr) {
        const timespec up = em::scale_up(rest, ppb);
        *left = up.tv_sec < asked->tv_sec || (up.tv_sec == asked->tv_sec && up.tv_nsec < asked->tv_nsec) ? up : *asked;
    }
    return rc;
}

#pragma GCC visibility pop
}  // extern "C"
