// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/attributes.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "emulation/debug.h"
#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "emulation/privilege.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "machine/sysfs_tree.h"
#include "model/sysfs_text.h"

namespace mdsim::emulation {

bool is_view(const char* real) {
    const char* root = machine_root();
    return root != nullptr && in_view(root, real);
}

int open_view(const char* path, const char* real, int flags, mode_t mode) {
    struct stat st;
    const int saved = errno;
    const bool exists = ::stat(real, &st) == 0;
    errno = saved;
    const int access = flags & O_ACCMODE;
    const bool writes = access == O_WRONLY || access == O_RDWR;
    int refused = 0;
    if (!exists && (flags & O_CREAT) != 0) refused = EACCES;
    else if (exists && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) refused = EEXIST;
    else if (exists && S_ISREG(st.st_mode) && (flags & O_PATH) == 0 &&
             ((writes && ((st.st_mode & S_IWUSR) == 0 || !may_write_root_files())) ||
              (access != O_WRONLY && (st.st_mode & S_IRUSR) == 0)))
        refused = EACCES;
    if (refused != 0) {
        debug("open %s -> %s (%s)", path, real, strerror(refused));
        errno = refused;
        return -1;
    }
    // An attribute opened for writing is the rendered file opened for
    // reading: the layer's write answers for it, and a write that goes
    // round the layer (libc's own, as stdio makes) is refused (EBADF)
    // rather than change the file behind the driver's back.
    const bool attribute = writes && S_ISREG(st.st_mode);
    int open_flags = flags & ~(O_TRUNC | O_CREAT | O_EXCL);
    if (attribute) open_flags = (open_flags & ~O_ACCMODE) | O_RDONLY;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, real, open_flags, mode));
    debug("open %s -> %s (%s)", path, real, outcome(fd >= 0));
    if (fd < 0) return -1;
    if (!attribute && !(exists && S_ISREG(st.st_mode))) {
        opened_redirected(fd, machine_root(), path, real);
        errno = saved;
        return fd;
    }
    guard g;
    // A file opened for reading is read again from offset 0 as it is then
    // (reread_view); an attribute opened for writing is known by its own
    // path, links resolved (/sys/devices/virtual/block/...), and so by the
    // machine's directory too.
    handle* h = new_handle(attribute ? kind::attribute : kind::shown, machine_root());
    char resolved[PATH_MAX], top[PATH_MAX];
    if (!attribute) h->path = real;
    else if (::realpath(real, resolved) != nullptr && ::realpath(h->root.c_str(), top) != nullptr &&
             below_root(top, resolved))
        h->path = resolved + std::strlen(top);
    struct stat64 own;
    if (::fstat64(fd, &own) == 0) {
        h->dev = own.st_dev;
        h->ino = own.st_ino;
    }
    track(fd, h);
    errno = saved;
    return fd;
}

