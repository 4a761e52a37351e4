// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/machine_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "machine/capabilities.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/machine_lock.h"
#include "machine/mdstat_file.h"
#include "machine/root_files.h"
#include "machine/state_store.h"
#include "machine/sysfs_tree.h"

namespace mdsim {

namespace {

// The trees the namespace replaces with the machine's: a machine inside one
// of them would vanish from its own view (/dev/shm stays the host's).
constexpr std::string_view replaced_trees[] = {"/dev", "/sys", "/run", "/proc"};
// Where the new root is built: a tmpfs mounted over it for the time of the
// building, in the namespace only.
constexpr char build_base[] = "/tmp";
// The host's root while the new one is built, and the new one.
constexpr char old_root[] = "/oldroot";
constexpr char new_root[] = "/newroot";

bool below(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string failed_step(const std::string& what) { return what + ": " + std::strerror(errno); }

// The kind of file at path, not following a last link; 0 when there is none.
mode_t kind_at(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

bool write_proc_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text);
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// What is at path below root, made when missing by make (in its directory,
// a descriptor; name: path's last part): 0 when it is there as wanted (of
// kind), else the errno.
// also: a kind taken as well (0: none).
template <typename Make>
int ensure_below(const char* root, std::string_view path, mode_t kind, Make make, mode_t also = 0) {
    // Found as wanted by one look (mdsim create made it): nothing is written,
    // and what is mounted later is opened without following a link.
    if (const mode_t found = kind_at(std::string(root) + std::string(path)); found == kind || (also != 0 && found == also))
        return 0;
    std::string_view name;
    const int dir = open_parent_below(root, path, true, name);
    if (dir < 0) return errno;
    const std::string last(name);
    struct stat st;
    int err = 0;
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        err = (st.st_mode & S_IFMT) == kind || (also != 0 && (st.st_mode & S_IFMT) == also) ? 0
              : S_ISLNK(st.st_mode)                                                       ? ELOOP
              : S_ISDIR(st.st_mode)                                                       ? EISDIR
                                                                                          : ENOTDIR;
    else if (errno != ENOENT || make(dir, last.c_str()) != 0)
        err = errno;
    close(dir);
    return err;
}

// A file to mount over, made empty; device: the host's device itself, as a
// machine's namespace shows its own /dev to an mdsim run inside it, is one.
int ensure_file(const char* root, std::string_view path, bool device = false) {
    return ensure_below(
        root, path, S_IFREG,
        [](int dir, const char* name) {
            const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            return fd < 0 ? -1 : close(fd);
        },
        device ? S_IFCHR : 0);
}

int ensure_dir(const char* root, std::string_view path) {
    if (kind_at(std::string(root) + std::string(path)) == S_IFDIR) return 0;
    const int fd = open_dir_below(root, path, true);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

int ensure_link(const char* root, std::string_view path, const char* target) {
    return ensure_below(root, path, S_IFLNK,
                        [target](int dir, const char* name) { return symlinkat(target, dir, name); });
}

std::string dev_entry(std::string_view name) { return std::string(machine_dev_tree) + "/" + std::string(name); }

// Each mount point the namespace needs, as make_namespace_mount_points says;
// errno kept when one cannot be.
std::string make_mount_points_below(const std::string& root) {
    const char* r = root.c_str();
    auto refused = [&](std::string_view path, int err, bool directory) {
        errno = err;
        return refusal(root, path, err, directory);
    };
    for (const std::string_view dir : {machine_dev_tree, sys_dir, mdadm_run_dir})
        if (const int err = ensure_dir(r, dir); err != 0) return refused(dir, err, true);
    for (const std::string_view name : kept_host_devices) {
        const std::string host = "/dev/" + std::string(name);
        const mode_t kind = kind_at(host);
        char target[PATH_MAX];
        const ssize_t n = kind == S_IFLNK ? readlink(host.c_str(), target, sizeof target - 1) : 0;
        if (n < 0 || kind == 0) continue;
        target[n] = '\0';
        if (const int err =
                kind == S_IFLNK ? ensure_link(r, dev_entry(name), target) : ensure_file(r, dev_entry(name), true);
            err != 0)
            return refused(dev_entry(name), err, false);
    }
    for (const std::string_view name : kept_host_dev_trees)
        if (kind_at("/dev/" + std::string(name)) == S_IFDIR)
            if (const int err = ensure_dir(r, dev_entry(name)); err != 0) return refused(dev_entry(name), err, true);
    for (const dev_link& link : dev_links)
        if (const int err = ensure_link(r, dev_entry(link.name), std::string(link.target).c_str()); err != 0)
            return refused(dev_entry(link.name), err, false);
    if (kind_at(std::string(var_run_dir)) == S_IFLNK) {
        const int fd = open_dir_below(r, var_run_dir, false);
        DIR* d = fd < 0 ? nullptr : fdopendir(fd);
        if (fd >= 0 && d == nullptr) close(fd);
        for (const dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
            if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
            const std::string below_root = std::string(mdadm_run_dir) + "/" + e->d_name;
            if (const int err = ensure_dir(r, below_root); err != 0) {
                closedir(d);
                return refused(below_root, err, true);
            }
        }
        if (d != nullptr) closedir(d);
    }
    if (kind_at(std::string(mdadm_conf_dir)) == S_IFDIR)
        if (const int err = ensure_dir(r, mdadm_conf_dir); err != 0) return refused(mdadm_conf_dir, err, true);
    if (kind_at(std::string(mdadm_conf_file)) != 0)
        if (const int err = ensure_file(r, mdadm_conf_file); err != 0) return refused(mdadm_conf_file, err, false);
    return {};
}

// The rendered files and the status text made current, so that a program
// the preload does not reach reads the machine as it is. Without waiting for
// the driver's lock: each file is replaced whole, and the stamp says for which
// state. Files that cannot be made are not the namespace's concern: a program
// opening them through the preload is told, as without it.
void make_files_current(const std::string& root) {
    machine_lock unheld;
    refresh_view(root, unheld, 0);
    if (kind_at(std::string(raw_mdstat_file)) == 0) return;
    std::string error;
    if (const auto s = load_state(root, error)) write_mdstat_text(root, *s);
}

// A file or directory opened to be mounted from or over, never through a
// link; its path as the kernel resolves a descriptor.
class pinned {
public:
    explicit pinned(int fd) : fd_(fd) {}
    ~pinned() {
        if (fd_ >= 0) close(fd_);
    }
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Where the kernel without the descriptor-based mount calls finds it.
    std::string path() const { return std::string(old_root) + "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

int open_path(const std::string& path) { return open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }

// A copy of the tree at from, with everything mounted below it, mounted over
// to: by descriptor, so that neither a link nor the host's /proc (which may
// be anything, as in a container) comes between; through /proc/self/fd where
// the kernel has no such calls.
int bind_tree(const pinned& from, const pinned& to) {
    const long tree =
        syscall(SYS_open_tree, from.fd(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH);
    if (tree < 0 && errno == ENOSYS)
        return mount(from.path().c_str(), to.path().c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    if (tree < 0) return -1;
    const long rc =
        syscall(SYS_move_mount, tree, "", to.fd(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
    const int err = errno;
    close(static_cast<int>(tree));
    errno = err;
    return static_cast<int>(rc);
}

// The building of the new root: each step's failure is kept as the reason.
struct builder {
    std::string host_root;     // the machine's directory through the old root
    std::string machine_root;  // the machine's directory as the program knows it
    std::string error;

    bool bind(const pinned& from, const std::string& what, const std::string& to) {
        if (!error.empty()) return false;
        const pinned target(open_path(to));
        if (!from.ok() || !target.ok() || bind_tree(from, target) != 0) {
            error = failed_step("mount " + what + " on " + to.substr(sizeof new_root - 1));
            return false;
        }
        return true;
    }
    // A host path (below the old root) over the same path of the new root.
    bool bind_host(const std::string& path) {
        const std::string from = std::string(old_root) + path;
        return bind(pinned(open_path(from)), path, std::string(new_root) + path);
    }
    // The machine's directory or file at below_root over path of the new root.
    bool bind_machine(std::string_view below_root, bool directory, const std::string& path) {
        const int fd = directory ? open_dir_below(host_root.c_str(), below_root, false)
                                 : open_below(host_root.c_str(), below_root, O_PATH, 0);
        struct stat st;
        if (fd >= 0 && !directory && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            errno = ELOOP;
            error = refusal(machine_root, below_root, errno, false);
            return false;
        }
        if (fd < 0) {
            error = refusal(machine_root, below_root, errno, directory);
            return false;
        }
        return bind(pinned(fd), machine_root + std::string(below_root), std::string(new_root) + path);
    }
};

// The host's top level in the new root: its directories mounted there, its
// links copied, save the trees the machine's own replace.
bool add_host_top_level(builder& b) {
    DIR* d = opendir(old_root);
    if (d == nullptr) {
        b.error = failed_step(std::string("open ") + old_root);
        return false;
    }
    for (const dirent* e; b.error.empty() && (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "dev" || name == "sys" || name == "run") continue;
        const std::string from = std::string(old_root) + "/" + name;
        const std::string to = std::string(new_root) + "/" + name;
        const mode_t kind = kind_at(from);
        if (kind == S_IFLNK) {
            char target[PATH_MAX];
            const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n > 0) target[n] = '\0';
            if (n <= 0 || symlink(target, to.c_str()) != 0) b.error = failed_step("link /" + name);
        } else if (kind == S_IFDIR) {
            if (mkdir(to.c_str(), 0755) != 0) b.error = failed_step("mkdir /" + name);
            b.bind_host("/" + name);
        } else if (kind != 0) {
            const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) b.error = failed_step("make /" + name);
            if (fd >= 0) close(fd);
            b.bind_host("/" + name);
        }
    }
    closedir(d);
    return b.error.empty();
}

// The machine's /dev, /sys, /run, /etc/mdadm and procfs files over the new
// root's, with what every program needs of the host's /dev.
bool add_machine(builder& b) {
    for (const char* dir : {"/dev", "/sys", "/run", "/mdsim"})
        if (mkdir((std::string(new_root) + dir).c_str(), 0755) != 0 && errno != EEXIST) {
            b.error = failed_step(std::string("mkdir ") + dir);
            return false;
        }
    b.bind_machine(machine_dev_tree, true, "/dev");
    for (const std::string_view name : kept_host_devices)
        if (const std::string path = "/dev/" + std::string(name);
            kind_at(std::string(old_root) + path) != 0 && kind_at(std::string(old_root) + path) != S_IFLNK)
            b.bind_host(path);
    for (const std::string_view name : kept_host_dev_trees)
        if (const std::string path = "/dev/" + std::string(name); kind_at(std::string(old_root) + path) == S_IFDIR)
            b.bind_host(path);
    b.bind_machine(sys_dir, true, "/sys");
    b.bind_machine(mdadm_run_dir, true, "/run");
    b.bind_machine(driver_dir, true, std::string(driver_dir));
    const mode_t var_run = kind_at(std::string(old_root) + std::string(var_run_dir));
    if (var_run == S_IFDIR) {
        b.bind_machine(var_run_dir, true, std::string(var_run_dir));
    } else if (var_run == S_IFLNK) {
        DIR* d = opendir((b.host_root + std::string(var_run_dir)).c_str());
        for (const dirent* e; d != nullptr && b.error.empty() && (e = readdir(d)) != nullptr;)
            if (e->d_type == DT_DIR && e->d_name[0] != '.')
                b.bind_machine(std::string(var_run_dir) + "/" + e->d_name, true,
                               std::string(mdadm_run_dir) + "/" + e->d_name);
        if (d != nullptr) closedir(d);
    }
    b.bind_machine(partitions_file, false, std::string(partitions_file));
    b.bind_machine(diskstats_file, false, std::string(diskstats_file));
    if (kind_at(std::string(old_root) + std::string(raw_mdstat_file)) != 0) {
        const bool raw = kind_at(b.host_root + std::string(raw_mdstat_file)) != 0;
        b.bind_machine(raw ? raw_mdstat_file : mdstat_text_file, false, std::string(raw_mdstat_file));
    }
    // The machine's /dev by its path below ROOT (which the preload sends
    // /dev to) as the namespace's /dev is, the host's devices in it.
    b.bind(pinned(open_path(std::string(new_root) + "/dev")), "/dev",
           std::string(new_root) + b.machine_root + std::string(machine_dev_tree));
    if (kind_at(std::string(old_root) + std::string(mdadm_conf_dir)) == S_IFDIR)
        b.bind_machine(mdadm_conf_dir, true, std::string(mdadm_conf_dir));
    if (kind_at(std::string(old_root) + std::string(mdadm_conf_file)) != 0)
        b.bind_machine(mdadm_conf_file, false, std::string(mdadm_conf_file));
    return b.error.empty();
}

int pivot_root(const char* new_root_dir, const char* put_old) {
    return static_cast<int>(syscall(SYS_pivot_root, new_root_dir, put_old));
}

// The new root's tmpfs in place and the host's root moved below it: false,
// with every step undone, when the system does not allow it.
bool start_building(std::string& error) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = failed_step("mount --make-rprivate /");
        return false;
    }
    if (mount("tmpfs", build_base, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        error = failed_step(std::string("mount tmpfs on ") + build_base);
        return false;
    }
    const std::string base = build_base;
    if (chdir(build_base) != 0 || mkdir((base + new_root).c_str(), 0755) != 0 ||
        mkdir((base + old_root).c_str(), 0755) != 0 ||
        mount((base + new_root).c_str(), (base + new_root).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        pivot_root(".", old_root + 1) != 0) {
        error = failed_step("pivot_root");
        const int err = errno;
        if (chdir("/") == 0) umount2(build_base, MNT_DETACH);
        errno = err;
        return false;
    }
    return chdir("/") == 0 || (error = failed_step("chdir /"), false);
}

// Into the new root, the old one let go, back in the working directory.
bool finish_building(const std::string& cwd, std::string& error) {
    if (umount2(old_root, MNT_DETACH) != 0) return error = failed_step(std::string("umount ") + old_root), false;
    if (chdir(new_root) != 0 || pivot_root(".", ".") != 0 || umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
        return error = failed_step("pivot_root"), false;
    if (chdir(cwd.c_str()) != 0) return error = "the working directory " + cwd + ": " + std::strerror(errno), false;
    return true;
}

}  // namespace

std::string make_namespace_mount_points(const std::string& root, int& err) {
    std::string error = make_mount_points_below(root);
    err = error.empty() ? 0 : errno;
    return error;
}

std::string namespace_obstacle(const std::string& root) {
    for (const std::string_view tree : replaced_trees)
        if (below(root, tree) && !below(root, "/dev/shm"))
            return root + " lies below " + std::string(tree) + ", which the machine's own replaces";
    return {};
}

namespace_entry enter_namespace(const std::string& root) {
    using outcome = namespace_entry::outcome;
    if (std::string why = namespace_obstacle(root); !why.empty()) return {outcome::not_made, why};
    make_files_current(root);
    // A machine of another user's, made before they were made at its making,
    // cannot have them.
    int err = 0;
    if (std::string why = make_namespace_mount_points(root, err); !why.empty())
        return {err == EACCES || err == EPERM || err == EROFS ? outcome::not_made : outcome::failed, why};
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {outcome::failed, failed_step("the working directory")};
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool user = !holds_capability(CAP_SYS_ADMIN);
    if (unshare(CLONE_NEWNS | (user ? CLONE_NEWUSER : 0)) != 0) return {outcome::not_made, failed_step("unshare")};
    // The caller is the namespace's root; its groups cannot be mapped.
    if (user && (!write_proc_file("/proc/self/setgroups", "deny") ||
                 !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                 !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
        return {outcome::failed, failed_step("the user namespace's map")};
    std::string error;
    if (!start_building(error)) return {outcome::not_made, error};
    builder b{std::string(old_root) + root, root, {}};
    if (!add_host_top_level(b) || !add_machine(b) || !finish_building(cwd, b.error)) return {outcome::failed, b.error};
    return {};
}

}  // namespace mdsim
