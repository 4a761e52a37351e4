// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/emulation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "machine/machine.h"
#include "machine/routes.h"
#include "model/sysfs_text.h"
#include "machine/sysfs_tree.h"
#include "machine/user_memory.h"

extern char** environ;

namespace mdsim::emulation {

namespace {

// Initial-exec TLS: a preloaded library has static TLS, and the access is a
// plain load, with no allocation on a thread's first use (which a signal
// handler could otherwise meet).
#define MDSIM_TLS thread_local __attribute__((tls_model("initial-exec")))

MDSIM_TLS int depth = 0;

// Where MDSIM_ROOT was found in the environment the last time this thread
// looked. The entry's own pointer, the array and its length change whenever
// setenv, unsetenv or putenv change anything that matters, so comparing them
// is enough to trust the cached answer.
struct environment_cache {
    char** env = nullptr;  // nullptr: nothing cached
    size_t count = 0;      // entries of env
    size_t index = 0;      // of the entry, when found
    const char* entry = nullptr;
};
MDSIM_TLS environment_cache cache;

constexpr std::string_view root_variable = "MDSIM_ROOT=";

bool cache_holds(char** env) {
    const environment_cache& c = cache;
    if (env == nullptr || env != c.env || env[c.count] != nullptr || (c.count > 0 && env[c.count - 1] == nullptr))
        return false;
    return c.entry == nullptr || env[c.index] == c.entry;
}

void refill_cache(char** env) {
    environment_cache& c = cache;
    // A handler that runs while this is half done finds no cache and looks
    // for itself.
    c.env = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (env == nullptr) return;
    c.entry = nullptr;
    size_t n = 0;
    for (; env[n] != nullptr; ++n)
        if (c.entry == nullptr && std::strncmp(env[n], root_variable.data(), root_variable.size()) == 0) {
            c.entry = env[n];
            c.index = n;
        }
    c.count = n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    c.env = env;
}

bool starts_component(const char* path, std::string_view name) {
    return std::strncmp(path + 1, name.data(), name.size()) == 0 &&
           (path[1 + name.size()] == '/' || path[1 + name.size()] == '\0');
}

// The path is the tree or below it (tree: an absolute path, "/sys/block").
bool starts_tree(const char* path, std::string_view tree) {
    return std::strncmp(path, tree.data(), tree.size()) == 0 && (path[tree.size()] == '/' || path[tree.size()] == '\0');
}

// ---- Descriptor table: two levels of atomic slots, chunks made on demand
// and never freed, so that a lookup needs no lock.
constexpr size_t chunk_size = 1024;
constexpr size_t chunk_count = 1024;  // descriptors up to 2^20
struct chunk {
    std::atomic<handle*> slot[chunk_size];
};
std::atomic<chunk*> chunks[chunk_count];
std::atomic<int> tracked{0};

// ---- Streams of the status file, by their FILE.
constexpr size_t stream_slots = 64;
struct stream_entry {
    std::atomic<FILE*> file{nullptr};
    std::atomic<int> fd{-1};
    handle* h = nullptr;  // the stream's reference, while it is open
};
stream_entry streams[stream_slots];
std::atomic<int> stream_count{0};
FILE* claimed() { return reinterpret_cast<FILE*>(static_cast<uintptr_t>(1)); }

// A slot for a stream about to be made: its cookie, so that a stream needs
// no allocation of its own. nullptr when every slot is taken.
stream_entry* claim_stream(int fd, handle* h) {
    for (stream_entry& e : streams) {
        FILE* expected = nullptr;
        if (!e.file.compare_exchange_strong(expected, claimed())) continue;
        e.fd.store(fd);
        e.h = h;
        return &e;
    }
    return nullptr;
}

void register_stream(stream_entry& e, FILE* f) {
    e.file.store(f);
    stream_count.fetch_add(1);
}

void unclaim_stream(stream_entry& e) {
    e.h = nullptr;
    e.fd.store(-1);
    e.file.store(nullptr);
}

// dir/name with its lexical clean-up, in buf of size bytes: false when it
// does not fit. Nothing allocated.
bool joined(const std::string& dir, const char* name, char* buf, size_t size) {
    const size_t length = std::strlen(name);
    if (dir.size() + 1 + length >= size) return false;
    std::memcpy(buf, dir.data(), dir.size());
    buf[dir.size()] = '/';
    std::memcpy(buf + dir.size() + 1, name, length + 1);
    return clean_path(std::string_view(buf, dir.size() + 1 + length), buf, size) >= 0;
}

bool below_root(std::string_view root, std::string_view real) {
    return !root.empty() && real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

handle* new_handle(kind what, const char* root) {
    auto* h = new handle;
    h->what = what;
    h->root = root;
    return h;
}

// ---- The status file

// What the machine's status files are, for descriptors the table does not
// know (inherited across exec, reopened through /proc/self/fd): the last
// ones seen by an open or at load. 0: none.
std::atomic<uint64_t> text_dev{0}, text_ino{0}, raw_dev{0}, raw_ino{0};

// fstat by the kernel itself: no wrapper of this layer on the way, no lock.
bool kernel_fstat(int fd, struct stat* st) { return syscall(SYS_fstat, fd, st) == 0; }

bool same_file(const struct stat& st, const handle& h) {
    return static_cast<uint64_t>(st.st_dev) == h.dev.load(std::memory_order_relaxed) &&
           static_cast<uint64_t>(st.st_ino) == h.ino.load(std::memory_order_relaxed);
}

void remember_identity(const handle& h) {
    std::atomic<uint64_t>& dev = h.raw ? raw_dev : text_dev;
    std::atomic<uint64_t>& ino = h.raw ? raw_ino : text_ino;
    dev.store(h.dev.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ino.store(h.ino.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

handle* status_handle(const char* root, bool raw, const struct stat& st) {
    handle* h = new_handle(kind::mdstat, root);
    h->raw = raw;
    h->dev.store(static_cast<uint64_t>(st.st_dev));
    h->ino.store(static_cast<uint64_t>(st.st_ino));
    h->seen.store(mdstat_version(root));  // no event right after open
    remember_identity(*h);
    return h;
}

ssize_t kernel_read(int fd, void* buf, size_t count, bool advance) {
    return advance ? syscall(SYS_read, fd, buf, count) : syscall(SYS_pread64, fd, buf, count, 0);
}

// A raw file replaced by rename since fd was opened: fd is made a descriptor
// of the new one (same number, flags and close-on-exec), as a read of the
// kernel's status file from offset 0 shows what is there now.
void follow_raw_file(int fd, handle& h) {
    struct stat now;
    if (::stat(raw_mdstat_path(h.root).c_str(), &now) != 0 || !S_ISREG(now.st_mode) || same_file(now, h)) return;
    const int flags = fcntl(fd, F_GETFL);
    const int fd_flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fd_flags < 0) return;
    const int fresh = ::open(raw_mdstat_path(h.root).c_str(), (flags & ~O_ACCMODE) | O_RDONLY | O_CLOEXEC);
    if (fresh < 0) return;
    struct stat st;
    if (kernel_fstat(fresh, &st) &&
        syscall(SYS_dup3, fresh, fd, (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) == fd) {
        h.dev.store(static_cast<uint64_t>(st.st_dev));
        h.ino.store(static_cast<uint64_t>(st.st_ino));
        remember_identity(h);
    }
    syscall(SYS_close, fresh);
}

// Has the text file written again from the state. Called with no guard: the
// wait for the driver's lock is made with the program's own signal mask.
void refresh_text(const std::string& root) {
    const int saved = errno;
    machine_lock lock;
    int wait;
    while ((wait = lock.acquire(root.c_str())) == EINTR) {
        // A handler ran; the wait goes on, as a read of the kernel's file would.
    }
    {
        guard g;
        refresh_mdstat_text(root, lock, wait);
    }
    lock.release();
    errno = saved;
}

// Whether the file behind fd holds exactly text.
bool holds(int fd, const std::string& text) {
    char buf[4096];
    uint64_t at = 0;
    for (;;) {
        const ssize_t n = syscall(SYS_pread64, fd, buf, sizeof buf, static_cast<off64_t>(at));
        if (n < 0) return false;
        if (n == 0) return at == text.size();
        if (at + static_cast<uint64_t>(n) > text.size() || std::memcmp(buf, text.data() + at, static_cast<size_t>(n)) != 0)
            return false;
        at += static_cast<uint64_t>(n);
    }
}

// A read of fd from offset 0 (advance: read, moving the offset; else pread).
// It clears the pending event; in the generated form it gives the text of
// the state as this reader finds it, so that a rewrite under way never shows
// through (the file is put right when it does not hold that text).
ssize_t read_from_start(int fd, handle& h, void* buf, size_t count, bool advance) {
    struct stat st;
    if (!kernel_fstat(fd, &st) || !same_file(st, h)) {
        // No status file any more: the number was closed behind the layer's back.
        forget(fd);
        return kernel_read(fd, buf, count, advance);
    }
    if (h.raw) {
        guard g;
        follow_raw_file(fd, h);
        h.seen.store(mdstat_version(h.root));
        const ssize_t n = kernel_read(fd, buf, count, advance);
        if (advance && n > 0) h.hint.store(static_cast<uint64_t>(n));
        return n;
    }
    // The file must hold the text of the state as this reader finds it, or
    // the reads that follow this one would go on in other bytes.
    const int saved = errno;
    const ssize_t n = kernel_read(fd, buf, count, advance);
    if (n < 0) return n;  // O_PATH, say
    uint64_t version = 0;
    size_t expected = 0;
    for (int tries = 0;; ++tries) {
        bool stale = false;
        {
            guard g;
            const mdstat_view view = view_mdstat(h.root);
            // (A damaged or missing state is said once, by the view: nothing to write then.)
            stale = view.error == 0 && !holds(fd, view.text);
            if (!stale || tries == 2) {
                expected = std::min(count, view.text.size());
                if (static_cast<size_t>(n) != expected || std::memcmp(buf, view.text.data(), expected) != 0) {
                    // Rewritten meanwhile: this read at least is whole.
                    std::memcpy(buf, view.text.data(), expected);
                    if (advance) syscall(SYS_lseek, fd, static_cast<off64_t>(expected), SEEK_SET);
                }
                version = view.version;
                break;
            }
        }
        refresh_text(h.root);
    }
    errno = saved;
    h.seen.store(version);
    if (advance && expected > 0) h.hint.store(expected);
    return static_cast<ssize_t>(expected);
}

// A stream of the status file: its reads and seeks are those of its
// descriptor through the layer, so that a read from the start clears the
// event. The cookie is the stream's slot, held until the stream is closed.
ssize_t cookie_read(void* cookie, char* buf, size_t size) {
    auto* e = static_cast<stream_entry*>(cookie);
    return read_mdstat(e->fd.load(), *e->h, buf, size);
}
int cookie_seek(void* cookie, off64_t* offset, int whence) {
    auto* e = static_cast<stream_entry*>(cookie);
    const off64_t pos = seek_mdstat(e->fd.load(), *e->h, *offset, whence);
    if (pos < 0) return -1;
    *offset = pos;
    return 0;
}
int cookie_close(void* cookie) {
    auto* e = static_cast<stream_entry*>(cookie);
    release(e->h);
    // Closed without forget_stream (by the layer itself): not counted any more.
    if (e->file.load() != claimed()) stream_count.fetch_sub(1);
    unclaim_stream(*e);
    return 0;
}

bool has_cap_sys_admin() {
    // Asked of the kernel directly: /proc may be simulated.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

// dir/name in buf when name is clean (no "." or ".." component, no "//"), so
// that the result is below dir without a lexical clean-up.
bool join_clean(const std::string& dir, const char* name, char* buf, size_t size) {
    if (name[0] == '.') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (p[0] == '/' && (p[1] == '/' || p[1] == '.' || p[1] == '\0')) return false;
    const size_t length = std::strlen(name);
    if (dir.size() + 1 + length >= size) return false;
    std::memcpy(buf, dir.data(), dir.size());
    buf[dir.size()] = '/';
    std::memcpy(buf + dir.size() + 1, name, length + 1);
    return true;
}

// A node's logical and physical block, as the block layer reports it and
// O_DIRECT transfers must be aligned to.
constexpr uint64_t node_block_size = 512;

[[noreturn]] void bad_sleep_scale(const char* value) {
    dprintf(2, "mdsim-preload: MDSIM_SLEEP_SCALE=\"%s\" is not a decimal number from 0 to 1\n", value);
    abort();
}

constexpr uint64_t billion = 1000000000;

// Room for the poll emulation's copies; the heap only for long lists, and
// then under the guard.
template <typename T>
class scratch {
public:
    explicit scratch(size_t n) {
        if (n <= local_size) {
            data_ = local_;
        } else {
            guard g;
            heap_ = new T[n];
            data_ = heap_;
        }
    }
    ~scratch() {
        if (heap_ != nullptr) {
            guard g;
            delete[] heap_;
        }
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    T& operator[](size_t i) { return data_[i]; }
    T* data() { return data_; }

private:
    static constexpr size_t local_size = 32;
    T local_[local_size];
    T* heap_ = nullptr;
    T* data_ = nullptr;
};

}  // namespace

// ---- When the layer steps in

const char* machine_root() {
    char** env = environ;
    if (!cache_holds(env)) refill_cache(env);
    const char* entry = cache.entry;
    if (cache.env == nullptr || entry == nullptr) return nullptr;
    const char* value = entry + root_variable.size();
    return *value != '\0' ? value : nullptr;
}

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

// The rendered files made current before a path of them is used. The wait
// for the driver's lock is made with the program's own signal mask.
void refresh_view_files(const char* root) {
    const int saved = errno;
    bool stale;
    {
        guard g;
        stale = view_stale(root);
    }
    if (stale) {
        machine_lock lock;
        int wait;
        while ((wait = lock.acquire(root)) == EINTR) {
        }
        {
            guard g;
            refresh_view(root, lock, wait);
        }
        lock.release();
    }
    errno = saved;
}

}  // namespace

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
        if (!inside()) refresh_view_files(root);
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

bool inside() { return depth > 0; }

guard::guard() {
    const int saved_errno = errno;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
    ++depth;
    errno = saved_errno;
}

guard::~guard() {
    const int saved_errno = errno;
    --depth;
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    errno = saved_errno;
}

// ---- Descriptors

bool tracking() { return tracked.load(std::memory_order_acquire) != 0; }

handle* find(int fd) {
    if (fd < 0 || !tracking()) return nullptr;
    const auto i = static_cast<size_t>(fd) / chunk_size;
    if (i >= chunk_count) return nullptr;
    chunk* c = chunks[i].load(std::memory_order_acquire);
    return c != nullptr ? c->slot[static_cast<size_t>(fd) % chunk_size].load(std::memory_order_acquire) : nullptr;
}

namespace {

// The table's slot of fd, its chunk made when missing; nullptr beyond the table.
std::atomic<handle*>* slot_for(int fd) {
    const auto i = static_cast<size_t>(fd) / chunk_size;
    if (fd < 0 || i >= chunk_count) return nullptr;
    chunk* c = chunks[i].load(std::memory_order_acquire);
    if (c == nullptr) {
        guard g;
        auto* fresh = new chunk();
        if (chunks[i].compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
            c = fresh;
        } else {
            delete fresh;
        }
    }
    return &c->slot[static_cast<size_t>(fd) % chunk_size];
}

}  // namespace

bool track(int fd, handle* h) {
    std::atomic<handle*>* slot = slot_for(fd);
    if (slot == nullptr) {
        release(h);
        return false;
    }
    handle* old = slot->exchange(h, std::memory_order_acq_rel);
    if (old != nullptr) {
        release(old);
    } else {
        tracked.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
}

namespace {

// track, unless fd has an entry already (another thread recognised it first):
// then h is let go and the entry there is the answer.
handle* adopt(int fd, handle* h) {
    std::atomic<handle*>* slot = slot_for(fd);
    if (slot == nullptr) {
        release(h);
        return nullptr;
    }
    handle* expected = nullptr;
    if (slot->compare_exchange_strong(expected, h, std::memory_order_acq_rel)) {
        tracked.fetch_add(1, std::memory_order_acq_rel);
        return h;
    }
    release(h);
    return expected;
}

// ---- The machine's sysfs directories, in the kernel's order

// The entries of the real directory in its own order, and the same entries
// in the kernel's.
struct listed_name {
    std::string name;
    uint64_t ino = 0;
    unsigned char type = DT_UNKNOWN;
};
}  // namespace

struct kernfs_listing {
    std::vector<std::string> real;
    std::vector<listed_name> listed;
    size_t next = 0;  // the place in real of the entry expected next
    struct dirent shown;
    struct dirent64 shown64;
};

namespace {

std::atomic<int> kernfs_directories{0};

void forget_listing(handle& h) {
    if (!h.kernfs) return;
    delete h.listing;
    h.listing = nullptr;
    kernfs_directories.fetch_sub(1, std::memory_order_acq_rel);
}

// A directory handle for real, listed in the kernel's order when it is one
// of the machine's sysfs.
handle* new_directory(const char* root, const char* real) {
    handle* h = new_handle(kind::directory, root);
    h->path = real;
    h->kernfs = in_view(root, real);  // the view's only directories are its sysfs
    if (h->kernfs) kernfs_directories.fetch_add(1, std::memory_order_acq_rel);
    return h;
}

bool read_listing(const std::string& path, kernfs_listing& l) {
    const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    l.real.clear();
    l.listed.clear();
    alignas(struct dirent64) char buf[8192];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            l.real.emplace_back(d->d_name);
            l.listed.push_back({d->d_name, d->d_ino, d->d_type});
            at += d->d_reclen;
        }
    }
    syscall(SYS_close, fd);
    std::sort(l.listed.begin(), l.listed.end(),
              [](const listed_name& a, const listed_name& b) { return kernfs_listed_before(a.name, b.name); });
    l.next = 0;
    return n == 0;
}

size_t place_of(const kernfs_listing& l, const char* name) {
    if (l.next < l.real.size() && l.real[l.next] == name) return l.next;
    const auto it = std::find(l.real.begin(), l.real.end(), name);
    return static_cast<size_t>(it - l.real.begin());
}

template <typename Entry>
Entry* listed_entry(handle& h, Entry* e, Entry kernfs_listing::*shown) {
    if (e == nullptr) return e;
    const int saved = errno;
    guard g;
    if (h.listing == nullptr) h.listing = new kernfs_listing;
    kernfs_listing& l = *h.listing;
    size_t at = place_of(l, e->d_name);
    // A pass that starts over may meet another directory than the last.
    if (at == 0 || at == l.real.size()) {
        if (!read_listing(h.path, l)) {
            l.real.clear();
            l.listed.clear();
        }
        at = place_of(l, e->d_name);
    }
    // A name the directory read here does not have: libc's entry as it is.
    if (at >= l.real.size()) {
        errno = saved;
        return e;
    }
    l.next = at + 1;
    const listed_name& x = l.listed[at];
    Entry& out = l.*shown;
    std::memset(&out, 0, sizeof out);
    out.d_ino = x.ino;
    out.d_off = e->d_off;
    out.d_reclen = sizeof out;
    out.d_type = x.type;
    std::memcpy(out.d_name, x.name.c_str(), std::min(x.name.size() + 1, sizeof out.d_name - 1));
    errno = saved;
    return &out;
}

}  // namespace

struct dirent* kernfs_entry(handle& h, struct dirent* e) { return listed_entry(h, e, &kernfs_listing::shown); }
struct dirent64* kernfs_entry(handle& h, struct dirent64* e) { return listed_entry(h, e, &kernfs_listing::shown64); }
bool kernfs_directory_open() { return kernfs_directories.load(std::memory_order_acquire) != 0; }

void forget(int fd) {
    if (fd < 0 || !tracking()) return;
    const auto i = static_cast<size_t>(fd) / chunk_size;
    if (i >= chunk_count) return;
    chunk* c = chunks[i].load(std::memory_order_acquire);
    if (c == nullptr) return;
    handle* old = c->slot[static_cast<size_t>(fd) % chunk_size].exchange(nullptr, std::memory_order_acq_rel);
    if (old == nullptr) return;
    tracked.fetch_sub(1, std::memory_order_acq_rel);
    release(old);
}

void release(handle* h) {
    if (h == nullptr || h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    guard g;
    forget_listing(*h);
    delete h;
}

void duplicated(int from, int to) {
    if (from == to || !tracking()) return;
    forget(to);
    handle* h = find(from);
    if (h == nullptr) return;
    h->refs.fetch_add(1, std::memory_order_acq_rel);
    track(to, h);
}

int stream_fd(FILE* f) {
    if (stream_count.load(std::memory_order_acquire) == 0) return -1;
    for (stream_entry& e : streams)
        if (e.file.load(std::memory_order_acquire) == f) return e.fd.load();
    return -1;
}

int forget_stream(FILE* f) {
    if (f == nullptr || stream_count.load(std::memory_order_acquire) == 0) return -1;
    for (stream_entry& e : streams) {
        // Held (claimed) until the stream's close lets its cookie go.
        FILE* expected = f;
        if (!e.file.compare_exchange_strong(expected, claimed())) continue;
        const int fd = e.fd.load();
        stream_count.fetch_sub(1);
        return fd;
    }
    return -1;
}

// ---- The status file

namespace {

// The status file opened read-only, under the guard. missing, when given, is
// set instead of failing when the text file is not there.
int open_status_file(const char* root, int flags, bool* missing) {
    guard g;
    const std::string machine = root;
    if (const int err = mdstat_open_error(machine); err != 0) {
        errno = err;
        return -1;
    }
    // Read-only whatever was asked: writes are the layer's to refuse.
    const int kept = (flags & (O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_PATH | O_NOFOLLOW)) | O_RDONLY;
    bool raw = true;
    int fd = ::open(raw_mdstat_path(machine).c_str(), kept);
    struct stat st;
    if (fd >= 0 && (!kernel_fstat(fd, &st) || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        raw = false;
        fd = ::open(mdstat_text_path(machine).c_str(), kept);
        if (fd < 0 && errno == ENOENT && missing != nullptr) {
            *missing = true;
            return -1;
        }
        if (fd < 0) return -1;
        if (!kernel_fstat(fd, &st)) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    if (!track(fd, status_handle(root, raw, st))) {
        ::close(fd);
        errno = EMFILE;
        return -1;
    }
    debug("open /proc/mdstat -> %s (fd %d)", raw ? raw_mdstat_path(machine).c_str() : mdstat_text_path(machine).c_str(),
          fd);
    return fd;
}

}  // namespace

int open_mdstat(const char* root, int flags) {
    // In the kernel's order: O_CREAT|O_EXCL, a directory asked for, the access mode.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if ((flags & O_DIRECTORY) != 0) {
        errno = ENOTDIR;
        return -1;
    }
    if ((flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY && (flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    // A machine made before its text file has it written first.
    for (int attempt = 0;; ++attempt) {
        bool missing = false;
        const int fd = open_status_file(root, flags, attempt == 0 ? &missing : nullptr);
        if (!missing) return fd;
        refresh_text(root);
    }
}

FILE* open_mdstat_stream(const char* root, const char* mode) {
    if (std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    const int flags = (std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY) |
                      (std::strchr(mode, 'e') != nullptr ? O_CLOEXEC : 0);
    const int fd = open_mdstat(root, flags);
    if (fd < 0) return nullptr;
    guard g;
    handle* h = find(fd);
    h->refs.fetch_add(1);
    stream_entry* slot = claim_stream(fd, h);
    const cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, cookie_close};
    FILE* f = slot != nullptr ? fopencookie(slot, "r", io) : nullptr;
    if (f == nullptr) {
        const int err = slot == nullptr ? EMFILE : errno;
        release(h);
        if (slot != nullptr) unclaim_stream(*slot);
        forget(fd);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    register_stream(*slot, f);
    return f;
}

ssize_t read_mdstat(int fd, handle& h, void* buf, size_t count) {
    // Like the kernel's seq_file: a read from the start clears the pending
    // event. The offset is the kernel's; the layer's belief of it only spares
    // asking when it is not 0.
    if (h.hint.load(std::memory_order_relaxed) == 0) {
        const off64_t at = syscall(SYS_lseek, fd, 0, SEEK_CUR);
        if (at == 0) return read_from_start(fd, h, buf, count, true);
        if (at > 0) h.hint.store(static_cast<uint64_t>(at), std::memory_order_relaxed);
        if (at < 0 && errno == ESPIPE) {
            // A pipe or socket took the number: a status file always has an offset.
            forget(fd);
            return syscall(SYS_read, fd, buf, count);
        }
    }
    const ssize_t n = syscall(SYS_read, fd, buf, count);
    if (n > 0) h.hint.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
}

ssize_t pread_mdstat(int fd, handle& h, void* buf, size_t count, off64_t offset) {
    if (offset == 0) return read_from_start(fd, h, buf, count, false);
    return syscall(SYS_pread64, fd, buf, count, offset);
}

off64_t seek_mdstat(int fd, handle& h, off64_t offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR && owns(fd, h)) {
        errno = EINVAL;  // seq_lseek knows no end, no data and no holes
        return -1;
    }
    const off64_t pos = syscall(SYS_lseek, fd, offset, whence);
    // A number reused by another file is that file's business; h may be gone.
    if (pos >= 0 && find(fd) == &h) h.hint.store(static_cast<uint64_t>(pos), std::memory_order_relaxed);
    return pos;
}

bool status_file_real_path(const char* root, char* buf, size_t size) {
    static constexpr std::string_view raw = "/proc/mdstat";
    static constexpr std::string_view text = "/mdsim/mdstat";
    const size_t length = std::strlen(root);
    if (length + raw.size() + 1 > size || length + text.size() + 1 > size) return false;
    std::memcpy(buf, root, length);
    std::memcpy(buf + length, raw.data(), raw.size() + 1);
    struct stat st;
    const int saved = errno;
    if (syscall(SYS_newfstatat, AT_FDCWD, buf, &st, 0) != 0) std::memcpy(buf + length, text.data(), text.size() + 1);
    errno = saved;
    return true;
}

int stat_mdstat(const char* root, struct stat64* st) {
    guard g;
    const std::string machine = root;
    struct stat64 s;
    if (::fstatat64(AT_FDCWD, raw_mdstat_path(machine).c_str(), &s, 0) == 0 && S_ISREG(s.st_mode)) {
        *st = s;
        return 0;
    }
    // The text file's identity, as an open descriptor of it shows.
    if (::fstatat64(AT_FDCWD, mdstat_text_path(machine).c_str(), &s, 0) != 0 &&
        ::fstatat64(AT_FDCWD, state_path(machine).c_str(), &s, 0) != 0) {
        errno = ENOENT;
        return -1;
    }
    show_as_status(&s);
    *st = s;
    return 0;
}

void show_as_status(struct stat64* st) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_nlink = 1;
}

bool is_status_text(uint64_t dev, uint64_t ino) {
    return ino != 0 && ino == text_ino.load(std::memory_order_relaxed) && dev == text_dev.load(std::memory_order_relaxed);
}

void stat_status_descriptor(int fd, const handle& h, struct stat64* st) {
    if (static_cast<uint64_t>(st->st_dev) != h.dev.load(std::memory_order_relaxed) ||
        static_cast<uint64_t>(st->st_ino) != h.ino.load(std::memory_order_relaxed)) {
        forget(fd);
        return;
    }
    if (!h.raw) show_as_status(st);
}

bool owns(int fd, const handle& h) {
    struct stat st;
    if (kernel_fstat(fd, &st) && same_file(st, h)) return true;
    forget(fd);
    return false;
}

void recognise(int fd, struct stat64* st) {
    const uint64_t ino = static_cast<uint64_t>(st->st_ino);
    const uint64_t dev = static_cast<uint64_t>(st->st_dev);
    const bool text = ino == text_ino.load(std::memory_order_relaxed) && dev == text_dev.load(std::memory_order_relaxed);
    const bool raw = ino == raw_ino.load(std::memory_order_relaxed) && dev == raw_dev.load(std::memory_order_relaxed);
    if ((!text && !raw) || ino == 0 || !S_ISREG(st->st_mode)) return;
    const char* root = machine_root();
    if (root == nullptr || find(fd) != nullptr) return;
    struct stat k;
    if (!kernel_fstat(fd, &k)) return;
    {
        guard g;
        track(fd, status_handle(root, raw, k));
    }
    if (!raw) show_as_status(st);
}

void recognise(int fd) {
    if (fd < 0 || (text_ino.load(std::memory_order_relaxed) == 0 && raw_ino.load(std::memory_order_relaxed) == 0))
        return;
    struct stat st;
    if (!kernel_fstat(fd, &st)) return;
    struct stat64 st64;
    std::memcpy(&st64, &st, sizeof st64);
    recognise(fd, &st64);
}

void recognise_inherited() {
    const char* root = machine_root();
    if (root == nullptr) return;
    guard g;
    const std::string machine = root;
    struct stat st;
    if (::stat(mdstat_text_path(machine).c_str(), &st) == 0) {
        text_dev.store(static_cast<uint64_t>(st.st_dev));
        text_ino.store(static_cast<uint64_t>(st.st_ino));
    }
    if (::stat(raw_mdstat_path(machine).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        raw_dev.store(static_cast<uint64_t>(st.st_dev));
        raw_ino.store(static_cast<uint64_t>(st.st_ino));
    }
    if (text_ino.load() == 0 && raw_ino.load() == 0) return;
    // The kernel's own list of this process's descriptors (never the machine's /proc).
    const long dir = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd == dir) continue;
            struct stat64 s;
            struct stat k;
            if (!kernel_fstat(static_cast<int>(fd), &k)) continue;
            std::memcpy(&s, &k, sizeof s);
            recognise(static_cast<int>(fd), &s);
        }
    }
    syscall(SYS_close, dir);
}

// ---- Nodes and directories

std::optional<device_id> node_link(const char* real) { return read_node_link(real); }

namespace {

// Whether real, a device's content as the kernel names it, lies in the
// devices directory of the machine at root: by name, or (the machine named
// through a link) by what that directory is.
bool in_machine_devices(const char* root, std::string_view real) {
    const size_t root_length = std::strlen(root);
    if (real.starts_with(std::string_view(root, root_length)) && real.substr(root_length).starts_with(devices_dir) &&
        real.size() > root_length + devices_dir.size() && real[root_length + devices_dir.size()] == '/')
        return true;
    char dir[real_path_max];
    char own[real_path_max];
    const size_t slash = real.rfind('/');
    if (slash == std::string_view::npos || slash >= sizeof dir || root_length + devices_dir.size() >= sizeof own)
        return false;
    std::memcpy(dir, real.data(), slash);
    dir[slash] = '\0';
    std::memcpy(own, root, root_length);
    std::memcpy(own + root_length, devices_dir.data(), devices_dir.size());
    own[root_length + devices_dir.size()] = '\0';
    struct stat a;
    struct stat b;
    const int saved = errno;
    const bool same = syscall(SYS_newfstatat, AT_FDCWD, dir, &a, 0) == 0 &&
                      syscall(SYS_newfstatat, AT_FDCWD, own, &b, 0) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    errno = saved;
    return same;
}

}  // namespace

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
    if (static_cast<size_t>(length) <= root_length || std::memcmp(buf, root, root_length) != 0 ||
        buf[root_length] != '/' || static_cast<size_t>(length) >= real_path_max)
        return length;
    char target[real_path_max];
    std::memcpy(target, buf, static_cast<size_t>(length));
    target[length] = '\0';
    const size_t prefix = machine_prefix(target);
    if (prefix == 0) return length;
    const size_t shown = static_cast<size_t>(length) - prefix;
    std::memcpy(buf, target + prefix, std::min(shown, size));
    return static_cast<ssize_t>(std::min(shown, size));
}

bool node_behind(const char* real, const char* resolved) {
    const char* root = machine_root();
    return root != nullptr && machine_prefix(real) > 0 && device_of_real_path(resolved).has_value() &&
           in_machine_devices(root, resolved);
}

namespace {

// "/proc/self/fd/N", the kernel's own name of what fd is.
void fd_link(int fd, char* buf) {
    static constexpr char prefix[] = "/proc/self/fd/";
    std::memcpy(buf, prefix, sizeof prefix - 1);
    char digits[12];
    size_t n = 0;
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
    auto node = device_of_real_path(name);
    return node && in_machine_devices(root, name) ? node : std::nullopt;
}

// The device whose content real leads to: its own link, or (a link of the
// program's own on the way) where the kernel resolves it.
std::optional<device_id> device_behind(const char* real) {
    if (auto node = read_node_link(real)) return node;
    const int saved = errno;
    const long fd = syscall(SYS_openat, AT_FDCWD, real, O_PATH | O_CLOEXEC);
    errno = saved;
    if (fd < 0) return std::nullopt;
    auto node = device_behind(static_cast<int>(fd));
    syscall(SYS_close, fd);
    errno = saved;
    return node;
}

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
    if (c.root != root) {
        struct stat st;
        const int saved = errno;
        c.known = syscall(SYS_newfstatat, AT_FDCWD, root, &st, 0) == 0;
        errno = saved;
        c.dev = c.known ? static_cast<uint64_t>(st.st_dev) : 0;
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
    char name[device_name_max];
    format_device_name(*node, name);
    handle* h = new_node(root, (std::string(devices_dir) + "/" + name).c_str(), *node, st);
    h = adopt(fd, h);
    return h != nullptr && h->what == kind::node ? h : nullptr;
}

}  // namespace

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
        if (const handle* h = find(fd); h != nullptr && h->what == kind::node) forget(fd);  // closed behind the layer's back
        return nullptr;
    }
    return node_of(fd, st);
}

void adopt_inherited() {
    if (machine_root() == nullptr) return;
    const int saved = errno;
    const long dir = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        errno = saved;
        return;
    }
    // Every number first, then each looked at: the look opens descriptors of its own.
    int fds[256];
    size_t count = 0;
    alignas(dirent64) char entries[4096];
    for (long n; count < std::size(fds) && (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n && count < std::size(fds);) {
            const auto* e = reinterpret_cast<const dirent64*>(entries + at);
            at += e->d_reclen;
            int fd = 0;
            const char* p = e->d_name;
            for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
            if (p != e->d_name && *p == '\0' && fd != dir) fds[count++] = fd;
        }
    }
    syscall(SYS_close, dir);
    errno = saved;
    for (size_t i = 0; i < count; ++i) node_of(fds[i]);
}

namespace {

// The descriptor's offset, asked of the kernel; -1 with errno on failure.
off64_t offset_of(int fd) { return static_cast<off64_t>(syscall(SYS_lseek, fd, 0, SEEK_CUR)); }

}  // namespace

bool node_refused(int fd, const handle& h, node_use use, const void* buf, size_t count, off64_t pos) {
    const long flags = syscall(SYS_fcntl, fd, F_GETFL);
    if (flags < 0) return true;
    const long mode = flags & O_ACCMODE;
    if ((flags & O_PATH) != 0 || (use == node_use::read && mode == O_WRONLY) ||
        (use == node_use::write && mode == O_RDONLY)) {
        errno = EBADF;
        return true;
    }
    if ((flags & O_DIRECT) == 0 || (use != node_use::read && use != node_use::write)) return false;
    if (pos < 0 && (pos = offset_of(fd)) < 0) return true;
    if (use == node_use::read && static_cast<uint64_t>(pos) >= h.size) return false;
    if ((reinterpret_cast<uintptr_t>(buf) | count | static_cast<uint64_t>(pos)) % node_block_size != 0) {
        errno = EINVAL;
        return true;
    }
    return false;
}

ssize_t read_node(int fd, handle& h, void* buf, size_t count, off64_t offset) {
    read_outcome fault = read_outcome::data;
    bool faults;
    {
        guard g;
        faults = has_read_faults(h.root);
    }
    if (faults) {
        // The wait for the lock is outside the guard: a handler runs, and the
        // read waits on after it, as a read of a device does.
        machine_lock lock;
        while (lock.acquire(h.root.c_str()) == EINTR) {
        }
        guard g;
        fault = read_fault_at(h.root, h.node.major, h.node.minor, lock);
        lock.release();
    }
    switch (fault) {
    case read_outcome::no_data:
        return 0;
    case read_outcome::interrupted:
        errno = EINTR;
        return -1;
    case read_outcome::unsaved:
        errno = EIO;
        return -1;
    case read_outcome::data:
        break;
    }
    if (offset < 0 && (offset = offset_of(fd)) < 0) return -1;
    if (static_cast<uint64_t>(offset) >= h.size) return 0;
    const size_t n = std::min<uint64_t>(count, h.size - static_cast<uint64_t>(offset));
    return offset_of(fd) == offset && count != 0 ? syscall(SYS_read, fd, buf, n)
                                                 : syscall(SYS_pread64, fd, buf, n, offset);
}

ssize_t write_node(int fd, handle& h, const void* buf, size_t count, off64_t offset) {
    if (count == 0) return 0;
    const bool own_offset = offset < 0;
    if (own_offset && (offset = offset_of(fd)) < 0) return -1;
    if (static_cast<uint64_t>(offset) >= h.size) {
        errno = ENOSPC;
        return -1;
    }
    const size_t n = std::min<uint64_t>(count, h.size - static_cast<uint64_t>(offset));
    return own_offset ? syscall(SYS_write, fd, buf, n) : syscall(SYS_pwrite64, fd, buf, n, offset);
}

off64_t seek_node(int fd, handle& h, off64_t offset, int whence) {
    const auto size = static_cast<off64_t>(h.size);
    off64_t at = 0;
    switch (whence) {
    case SEEK_SET:
        at = offset;
        break;
    case SEEK_CUR: {
        const off64_t now = offset_of(fd);
        if (now < 0 || offset == 0) return now;
        if (offset > 0 && now > std::numeric_limits<off64_t>::max() - offset) {
            errno = EINVAL;
            return -1;
        }
        at = now + offset;
        break;
    }
    case SEEK_END:
        if (offset > 0 && size > std::numeric_limits<off64_t>::max() - offset) {
            errno = EINVAL;
            return -1;
        }
        at = size + offset;
        break;
    case SEEK_DATA:
    case SEEK_HOLE:
        if (offset < 0 || offset >= size) {
            errno = ENXIO;
            return -1;
        }
        at = whence == SEEK_DATA ? offset : size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // A block device's offset stays within the device.
    if (at < 0 || at > size) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<off64_t>(syscall(SYS_lseek, fd, at, SEEK_SET));
}

namespace {

// The block layer's own size requests, which it answers for every block
// device before the device's driver sees a request: the size of what reads
// deliver, in 512-byte logical (and physical) blocks, put to the caller's
// address as put_user does (EFAULT for one it cannot write). False for any
// other request; rc is the answer of one of them.
bool block_size_request(const handle& h, unsigned long request, void* arg, int* rc) {
    const int logical = static_cast<int>(node_block_size);
    const unsigned physical = static_cast<unsigned>(node_block_size);
    const unsigned long blocks = h.size / node_block_size;
    const uint64_t bytes = h.size;
    bool copied;
    switch (static_cast<unsigned>(request)) {
    case BLKSSZGET:
        copied = copy_to_user(arg, &logical, sizeof logical);
        break;
    case BLKPBSZGET:
        copied = copy_to_user(arg, &physical, sizeof physical);
        break;
    case BLKGETSIZE:
        copied = copy_to_user(arg, &blocks, sizeof blocks);
        break;
    case BLKGETSIZE64:
        copied = copy_to_user(arg, &bytes, sizeof bytes);
        break;
    default:
        return false;
    }
    *rc = copied ? 0 : -1;
    if (!copied) errno = EFAULT;
    return true;
}

}  // namespace

int node_ioctl(const handle& h, unsigned long request, void* arg) {
    int rc;
    if (h.node.type == 'b' && block_size_request(h, request, arg, &rc)) {
        debug("ioctl %s 0x%lx -> %d%s%s", h.path.c_str(), request, rc, rc != 0 ? " " : "", rc != 0 ? strerror(errno) : "");
        return rc;
    }
    if (h.node.type != 'b' || h.node.major != 9) {
        errno = ENOTTY;
        return -1;
    }
    const bool privileged = has_cap_sys_admin();
    // The wait for the driver's lock happens before the guard, with the
    // program's own signal mask and nothing allocated or locked: a handler
    // runs, SIGTERM ends the program, and a request the md driver serves
    // under its interruptible mutex gives EINTR when the handler does not
    // restart it.
    machine_lock lock;
    int wait;
    while ((wait = lock.acquire(h.root.c_str())) == EINTR && !interruptible_request(request, privileged)) {
    }
    guard g;
    const answer out = control_request(h.root, h.node.minor, request, reinterpret_cast<uintptr_t>(arg), arg,
                                       privileged, getpid(), lock, wait);
    lock.release();
    if (debugging())
        debug("ioctl %s 0x%lx -> %d%s%s", h.path.c_str(), request, out.result, out.result != 0 ? " " : "",
              out.result != 0 ? strerror(out.error) : "");
    if (out.result != 0) errno = out.error;
    return out.result;
}

void show_as_node(struct stat64* st, const device_id& node) {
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
    if (syscall(SYS_newfstatat, AT_FDCWD, real, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    errno = saved;
    show_as_node(st, *node);
    return true;
}

void type_entry(const handle& dir, const char* name, unsigned char* type) {
    char buf[real_path_max];
    if (*type != DT_LNK || !join_clean(dir.path, name, buf, sizeof buf)) return;
    if (const auto node = read_node_link(buf)) *type = node->type == 'c' ? DT_CHR : DT_BLK;
}

int make_node(const char* real, const char* path, mode_t mode, dev_t dev) {
    guard g;
    const char* root = machine_root();
    const size_t prefix = machine_prefix(real);
    if ((!S_ISBLK(mode) && !S_ISCHR(mode)) || root == nullptr || prefix == 0)
        return ::mknodat(AT_FDCWD, real, mode, dev);
    const device_id node{S_ISCHR(mode) ? 'c' : 'b', major(dev), minor(dev)};
    const int rc = mdsim::make_node(root, real + prefix, real, node, mode & 0777, false);
    debug("mknod %s %c %u:%u -> %s (%s)", path, node.type, node.major, node.minor, real, outcome(rc == 0));
    return rc;
}

int make_md_device(const device_id& node) {
    const char* root = machine_root();
    if (root == nullptr || node.type != 'b' || node.major != md_major) {
        errno = ENXIO;
        return -1;
    }
    // Empty, as the md driver's device is until an array runs on it.
    return make_device(root, node, 0660, true, 0);
}

bool claimed_by_array(const device_id& node) {
    const char* root = machine_root();
    if (root == nullptr || node.type != 'b' || node.major == md_major) return false;
    guard g;
    std::string damage;
    const auto s = load_state(root, damage);
    if (!s) return false;
    for (const auto& a : s->arrays)
        for (const auto& m : a.members)
            if (m.major == node.major && m.minor == node.minor) return true;
    return false;
}

void fix_node_link(const char* real) {
    const size_t prefix = machine_prefix(real);
    char target[real_path_max];
    const int saved = errno;
    const long n = prefix == 0 ? -1 : syscall(SYS_readlinkat, AT_FDCWD, real, target, sizeof target - 1);
    if (n > 0) {
        const std::string_view text(target, static_cast<size_t>(n));
        const auto node = parse_node_target(text);
        if (node && !node_target_fits(real + prefix, text) && format_node_target(real + prefix, *node, target, sizeof target)) {
            // A fresh link beside it, renamed over it: the name never goes missing.
            char fresh[real_path_max];
            const size_t length = std::strlen(real);
            if (length + 12 < sizeof fresh) {
                std::memcpy(fresh, real, length);
                std::memcpy(fresh + length, ".mdsim-link", 12);
                if (syscall(SYS_symlinkat, target, AT_FDCWD, fresh) == 0 &&
                    syscall(SYS_renameat, AT_FDCWD, fresh, AT_FDCWD, real) != 0)
                    syscall(SYS_unlinkat, AT_FDCWD, fresh, 0);
            }
        }
    }
    errno = saved;
}

namespace {

// The waiting of poll and select. kernel_fds goes to the kernel as it is,
// the status files in it with fd -1 and their events kept; sim[i] is the
// handle of entry i or nullptr. mask, when given, is installed for the wait
// (pselect). The revents of the status files are filled in; returns the
// number of entries with revents.
// As the kernel: always readable, POLLPRI|POLLERR while a change is unread.
// Fills in the status files' revents and counts those that have some.
int status_events(struct pollfd* kernel_fds, handle* const* sim, nfds_t nfds) {
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (sim[i] == nullptr) continue;
        short events = POLLIN | POLLRDNORM;
        uint64_t version;
        {
            guard g;
            version = mdstat_version(sim[i]->root);
        }
        if (version != sim[i]->seen.load()) events |= POLLPRI | POLLERR;
        kernel_fds[i].revents = static_cast<short>(events & (kernel_fds[i].events | POLLERR | POLLHUP));
        if (kernel_fds[i].revents != 0) ++ready;
    }
    return ready;
}

int wait_for(struct pollfd* kernel_fds, handle* const* sim, nfds_t nfds, int timeout, const sigset_t* mask,
             poll_function real_poll) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto spent_ms = [&] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    int ready = status_events(kernel_fds, sim, nfds);
    for (;;) {
        // A change made by another process is noticed within this slice.
        int slice = 0;
        if (ready == 0) {
            slice = 10;
            if (timeout >= 0) slice = static_cast<int>(std::max<long>(0, std::min<long>(slice, timeout - spent_ms())));
        }
        int rc;
        if (mask != nullptr) {
            const timespec ts{slice / 1000, (slice % 1000) * 1000000L};
            rc = static_cast<int>(syscall(SYS_ppoll, kernel_fds, nfds, &ts, mask, _NSIG / 8));
        } else {
            rc = real_poll(kernel_fds, nfds, slice);
        }
        if (rc < 0) return rc;
        // The kernel cleared the status files' revents: filled in again, as they are now.
        ready = status_events(kernel_fds, sim, nfds);
        int others = 0;
        for (nfds_t i = 0; i < nfds; ++i)
            if (sim[i] == nullptr && kernel_fds[i].revents != 0) ++others;
        if (ready + others > 0) return ready + others;
        if (timeout >= 0 && spent_ms() >= timeout) return 0;
    }
}

// A status file in a list of descriptors to wait on, or nullptr.
handle* waited_status(int fd) {
    handle* h = find(fd, kind::mdstat);
    return h != nullptr && owns(fd, *h) ? h : nullptr;
}

}  // namespace

int poll(struct pollfd* fds, nfds_t nfds, int timeout, poll_function real_poll) {
    bool any = false;
    for (nfds_t i = 0; i < nfds && !any; ++i) any = find(fds[i].fd, kind::mdstat) != nullptr;
    if (!any) return real_poll(fds, nfds, timeout);
    scratch<handle*> sim(nfds);
    scratch<pollfd> kernel_fds(nfds);
    any = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        sim[i] = waited_status(fds[i].fd);
        kernel_fds[i] = fds[i];
        if (sim[i] != nullptr) {
            kernel_fds[i].fd = -1;
            any = true;
        }
    }
    if (!any) return real_poll(fds, nfds, timeout);
    const int rc = wait_for(kernel_fds.data(), sim.data(), nfds, timeout, nullptr, real_poll);
    if (rc < 0) return rc;
    for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = kernel_fds[i].revents;
    return rc;
}

bool select_needed(int nfds, const fd_set* readfds, const fd_set* writefds, const fd_set* exceptfds) {
    if (!tracking() || nfds <= 0 || nfds > FD_SETSIZE) return false;
    for (int fd = 0; fd < nfds; ++fd) {
        const bool asked = (readfds != nullptr && FD_ISSET(fd, readfds)) ||
                           (writefds != nullptr && FD_ISSET(fd, writefds)) ||
                           (exceptfds != nullptr && FD_ISSET(fd, exceptfds));
        if (asked && find(fd, kind::mdstat) != nullptr) return true;
    }
    return false;
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timespec* timeout,
           const sigset_t* mask) {
    // On the stack: select is called in loops, and from handlers.
    pollfd list[FD_SETSIZE];
    handle* sim[FD_SETSIZE];
    int16_t number[FD_SETSIZE];
    nfds_t n = 0;
    for (int fd = 0; fd < nfds; ++fd) {
        const bool r = readfds != nullptr && FD_ISSET(fd, readfds);
        const bool w = writefds != nullptr && FD_ISSET(fd, writefds);
        const bool x = exceptfds != nullptr && FD_ISSET(fd, exceptfds);
        if (!r && !w && !x) continue;
        const short events =
            static_cast<short>((r ? POLLIN | POLLRDNORM : 0) | (w ? POLLOUT | POLLWRNORM : 0) | (x ? POLLPRI : 0));
        sim[n] = waited_status(fd);
        list[n] = {sim[n] != nullptr ? -1 : fd, events, 0};
        number[n] = static_cast<int16_t>(fd);
        ++n;
    }
    int ms = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
            errno = EINVAL;
            return -1;
        }
        const int64_t whole = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        ms = static_cast<int>(std::min<int64_t>(whole, std::numeric_limits<int>::max()));
    }
    const int rc = wait_for(list, sim, n, ms, mask, ::poll);
    if (rc < 0) return rc;
    for (nfds_t i = 0; i < n; ++i)
        if ((list[i].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
    // The kernel's sets: POLLERR counts as readable and writable, POLLPRI as an exception.
    int ready = 0;
    fd_set r, w, x;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    for (nfds_t i = 0; i < n; ++i) {
        const short got = list[i].revents;
        const int fd = number[i];
        if ((list[i].events & POLLIN) != 0 && (got & (POLLIN | POLLRDNORM | POLLHUP | POLLERR)) != 0) {
            FD_SET(fd, &r);
            ++ready;
        }
        if ((list[i].events & POLLOUT) != 0 && (got & (POLLOUT | POLLWRNORM | POLLERR)) != 0) {
            FD_SET(fd, &w);
            ++ready;
        }
        if ((list[i].events & POLLPRI) != 0 && (got & POLLPRI) != 0) {
            FD_SET(fd, &x);
            ++ready;
        }
    }
    if (readfds != nullptr) *readfds = r;
    if (writefds != nullptr) *writefds = w;
    if (exceptfds != nullptr) *exceptfds = x;
    return ready;
}

// ---- epoll

namespace {

// A status file in an epoll set. Slots are claimed by their epfd (-1: free)
// and never move, so that a wait scans them without a lock.
struct epoll_entry {
    std::atomic<int> epfd{-1};
    int fd = -1;           // the status file
    int watch = -1;        // the inotify descriptor in the set in its place
    handle* h = nullptr;   // a reference of its own
    std::atomic<uint32_t> events{0};
    std::atomic<uint64_t> data{0};
    // Edge-triggered: the version last reported; an md event wakes the
    // kernel's waiters, so each new one is an edge.
    std::atomic<uint64_t> reported{0};
    std::atomic<bool> armed{false};  // nothing reported since EPOLL_CTL_ADD or MOD
};
constexpr size_t epoll_slots = 64;
epoll_entry epoll_entries[epoll_slots];
std::atomic<int> epoll_count{0};
constexpr int claiming = -2;

epoll_entry* epoll_find(int epfd, int fd) {
    for (epoll_entry& e : epoll_entries)
        if (e.epfd.load(std::memory_order_acquire) == epfd && e.fd == fd) return &e;
    return nullptr;
}

// Takes the entry out of its set; once only, whichever thread comes first.
void epoll_free(epoll_entry& e, bool set_open = true) {
    int epfd = e.epfd.load(std::memory_order_acquire);
    if (epfd < 0 || !e.epfd.compare_exchange_strong(epfd, claiming)) return;
    guard g;
    if (set_open) syscall(SYS_epoll_ctl, epfd, EPOLL_CTL_DEL, e.watch, nullptr);
    syscall(SYS_close, e.watch);
    release(e.h);
    e.h = nullptr;
    epoll_count.fetch_sub(1);
    e.epfd.store(-1, std::memory_order_release);
}

// What a status file in the set reports now, and whether it is still one.
uint32_t epoll_ready(epoll_entry& e, bool* gone) {
    handle* now = find(e.fd, kind::mdstat);
    *gone = now != e.h || !owns(e.fd, *e.h);
    if (*gone) return 0;
    uint32_t ready = EPOLLIN | EPOLLRDNORM;
    uint64_t version;
    {
        guard g;
        version = mdstat_version(e.h->root);
    }
    if (version != e.h->seen.load()) ready |= EPOLLPRI | EPOLLERR;
    ready &= e.events.load() | EPOLLERR | EPOLLHUP;
    if ((e.events.load() & EPOLLET) != 0 && ready != 0) {
        // Once when added or changed, then once for each md event.
        if (!e.armed.exchange(false) && e.reported.load() == version) return 0;
        e.reported.store(version);
    }
    return ready;
}

void drain(int watch) {
    char buf[4096] __attribute__((aligned(alignof(inotify_event))));
    while (syscall(SYS_read, watch, buf, sizeof buf) > 0) {
    }
}

}  // namespace

bool epoll_ctl_status(int epfd, int op, int fd, struct epoll_event* event, int* rc) {
    handle* h = find(fd, kind::mdstat);
    epoll_entry* e = epoll_count.load() > 0 ? epoll_find(epfd, fd) : nullptr;
    if (h == nullptr && e == nullptr) return false;
    if (h == nullptr || !owns(fd, *h)) {
        if (e != nullptr) epoll_free(*e);
        return false;
    }
    *rc = 0;
    if (op == EPOLL_CTL_DEL) {
        if (e == nullptr) {
            errno = ENOENT;
            *rc = -1;
        } else {
            epoll_free(*e);
        }
        return true;
    }
    if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD) {
        errno = EINVAL;
        *rc = -1;
        return true;
    }
    if (event == nullptr) {
        errno = EFAULT;
        *rc = -1;
        return true;
    }
    if (op == EPOLL_CTL_MOD) {
        if (e == nullptr) {
            errno = ENOENT;
            *rc = -1;
        } else {
            e->events.store(event->events);
            e->data.store(event->data.u64);
            e->armed.store(true);
        }
        return true;
    }
    if (e != nullptr) {
        errno = EEXIST;
        *rc = -1;
        return true;
    }
    guard g;
    epoll_entry* slot = nullptr;
    for (epoll_entry& candidate : epoll_entries) {
        int expected = -1;
        if (candidate.epfd.compare_exchange_strong(expected, claiming)) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        errno = ENOSPC;
        *rc = -1;
        return true;
    }
    // Every change of the state (renamed in), of the text, and of a raw file.
    const int watch = static_cast<int>(syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC));
    constexpr uint32_t changes = IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ATTRIB;
    bool ok = watch >= 0 && syscall(SYS_inotify_add_watch, watch, (h->root + "/mdsim").c_str(), changes) >= 0;
    if (ok && h->raw) ok = syscall(SYS_inotify_add_watch, watch, (h->root + "/proc").c_str(), changes) >= 0;
    struct epoll_event inner{};
    inner.events = EPOLLIN;
    inner.data.u64 = reinterpret_cast<uintptr_t>(slot);
    if (ok) ok = syscall(SYS_epoll_ctl, epfd, EPOLL_CTL_ADD, watch, &inner) == 0;
    if (!ok) {
        const int err = errno;
        if (watch >= 0) syscall(SYS_close, watch);
        slot->epfd.store(-1);
        errno = err;
        *rc = -1;
        return true;
    }
    slot->fd = fd;
    slot->watch = watch;
    h->refs.fetch_add(1);
    slot->h = h;
    slot->events.store(event->events);
    slot->data.store(event->data.u64);
    slot->armed.store(true);
    epoll_count.fetch_add(1);
    slot->epfd.store(epfd, std::memory_order_release);
    return true;
}

bool epoll_watching() { return epoll_count.load(std::memory_order_acquire) > 0; }

void epoll_closed(int fd) {
    for (epoll_entry& e : epoll_entries)
        if (e.epfd.load(std::memory_order_acquire) == fd) epoll_free(e, false);
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask,
               epoll_wait_function real_wait) {
    if (maxevents <= 0) return real_wait(epfd, events, maxevents, timeout, mask);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Level-triggered: what the status files in the set have now comes first.
        int n = 0;
        for (epoll_entry& e : epoll_entries) {
            if (e.epfd.load(std::memory_order_acquire) != epfd) continue;
            // Drained first: a change after this wakes the wait below.
            drain(e.watch);
            bool gone = false;
            const uint32_t ready = epoll_ready(e, &gone);
            if (gone) {
                epoll_free(e);  // closed: the kernel drops a closed file from its sets too
                continue;
            }
            if (e.events.load() == 0) continue;  // a one-shot entry already reported
            if (ready == 0 || n >= maxevents) continue;
            events[n].events = ready;
            events[n].data.u64 = e.data.load();
            ++n;
            if ((e.events.load() & EPOLLONESHOT) != 0) e.events.store(0);
        }
        int wait = n > 0 ? 0 : timeout;
        if (wait > 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            wait = static_cast<int>(std::max<long>(0, timeout - spent));
        }
        if (n >= maxevents) return n;
        const int got = real_wait(epfd, events + n, maxevents - n, wait, mask);
        if (got < 0) return n > 0 ? n : got;
        // A stand-in's wake-up is no event of its own: the round above reports it.
        int kept = n;
        bool woken = false;
        for (int i = n; i < n + got; ++i) {
            bool ours = false;
            for (epoll_entry& e : epoll_entries)
                if (events[i].data.u64 == reinterpret_cast<uintptr_t>(&e) && e.epfd.load() == epfd) ours = true;
            if (ours) {
                woken = true;
            } else {
                events[kept++] = events[i];
            }
        }
        if (kept > 0) return kept;
        if (!woken && (timeout == 0 || got == 0)) return 0;
        if (timeout > 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= timeout && !woken)
                return 0;
        }
    }
}