namespace {

// A failed write is 0 bytes written with errno kept: glibc's streams take
// a cookie's -1 as a count (fwrite then answers that all was written), and
// 0 as the error it is.
ssize_t view_cookie_write(void* cookie, const char* buf, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    handle* h = find(fd, kind::attribute);
    const ssize_t n = h != nullptr ? write_view(fd, *h, buf, size) : static_cast<ssize_t>(syscall(SYS_write, fd, buf, size));
    return n < 0 ? 0 : n;
}
ssize_t view_cookie_read(void* cookie, char* buf, size_t size) {
    return static_cast<ssize_t>(syscall(SYS_read, static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size));
}
int view_cookie_close(void* cookie) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    forget(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

}  // namespace

FILE* open_view_stream(const char* path, const char* real, const char* mode) {
    int flags = std::strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY;
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    if (mode[0] == 'r' && std::strchr(mode, '+') == nullptr) flags = O_RDONLY;
    if (std::strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
    const int fd = open_view(path, real, flags, 0666);
    if (fd < 0) return nullptr;
    if (find(fd, kind::attribute) == nullptr) {
        guard g;
        return fdopen(fd, mode);
    }
    guard g;
    cookie_io_functions_t io{view_cookie_read, view_cookie_write, nullptr, view_cookie_close};
    FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
    if (f == nullptr) {
        forget(fd);
        syscall(SYS_close, fd);
    }
    return f;
}

namespace {

// The attributes md.c notifies (sysfs_notify, sysfs_notify_dirent_safe): an
// array's state, sync action, degraded count, sync progress and level, a
// member's state and bad blocks.
bool notified_attribute(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    const std::string_view dir = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    const bool member = dir.substr(dir.rfind('/') + 1).starts_with("dev-");
    if (member) return name == "state" || name == "bad_blocks" || name == "unacknowledged_bad_blocks";
    return dir.ends_with("/md") && (name == "array_state" || name == "sync_action" || name == "degraded" ||
                                    name == "sync_completed" || name == "level");
}

// The file's path below the machine: a shown file's real path, an attribute's machine path.
std::string view_file_of(const handle& h) { return h.what == kind::shown ? h.path : h.root + h.path; }

}  // namespace

bool is_view_descriptor(int fd, const handle& h) {
    if (h.what != kind::shown && h.what != kind::attribute) return false;
    guard g;
    struct stat64 own;
    return ::fstat64(fd, &own) == 0 && own.st_dev == h.dev.load() && own.st_ino == h.ino.load();
}

bool view_notified(const handle& h) {
    const std::string real = view_file_of(h);
    if (!notified_attribute(real)) return false;
    make_view_current(h.root.c_str());
    guard g;
    struct stat64 now;
    return ::stat64(real.c_str(), &now) == 0 && (now.st_dev != h.dev.load() || now.st_ino != h.ino.load());
}

void reread_view(int fd, handle& h, bool from_start) {
    if (h.what != kind::shown && h.what != kind::attribute) return;
    const int saved = errno;
    if (!from_start && syscall(SYS_lseek, fd, 0L, SEEK_CUR) != 0) {
        errno = saved;
        return;
    }
    // The files made current first, as a path of them would be.
    make_view_current(h.root.c_str());
    guard g;
    struct stat64 now;
    const std::string real = view_file_of(h);
    if (!is_view_descriptor(fd, h) || ::stat64(real.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
        (now.st_dev == h.dev.load() && now.st_ino == h.ino.load())) {
        errno = saved;
        return;
    }
    // Made again since: the descriptor becomes the new file's, with its
    // close-on-exec and status flags kept.
    const long fd_flags = syscall(SYS_fcntl, fd, F_GETFD);
    const long status = syscall(SYS_fcntl, fd, F_GETFL);
    const long fresh = syscall(SYS_openat, AT_FDCWD, real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_flags >= 0 && status >= 0 && fresh >= 0 &&
        syscall(SYS_dup3, fresh, fd, (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) == fd) {
        syscall(SYS_fcntl, fd, F_SETFL, status & O_NONBLOCK);
        h.dev = now.st_dev;
        h.ino = now.st_ino;
    }
    if (fresh >= 0) syscall(SYS_close, fresh);
    errno = saved;
}

ssize_t write_view(int fd, handle& h, const void* buf, size_t count) {
    if (!is_view_descriptor(fd, h)) {
        forget(fd);  // the number is another file's now
        return static_cast<ssize_t>(syscall(SYS_write, fd, buf, count));
    }
    // md's own attributes ask for the capability; a module parameter
    // (new_array) has only its file's mode, checked at open.
    if (h.path != new_array_path && !driver_privileged()) {
        debug("write %s -> %s", h.path.c_str(), strerror(EACCES));
        errno = EACCES;
        return -1;
    }
    int error;
    {
        guard g;
        // sysfs takes at most a page, from offset 0, in one store.
        const std::string text(static_cast<const char*>(buf), std::min<size_t>(count, 4096));
        error = write_view_attribute(h.root, h.path, text);
        debug("write %s \"%.*s\" -> %s", h.path.c_str(), static_cast<int>(std::min<size_t>(count, 32)),
              static_cast<const char*>(buf), error == 0 ? "ok" : strerror(error));
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(count);
}

}  // namespace mdsim::emulation
