// Interposes the libc entry points that the md programs reach and serves the
// fixed paths of the md driver from the simulated machine named by MDSIM_ROOT.
// Each wrapper is thin: route the path, then hand over to the machine model or
// to the next definition of the same symbol (libc).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libc_entry_points.h"
#include "machine.h"
#include "node_record.h"
#include "routes.h"

namespace {

// The next definition of a symbol, normally libc's.
void* next_symbol(const char* name) {
    void* p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        dprintf(2, "mdsim-preload: %s not found after the preload\n", name);
        abort();
    }
    return p;
}
#define NEXT(name)                                                                   \
    static const auto next_##name = reinterpret_cast<decltype(&name)>(next_symbol(#name))

// Calls made by the layer itself (the model reading its state, stdio inside a
// wrapper) go straight through.
thread_local int depth = 0;
struct inside {
    inside() { ++depth; }
    ~inside() { --depth; }
    inside(const inside&) = delete;
    inside& operator=(const inside&) = delete;
};

// libc declares most path arguments non-null, yet a program may pass NULL and
// must then get libc's own answer rather than a crash in the layer.
bool is_null(const char* p) {
    asm("" : "+r"(p));
    return p == nullptr;
}

// The machine for this call; read every time, since in-process tests change it.
std::string current_root() {
    const char* root = getenv("MDSIM_ROOT");
    return root != nullptr ? root : "";
}

bool debugging() {
    const char* d = getenv("MDSIM_DEBUG");
    return d != nullptr && *d != '\0' && strcmp(d, "0") != 0;
}

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) {
    if (!debugging()) return;
    const int saved = errno;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n > 0) {
        const size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
        line[len] = '\n';
        ssize_t ignored = ::write(2, "mdsim: ", 7);
        ignored = ::write(2, line, len + 1);
        (void)ignored;
    }
    errno = saved;
}

// An open descriptor that the layer answers for.
struct mdstat_handle {
    std::string root;
    std::string content;  // the snapshot taken by the last read from offset 0
    size_t pos = 0;
    uint64_t seen = 0;    // version of the last snapshot; a newer one signals POLLPRI
};
struct node_handle {
    std::string root;
    std::string path;  // as the program named it
    mdsim::node_record node;
    size_t pos = 0;
};
// Reads of a node deliver this many zero bytes, like a small empty disk.
constexpr size_t node_data_size = 65536;

std::mutex table_lock;
std::map<int, std::shared_ptr<mdstat_handle>> mdstat_fds;
std::map<int, std::shared_ptr<node_handle>> node_fds;
std::map<FILE*, int> stream_fds;

std::shared_ptr<mdstat_handle> find_mdstat(int fd) {
    std::lock_guard lock(table_lock);
    const auto it = mdstat_fds.find(fd);
    return it == mdstat_fds.end() ? nullptr : it->second;
}
std::shared_ptr<node_handle> find_node(int fd) {
    std::lock_guard lock(table_lock);
    const auto it = node_fds.find(fd);
    return it == node_fds.end() ? nullptr : it->second;
}
void forget_fd(int fd) {
    std::lock_guard lock(table_lock);
    mdstat_fds.erase(fd);
    node_fds.erase(fd);
}

ssize_t read_mdstat(mdstat_handle& h, char* buf, size_t count) {
    if (h.pos == 0) {
        // Like the kernel's seq_file: a read from the start takes a new
        // snapshot and clears the pending event.
        const mdsim::mdstat_view view = mdsim::view_mdstat(h.root);
        h.content = view.text;
        h.seen = view.version;
    }
    if (h.pos >= h.content.size()) return 0;
    const size_t n = std::min(count, h.content.size() - h.pos);
    memcpy(buf, h.content.data() + h.pos, n);
    h.pos += n;
    return static_cast<ssize_t>(n);
}

off64_t seek_mdstat(mdstat_handle& h, off64_t offset, int whence) {
    off64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<off64_t>(h.pos);
    else if (whence == SEEK_END) base = static_cast<off64_t>(mdsim::view_mdstat(h.root).text.size());
    else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    h.pos = static_cast<size_t>(base + offset);
    return static_cast<off64_t>(h.pos);
}

