// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/status_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "emulation/behaviours.h"
#include "emulation/debug.h"
#include "emulation/guard.h"
#include "emulation/root.h"
#include "machine/layout.h"
#include "machine/machine_lock.h"
#include "machine/mdstat_file.h"

namespace mdsim::emulation {

namespace {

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
    // A handler runs; the wait goes on, as a read of the kernel's file would.
    with_driver_lock(root.c_str(), [&](machine_lock& lock, int wait) { refresh_mdstat_text(root, lock, wait); });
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
        bool due = false;
        {
            guard g;
            const mdstat_view view = view_mdstat(h.root);
            // A failure due is made first, so that this read shows it.
            due = view.failure_due && tries < 2;
            // (A damaged or missing state is said once, by the view: nothing to write then.)
            stale = view.error == 0 && !holds(fd, view.text);
            if (!due && (!stale || tries == 2)) {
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
        if (due) settle_behaviours(h.root);
        else refresh_text(h.root);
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

}  // namespace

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
    const size_t length = std::strlen(root);
    if (length + raw_mdstat_file.size() + 1 > size || length + mdstat_text_file.size() + 1 > size) return false;
    std::memcpy(buf, root, length);
    std::memcpy(buf + length, raw_mdstat_file.data(), raw_mdstat_file.size());
    buf[length + raw_mdstat_file.size()] = '\0';
    struct stat st;
    const int saved = errno;
    if (syscall(SYS_newfstatat, AT_FDCWD, buf, &st, 0) != 0) {
        std::memcpy(buf + length, mdstat_text_file.data(), mdstat_text_file.size());
        buf[length + mdstat_text_file.size()] = '\0';
    }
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
void show_as_status(struct statx* stx) {
    stx->stx_mode = S_IFREG | 0444;
    stx->stx_size = 0;
    stx->stx_blocks = 0;
    stx->stx_nlink = 1;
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
    each_open_descriptor(
        [](int fd, void*) {
            struct stat k;
            if (!kernel_fstat(fd, &k)) return;
            struct stat64 s;
            std::memcpy(&s, &k, sizeof s);
            recognise(fd, &s);
        },
        nullptr);
}

int access_mdstat(int how) {
    struct stat64 st;
    if (stat_mdstat(machine_root(), &st) != 0) return -1;
    if ((how & (W_OK | X_OK)) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

bool is_status_descriptor(int fd) {
    if (inside() || !tracking()) return false;
    const handle* h = find(fd, kind::mdstat);
    return h != nullptr && owns(fd, *h);
}

}  // namespace mdsim::emulation
