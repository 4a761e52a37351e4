// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "model/model.h"
#include "machine/device_files.h"
#include "pathnames.h"
#include "machine/routes.h"
#include "model/superblock.h"
#include "model/superblock_updates.h"
#include "machine/user_memory.h"

namespace mdsim {

std::string raw_mdstat_path(const std::string& root) { return root + "/proc/mdstat"; }
std::string state_path(const std::string& root) { return root + "/mdsim/state"; }
std::string log_path(const std::string& root) { return root + "/mdsim/log"; }
std::string lock_dir(const std::string& root) { return root + "/mdsim"; }
std::string mdstat_text_path(const std::string& root) { return root + "/mdsim/mdstat"; }

namespace {

// errno of read_whole for a file that is no regular file (a FIFO in its
// place would make the open or the read wait for ever).
constexpr int not_regular = -1;

// The whole of a regular file; false with errno (or not_regular) otherwise.
bool read_whole(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : not_regular;
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool write_whole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // no progress and no reason: never for a regular file
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Version of the raw file: any rewrite changes one of these.
uint64_t raw_version(const struct stat& st) {
    uint64_t v = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000007ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    v = v * 31 + static_cast<uint64_t>(st.st_size);
    v = v * 31 + static_cast<uint64_t>(st.st_ino);
    return v;
}

}  // namespace

namespace {

// The state file is replaced whole by rename, so a reader needs no lock.
// no_file: something is there that is no regular file.
struct parsed_state {
    std::mutex busy;
    std::string path;
    std::string text;
    state value;
};
// Made at its first use, which may come before this file's own
// initialisation (the preload reads the state from its constructor), and
// never destroyed (a thread may read the state while the process exits).
// No guard of a function's static: a child forked while another thread made
// it would wait for that thread for ever. A child forked while another
// thread holds busy finds it taken, and parses for itself.
std::atomic<parsed_state*> parsed_cache_made{nullptr};
parsed_state& parsed_cache() {
    parsed_state* cache = parsed_cache_made.load(std::memory_order_acquire);
    if (cache != nullptr) return *cache;
    auto* made = new parsed_state;
    if (parsed_cache_made.compare_exchange_strong(cache, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *cache;
}

std::optional<state> read_state(const std::string& root, std::string& error, bool& no_file) {
    std::string text;
    error.clear();
    no_file = false;
    if (!read_whole(state_path(root), text)) {
        no_file = errno == not_regular || errno == EISDIR;
        if (errno == not_regular) error = state_path(root) + ": not a regular file";
        else if (errno != ENOENT) error = state_path(root) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A program that sends many requests (mdadm asks GET_DISK_INFO of every
    // descriptor number) reads the same text again and again: the state it
    // parsed last is kept with the text, and used while the file holds the
    // very same bytes. A thread that finds another one at it parses alone.
    const std::string path = state_path(root);
    parsed_state& cache = parsed_cache();
    {
        std::unique_lock<std::mutex> hold(cache.busy, std::try_to_lock);
        if (hold.owns_lock() && cache.path == path && cache.text == text) return cache.value;
    }
    auto parsed = parse_scenario(text, path, error);
    if (!parsed) return std::nullopt;
    // The state file holds the driver's state alone.
    if (!parsed->dirs.empty() || !parsed->nodes.empty() || !parsed->devices.empty()) {
        error = path + ": holds nodes, devices or directories, which the driver's state has not";
        return std::nullopt;
    }
    std::unique_lock<std::mutex> hold(cache.busy, std::try_to_lock);
    if (hold.owns_lock()) {
        cache.path = path;
        cache.text = std::move(text);
        cache.value = parsed->driver;
    }
    return std::move(parsed->driver);
}

}  // namespace

std::optional<state> load_state(const std::string& root, std::string& error) {
    bool no_file;
    return read_state(root, error, no_file);
}

std::optional<state> load_state(const std::string& root) {
    std::string error;
    auto s = load_state(root, error);
    if (!error.empty()) dprintf(2, "mdsim: %s\n", error.c_str());
    return s;
}

// ---- The driver's lock

namespace {

#define MDSIM_TLS thread_local __attribute__((tls_model("initial-exec")))

// Every lock descriptor of the process, so that a child made by fork can
// close its copies: 0 free, -1 being opened, the descriptor + 1 otherwise.
constexpr size_t lock_slots = 1024;
std::atomic<int> lock_fds[lock_slots];
std::atomic<int> lock_slots_used{0};
// Forks begun, and those under way in this process: a descriptor opened
// while one may have copied it before it was listed is never locked.
std::atomic<uint64_t> forks{0};
std::atomic<int> forking{0};
// The descriptor this thread waits on or holds the lock through.
MDSIM_TLS int thread_lock_fd = -1;

void before_fork() {
    forks.fetch_add(1);
    forking.fetch_add(1);
}

void in_parent() { forking.fetch_sub(1); }

// First thing in the child: its copies of the lock descriptors go, so that
// the parent's close releases the lock and the child holds nothing.
void in_child() {
    thread_lock_fd = -1;
    forking.store(0);  // the other forks under way are the parent's
    if (lock_slots_used.load() == 0) return;
    for (std::atomic<int>& slot : lock_fds) {
        const int v = slot.exchange(0);
        if (v > 0) syscall(SYS_close, v - 1);
    }
    lock_slots_used.store(0);
}

[[maybe_unused]] const bool fork_handlers = pthread_atfork(before_fork, in_parent, in_child) == 0;

int claim_slot() {
    for (size_t i = 0; i < lock_slots; ++i) {
        int expected = 0;
        if (lock_fds[i].compare_exchange_strong(expected, -1)) {
            lock_slots_used.fetch_add(1);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void free_slot(int slot) {
    lock_fds[slot].store(0);
    lock_slots_used.fetch_sub(1);
}

// Signals blocked around the few steps that must not be cut by a handler
// of this thread (which may ask for the lock itself).
class signals_blocked {
public:
    signals_blocked() {
        const int saved_errno = errno;
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
        errno = saved_errno;
    }
    ~signals_blocked() {
        const int saved_errno = errno;
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = saved_errno;
    }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t saved_;
};

// ROOT/mdsim, with raw system calls: no wrapper of the preload and no
// allocation on the way.
long open_lock_dir(const char* dir) {
    long fd = syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT && syscall(SYS_mkdirat, AT_FDCWD, dir, 0755) == 0)
        fd = syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    return fd;
}

// Whether the directory behind fd is still the one at dir (not renamed away
// and replaced while this process waited for its lock).
bool still_there(long fd, const char* dir) {
    struct stat held;
    struct stat now;
    return syscall(SYS_fstat, fd, &held) == 0 && syscall(SYS_newfstatat, AT_FDCWD, dir, &now, 0) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

int machine_lock::acquire(const char* root) {
    if (fd_ >= 0) return 0;
    constexpr char suffix[] = "/mdsim";
    char dir[4096];
    const size_t length = std::strlen(root);
    if (length + sizeof suffix > sizeof dir) return ENAMETOOLONG;
    std::memcpy(dir, root, length);
    std::memcpy(dir + length, suffix, sizeof suffix);
    for (;;) {
        {
            signals_blocked blocked;
            if (thread_lock_fd >= 0) {
                // A handler that interrupted this thread's own wait, or the
                // moment it got the lock: the same description, which the
                // interrupted call lets go.
                fd_ = thread_lock_fd;
                shared_ = true;
            } else {
                const int slot = claim_slot();
                if (slot < 0) return ENOLCK;
                const uint64_t before = forks.load();
                const bool quiet = forking.load() == 0;
                const long fd = open_lock_dir(dir);
                if (fd < 0) {
                    const int err = errno;
                    free_slot(slot);
                    return err;
                }
                lock_fds[slot].store(static_cast<int>(fd) + 1);
                if (!quiet || forking.load() != 0 || forks.load() != before) {
                    // A child may have a copy that no one lists: leave it
                    // unlocked, and open another once the fork is done.
                    syscall(SYS_close, fd);
                    free_slot(slot);
                    sched_yield();
                    continue;
                }
                fd_ = static_cast<int>(fd);
                slot_ = slot;
                thread_lock_fd = fd_;
            }
        }
        // The wait itself, with the caller's own signal mask and nothing
        // held: a signal's handler runs, and a fatal one ends the program.
        if (flock(fd_, LOCK_EX) != 0) {
            const int err = errno;
            release();
            return err == EINTR ? EINTR : err;
        }
        if (shared_ || still_there(fd_, dir)) return 0;
        release();
    }
}

void machine_lock::release() {
    if (fd_ < 0) return;
    if (shared_) {
        fd_ = -1;
        shared_ = false;
        return;
    }
    signals_blocked blocked;
    thread_lock_fd = -1;
    // Unlocked before it leaves the list: a child forked in between has an
    // unlocked copy at worst, which its exec closes.
    flock(fd_, LOCK_UN);
    free_slot(slot_);
    syscall(SYS_close, fd_);
    fd_ = -1;
    slot_ = -1;
}

namespace {

// ---- Superblocks of the members

std::string device_file(const std::string& root, unsigned major, unsigned minor) {
    return root + std::string(devices_dir) + "/" + device_name_of({'b', major, minor});
}

// Writes all of bytes at offset of the device's file fd (raw system calls):
// empty, or the reason naming path.
std::string write_at(long fd, const std::string& path, const unsigned char* bytes, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const long n = syscall(SYS_pwrite64, fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return path + ": " + std::strerror(n == 0 ? ENOSPC : errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

// Writes the superblock of member m of array a into its device below root:
// empty, or the reason naming the device's file. Raw system calls: inside a
// machine (the preload's requests, mdsim run under it) libc's would see the
// device's file as the node it stands for.
std::string write_member_superblock(const std::string& root, const array& a, const member& m, uint64_t now) {
    const std::string path = device_file(root, m.major, m.minor);
    const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A state written by hand may name devices the machine never had:
    // there is nothing to write to.
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0) return path + ": " + std::strerror(errno);
    std::string problem;
    struct stat st;
    uint64_t offset = 0;
    if (syscall(SYS_fstat, fd, &st) != 0) {
        problem = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = path + ": not a regular file";
    } else if (!superblock_offset(a.metadata, static_cast<uint64_t>(st.st_size), offset)) {
        problem = path + ": " + std::to_string(st.st_size) + " bytes hold no superblock of metadata " +
                  std::string(metadata_name(a.metadata)) + " (at least " +
                  std::to_string(smallest_device(a.metadata)) + ")";
    } else {
        const auto sb = std::make_unique<superblock>();
        member_superblock(a, m, static_cast<uint64_t>(st.st_size), now, *sb);
        unsigned char block[superblock_bytes];
        encode_superblock(*sb, block);
        problem = write_at(fd, path, block, sizeof block, offset);
        // An internal bitmap's superblock where the 1.x superblock says.
        if (problem.empty() && a.bitmap && (sb->feature_map & feature_bitmap_offset) != 0) {
            unsigned char bitmap[bitmap_super_bytes];
            encode_bitmap_super(*sb, bitmap_chunk_bytes(*a.bitmap), bitmap);
            const auto at = static_cast<int64_t>(offset) + static_cast<int32_t>(sb->bitmap_offset) * int64_t{512};
            if (at >= 0 && static_cast<uint64_t>(at) + sizeof bitmap <= static_cast<uint64_t>(st.st_size))
                problem = write_at(fd, path, bitmap, sizeof bitmap, static_cast<uint64_t>(at));
        }
    }
    if (syscall(SYS_close, fd) != 0 && problem.empty()) problem = path + ": " + std::strerror(errno);
    return problem;
}

// A stopped array's disk is deleted (md.c:mddev_delayed_delete, del_gendisk)
// and devtmpfs takes its node /dev/mdN away with it (measured: mdadm --stop
// twice, "error opening /dev/md41: No such file or directory" the second
// time); a node elsewhere, or made of another device, stays.
void drop_array_node(const std::string& root, unsigned minor) {
    const std::string node = root + std::string(paths::dev_dir) + "/md" + std::to_string(minor);
    char target[PATH_MAX];
    const long n = syscall(SYS_readlinkat, AT_FDCWD, node.c_str(), target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = '\0';
    const std::string wanted = "/" + device_name_of({'b', md_major, minor});
    if (std::string_view(target).ends_with(wanted)) syscall(SYS_unlinkat, AT_FDCWD, node.c_str(), 0);
}

}  // namespace

// md_import_device's load_super: the superblock of this metadata on the
// device's file, read with raw system calls as it is written.
device_superblock read_superblock(const std::string& root, metadata_version metadata, unsigned major, unsigned minor) {
    device_superblock d;
    d.major = major;
    d.minor = minor;
    const std::string path = device_file(root, major, minor);
    const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return d;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode)) {
        d.present = true;
        d.bytes = static_cast<uint64_t>(st.st_size);
        unsigned char block[superblock_bytes];
        if (superblock_offset(metadata, static_cast<uint64_t>(st.st_size), d.offset) &&
            syscall(SYS_pread64, fd, block, sizeof block, static_cast<off_t>(d.offset)) ==
                static_cast<long>(sizeof block))
            d.check = decode_superblock(metadata, block, d.sb);
    }
    syscall(SYS_close, fd);
    return d;
}

namespace {

// Writes the superblocks the change of array given updates
// (superblocks_to_write): empty, or the reason naming the device's file.
std::string write_superblocks(const std::string& root, array& given, bool every_member) {
    const superblock_plan plan = superblocks_to_write(given, every_member);
    const auto now = static_cast<uint64_t>(time(nullptr));
    for (const auto& w : plan.writes) {
        const array& a = plan.views[w.view];
        const std::string problem = write_member_superblock(root, a, a.members[w.member], now);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace

namespace {

// Changes of the state are made under the driver's lock on the directory
// that holds it: read, change, write a new file and rename it into place. A
// process killed at any point leaves either the old or the new state.
class locked_state {
public:
    // Under a lock the caller waited for (wait: what its acquire gave).
    locked_state(const std::string& root, machine_lock& lock, int wait) : root_(root), lock_(lock) {
        if (wait != 0 || !lock.held())
            error_ = state_path(root) + ": cannot change the state: " + lock_dir(root) + ": " +
                     std::strerror(wait != 0 ? wait : ENOLCK);
        load_state_file();
    }
    // Waits for the lock itself: a signal's handler runs meanwhile, and the
    // wait goes on after it.
    explicit locked_state(const std::string& root) : root_(root), lock_(own_lock_) {
        int wait;
        while ((wait = own_lock_.acquire(root.c_str())) == EINTR) {
        }
        if (wait != 0)
            error_ = state_path(root) + ": cannot change the state: " + lock_dir(root) + ": " + std::strerror(wait);
        load_state_file();
    }
    locked_state(const locked_state&) = delete;
    locked_state& operator=(const locked_state&) = delete;

    state* get() { return loaded_ ? &*loaded_ : nullptr; }
    // Why the state could not be loaded; empty when there is none at all.
    const std::string& load_error() const { return load_error_; }
    // Why the last save failed.
    const std::string& error() const { return error_; }

    bool save() { return loaded_ && save(*loaded_); }

    // A state file that is there but cannot be read as one (no regular
    // file): requests fail rather than answer as on a machine without arrays.
    bool unreadable() const { return unreadable_; }

    bool save(const state& s) { return save(loaded_ ? *loaded_ : s, s); }

    // Saves the state `next` reached from `before`: the superblocks that the
    // change updates first, then the state, so that nothing counts as done
    // that was not written.
    bool save(const state& before, const state& next) {
        if (!lock_.held()) return false;
        state s = next;
        std::vector<int> changed;
        keep_numbers(before, s);
        move_events(before, s, changed);
        const std::string tmp = state_path(root_) + ".new." + std::to_string(getpid());
        // Made afresh, never opened through what lies there: a FIFO would wait.
        unlink(tmp.c_str());
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) {
            error_ = state_path(root_) + ": cannot save the state: " + std::strerror(errno);
            return false;
        }
        // The superblocks the change updates, once the state has a place.
        for (const int number : changed) {
            const std::string problem = write_superblocks(root_, *s.find(number), false);
            if (!problem.empty()) {
                close(fd);
                unlink(tmp.c_str());
                error_ = state_path(root_) + ": cannot save the state: " + problem;
                return false;
            }
        }
        bool ok = write_whole(fd, format_state(s));
        int err = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && rename(tmp.c_str(), state_path(root_).c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            unlink(tmp.c_str());
            error_ = state_path(root_) + ": cannot save the state: " + std::strerror(err);
            return false;
        }
        // Readers that find the text out of date render their own and call for a refresh.
        write_mdstat_text(root_, s);
        return true;
    }

    void log(const std::string& line) {
        const int fd = open(log_path(root_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) write_whole(fd, line);
        close(fd);
    }

private:
    void load_state_file() {
        loaded_ = read_state(root_, load_error_, unreadable_);
    }

    std::string root_;
    machine_lock own_lock_;
    machine_lock& lock_;
    std::optional<state> loaded_;
    std::string load_error_;
    std::string error_;
    bool unreadable_ = false;
};

std::string log_line(pid_t pid, unsigned array_minor, const std::string& request, const std::string& argument,
                     const answer& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    return std::string(stamp) + " " + std::to_string(pid) + " md" + std::to_string(array_minor) + " " + request +
           " " + argument + " " + std::to_string(out.result) + " " + (out.result == 0 ? "-" : errno_name(out.error)) +
           "\n";
}

}  // namespace

std::optional<std::string> device_name(const std::string& root, unsigned major, unsigned minor) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root + "/dev", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const auto node = read_node_link(it->path().c_str());
        if (node && node->type == 'b' && node->major == major && node->minor == minor)
            return it->path().filename().string();
    }
    return std::nullopt;
}

bool change_state(const std::string& root, const std::function<bool(state&)>& change, std::string& error) {
    locked_state locked(root);
    state* s = locked.get();
    if (s == nullptr) {
        error = !locked.load_error().empty() ? locked.load_error()
                                             : state_path(root) + ": " + std::strerror(ENOENT);
        return false;
    }
    const state before = *s;
    if (change(*s)) ++s->generation;
    if (!locked.save(before, *s)) {
        error = locked.error();
        return false;
    }
    return true;
}

bool change_state(const std::string& root, const std::function<bool(state&)>& change) {
    std::string error;
    return change_state(root, change, error);
}

namespace {

// ROOT without its trailing "/" and "/." parts, so that the machine is built
// beside ROOT and renamed into it, never built inside it.
std::string machine_place(std::string root) {
    for (;;) {
        if (root.size() > 1 && root.back() == '/') root.pop_back();
        else if (root.size() > 2 && root.ends_with("/.")) root.resize(root.size() - 1);
        else return root;
    }
}

// Adds what lies in the directory behind the machine's path SIMULATED.
bool walk_machine_dir(const std::string& root, const std::string& simulated, scenario& found, std::string& error) {
    namespace fs = std::filesystem;
    const std::string real = root + simulated;
    std::error_code ec;
    for (fs::directory_iterator it(real, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string path = simulated + "/" + name;
        if (check_machine_path(path) != machine_path_check::ok) continue;
        if (name.find('\n') != std::string::npos) {
            // Scenario lines have no way to write it: refused, not left out.
            std::string shown = real + "/";
            for (const char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            error = shown + ": a name with a line break, which no scenario line can hold";
            return false;
        }
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            found.dirs.push_back(path);
            if (!walk_machine_dir(root, path, found, error)) return false;
        } else if (fs::is_symlink(status)) {
            if (const auto node = read_node_link(it->path().c_str()))
                found.nodes.push_back({path, node->type, node->major, node->minor});
        }
    }
    if (ec) {
        error = real + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool machine_files(const std::string& root, scenario& sc, std::string& error) {
    scenario found;
    for (const std::string top : {paths::dev_dir, paths::run_dir}) {
        struct stat st;
        if (lstat((root + top).c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            error = root + top + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (top != paths::dev_dir) found.dirs.push_back(top);  // create_machine makes /dev anyway
        if (!walk_machine_dir(root, top, found, error)) return false;
    }
    // A node or directory brings the directories above it along.
    std::set<std::string> implied;
    const auto imply_parents = [&](std::string path) {
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
            path.resize(slash);
            implied.insert(path);
        }
    };
    for (const auto& d : found.dirs) imply_parents(d);
    for (const auto& n : found.nodes) imply_parents(n.path);
    sc.dirs.clear();
    for (const auto& d : found.dirs)
        if (!implied.contains(d)) sc.dirs.push_back(d);
    std::sort(sc.dirs.begin(), sc.dirs.end());
    sc.nodes = std::move(found.nodes);
    std::sort(sc.nodes.begin(), sc.nodes.end(), [](const node_decl& a, const node_decl& b) { return a.path < b.path; });
    // Devices whose size is not what a scenario without a word of it gets.
    sc.devices.clear();
    const scenario plain = sc;
    std::error_code ec;
    const std::string dir = root + std::string(devices_dir);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto device = parse_device_name(it->path().filename().string());
        struct stat st;
        if (!device || lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<uint64_t>(st.st_size);
        if (size != device_size(plain, *device)) sc.devices.push_back({device->type, device->major, device->minor, size});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = dir + ": " + ec.message();
        return false;
    }
    std::sort(sc.devices.begin(), sc.devices.end(), [](const device_decl& a, const device_decl& b) {
        return std::tie(a.type, a.major, a.minor) < std::tie(b.type, b.major, b.minor);
    });
    return true;
}

int create_machine(const std::string& root, const scenario& sc, std::string& error) {
    namespace fs = std::filesystem;
    const std::string place = machine_place(root);
    std::error_code ec;
    struct stat st;
    if (stat(place.c_str(), &st) == 0) {
        const bool empty = S_ISDIR(st.st_mode) && fs::is_empty(place, ec);
        if (ec) {
            error = root + ": " + ec.message();
            return -1;
        }
        if (!empty) {
            error = root + ": exists and is not an empty directory";
            return -1;
        }
    } else if (errno != ENOENT) {
        error = root + ": " + std::strerror(errno);
        return -1;
    }
    // Built beside its place and renamed into it, so that a failure leaves
    // ROOT as it was. Its parent is not made: that would be left behind.
    const std::string tmp = place + ".mdsim-new." + std::to_string(getpid());
    fs::remove_all(tmp, ec);
    if (mkdir(tmp.c_str(), 0777) != 0) {
        error = root + ": " + std::strerror(errno);
        return -1;
    }
    const auto fail = [&](const std::string& what) {
        error = what;
        fs::remove_all(tmp, ec);
        return -1;
    };
    for (const char* d : {"/dev", "/var/run", "/mdsim"})
        if (!fs::create_directories(tmp + d, ec)) return fail(place + d + ": " + ec.message());
    for (const auto& d : sc.dirs) {
        fs::create_directories(tmp + d, ec);
        if (ec) return fail(place + d + ": " + ec.message());
    }
    // Every device the machine has, whether a node names it or not: its
    // arrays, their members, the devices the scenario sizes and those of its
    // nodes, each of the size device_size gives it.
    std::vector<device_id> devices;
    for (const auto& a : sc.driver.arrays) {
        devices.push_back({'b', md_major, static_cast<unsigned>(a.number)});
        for (const auto& m : a.members) devices.push_back({'b', m.major, m.minor});
    }
    for (const auto& a : sc.driver.stopped)
        for (const auto& m : a.members) devices.push_back({'b', m.major, m.minor});
    for (const auto& d : sc.devices) devices.push_back({d.type, d.major, d.minor});
    for (const auto& n : sc.nodes) devices.push_back({n.type, n.major, n.minor});
    for (const auto& d : devices)
        if (make_device(tmp.c_str(), d, 0660, true, device_size(sc, d)) != 0)
            return fail(place + std::string(devices_dir) + "/" + device_name_of(d) + ": " + std::strerror(errno));
    for (const auto& n : sc.nodes) {
        fs::create_directories(fs::path(tmp + n.path).parent_path(), ec);
        if (ec) return fail(place + n.path + ": " + ec.message());
        if (make_node(tmp.c_str(), n.path.c_str(), (tmp + n.path).c_str(), {n.type, n.major, n.minor}, 0660, true) != 0)
            return fail(place + n.path + ": " + std::strerror(errno));
    }
    // A stopped array's first: a device that an array holds now has the
    // array's superblock.
    for (const auto* list : {&sc.driver.stopped, &sc.driver.arrays})
        for (auto a : *list) {
            const std::string problem = write_superblocks(tmp, a, true);
            if (!problem.empty()) return fail(place + problem.substr(tmp.size()));
        }
    const int fd = open(state_path(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(state_path(place) + ": " + std::strerror(errno));
    bool written = write_whole(fd, format_state(sc.driver));
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) return fail(state_path(place) + ": " + std::strerror(err));
    if (!write_mdstat_text(tmp, sc.driver)) return fail(mdstat_text_path(place) + ": " + std::strerror(errno));
    if (rename(tmp.c_str(), place.c_str()) != 0) return fail(root + ": " + std::strerror(errno));
    return 0;
}

mdstat_view view_mdstat(const std::string& root) {
    mdstat_view view;
    const auto s = load_state(root);
    if (s && s->mdstat_unreadable) {
        view.error = EACCES;
        return view;
    }
    const uint64_t generation = s ? s->generation : 0;
    struct stat st;
    const std::string raw = raw_mdstat_path(root);
    if (stat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(raw, view.text)) {
        view.version = raw_version(st) * 31 + generation;
        return view;
    }
    if (!s) {
        view.error = ENOENT;
        return view;
    }
    view.text = render_mdstat(*s);
    view.version = generation;
    return view;
}

uint64_t mdstat_version(const std::string& root) {
    // Asked many times a second while a program waits: a damaged state is
    // reported by the reads, not here.
    std::string damage;
    const auto s = load_state(root, damage);
    const uint64_t generation = s ? s->generation : 0;
    struct stat st;
    if (stat(raw_mdstat_path(root).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return raw_version(st) * 31 + generation;
    return generation;
}

int mdstat_open_error(const std::string& root) {
    const auto s = load_state(root);
    if (s && s->mdstat_unreadable) return EACCES;
    struct stat st;
    if (stat(raw_mdstat_path(root).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 0;
    return s ? 0 : ENOENT;
}

std::string mdstat_text(const state& s) { return s.mdstat_unreadable ? std::string() : render_mdstat(s); }

bool write_mdstat_text(const std::string& root, const state& s) {
    const std::string text = mdstat_text(s);
    const int fd = open(mdstat_text_path(root).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // One write, so that a reader sees old or new bytes at each place; the
    // cut last, so that the file is never shorter than the new text.
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// mddev->utime: when the driver last wrote the array's superblocks, the
// latest update time of its members' that are not faulty (it stops writing
// to a faulty one). 0 when none can be read. Raw system calls, as the writes.
static uint32_t last_written(const std::string& root, const array& a) {
    uint64_t latest = 0;
    for (const auto& m : a.members) {
        if (m.faulty) continue;
        const device_superblock d = read_superblock(root, a.metadata, m.major, m.minor);
        if (d.check == superblock_check::ok) latest = std::max(latest, d.sb.utime);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(latest, UINT32_MAX));
}

bool refresh_mdstat_text(const std::string& root, machine_lock& lock, int wait) {
    locked_state locked(root, lock, wait);
    const state* s = locked.get();
    return s != nullptr && locked.error().empty() && write_mdstat_text(root, *s);
}

bool interruptible_request(unsigned long request, bool privileged) {
    // md.c:md_ioctl answers these without mddev_lock, and refuses a process
    // without CAP_SYS_ADMIN (md_ioctl_valid) before it.
    // Asked before the guard: nothing here allocates.
    constexpr unsigned long under_mddev_lock[] = {
        hot_remove_disk_request, hot_add_disk_request,  add_new_disk_request,     set_array_info_request,
        set_bitmap_file_request, run_array_request,     stop_array_request,       stop_array_ro_request,
        restart_array_rw_request, clustered_disk_nack_request,
    };
    if (!privileged) return false;
    for (const unsigned long number : under_mddev_lock)
        if (number == kernel_request(request)) return true;
    return false;
}

answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid) {
    machine_lock lock;
    int wait;
    while ((wait = lock.acquire(root.c_str())) == EINTR && !interruptible_request(request, privileged)) {
    }
    return control_request(root, array_minor, request, value, data, privileged, pid, lock, wait);
}

answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid, machine_lock& lock, int wait) {
    const std::string name = request_name(request);
    const unsigned long number = kernel_request(request);
    std::string argument = "-";
    if (number == set_disk_faulty_request || number == hot_remove_disk_request || number == hot_add_disk_request)
        argument = std::to_string(value);
    // The caller's record, copied in as the driver does: an address the
    // program never mapped is EFAULT, not a fault here.
    const argument_copies copies = copies_of(request, value);
    static_assert(sizeof(disk_info) <= sizeof(array_info));
    unsigned char record_in[sizeof(array_info)] = {};
    const bool unreadable = copies.in > 0 && !copy_from_user(record_in, data, copies.in);
    int disk_number = 0;  // disk_info's first field
    memcpy(&disk_number, record_in, sizeof disk_number);
    if (number == get_disk_info_request && !unreadable) argument = "number=" + std::to_string(disk_number);
    char hex[32];
    snprintf(hex, sizeof hex, "0x%lx", request);
    const std::string shown = name.empty() ? hex : name;
    if (wait == EINTR) {
        // A signal cut the wait for the lock short, as it cuts mddev_lock.
        const answer out{-1, EINTR, false};
        const int fd = open(log_path(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) write_whole(fd, log_line(pid, array_minor, shown, argument, out));
            close(fd);
        }
        return out;
    }

    locked_state locked(root, lock, wait);
    const state empty;  // a machine without arrays
    const state* s = locked.get() != nullptr ? locked.get() : &empty;
    if (!locked.load_error().empty()) dprintf(2, "mdsim: %s\n", locked.load_error().c_str());

    mdsim::request r;
    r.number = request;
    r.array = static_cast<int>(array_minor);
    r.value = value;
    r.disk_number = disk_number;
    r.unreadable = unreadable;
    if (number == add_new_disk_request) memcpy(&r.disk, record_in, sizeof r.disk);
    if (number == set_array_info_request) memcpy(&r.info, record_in, sizeof r.info);
    if (const auto reads = superblocks_wanted(*s, r))
        for (const auto& [major, minor] : reads->devices) r.devices.push_back(read_superblock(root, reads->metadata, major, minor));

    reply got = handle_request(*s, r, privileged, [&](unsigned maj, unsigned min) {
        return device_name(root, maj, min);
    });
    if (number == get_array_info_request && got.result == 0 && got.array.ctime != 0)
        if (const array* a = s->find(r.array)) got.array.utime = static_cast<int>(last_written(root, *a));
    answer out{got.result, got.error, got.event};
    if (locked.unreadable()) {
        // The driver cannot read its own state: nothing is answered from it.
        out = {-1, EIO, false};
    } else if (got.changed && s != &empty && !locked.save(got.next)) {
        // The driver's state cannot be kept: the change did not happen.
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        out = {-1, EIO, false};
    }
    if (out.result == 0 && number == stop_array_request && s->find(r.array) != nullptr &&
        got.next.find(r.array) == nullptr)
        drop_array_node(root, array_minor);
    // Requests that copy out change nothing: one whose record cannot be
    // written is EFAULT, as copy_to_user fails it.
    if (out.result == 0 && copies.out > 0 && !copy_to_user(data, copied_out(got, request), copies.out))
        out = {-1, EFAULT, false};
    locked.log(log_line(pid, array_minor, shown, argument, out));
    return out;
}

bool has_read_faults(const std::string& root) {
    std::string damage;
    const auto peek = load_state(root, damage);
    return peek && !peek->read_faults.empty();
}

read_outcome node_read_fault(const std::string& root, unsigned major, unsigned minor, machine_lock& lock) {
    locked_state locked(root, lock, 0);
    state* s = locked.get();
    if (s == nullptr) return read_outcome::data;
    const read_outcome outcome = read_node(*s, major, minor);
    if (outcome == read_outcome::interrupted && !locked.save()) return read_outcome::unsaved;
    return outcome;
}

read_outcome node_read_fault(const std::string& root, unsigned major, unsigned minor) {
    // Most machines have no read faults: look without the lock first.
    const auto peek = load_state(root);
    if (!peek || peek->read_faults.empty()) return read_outcome::data;
    machine_lock lock;
    while (lock.acquire(root.c_str()) == EINTR) {
    }
    return node_read_fault(root, major, minor, lock);
}

}  // namespace mdsim