// A real descriptor stands behind every open status file so that poll and
// fstat have something to work on; its own content is never read.
int open_mdstat_fd(const std::string& root, int flags, std::shared_ptr<mdstat_handle>* out) {
    NEXT(open);
    if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    if (const int err = mdsim::mdstat_open_error(root); err != 0) {
        errno = err;
        return -1;
    }
    const int fd = next_open("/dev/null", O_RDONLY | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
    auto h = std::make_shared<mdstat_handle>();
    h->root = root;
    h->seen = mdsim::mdstat_version(root);  // no event right after open
    {
        std::lock_guard lock(table_lock);
        mdstat_fds[fd] = h;
    }
    if (out != nullptr) *out = h;
    debug("open /proc/mdstat -> simulated status file (fd %d)", fd);
    return fd;
}

void track_node(int fd, const std::string& root, const char* path, const std::string& real) {
    const auto node = mdsim::read_node_record(fd);
    if (!node) return;
    auto h = std::make_shared<node_handle>();
    h->root = root;
    h->path = path;
    h->node = *node;
    std::lock_guard lock(table_lock);
    node_fds[fd] = h;
    (void)real;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
    NEXT(openat);
    if (depth > 0 || is_null(path)) return next_openat(dirfd, path, flags, mode);
    inside guard;
    const std::string root = current_root();
    const mdsim::route r = mdsim::route_path(root, path);
    switch (r.kind) {
    case mdsim::route_kind::pass:
        return next_openat(dirfd, path, flags, mode);
    case mdsim::route_kind::mdstat:
        return open_mdstat_fd(root, flags, nullptr);
    case mdsim::route_kind::redirect:
        break;
    }
    // A node record is opened for its device number, never truncated.
    if ((flags & O_TRUNC) != 0 && mdsim::read_node_record(r.real)) flags &= ~O_TRUNC;
    const int fd = next_openat(AT_FDCWD, r.real.c_str(), flags, mode);
    debug("open %s -> %s (%s)", path, r.real.c_str(), fd >= 0 ? "ok" : strerror(errno));
    if (fd >= 0) track_node(fd, root, path, r.real);
    return fd;
}

mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

template <typename Stat>
void show_as_node(Stat* st, const mdsim::node_record& node) {
    st->st_mode = (node.type == 'c' ? S_IFCHR : S_IFBLK) | (st->st_mode & 07777);
    st->st_rdev = makedev(node.major, node.minor);
    st->st_size = 0;
    st->st_blocks = 0;
}

template <typename Stat>
void adjust_if_node(const std::string& real, Stat* st) {
    if (!S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > mdsim::node_record_max_size) return;
    if (const auto node = mdsim::read_node_record(real)) show_as_node(st, *node);
}

// The status file looks like the kernel's: a read-only regular file of size 0.
template <typename Stat>
int stat_mdstat(const std::string& root, Stat* st) {
    NEXT(fstatat64);
    const std::string raw = mdsim::raw_mdstat_path(root);
    struct stat64 s;
    if (next_fstatat64(AT_FDCWD, raw.c_str(), &s, 0) == 0 && S_ISREG(s.st_mode)) {
        memcpy(st, &s, sizeof s);
        return 0;
    }
    if (next_fstatat64(AT_FDCWD, mdsim::state_path(root).c_str(), &s, 0) != 0) {
        errno = ENOENT;
        return -1;
    }
    s.st_mode = S_IFREG | 0444;
    s.st_size = 0;
    s.st_blocks = 0;
    s.st_nlink = 1;
    memcpy(st, &s, sizeof s);
    return 0;
}

// The real path of a descriptor's directory, for *at calls relative to it.
std::string fd_path(int dirfd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char buf[4096];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool below_root(const std::string& root, const std::string& real) {
    return !root.empty() && real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
           real[root.size()] == '/';
}

// fstatat and its relatives, for struct stat and struct stat64 alike.
template <typename Stat>
int do_fstatat(int dirfd, const char* path, Stat* st, int flags) {
    NEXT(fstatat64);
    auto real_call = [&](int d, const char* p, int f) {
        return next_fstatat64(d, p, reinterpret_cast<struct stat64*>(st), f);
    };
    if (depth > 0 || is_null(path)) return real_call(dirfd, path, flags);
    inside guard;
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        if (find_mdstat(dirfd)) {
            const auto h = find_mdstat(dirfd);
            return stat_mdstat(h->root, st);
        }
        const int rc = real_call(dirfd, path, flags);
        if (rc == 0)
            if (const auto h = find_node(dirfd)) show_as_node(st, h->node);
        return rc;
    }
    const std::string root = current_root();
    const mdsim::route r = mdsim::route_path(root, path);
    if (r.kind == mdsim::route_kind::mdstat) return stat_mdstat(root, st);
    if (r.kind == mdsim::route_kind::redirect) {
        const int rc = real_call(AT_FDCWD, r.real.c_str(), flags);
        debug("stat %s -> %s (%s)", path, r.real.c_str(), rc == 0 ? "ok" : strerror(errno));
        if (rc == 0) adjust_if_node(r.real, st);
        return rc;
    }
    const int rc = real_call(dirfd, path, flags);
    if (rc == 0 && !root.empty() && path[0] != '/' && dirfd != AT_FDCWD && S_ISREG(st->st_mode)) {
        const std::string real = fd_path(dirfd) + "/" + path;
        if (below_root(root, real)) adjust_if_node(real, st);
    }
    return rc;
}

template <typename Stat>
int do_fstat(int fd, Stat* st) {
    return do_fstatat(fd, "", st, AT_EMPTY_PATH);
}

int do_mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
    NEXT(mknodat);
    if (depth > 0 || is_null(path)) return next_mknodat(dirfd, path, mode, dev);
    inside guard;
    const mdsim::route r = mdsim::route_path(current_root(), path);
    if (r.kind == mdsim::route_kind::mdstat) {
        errno = EEXIST;
        return -1;
    }
    if (r.kind == mdsim::route_kind::pass) return next_mknodat(dirfd, path, mode, dev);
    if (!S_ISBLK(mode) && !S_ISCHR(mode)) return next_mknodat(AT_FDCWD, r.real.c_str(), mode, dev);
    const mdsim::node_record node{S_ISCHR(mode) ? 'c' : 'b', major(dev), minor(dev)};
    const int rc = mdsim::make_node_record(r.real, node, mode & 07777);
    debug("mknod %s %c %u:%u -> %s (%s)", path, node.type, node.major, node.minor, r.real.c_str(),
          rc == 0 ? "ok" : strerror(errno));
    return rc;
}

