// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "emulation/guard.h"
#include "emulation/kernfs_order.h"
#include "emulation/status_file.h"

namespace mdsim::emulation {

namespace {

// ---- Descriptor table: two levels of atomic slots, chunks made on demand
// and never freed, so that a lookup needs no lock.
constexpr size_t chunk_size = 1024;
// With 1024 slots to a chunk, descriptor 1048575 is the last that fits: 1048576 / 1024 gives index
// 1024, which the lookups reject.
constexpr size_t chunk_count = 1024;  // descriptors up to 2^20
struct chunk {
    std::atomic<handle*> slot[chunk_size];
};
std::atomic<chunk*> chunks[chunk_count];
// Number of slots that hold a handle. It moves only when a slot goes from empty to filled or back,
// so replacing one handle with another must leave it alone; at zero, lookups stop before touching
// the chunks.
std::atomic<int> tracked{0};

}  // namespace

handle* new_handle(kind what, const char* root) {
    auto* h = new handle;
    h->what = what;
    h->root = root;
    return h;
}

bool tracking() { return tracked.load(std::memory_order_acquire) != 0; }

// Descriptor 2050 is slot 2 of chunk 2. The handle comes back without a reference of its own, so a
// caller that keeps it past the descriptor's close must add one, as duplicated does.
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
        // When two threads make the same chunk, the loser's failed exchange loads the winner's
        // pointer into c, so its own copy can be deleted and both use one chunk.
        if (chunks[i].compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
            c = fresh;
        } else {
            delete fresh;
        }
    }
    return &c->slot[static_cast<size_t>(fd) % chunk_size];
}

}  // namespace

// The caller's reference is used up on either outcome, so h must not be released again after a
// false return.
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

handle* adopt(int fd, handle* h) {
    std::atomic<handle*>* slot = slot_for(fd);
    if (slot == nullptr) {
        release(h);
        return nullptr;
    }
    handle* expected = nullptr;
    // On failure, expected receives the handle already in the slot, which is what gets returned.
    if (slot->compare_exchange_strong(expected, h, std::memory_order_acq_rel)) {
        tracked.fetch_add(1, std::memory_order_acq_rel);
        return h;
    }
    release(h);
    return expected;
}

void forget(int fd) {
    if (fd < 0 || !tracking()) return;
    const auto i = static_cast<size_t>(fd) / chunk_size;
    if (i >= chunk_count) return;
    chunk* c = chunks[i].load(std::memory_order_acquire);
    if (c == nullptr) return;
    // The exchange lets only one of several racing callers see the old handle, so the count drops
    // once and one reference is released.
    handle* old = c->slot[static_cast<size_t>(fd) % chunk_size].exchange(nullptr, std::memory_order_acq_rel);
    if (old == nullptr) return;
    tracked.fetch_sub(1, std::memory_order_acq_rel);
    release(old);
}

void release(handle* h) {
    // fetch_sub gives the count before the subtraction: 1 means this was the last reference.
    if (h == nullptr || h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    guard g;
    forget_listing(*h);
    delete h;
}

void duplicated(int from, int to) {
    if (from == to || !tracking()) return;
    // Comes before the lookup of from, because whatever was known of to is stale even when from is
    // untracked.
    forget(to);
    handle* h = find(from);
    if (h == nullptr) return;
    // Taken before track, which consumes a reference for the new slot.
    h->refs.fetch_add(1, std::memory_order_acq_rel);
    track(to, h);
}

bool is_simulated(int fd) {
    const handle* h = find(fd);
    if (h == nullptr || h->what == kind::directory || h->what == kind::shown || inside()) return false;
    // Only a status file is checked against the kernel here; owns also forgets fd when the file
    // behind it has changed.
    return h->what != kind::mdstat || owns(fd, *h);
}

void each_open_descriptor(void (*fn)(int fd, void* context), void* context) {
    const int saved = errno;
    const long dir = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        errno = saved;
        return;
    }
    alignas(dirent64) char entries[4096];
    for (long n; (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(entries + at);
            at += e->d_reclen;
            int fd = 0;
            const char* p = e->d_name;
            for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
            // Skips "." and "..", which have no leading digits, and the descriptor this walk
            // opened itself.
            if (p != e->d_name && *p == '\0' && fd != dir) fn(fd, context);
        }
    }
    syscall(SYS_close, dir);
    errno = saved;
}

}  // namespace mdsim::emulation
