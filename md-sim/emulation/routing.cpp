// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/routing.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "emulation/guard.h"
#include "emulation/root.h"
#include "machine/initial_exec_tls.h"
#include "machine/machine_lock.h"
#include "machine/routes.h"
#include "machine/sysfs_tree.h"

namespace mdsim::emulation {

namespace {

bool starts_component(const char* path, std::string_view name) {
    return std::strncmp(path + 1, name.data(), name.size()) == 0 &&
           (path[1 + name.size()] == '/' || path[1 + name.size()] == '\0');
}

// The path is the tree or below it (tree: an absolute path, "/sys/block").
bool starts_tree(const char* path, std::string_view tree) {
    return std::strncmp(path, tree.data(), tree.size()) == 0 && (path[tree.size()] == '/' || path[tree.size()] == '\0');
}

}  // namespace

bool may_route(const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    if (starts_component(path, "proc") || starts_component(path, "dev") || starts_component(path, "var")) return true;
    // Of /sys and /run only the machine's views, so that the rest of them
    // costs a few compares more.
    if (starts_component(path, "sys") || starts_component(path, "run"))
        for (const std::string_view tree : view_trees)
            if (starts_tree(path, tree)) return true;
    // Lexically clean ("//", "." and ".." all need "//" or "/."): the first
    // component is what it says, and it is none of the redirected ones.
    for (const char* p = path; *p != '\0'; ++p)
        if (p[0] == '/' && (p[1] == '/' || p[1] == '.')) return true;
    return false;
}

namespace {

// Whether the rendered files were found older than the state and could not
// be made again, at this process's last look.
std::atomic<bool> view_not_made{false};

}  // namespace

void make_view_current(const char* root) {
    bool stale;
    {
        guard g;
        stale = view_stale(root);
    }
    bool made = true;
    if (stale) with_driver_lock(root, [&](machine_lock& lock, int wait) { made = refresh_view(root, lock, wait); });
    view_not_made.store(!made);
}

bool view_unserved() { return view_not_made.load(); }

where route(const char* path, char* real, size_t real_size) {
    if (!may_route(path)) return where::pass;
    const char* root = machine_root();
    if (root == nullptr) return where::pass;
    // Fixed buffers all the way: no guard, nothing allocated, so that a
    // handler may open /dev/null or stat /var/tmp while its thread allocates.
    switch (route_into(root, path, real, real_size)) {
    case route_kind::pass:
        return where::pass;
    case route_kind::mdstat:
        return where::mdstat;
    case route_kind::redirect:
        break;
    case route_kind::view:
        // The layer's own calls (making the files, naming a path back) use
        // them as they are.
        if (!inside()) make_view_current(root);
        break;
    }
    return where::redirect;
}

namespace {

// The working directory as this thread last asked the kernel, and what it
// is to the machine that was named then. Bumped by every change the layer
// sees; a thread's copy is good while the generation and the machine are
// the ones it was made for.
std::atomic<uint64_t> cwd_generation{1};
constexpr size_t cwd_max = 1024;  // longer working directories are not followed
struct cwd_cache {
    uint64_t generation = 0;
    const char* root = nullptr;  // MDSIM_ROOT's value when made
    bool known = false;          // the directory fits in path
    bool machine = false;        // a directory of the machine: path + offset is its name there
    bool near = false;           // "/", /proc, or a real directory the machine claims (/dev...)
    size_t offset = 0;
    char path[cwd_max];
};
MDSIM_TLS cwd_cache cwd;

bool has_dot_dot(const char* path) {
    for (const char* p = path; *p != '\0'; ++p)
        if (p[0] == '.' && p[1] == '.' && (p == path || p[-1] == '/') && (p[2] == '/' || p[2] == '\0')) return true;
    return false;
}

void fill_cwd(const char* root, uint64_t generation) {
    guard g;
    cwd_cache& c = cwd;
    c.generation = generation;
    c.root = root;
    c.known = false;
    c.machine = false;
    c.near = false;
    const int saved = errno;
    const long n = syscall(SYS_getcwd, c.path, sizeof c.path);
    errno = saved;
    if (n <= 0 || c.path[0] != '/') return;
    c.known = true;
    c.offset = machine_prefix(c.path);
    c.machine = c.offset > 0;
    // "/" and /proc hold the machine's trees and its status file; a real
    // directory the machine claims (the real /dev, say) stands for the
    // machine's. Relative names from anywhere else need a ".." to get there.
    char real[real_path_max];
    c.near = !c.machine && (c.path[1] == '\0' || std::strcmp(c.path, "/proc") == 0 || route(c.path, real) != where::pass);
}

}  // namespace

size_t machine_prefix(const char* path) {
    const char* root = machine_root();
    if (root == nullptr || path == nullptr) return 0;
    const size_t length = std::strlen(root);
    if (std::strncmp(path, root, length) != 0 || path[length] != '/') return 0;
    char real[real_path_max];
    if (route(path + length, real) != where::redirect || std::strcmp(real, path) != 0) return 0;
    return length;
}

void show_simulated(char* path) {
    if (const size_t n = machine_prefix(path); n > 0) std::memmove(path, path + n, std::strlen(path + n) + 1);
}

void cwd_changed() { cwd_generation.fetch_add(1, std::memory_order_acq_rel); }

where route_at(int dirfd, const char*& path, char* real, size_t real_size) {
    if (path == nullptr) return where::pass;
    if (path[0] == '/') return route(path, real, real_size);
    if (dirfd != AT_FDCWD || path[0] == '\0') return where::pass;
    const char* root = machine_root();
    if (root == nullptr) return where::pass;
    const uint64_t generation = cwd_generation.load(std::memory_order_acquire);
    if (cwd.generation != generation || cwd.root != root) fill_cwd(root, generation);
    const cwd_cache& c = cwd;
    if (!c.known || (!c.machine && !c.near && !has_dot_dot(path))) return where::pass;
    // The directory and the name joined by hand: no stdio on a path a
    // signal handler may take.
    char joined[real_path_max];
    const char* dir = c.path + (c.machine ? c.offset : 0);
    const size_t dir_length = dir[1] == '\0' ? 0 : std::strlen(dir);
    const size_t name_length = std::strlen(path);
    if (dir_length + 1 + name_length >= sizeof joined) return where::pass;
    std::memcpy(joined, dir, dir_length);
    joined[dir_length] = '/';
    std::memcpy(joined + dir_length + 1, path, name_length + 1);
    const where w = route(joined, real, real_size);
    if (w != where::pass || !c.machine) return w;
    // Out of the machine from one of its directories: the real file of that name.
    guard g;
    const std::string clean = normalize_path(joined);
    if (clean.size() >= real_size) return where::pass;
    std::memcpy(real, clean.c_str(), clean.size() + 1);
    path = real;
    return where::pass;
}

namespace {

// dir/name as it is, in buf; false when it does not fit.
bool concatenated(const std::string& dir, const char* name, char* buf, size_t size) {
    const size_t length = std::strlen(name);
    if (dir.size() + 1 + length >= size) return false;
    std::memcpy(buf, dir.data(), dir.size());
    buf[dir.size()] = '/';
    std::memcpy(buf + dir.size() + 1, name, length + 1);
    return true;
}

}  // namespace

bool joined(const std::string& dir, const char* name, char* buf, size_t size) {
    return concatenated(dir, name, buf, size) &&
           clean_path(std::string_view(buf, dir.size() + 1 + std::strlen(name)), buf, size) >= 0;
}

bool below_root(std::string_view root, std::string_view real) {
    return !root.empty() && real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

bool join_clean(const std::string& dir, const char* name, char* buf, size_t size) {
    if (name[0] == '.') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (p[0] == '/' && (p[1] == '/' || p[1] == '.' || p[1] == '\0')) return false;
    return concatenated(dir, name, buf, size);
}

bool is_descriptor_link(const char* path) {
    return std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/dev/fd/", 8) == 0;
}

}  // namespace mdsim::emulation