// Path calls that only need the path moved into the machine.
template <typename Call>
auto redirected(const char* what, const char* path, Call call) {
    const mdsim::route r = mdsim::route_path(current_root(), !is_null(path) ? path : "");
    if (r.kind != mdsim::route_kind::redirect) return call(path);
    const auto rc = call(r.real.c_str());
    debug("%s %s -> %s", what, path, r.real.c_str());
    return rc;
}

// Cookie stream on the status file: every read from offset 0 regenerates.
ssize_t cookie_read(void* cookie, char* buf, size_t size) {
    inside guard;
    return read_mdstat(**static_cast<std::shared_ptr<mdstat_handle>*>(cookie), buf, size);
}
int cookie_seek(void* cookie, off64_t* offset, int whence) {
    inside guard;
    const off64_t pos = seek_mdstat(**static_cast<std::shared_ptr<mdstat_handle>*>(cookie), *offset, whence);
    if (pos < 0) return -1;
    *offset = pos;
    return 0;
}
int cookie_close(void* cookie) {
    auto* h = static_cast<std::shared_ptr<mdstat_handle>*>(cookie);
    delete h;
    return 0;
}

FILE* open_mdstat_stream(const std::string& root, const char* mode) {
    NEXT(close);
    if (strchr(mode, 'w') != nullptr || strchr(mode, 'a') != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    std::shared_ptr<mdstat_handle> h;
    const int fd = open_mdstat_fd(root, strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY, &h);
    if (fd < 0) return nullptr;
    cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, cookie_close};
    auto* cookie = new std::shared_ptr<mdstat_handle>(h);
    FILE* f = fopencookie(cookie, "r", io);
    if (f == nullptr) {
        delete cookie;
        forget_fd(fd);
        next_close(fd);
        return nullptr;
    }
    std::lock_guard lock(table_lock);
    stream_fds[f] = fd;
    return f;
}

