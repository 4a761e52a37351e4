// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/epoll.h"

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulation/behaviours.h"
#include "emulation/descriptors.h"
#include "emulation/guard.h"
#include "emulation/status_file.h"
#include "machine/behaviours.h"
#include "machine/layout.h"
#include "machine/mdstat_file.h"

namespace mdsim::emulation {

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

// What a status file in the set reports now, and whether it is still one;
// next_due is lowered to when a device's failure next falls due on its machine.
uint32_t epoll_ready(epoll_entry& e, bool* gone, uint64_t& next_due) {
    handle* now = find(e.fd, kind::mdstat);
    *gone = now != e.h || !owns(e.fd, *e.h);
    if (*gone) return 0;
    uint32_t ready = EPOLLIN | EPOLLRDNORM;
    uint64_t version;
    uint64_t due = UINT64_MAX;
    {
        guard g;
        version = mdstat_version(e.h->root, &due);
    }
    if (due <= now_ms()) {
        settle_behaviours(e.h->root);
        guard g;
        version = mdstat_version(e.h->root, &due);
    }
    next_due = std::min(next_due, due);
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

// EPOLL_CTL_ADD of the status file fd of h: a slot of its own, and in the
// set in its place an inotify descriptor that watches every change of the
// state (renamed in), of the text, and of a raw file. 0, or -1 with errno.
int epoll_add(int epfd, int fd, handle* h, const struct epoll_event& event) {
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
        return -1;
    }
    const int watch = static_cast<int>(syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC));
    constexpr uint32_t changes = IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ATTRIB;
    const auto watch_below_root = [&](std::string_view dir) {
        return syscall(SYS_inotify_add_watch, watch, (h->root + std::string(dir)).c_str(), changes) >= 0;
    };
    bool ok = watch >= 0 && watch_below_root(driver_dir);
    if (ok && h->raw) ok = watch_below_root(proc_dir);
    struct epoll_event inner{};
    inner.events = EPOLLIN;
    inner.data.u64 = reinterpret_cast<uintptr_t>(slot);
    if (ok) ok = syscall(SYS_epoll_ctl, epfd, EPOLL_CTL_ADD, watch, &inner) == 0;
    if (!ok) {
        const int err = errno;
        if (watch >= 0) syscall(SYS_close, watch);
        slot->epfd.store(-1);
        errno = err;
        return -1;
    }
    slot->fd = fd;
    slot->watch = watch;
    h->refs.fetch_add(1);
    slot->h = h;
    slot->events.store(event.events);
    slot->data.store(event.data.u64);
    slot->armed.store(true);
    epoll_count.fetch_add(1);
    slot->epfd.store(epfd, std::memory_order_release);
    return 0;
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
    *rc = epoll_add(epfd, fd, h, *event);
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
        uint64_t next_due = UINT64_MAX;
        for (epoll_entry& e : epoll_entries) {
            if (e.epfd.load(std::memory_order_acquire) != epfd) continue;
            // Drained first: a change after this wakes the wait below.
            drain(e.watch);
            bool gone = false;
            const uint32_t ready = epoll_ready(e, &gone, next_due);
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
        // No daemon makes a failure due: the wait ends when it falls due, and
        // the round above makes it.
        bool until_due = false;
        if (n == 0 && next_due != UINT64_MAX) {
            const uint64_t now = now_ms();
            const int left = static_cast<int>(std::min<uint64_t>(next_due > now ? next_due - now + 1 : 0, INT_MAX));
            if (wait < 0 || left < wait) {
                wait = left;
                until_due = true;
            }
        }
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
        if (until_due && got == 0) continue;
        if (!woken && (timeout == 0 || got == 0)) return 0;
        if (timeout > 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= timeout && !woken)
                return 0;
        }
    }
}

bool epoll_timeout_ms(const struct timespec* timeout, int* ms) {
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)) {
        errno = EINVAL;
        return false;
    }
    *ms = -1;
    if (timeout != nullptr) {
        const int64_t total = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        *ms = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    }
    return true;
}

}  // namespace mdsim::emulation
