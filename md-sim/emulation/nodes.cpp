// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/nodes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "emulation/debug.h"
#include "emulation/guard.h"
#include "emulation/kernfs_order.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "machine/device_files.h"
#include "machine/initial_exec_tls.h"
#include "machine/layout.h"
#include "model/state.h"

namespace mdsim::emulation {


std::optional<device_id> node_link(const char* real) { return read_node_link(real); }

namespace {


}  // namespace

// path is expected as route_at leaves it. A relative one counts only under a tracked directory, so
// one relative to AT_FDCWD is answered false.
bool is_node_at(int dirfd, const char* path) {
    if (path[0] == '/') return machine_prefix(path) > 0 && read_node_link(path).has_value();
    const handle* dir = dirfd == AT_FDCWD ? nullptr : find(dirfd, kind::directory);
    if (dir == nullptr) return false;
    char buf[real_path_max];
    return (join_clean(dir->path, path, buf, sizeof buf) ||
            (joined(dir->path, path, buf, sizeof buf) && below_root(dir->root, buf))) &&
           read_node_link(buf).has_value();
}

ssize_t shown_link_target(char* buf, ssize_t length, size_t size) {
    const char* root = machine_root();
    if (root == nullptr || length <= 0) return length;
    const size_t root_length = std::strlen(root);
    // The target must be longer than the root and go on with a slash, so that with the root /tmp/m
    // a target /tmp/m2/x is left alone. The last test keeps room for the terminator in target.
    if (static_cast<size_t>(length) <= root_length || std::memcmp(buf, root, root_length) != 0 ||
        buf[root_length] != '/' || static_cast<size_t>(length) >= real_path_max)
        return length;
    // readlink ends its answer with no zero byte, while machine_prefix takes a C string; the copy
    // also keeps the source and destination of the last memcpy apart.
    char target[real_path_max];
    std::memcpy(target, buf, static_cast<size_t>(length));
    target[length] = '\0';
    const size_t prefix = machine_prefix(target);
    if (prefix == 0) return length;
    // With the root /tmp/m the prefix is 6, so the 14 bytes of /tmp/m/dev/sdb become the 8 of
    // /dev/sdb.
    const size_t shown = static_cast<size_t>(length) - prefix;
    std::memcpy(buf, target + prefix, std::min(shown, size));
    return static_cast<ssize_t>(std::min(shown, size));
}

bool node_behind(const char* real, const char* resolved) {
    const char* root = machine_root();
    return root != nullptr && machine_prefix(real) > 0 && machine_device_of_real_path(root, resolved).has_value();
}

namespace {

// "/proc/self/fd/N", the kernel's own name of what fd is.
void fd_link(int fd, char* buf) {
    static constexpr char prefix[] = "/proc/self/fd/";
    std::memcpy(buf, prefix, sizeof prefix - 1);
    // A 32-bit unsigned has at most ten digits. With the 14 characters of the prefix and the
    // terminator that makes 25 bytes, which the 32 of device_behind's buffer hold.
    char digits[12];
    size_t n = 0;
    // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. The n
    // == 0 test gives descriptor 0 its one digit.
    for (auto v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char* p = buf + sizeof prefix - 1;
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
}

// The device whose content the file behind fd is, by the kernel's name of
// it; raw system calls only, errno kept.
std::optional<device_id> device_behind(int fd) {
    const char* root = machine_root();
    if (root == nullptr) return std::nullopt;
    const int saved = errno;
    char link[32];
    fd_link(fd, link);
    char real[real_path_max];
    const long n = syscall(SYS_readlinkat, AT_FDCWD, link, real, sizeof real - 1);
    errno = saved;
    if (n <= 0) return std::nullopt;
    const std::string_view name(real, static_cast<size_t>(n));
    return machine_device_of_real_path(root, name);
}

// The device whose content real leads to: its own link, or (a link of the
// program's own on the way) where the kernel resolves it.
std::optional<device_id> device_behind(const char* real) {
    if (auto node = read_node_link(real)) return node;
    const int saved = errno;
    // O_PATH needs no read permission on the file and does not wait on a FIFO. The kernel follows
    // the links, and the descriptor's name then tells where they ended.
    const long fd = syscall(SYS_openat, AT_FDCWD, real, O_PATH | O_CLOEXEC);
    errno = saved;
    if (fd < 0) return std::nullopt;
    auto node = device_behind(static_cast<int>(fd));
    syscall(SYS_close, fd);
    errno = saved;
    return node;
}

// dev and ino are kept so that node_of can later tell whether the number still belongs to this
// file.
handle* new_node(const char* root, const char* path, const device_id& node, const struct stat64& st) {
    handle* h = new_handle(kind::node, root);
    h->path = path;
    h->node = node;
    h->size = static_cast<uint64_t>(st.st_size);
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    return h;
}

}  // namespace

// The number ends up tracked or forgotten on every way through, so an entry left by an earlier
// file with this number does not survive.
void opened_redirected(int fd, const char* root, const char* path, const char* real) {
    guard g;
    struct stat64 st;
    handle* h = nullptr;
    if (::fstat64(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            h = new_directory(root, real);
        } else if (S_ISREG(st.st_mode)) {
            // By its link first: a device whose mark a tool outside the
            // machine cleared (chmod of the real path) is still one.
            auto node = read_node_link(real);
            // The mark is tested first, since device_behind may open the path again, a cost that a
            // plain file is spared.
            if (!node && may_be_node(st)) node = device_behind(real);
            if (node) h = new_node(root, path, *node, st);
        }
    }
    if (h != nullptr) {
        track(fd, h);
    } else {
        forget(fd);
    }
}

// The program's name was relative, so the joined real path serves as the handle's path too. A name
// that leads out of the directory's root is not tracked.
void opened_relative(int fd, const handle& dir, const char* path) {
    char real[real_path_max];
    if (joined(dir.path, path, real, sizeof real) && below_root(dir.root, real)) {
        opened_redirected(fd, dir.root.c_str(), real, real);
    } else {
        forget(fd);
    }
}

void opened_directory(int fd, const char* root, const char* real) {
    guard g;
    track(fd, new_directory(root, real));
}

namespace {

// The file system of the machine's directory, as this thread last asked for
// the root named then (the value's own pointer changes with the variable).
struct root_device_cache {
    const char* root = nullptr;
    bool known = false;
    uint64_t dev = 0;
};
MDSIM_TLS root_device_cache root_device;

bool on_machine_device(const char* root, uint64_t dev) {
    root_device_cache& c = root_device;
    // Pointers are compared, not text, so a hit costs no system call. A failed stat is remembered
    // as well, and answers false until the pointer changes.
    if (c.root != root) {
        struct stat st;
        const int saved = errno;
        c.known = syscall(SYS_newfstatat, AT_FDCWD, root, &st, 0) == 0;
        errno = saved;
        c.dev = c.known ? static_cast<uint64_t>(st.st_dev) : 0;
        // root is stored last, and the fence keeps the compiler from moving it up: a signal
        // handler on this thread that finds the new root also finds known and dev filled in.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        c.root = root;
    }
    return c.known && c.dev == dev;
}

// A descriptor the table does not know (or knew as another file): tracked
// when it is a device's content below the machine's directory.
handle* recognise(int fd, const char* root, const struct stat64& st) {
    const std::optional<device_id> node = device_behind(fd);
    if (!node) return nullptr;
    guard g;
    handle* h = new_node(root, device_file_below_root(*node).c_str(), *node, st);
    // What adopt returns replaces h, and is tested for null and for its kind before it passes for
    // a node.
    h = adopt(fd, h);
    return h != nullptr && h->what == kind::node ? h : nullptr;
}

}  // namespace

// The tests go from cheap to dear: the table, the mark, the file system, and only then the
// readlink in recognise.
handle* node_of(int fd, const struct stat64& st) {
    if (fd < 0) return nullptr;
    if (handle* h = find(fd)) {
        if (h->what != kind::node) return nullptr;
        if (h->dev == st.st_dev && h->ino == st.st_ino) return h;
        forget(fd);  // closed behind the layer's back, the number given to another file
    }
    if (!may_be_node(st)) return nullptr;
    const char* root = machine_root();
    if (root == nullptr || !on_machine_device(root, st.st_dev)) return nullptr;
    return recognise(fd, root, st);
}

handle* node_of(int fd) {
    struct stat64 st;
    const int saved = errno;
    const long rc = syscall(SYS_fstat, fd, &st);
    errno = saved;
    if (rc != 0) {
        // A failed fstat drops only a node's entry; handles of other kinds stay in the table.
        if (const handle* h = find(fd); h != nullptr && h->what == kind::node) forget(fd);  // closed behind the layer's back
        return nullptr;
    }
    return node_of(fd, st);
}

void adopt_inherited() {
    if (machine_root() == nullptr) return;
    // Every number first, then each looked at: the look opens descriptors of its own.
    struct numbers {
        int fds[256];
        size_t count = 0;
    } found;
    each_open_descriptor(
        [](int fd, void* context) {
            auto& n = *static_cast<numbers*>(context);
            // Numbers past the 256th are skipped here; node_of can still recognise such a
            // descriptor when it is asked about it.
            if (n.count < std::size(n.fds)) n.fds[n.count++] = fd;
        },
        &found);
    for (size_t i = 0; i < found.count; ++i) node_of(found.fds[i]);
}

void show_as_node(struct stat64* st, const device_id& node) {
    // A link's own mode says nothing of the device, so a node without content shows 0660.
    // Otherwise the content's bits stay, less the mark: 0100640 with the mark set becomes 060640
    // for a block device.
    const mode_t permissions = S_ISLNK(st->st_mode) ? 0660 : st->st_mode & 07777 & ~device_mark;
    st->st_mode = (node.type == 'c' ? S_IFCHR : S_IFBLK) | permissions;
    st->st_rdev = makedev(node.major, node.minor);
    st->st_size = 0;
    st->st_blocks = 0;
}

void adjust_if_node(const char* real, struct stat64* st) {
    if (S_ISLNK(st->st_mode)) {
        // lstat of the link: the node's own status is its device's.
        const auto node = read_node_link(real);
        if (!node) return;
        struct stat64 device;
        const int saved = errno;
        // Owner and times come from the content file if it can be reached and has the mark.
        // Otherwise the link's own status is the base, and show_as_node gives it 0660.
        if (syscall(SYS_newfstatat, AT_FDCWD, real, &device, 0) == 0 && may_be_node(device)) *st = device;
        errno = saved;
        show_as_node(st, *node);
    } else if (S_ISREG(st->st_mode)) {
        auto node = read_node_link(real);
        if (!node && may_be_node(*st)) node = device_behind(real);
        if (node) show_as_node(st, *node);
    }
}

void adjust_if_node(const handle& dir, const char* path, struct stat64* st) {
    if (!S_ISLNK(st->st_mode) && !S_ISREG(st->st_mode)) return;
    char buf[real_path_max];
    if (join_clean(dir.path, path, buf, sizeof buf) ||
        (joined(dir.path, path, buf, sizeof buf) && below_root(dir.root, buf)))
        adjust_if_node(buf, st);
}

bool stat_dangling_node(const char* real, struct stat64* st) {
    const auto node = read_node_link(real);
    if (!node) return false;
    const int saved = errno;
    // The target is missing, so the link itself is asked; the owner and times shown are therefore
    // the link's.
    if (syscall(SYS_newfstatat, AT_FDCWD, real, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    errno = saved;
    show_as_node(st, *node);
    return true;
}

void type_entry(const handle& dir, const char* name, unsigned char* type) {
    char buf[real_path_max];
    // On disk a node is a link, so entries of other types are left as they are without a lookup.
    if (*type != DT_LNK || !join_clean(dir.path, name, buf, sizeof buf)) return;
    if (const auto node = read_node_link(buf)) *type = node->type == 'c' ? DT_CHR : DT_BLK;
}

}  // namespace mdsim::emulation