FILE* do_fopen(const char* path, const char* mode) {
    NEXT(fopen);
    if (depth > 0 || is_null(path) || mode == nullptr) return next_fopen(path, mode);
    inside guard;
    const std::string root = current_root();
    const mdsim::route r = mdsim::route_path(root, path);
    if (r.kind == mdsim::route_kind::mdstat) return open_mdstat_stream(root, mode);
    if (r.kind == mdsim::route_kind::pass) return next_fopen(path, mode);
    FILE* f = next_fopen(r.real.c_str(), mode);
    debug("fopen %s -> %s (%s)", path, r.real.c_str(), f != nullptr ? "ok" : strerror(errno));
    return f;
}

bool has_cap_sys_admin() {
    // Asked of the kernel directly: /proc may be simulated.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

int node_ioctl(const node_handle& h, unsigned long request, void* arg) {
    if (h.node.type != 'b' || h.node.major != 9) {
        errno = ENOTTY;
        return -1;
    }
    const mdsim::request_outcome out = mdsim::control_request(
        h.root, h.node.minor, request, reinterpret_cast<uintptr_t>(arg), arg, has_cap_sys_admin(), getpid());
    debug("ioctl %s 0x%lx -> %d%s%s", h.path.c_str(), request, out.result, out.result != 0 ? " " : "",
          out.result != 0 ? strerror(out.error) : "");
    if (out.result != 0) errno = out.error;
    return out.result;
}

ssize_t node_read(node_handle& h, void* buf, size_t count) {
    switch (mdsim::node_read_fault(h.root, h.node.major, h.node.minor)) {
    case mdsim::read_fault::no_data:
        return 0;
    case mdsim::read_fault::interrupted:
        errno = EINTR;
        return -1;
    case mdsim::read_fault::none:
        break;
    }
    if (h.pos >= node_data_size) return 0;
    const size_t n = std::min(count, node_data_size - h.pos);
    memset(buf, 0, n);
    h.pos += n;
    return static_cast<ssize_t>(n);
}

int do_poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    NEXT(poll);
    if (depth > 0) return next_poll(fds, nfds, timeout);
    std::vector<std::shared_ptr<mdstat_handle>> sim(nfds);
    bool any = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (fds[i].fd >= 0) sim[i] = find_mdstat(fds[i].fd);
        any = any || sim[i] != nullptr;
    }
    if (!any) return next_poll(fds, nfds, timeout);
    inside guard;
    std::vector<pollfd> others(fds, fds + nfds);
    for (nfds_t i = 0; i < nfds; ++i)
        if (sim[i]) others[i].fd = -1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            if (!sim[i]) continue;
            // As the kernel: always readable, POLLPRI|POLLERR while a change is unread.
            short events = POLLIN | POLLRDNORM;
            if (mdsim::mdstat_version(sim[i]->root) != sim[i]->seen) events |= POLLPRI | POLLERR;
            fds[i].revents = static_cast<short>(events & (fds[i].events | POLLERR | POLLHUP));
            if (fds[i].revents != 0) ++ready;
        }
        int slice = 0;
        if (ready == 0) {
            slice = 10;
            if (timeout >= 0) {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                slice = static_cast<int>(std::max<long>(0, std::min<long>(slice, timeout - spent)));
            }
        }
        const int rc = next_poll(others.data(), nfds, slice);
        if (rc < 0) return rc;
        for (nfds_t i = 0; i < nfds; ++i) {
            if (sim[i]) continue;
            fds[i].revents = others[i].revents;
            if (fds[i].revents != 0) ++ready;
        }
        if (ready > 0) return ready;
        if (timeout >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout))
            return 0;
    }
}

