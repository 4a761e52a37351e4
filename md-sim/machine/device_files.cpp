// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/device_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "machine/root_files.h"

namespace mdsim {

namespace {

// Turns device numbers into names and link targets and back, and makes the files and links that
// carry them. The name, such as b8:17, joins the parts: make_device creates a content file under
// it, make_node points a link at that file, and read_node_link gets the number back from the
// link's text without opening the content. device_of_real_path goes the other way, from a content
// file's path to its number. What the format functions write, the parse functions must accept, as
// the name is where type and number are kept.
constexpr std::string_view target_tail = device_link_tail;
constexpr size_t path_room = 8192;

// Takes a decimal number off the front of text and leaves the rest there. A leading zero passes
// only as a lone 0, at the end or before a colon, so each number has one spelling: 8 is read, 08
// is refused. from_chars refuses a value too large for unsigned.
bool take_number(std::string_view& text, unsigned& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9' || (text[0] == '0' && text.size() > 1 && text[1] != ':'))
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

// root + devices_dir [+ "/" + name] in buf; false when it does not fit.
bool device_path(const char* root, const device_id* node, char* buf, size_t size) {
    const size_t root_length = std::strlen(root);
    // Reserves room for the slash and the longest name, terminator included, even when node is
    // null, so the copies below need no checks of their own.
    if (root_length + devices_dir.size() + 1 + device_name_max > size) return false;
    std::memcpy(buf, root, root_length);
    std::memcpy(buf + root_length, devices_dir.data(), devices_dir.size());
    size_t at = root_length + devices_dir.size();
    if (node != nullptr) {
        buf[at++] = '/';
        at += format_device_name(*node, buf + at);
    }
    buf[at] = '\0';
    return true;
}

// Whether real, a device's content as the kernel names it, lies in the
// devices directory of the machine at root: by name, or (the machine named
// through a link) by what that directory is.
bool in_machine_devices(const char* root, std::string_view real) {
    const size_t root_length = std::strlen(root);
    // The slash after the directory's name is required, or a sibling such as /mdsim/devices2 would
    // match too.
    if (real.starts_with(std::string_view(root, root_length)) && real.substr(root_length).starts_with(devices_dir) &&
        real.size() > root_length + devices_dir.size() && real[root_length + devices_dir.size()] == '/')
        return true;
    char dir[path_room];
    char own[path_room];
    const size_t slash = real.rfind('/');
    if (slash == std::string_view::npos || slash >= sizeof dir || !device_path(root, nullptr, own, sizeof own))
        return false;
    // real is a view without a terminator, so its directory part is copied out before a system
    // call can take it.
    std::memcpy(dir, real.data(), slash);
    dir[slash] = '\0';
    struct stat a;
    struct stat b;
    const int saved = errno;
    // Flags of 0 follow links, so two spellings of one directory give the same device and inode
    // numbers.
    const bool same = syscall(SYS_newfstatat, AT_FDCWD, dir, &a, 0) == 0 &&
                      syscall(SYS_newfstatat, AT_FDCWD, own, &b, 0) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    errno = saved;
    return same;
}

// Directories between the machine's own and the last component of path.
size_t depth_of(std::string_view path) {
    size_t depth = 0;
    // Starting at 1 leaves out the leading slash, and a run of slashes counts once: /dev/sdb1
    // gives 1, /dev/md/home gives 2.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' && path[i - 1] != '/') ++depth;
    return depth;
}

}  // namespace

size_t format_device_name(const device_id& node, char* buf) {
    char* p = buf;
    *p++ = node.type;
    // The end given to to_chars keeps a byte back for the terminator. The longest name takes 1 +
    // 10 + 1 + 10 = 22 characters, so neither number can run out of room.
    p = std::to_chars(p, buf + device_name_max - 1, node.major).ptr;
    *p++ = ':';
    p = std::to_chars(p, buf + device_name_max - 1, node.minor).ptr;
    *p = '\0';
    return static_cast<size_t>(p - buf);
}

std::string device_name_of(const device_id& node) {
    char buf[device_name_max];
    return std::string(buf, format_device_name(node, buf));
}

std::optional<device_id> parse_device_name(std::string_view name) {
    // The shortest valid name, b0:0, has four characters.
    if (name.size() < 4 || (name[0] != 'b' && name[0] != 'c')) return std::nullopt;
    device_id node;
    node.type = name[0];
    name.remove_prefix(1);
    if (!take_number(name, node.major) || !name.starts_with(':')) return std::nullopt;
    name.remove_prefix(1);
    // Text left after the minor number makes the whole name invalid, so b8:17x names no device.
    if (!take_number(name, node.minor) || !name.empty()) return std::nullopt;
    return node;
}

bool format_node_target(std::string_view path, const device_id& node, char* buf, size_t size) {
    const size_t depth = depth_of(path);
    // Each "../" takes 3 bytes and device_name_max covers the terminator: for /dev/md/home the
    // check asks for 2 * 3 + 14 + 24 = 44 bytes.
    if (depth * 3 + target_tail.size() + device_name_max > size) return false;
    char* p = buf;
    for (size_t i = 0; i < depth; ++i, p += 3) std::memcpy(p, "../", 3);
    std::memcpy(p, target_tail.data(), target_tail.size());
    format_device_name(node, p + target_tail.size());
    return true;
}

std::optional<device_id> parse_node_target(std::string_view target) {
    while (target.starts_with("../")) target.remove_prefix(3);
    if (!target.starts_with(target_tail)) return std::nullopt;
    return parse_device_name(target.substr(target_tail.size()));
}

bool node_target_fits(std::string_view path, std::string_view target) {
    const size_t depth = depth_of(path);
    // Takes off exactly depth parts, so that one too many fails at the tail below: at /dev/sdb1,
    // ../mdsim/devices/b8:17 fits and ../../mdsim/devices/b8:17 does not.
    for (size_t i = 0; i < depth; ++i, target.remove_prefix(3))
        if (!target.starts_with("../")) return false;
    return target.starts_with(target_tail) && parse_device_name(target.substr(target_tail.size())).has_value();
}

std::optional<device_id> read_node_link(const char* real_path) {
    const int saved = errno;
    char target[128];
    const long n = syscall(SYS_readlinkat, AT_FDCWD, real_path, target, sizeof target);
    errno = saved;
    // readlinkat adds no terminator and cuts a long target without an error, so a full buffer may
    // hold a cut name and is refused. A path that is no link has failed with -1.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
    return parse_node_target(std::string_view(target, static_cast<size_t>(n)));
}

std::optional<device_id> device_of_real_path(std::string_view real) {
    const size_t slash = real.rfind('/');
    // Without this check the subtraction below would wrap around when less text than devices_dir
    // stands before the last slash.
    if (slash == std::string_view::npos || slash < devices_dir.size()) return std::nullopt;
    if (real.substr(slash - devices_dir.size(), devices_dir.size()) != devices_dir) return std::nullopt;
    return parse_device_name(real.substr(slash + 1));
}

std::optional<device_id> machine_device_of_real_path(const char* root, std::string_view real) {
    const std::optional<device_id> node = device_of_real_path(real);
    // The text is parsed first, so the directory is compared only for a path that already names a
    // device.
    return node && in_machine_devices(root, real) ? node : std::nullopt;
}

int make_device(const char* root, const device_id& node, unsigned permissions, bool exact, uint64_t size) {
    // Machines made before devices had content have no such directory yet,
    // one built piece by piece not even the machine's own.
    const int dir = open_dir_below(root, devices_dir, true);
    if (dir < 0) return -1;
    char name[device_name_max];
    format_device_name(node, name);
    // O_EXCL makes the creation itself the test for an existing file: of several callers at once
    // one creates it, and the others get EEXIST, which counts as success and leaves that file's
    // size and permissions alone.
    const long fd = syscall(SYS_openat, dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            permissions & 0777);
    if (fd < 0) {
        const int err = errno;
        syscall(SYS_close, dir);
        errno = err;
        return err == EEXIST ? 0 : -1;
    }
    // The permissions (as the umask left them unless exact), with the mark,
    // which open may drop.
    struct stat st;
    int err = 0;
    // With permissions 0660 and a umask of 022 the file was opened as 0640 and ends as 01640; with
    // exact it ends as 01660. A size of 0 needs no ftruncate, as the file is new.
    if (syscall(SYS_fstat, fd, &st) != 0 ||
        syscall(SYS_fchmod, fd, ((exact ? permissions : st.st_mode) & 0777) | device_mark) != 0 ||
        (size > 0 && syscall(SYS_ftruncate, fd, size) != 0))
        err = errno;
    syscall(SYS_close, fd);
    // A half-prepared file must not stay: the next call would meet EEXIST and take it for
    // finished.
    if (err != 0) syscall(SYS_unlinkat, dir, name, 0);
    syscall(SYS_close, dir);
    errno = err;
    return err != 0 ? -1 : 0;
}

int make_node(const char* root, const char* path, const char* real, const device_id& node, unsigned permissions,
              bool exact) {
    char target[path_room];
    if (!format_node_target(path, node, target, sizeof target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The node's directory reached without a link, when it lies in the
    // machine: the link is the driver's own write.
    const size_t root_length = std::strlen(root);
    // The character after root must be a slash, or root /m1 would claim /m10/dev/sdb1.
    const bool below = std::strncmp(real, root, root_length) == 0 && real[root_length] == '/';
    std::string_view name = real;
    const int dir = below ? open_parent_below(root, real + root_length, false, name) : AT_FDCWD;
    if (dir < 0) return -1;
    char last[path_room];
    const size_t length = std::min(name.size(), sizeof last - 1);
    std::memcpy(last, name.data(), length);
    last[length] = '\0';
    // A name that exists is refused before any device is made for it.
    struct stat st;
    long rc = -1;
    // The content is made before the link, so the link never appears ahead of its device.
    // symlinkat refuses an existing name as well, which covers one that turns up after this check.
    if (syscall(SYS_newfstatat, dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
    else if (make_device(root, node, permissions, exact, default_size(node)) == 0)
        rc = syscall(SYS_symlinkat, target, dir, last);
    if (dir != AT_FDCWD) {
        // close may change errno, which tells the caller why the node was not made.
        const int err = errno;
        syscall(SYS_close, dir);
        errno = err;
    }
    return rc == 0 ? 0 : -1;
}

std::optional<std::string> device_name(const std::string& root, unsigned major, unsigned minor) {
    std::error_code ec;
    // The order of the walk is unspecified, so when several nodes share the number, the first one
    // met gives the name. An error in advancing ends the search with nothing found.
    for (std::filesystem::recursive_directory_iterator it(root + std::string(machine_dev_tree), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const auto node = read_node_link(it->path().c_str());
        if (node && node->type == 'b' && node->major == major && node->minor == minor)
            return it->path().filename().string();
    }
    return std::nullopt;
}

}  // namespace mdsim
