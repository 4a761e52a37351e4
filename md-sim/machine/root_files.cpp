// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/root_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/file_io.h"
#include "machine/layout.h"

namespace mdsim {

namespace {

// O_NOFOLLOW makes each step of a walk refuse a symbolic link. The root directory is opened with
// flags of its own that lack it, so ROOT may itself be reached through a link.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// Room for a name of 255 bytes and its terminator. The header spells the same size as 256 in
// tree_writer::parent_of, so the two must change together.
constexpr size_t name_room = 256;

// Used on the way out of failed calls, where the caller still has to read the errno of the call
// that failed and not that of the close.
void close_keeping_errno(long fd) {
    const int saved = errno;
    syscall(SYS_close, fd);
    errno = saved;
}

// One component below the directory at fd: ELOOP for a link (O_NOFOLLOW
// gives it), ENOTDIR for another file.
long open_component(long fd, const char* name, bool make) {
    long next = syscall(SYS_openat, fd, name, dir_flags);
    // EEXIST counts as success because another process may make the directory between the two
    // calls. The second open still applies dir_flags, so whatever was put there is checked like
    // any other component.
    if (next < 0 && errno == ENOENT && make && (syscall(SYS_mkdirat, fd, name, 0755) == 0 || errno == EEXIST))
        next = syscall(SYS_openat, fd, name, dir_flags);
    // O_DIRECTORY answers ENOTDIR for a link too: told apart here.
    struct stat st;
    if (next < 0 && errno == ENOTDIR && syscall(SYS_newfstatat, fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP;
    return next;
}

// A part of a path as a C string in name: false with errno EISDIR for an
// empty one, ENAMETOOLONG for one longer than a name may be.
bool copy_name(std::string_view part, char (&name)[name_room]) {
    if (part.empty() || part.size() >= name_room) {
        errno = part.empty() ? EISDIR : ENAMETOOLONG;
        return false;
    }
    std::memcpy(name, part.data(), part.size());
    name[part.size()] = '\0';
    return true;
}

}  // namespace

// Holds one descriptor at a time: each component is opened from the one before, which is then
// closed. A failure leaves nothing open, but directories already made by make stay.
int open_dir_below(const char* root, std::string_view dir, bool make, size_t* stopped) {
    long fd = syscall(SYS_openat, AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (stopped != nullptr) *stopped = 0;
        return -1;
    }
    size_t at = 0;
    while (at < dir.size()) {
        while (at < dir.size() && dir[at] == '/') ++at;
        // For "/a/b" the first round takes "a" with end 2 and the second takes "b" with end 4. If
        // "b" is the one refused, *stopped is 4, and dir.substr(0, 4) names it. Repeated slashes
        // are skipped, and a trailing one ends the loop.
        const size_t end = std::min(dir.find('/', at), dir.size());
        if (end == at) break;
        char name[name_room];
        if (!copy_name(dir.substr(at, end - at), name)) {
            close_keeping_errno(fd);
            return -1;
        }
        // ".." is refused as a link would be, since the kernel would otherwise step up from the
        // current directory, out of ROOT when taken at the top.
        const long next = std::strcmp(name, "..") == 0 ? (errno = ELOOP, -1L) : open_component(fd, name, make);
        close_keeping_errno(fd);
        if (next < 0) {
            if (stopped != nullptr) *stopped = end;
            return -1;
        }
        fd = next;
        at = end;
    }
    return static_cast<int>(fd);
}

// "/mdsim/log" splits into the directory "/mdsim" and the name "log"; a path without a slash lies
// in root itself. The name is a view into path, so it lives no longer than path does and has no
// terminator of its own.
int open_parent_below(const char* root, std::string_view path, bool make, std::string_view& name, size_t* stopped) {
    const size_t slash = path.rfind('/');
    name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return open_dir_below(root, slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), make,
                          stopped);
}

namespace {

// Calls act(dir_fd, name) for path's last part, name a C string.
template <typename Act>
long at_parent(const char* root, std::string_view path, Act act) {
    std::string_view last;
    const int dir = open_parent_below(root, path, false, last);
    if (dir < 0) return -1;
    char name[name_room];
    if (!copy_name(last, name)) {
        close_keeping_errno(dir);
        return -1;
    }
    const long rc = act(dir, name);
    close_keeping_errno(dir);
    return rc;
}

}  // namespace

int open_below(const char* root, std::string_view path, int flags, mode_t mode) {
    return static_cast<int>(at_parent(root, path, [&](int dir, const char* name) {
        return syscall(SYS_openat, dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
}

int mkdir_below(const char* root, std::string_view path, mode_t mode) {
    return static_cast<int>(
        at_parent(root, path, [&](int dir, const char* name) { return syscall(SYS_mkdirat, dir, name, mode); }));
}

int unlink_below(const char* root, std::string_view path, int flags) {
    return static_cast<int>(
        at_parent(root, path, [&](int dir, const char* name) { return syscall(SYS_unlinkat, dir, name, flags); }));
}

int symlink_below(const char* target, const char* root, std::string_view path) {
    return static_cast<int>(
        at_parent(root, path, [&](int dir, const char* name) { return syscall(SYS_symlinkat, target, dir, name); }));
}

// Reports nothing to the caller, whether or not the text was written. O_RDWR is asked for only
// with a bound, because trimming reads the file back. O_NONBLOCK keeps the open from waiting on a
// FIFO, which the S_ISREG test then turns away.
void append_below(const char* root, std::string_view path, std::string_view text, uint64_t bound) {
    const int fd = open_below(root, path, (bound != 0 ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | O_NONBLOCK, 0644);
    if (fd < 0) return;
    struct stat st;
    bool appended = syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, text);
    if (appended && bound != 0 && syscall(SYS_fstat, fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > bound) {
        // With a bound of 1000 and a size of 1001, the last 500 bytes are read from offset 501.
        // What precedes the first newline is dropped as a probably cut line. Without a newline in
        // that half, the file is left as it is, above its bound.
        std::string newest(bound / 2, '\0');
        const uint64_t from = static_cast<uint64_t>(st.st_size) - newest.size();
        const long n = syscall(SYS_pread64, fd, newest.data(), newest.size(), static_cast<long>(from));
        const size_t line = newest.find('\n');
        if (n == static_cast<long>(newest.size()) && line != std::string::npos)
            replace_below(root, path, std::string_view(newest).substr(line + 1), 0644);
    }
    close_keeping_errno(fd);
}

namespace {

// Everything in the directory at fd (closed here), then nothing of it
// followed: a link inside is removed as a link.
// All of text written at fd's offset: false with errno when it cannot be.
bool write_all(long fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const long n = syscall(SYS_write, fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno, so one is supplied; treating it as a failure
        // also keeps the loop from spinning.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes over fd: closedir closes it, or the error path does when fdopendir fails. Each level of
// the recursion keeps its directory open, so a deep tree needs as many descriptors as it has
// levels.
int empty_directory(int fd) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close_keeping_errno(fd);
        return -1;
    }
    int result = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Tried first on every entry, so files and links go without being opened. Only what unlink
        // refuses is opened as a directory, emptied and removed. A failure is remembered in result
        // while the loop goes on to remove what it can.
        if (syscall(SYS_unlinkat, dirfd(d), e->d_name, 0) == 0) continue;
        const long sub = syscall(SYS_openat, dirfd(d), e->d_name, dir_flags);
        if (sub < 0 || empty_directory(static_cast<int>(sub)) != 0 ||
            syscall(SYS_unlinkat, dirfd(d), e->d_name, AT_REMOVEDIR) != 0)
            result = -1;
    }
    closedir(d);
    return result;
}

}  // namespace

int remove_tree_below(const char* root, std::string_view path) {
    return static_cast<int>(at_parent(root, path, [&](int dir, const char* name) -> long {
        if (syscall(SYS_unlinkat, dir, name, 0) == 0) return 0;
        const long sub = syscall(SYS_openat, dir, name, dir_flags);
        if (sub < 0) return -1;
        if (empty_directory(static_cast<int>(sub)) != 0) return -1;
        return syscall(SYS_unlinkat, dir, name, AT_REMOVEDIR);
    }));
}

int rewrite_below(const char* root, std::string_view path, std::string_view text, mode_t mode) {
    const long rc = at_parent(root, path, [&](int dir, const char* name) -> long {
        struct stat st;
        const bool exists = syscall(SYS_newfstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return -1;
        }
        // Its owner may write it whatever its mode says, as the mode is put back after.
        if (exists && (st.st_mode & S_IWUSR) == 0 && syscall(SYS_fchmodat, dir, name, mode | S_IWUSR, 0) != 0) return -1;
        // Opened without O_TRUNC, so the old content stays until it is overwritten, and the excess
        // is cut only after the whole text is in. A new file starts as 0600 and gets its real mode
        // last, by fchmod, which the umask does not affect.
        const long fd = syscall(SYS_openat, dir, name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return -1;
        const bool ok = write_all(fd, text) && syscall(SYS_ftruncate, fd, static_cast<long>(text.size())) == 0 &&
                        syscall(SYS_fchmod, fd, mode) == 0;
        close_keeping_errno(fd);
        return ok ? 0 : -1;
    });
    return rc == 0 ? 0 : errno;
}

namespace {

// The file name in the directory dir replaced whole by text: written
// beside it (name + ".new") and renamed onto it.
long replace_at(int dir, const char* name, std::string_view text, mode_t mode) {
    // The longest name gives 255 + 4 + 1 = 260 bytes, which fits in the 264 here.
    char tmp[name_room + 8];
    std::strcpy(tmp, name);
    std::strcat(tmp, ".new");
    // O_EXCL ensures that the text goes into a file made by this call, not into one already there
    // under the temporary name.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    long fd = syscall(SYS_openat, dir, tmp, flags, 0600);
    // One left by a writer that was killed.
    if (fd < 0 && errno == EEXIST && syscall(SYS_unlinkat, dir, tmp, 0) == 0) fd = syscall(SYS_openat, dir, tmp, flags, 0600);
    if (fd < 0) return -1;
    bool ok = write_all(fd, text) && syscall(SYS_fchmod, fd, mode) == 0;
    close_keeping_errno(fd);
    ok = ok && syscall(SYS_renameat, dir, tmp, dir, name) == 0;
    if (!ok) {
        const int err = errno;
        syscall(SYS_unlinkat, dir, tmp, 0);
        errno = err;
    }
    return ok ? 0 : -1;
}

}  // namespace

int replace_below(const char* root, std::string_view path, std::string_view text, mode_t mode) {
    const long rc = at_parent(root, path, [&](int dir, const char* name) { return replace_at(dir, name, text, mode); });
    return rc == 0 ? 0 : errno;
}

tree_writer::~tree_writer() {
    for (const auto& [path, fd] : open_) close_keeping_errno(fd);
}

// The descriptor returned belongs to open_ and must not be closed by the caller; it is good only
// until the next call. Directories are held by descriptor, so one removed and made again in the
// meantime would still be reached as the removed one.
int tree_writer::parent_of(std::string_view path, char (&name)[256]) {
    const size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The walk below skips one byte as the leading slash, so a relative path would lose its first
    // letter.
    if (!dir.empty() && dir[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (!copy_name(last, name)) return -1;
    // The open directories that lead to dir are kept; the others closed.
    while (!open_.empty() && !(dir == open_.back().first ||
                               (dir.starts_with(open_.back().first) && dir[open_.back().first.size()] == '/'))) {
        close_keeping_errno(open_.back().second);
        open_.pop_back();
    }
    if (open_.empty()) {
        const int fd = open_dir_below(root_, "", false);
        if (fd < 0) return -1;
        open_.emplace_back(std::string(), fd);
    }
    while (open_.back().first.size() < dir.size()) {
        const size_t at = open_.back().first.size() + 1;
        const size_t end = std::min(dir.find('/', at), dir.size());
        char component[name_room];
        // Stricter than open_dir_below: a doubled slash and "." are refused as well as "..", so a
        // directory has just one spelling in open_.
        if (end == at) {
            errno = ELOOP;
            return -1;
        }
        if (!copy_name(dir.substr(at, end - at), component)) return -1;
        const long fd = std::strcmp(component, "..") == 0 || std::strcmp(component, ".") == 0
                            ? (errno = ELOOP, -1L)
                            : open_component(open_.back().second, component, false);
        if (fd < 0) return -1;
        open_.emplace_back(std::string(dir.substr(0, end)), static_cast<int>(fd));
    }
    return open_.back().second;
}

int tree_writer::mkdir(std::string_view path, mode_t mode) {
    char name[name_room];
    const int dir = parent_of(path, name);
    return dir < 0 ? -1 : static_cast<int>(syscall(SYS_mkdirat, dir, name, mode));
}

int tree_writer::unlink(std::string_view path) {
    char name[name_room];
    const int dir = parent_of(path, name);
    return dir < 0 ? -1 : static_cast<int>(syscall(SYS_unlinkat, dir, name, 0));
}

int tree_writer::symlink(const char* target, std::string_view path) {
    char name[name_room];
    const int dir = parent_of(path, name);
    return dir < 0 ? -1 : static_cast<int>(syscall(SYS_symlinkat, target, dir, name));
}

int tree_writer::replace(std::string_view path, std::string_view text, mode_t mode) {
    char name[name_room];
    const int dir = parent_of(path, name);
    // Both failures leave errno set, parent_of by its own checks or the kernel's, and replace_at
    // by saving it across its cleanup.
    return dir < 0 || replace_at(dir, name, text, mode) != 0 ? errno : 0;
}

std::string refusal(const std::string& root, std::string_view path, int err, bool directory) {
    const std::string shown = root + std::string(path);
    const char* wanted = directory ? "not a directory made by mdsim" : "not a file made by mdsim";
    if (err == ELOOP) return shown + ": " + wanted + " (a symbolic link)";
    // The flag is not consulted here, since ENOTDIR can come from a parent in the path even when a
    // file was wanted.
    if (err == ENOTDIR) return shown + ": not a directory made by mdsim (another file)";
    if (err == EISDIR) return shown + ": " + wanted + " (a directory)";
    return shown + ": " + std::strerror(err);
}

std::string machine_damage(const std::string& root) {
    constexpr std::string_view dirs[] = {sys_dir, proc_dir, mdadm_run_dir, driver_dir, devices_dir};
    constexpr std::string_view files[] = {log_file,         state_file,      mdstat_text_file, view_stamp_file,
                                          view_groups_file, partitions_file, diskstats_file};
    // Directories come before the files that lie in them, so a linked ROOT/mdsim is reported
    // itself and not through what it holds. An entry that cannot be looked at is passed over, so a
    // directory not made yet is no damage.
    for (const std::string_view d : dirs) {
        struct stat st;
        if (syscall(SYS_newfstatat, AT_FDCWD, (root + std::string(d)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) return refusal(root, d, ELOOP, true);
        if (!S_ISDIR(st.st_mode)) return refusal(root, d, ENOTDIR, true);
    }
    for (const std::string_view f : files) {
        struct stat st;
        if (syscall(SYS_newfstatat, AT_FDCWD, (root + std::string(f)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only a link is reported for a file; another type, such as a directory in its place, is
        // left for the later open or rename to refuse.
        if (S_ISLNK(st.st_mode)) return refusal(root, f, ELOOP, false);
    }
    return {};
}

}  // namespace mdsim