// ---- Sleeping

bool sleep_scale(uint64_t* ppb) {
    const char* value = getenv("MDSIM_SLEEP_SCALE");
    if (value == nullptr || *value == '\0') return false;
    const char* p = value;
    uint64_t whole = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
        if (whole > 1) bad_sleep_scale(value);
    }
    uint64_t fraction = 0;
    uint64_t unit = billion;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, digits = true) {
            if (unit == 1) bad_sleep_scale(value);  // finer than a billionth
            unit /= 10;
            fraction += static_cast<uint64_t>(*p - '0') * unit;
        }
    }
    const uint64_t scale = whole * billion + fraction;
    if (!digits || *p != '\0' || scale > billion) bad_sleep_scale(value);
    *ppb = scale;
    return true;
}

timespec scale_down(const timespec& t, uint64_t ppb) {
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(t.tv_sec) * billion + static_cast<uint64_t>(t.tv_nsec)) * ppb / billion;
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

timespec scale_up(const timespec& t, uint64_t ppb) {
    if (ppb == 0) return {0, 0};
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(t.tv_sec) * billion + static_cast<uint64_t>(t.tv_nsec)) * billion / ppb;
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

// ---- The machine's sysfs, /proc/partitions and /proc/diskstats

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
             ((writes && (st.st_mode & S_IWUSR) == 0) || (access != O_WRONLY && (st.st_mode & S_IRUSR) == 0)))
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
    if (!attribute) {
        opened_redirected(fd, machine_root(), path, real);
        errno = saved;
        return fd;
    }
    guard g;
    handle* h = new_handle(kind::attribute, machine_root());
    // The attribute's own path, links resolved (/sys/devices/virtual/block/...),
    // and so the machine's directory too.
    char resolved[PATH_MAX], top[PATH_MAX];
    if (::realpath(real, resolved) != nullptr && ::realpath(h->root.c_str(), top) != nullptr &&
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

ssize_t view_cookie_write(void* cookie, const char* buf, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    handle* h = find(fd, kind::attribute);
    return h != nullptr ? write_view(fd, *h, buf, size) : static_cast<ssize_t>(syscall(SYS_write, fd, buf, size));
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

ssize_t write_view(int fd, handle& h, const void* buf, size_t count) {
    struct stat64 st;
    if (::fstat64(fd, &st) != 0 || st.st_dev != h.dev.load() || st.st_ino != h.ino.load()) {
        forget(fd);  // the number is another file's now
        return static_cast<ssize_t>(syscall(SYS_write, fd, buf, count));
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

bool debugging() {
    const char* d = getenv("MDSIM_DEBUG");
    return d != nullptr && *d != '\0' && std::strcmp(d, "0") != 0;
}

const char* outcome(bool ok) {
    // strerror only when the line is written: it may translate, and so lock.
    if (ok) return "ok";
    return debugging() ? strerror(errno) : "";
}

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

}  // namespace mdsim::emulation