// Directory entries of node records carry the type of the node they stand for
// (find -type b trusts the type of the entry).
template <typename Entry>
Entry* typed_entry(DIR* dir, Entry* e) {
    if (e == nullptr || depth > 0 || e->d_type != DT_REG) return e;
    inside guard;
    const std::string root = current_root();
    if (root.empty()) return e;
    const std::string real = fd_path(dirfd(dir)) + "/" + e->d_name;
    if (!below_root(root, real)) return e;
    if (const auto node = mdsim::read_node_record(real)) e->d_type = node->type == 'c' ? DT_CHR : DT_BLK;
    return e;
}
}  // namespace

extern "C" {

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

FILE* fopen(const char* path, const char* mode) { return do_fopen(path, mode); }
FILE* fopen64(const char* path, const char* mode) { return do_fopen(path, mode); }

int fileno(FILE* stream) {
    NEXT(fileno);
    {
        std::lock_guard lock(table_lock);
        if (const auto it = stream_fds.find(stream); it != stream_fds.end()) return it->second;
    }
    return next_fileno(stream);
}
int fileno_unlocked(FILE* stream) {
    NEXT(fileno_unlocked);
    {
        std::lock_guard lock(table_lock);
        if (const auto it = stream_fds.find(stream); it != stream_fds.end()) return it->second;
    }
    return next_fileno_unlocked(stream);
}

int fclose(FILE* stream) {
    NEXT(fclose);
    NEXT(close);
    int fd = -1;
    {
        std::lock_guard lock(table_lock);
        if (const auto it = stream_fds.find(stream); it != stream_fds.end()) {
            fd = it->second;
            stream_fds.erase(it);
        }
    }
    const int rc = next_fclose(stream);
    if (fd >= 0) {
        forget_fd(fd);
        next_close(fd);
    }
    return rc;
}

int stat(const char* path, struct stat* st) { return do_fstatat(AT_FDCWD, path, st, 0); }
int stat64(const char* path, struct stat64* st) { return do_fstatat(AT_FDCWD, path, st, 0); }
int lstat(const char* path, struct stat* st) { return do_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
int lstat64(const char* path, struct stat64* st) {
    return do_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
int fstat(int fd, struct stat* st) { return do_fstat(fd, st); }
int fstat64(int fd, struct stat64* st) { return do_fstat(fd, st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) { return do_fstatat(dirfd, path, st, flags); }
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return do_fstatat(dirfd, path, st, flags);
}
int __xstat(int, const char* path, struct stat* st) { return do_fstatat(AT_FDCWD, path, st, 0); }
int __xstat64(int, const char* path, struct stat64* st) { return do_fstatat(AT_FDCWD, path, st, 0); }
int __lxstat(int, const char* path, struct stat* st) {
    return do_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
int __lxstat64(int, const char* path, struct stat64* st) {
    return do_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
int __fxstat(int, int fd, struct stat* st) { return do_fstat(fd, st); }
int __fxstat64(int, int fd, struct stat64* st) { return do_fstat(fd, st); }
int __fxstatat(int, int dirfd, const char* path, struct stat* st, int flags) {
    return do_fstatat(dirfd, path, st, flags);
}
int __fxstatat64(int, int dirfd, const char* path, struct stat64* st, int flags) {
    return do_fstatat(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    NEXT(statx);
    if (depth > 0 || is_null(path)) return next_statx(dirfd, path, flags, mask, stx);
    // Answered from fstatat, which knows every simulated file, when the call
    // concerns one; statx's own answer otherwise.
    bool simulated = false;
    {
        inside guard;
        const std::string root = current_root();
        const mdsim::route r = mdsim::route_path(root, path);
        if (r.kind != mdsim::route_kind::pass) simulated = true;
        else if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) simulated = find_mdstat(dirfd) || find_node(dirfd);
        else if (!root.empty() && path[0] != '/' && dirfd != AT_FDCWD)
            simulated = below_root(root, fd_path(dirfd) + "/" + path);
    }
    if (!simulated) return next_statx(dirfd, path, flags, mask, stx);
    struct stat64 st;
    const int rc = do_fstatat(dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT));
    if (rc != 0) return rc;
    inside guard;
    // Start from statx's own answer on the file behind it for the fields
    // that fstatat does not give, then overlay what the simulation says.
    const mdsim::route r = mdsim::route_path(current_root(), path);
    if (r.kind != mdsim::route_kind::redirect ||
        next_statx(AT_FDCWD, r.real.c_str(), flags & ~AT_EMPTY_PATH, mask, stx) != 0)
        memset(stx, 0, sizeof *stx);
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
    if (depth > 0) return next_mkdir(path, mode);
    inside guard;
    return redirected("mkdir", path, [&](const char* p) { return next_mkdir(p, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkdirat);
    if (depth > 0 || is_null(path) || path[0] != '/') return next_mkdirat(dirfd, path, mode);
    inside guard;
    return redirected("mkdir", path, [&](const char* p) { return next_mkdirat(AT_FDCWD, p, mode); });
}
int rmdir(const char* path) {
    NEXT(rmdir);
    if (depth > 0) return next_rmdir(path);
    inside guard;
    return redirected("rmdir", path, [&](const char* p) { return next_rmdir(p); });
}
int unlink(const char* path) {
    NEXT(unlink);
    if (depth > 0) return next_unlink(path);
    inside guard;
    if (mdsim::route_path(current_root(), !is_null(path) ? path : "").kind == mdsim::route_kind::mdstat) {
        errno = EACCES;
        return -1;
    }
    return redirected("unlink", path, [&](const char* p) { return next_unlink(p); });
}
int unlinkat(int dirfd, const char* path, int flags) {
    NEXT(unlinkat);
    if (depth > 0 || is_null(path) || path[0] != '/') return next_unlinkat(dirfd, path, flags);
    inside guard;
    return redirected("unlink", path, [&](const char* p) { return next_unlinkat(AT_FDCWD, p, flags); });
}

int access(const char* path, int how) {
    NEXT(access);
    if (depth > 0 || is_null(path)) return next_access(path, how);
    inside guard;
    const std::string root = current_root();
    const mdsim::route r = mdsim::route_path(root, path);
    if (r.kind == mdsim::route_kind::mdstat) {
        struct stat64 st;
        if (stat_mdstat(root, &st) != 0) return -1;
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
    if (depth > 0 || is_null(path) || path[0] != '/') return next_faccessat(dirfd, path, how, flags);
    if (mdsim::route_path(current_root(), path).kind == mdsim::route_kind::mdstat) return access(path, how);
    inside guard;
    return redirected("access", path, [&](const char* p) { return next_faccessat(AT_FDCWD, p, how, flags); });
}

DIR* opendir(const char* path) {
    NEXT(opendir);
    if (depth > 0) return next_opendir(path);
    inside guard;
    return redirected("opendir", path, [&](const char* p) { return next_opendir(p); });
}

// Extended attributes (asked by ls -l, for instance) of the files in the machine.
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    NEXT(getxattr);
    if (depth > 0 || is_null(path)) return next_getxattr(path, name, value, size);
    inside guard;
    return redirected("getxattr", path, [&](const char* p) { return next_getxattr(p, name, value, size); });
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    NEXT(lgetxattr);
    if (depth > 0 || is_null(path)) return next_lgetxattr(path, name, value, size);
    inside guard;
    return redirected("getxattr", path, [&](const char* p) { return next_lgetxattr(p, name, value, size); });
}
ssize_t listxattr(const char* path, char* list, size_t size) {
    NEXT(listxattr);
    if (depth > 0 || is_null(path)) return next_listxattr(path, list, size);
    inside guard;
    return redirected("listxattr", path, [&](const char* p) { return next_listxattr(p, list, size); });
}
ssize_t llistxattr(const char* path, char* list, size_t size) {
    NEXT(llistxattr);
    if (depth > 0 || is_null(path)) return next_llistxattr(path, list, size);
    inside guard;
    return redirected("listxattr", path, [&](const char* p) { return next_llistxattr(p, list, size); });
}

// Directory entries of node records carry the type of the node they stand for
// (find -type b trusts the type of the entry).
struct dirent* readdir(DIR* dir) {
    NEXT(readdir);
    return typed_entry(dir, next_readdir(dir));
}
struct dirent64* readdir64(DIR* dir) {
    NEXT(readdir64);
    return typed_entry(dir, next_readdir64(dir));
}

ssize_t read(int fd, void* buf, size_t count) {
    NEXT(read);
    if (depth == 0) {
        if (const auto h = find_mdstat(fd)) {
            inside guard;
            return read_mdstat(*h, static_cast<char*>(buf), count);
        }
        if (const auto h = find_node(fd)) {
            inside guard;
            return node_read(*h, buf, count);
        }
    }
    return next_read(fd, buf, count);
}
ssize_t __read_chk(int fd, void* buf, size_t count, size_t) { return read(fd, buf, count); }

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    NEXT(pread);
    if (depth == 0) {
        if (const auto h = find_mdstat(fd)) {
            inside guard;
            const size_t keep = h->pos;
            if (seek_mdstat(*h, offset, SEEK_SET) < 0) return -1;
            const ssize_t n = read_mdstat(*h, static_cast<char*>(buf), count);
            h->pos = keep;
            return n;
        }
        if (const auto h = find_node(fd)) {
            inside guard;
            const size_t keep = h->pos;
            h->pos = static_cast<size_t>(offset);
            const ssize_t n = node_read(*h, buf, count);
            h->pos = keep;
            return n;
        }
    }
    return next_pread(fd, buf, count, offset);
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return pread(fd, buf, count, offset); }

ssize_t write(int fd, const void* buf, size_t count) {
    NEXT(write);
    if (depth == 0) {
        if (find_mdstat(fd)) {
            errno = EINVAL;
            return -1;
        }
        // Data written to a simulated disk goes nowhere; the record stays.
        if (find_node(fd)) return static_cast<ssize_t>(count);
    }
    return next_write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    NEXT(lseek);
    if (depth == 0) {
        if (const auto h = find_mdstat(fd)) {
            inside guard;
            return seek_mdstat(*h, offset, whence);
        }
        if (const auto h = find_node(fd)) {
            off_t base = whence == SEEK_CUR ? static_cast<off_t>(h->pos)
                                            : whence == SEEK_END ? static_cast<off_t>(node_data_size) : 0;
            if (base + offset < 0 || whence < SEEK_SET || whence > SEEK_END) {
                errno = EINVAL;
                return -1;
            }
            h->pos = static_cast<size_t>(base + offset);
            return static_cast<off_t>(h->pos);
        }
    }
    return next_lseek(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) { return lseek(fd, offset, whence); }

// Copies between descriptors would bypass the simulated content; refusing
// them makes tools such as cat fall back to read and write.
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned flags) {
    NEXT(copy_file_range);
    if (depth == 0 && (find_mdstat(in) || find_node(in) || find_mdstat(out) || find_node(out))) {
        errno = EINVAL;
        return -1;
    }
    return next_copy_file_range(in, in_off, out, out_off, len, flags);
}
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    NEXT(sendfile);
    if (depth == 0 && (find_mdstat(in) || find_node(in))) {
        errno = EINVAL;
        return -1;
    }
    return next_sendfile(out, in, offset, count);
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) { return sendfile(out, in, offset, count); }

int close(int fd) {
    NEXT(close);
    if (depth == 0) forget_fd(fd);
    return next_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    NEXT(ioctl);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (depth == 0) {
        if (const auto h = find_node(fd)) {
            inside guard;
            return node_ioctl(*h, request, arg);
        }
        if (find_mdstat(fd)) {
            errno = ENOTTY;
            return -1;
        }
    }
    return next_ioctl(fd, request, arg);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) { return do_poll(fds, nfds, timeout); }
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t) { return do_poll(fds, nfds, timeout); }

}  // extern "C"
