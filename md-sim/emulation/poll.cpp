// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/poll.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "emulation/behaviours.h"
#include "emulation/attributes.h"
#include "emulation/descriptors.h"
#include "emulation/guard.h"
#include "emulation/status_file.h"
#include "machine/behaviours.h"
#include "machine/mdstat_file.h"

namespace mdsim::emulation {

namespace {

// As the kernel: the status file always readable, a file of sysfs readable
// and writable (kernfs's default mask); POLLPRI|POLLERR while a change is
// unread (the status file's events, the attributes md.c notifies). Fills
// in their revents and counts those that have some.
int status_events(struct pollfd* kernel_fds, handle* const* sim, nfds_t nfds) {
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (sim[i] == nullptr) continue;
        short events = POLLIN | POLLRDNORM;
        bool unread;
        if (sim[i]->what != kind::mdstat) {
            events |= POLLOUT | POLLWRNORM;
            unread = view_notified(*sim[i]);
        } else {
            uint64_t due = UINT64_MAX;
            {
                guard g;
                unread = mdstat_version(sim[i]->root, &due) != sim[i]->seen.load();
            }
            // A failure due is made, and then it is the change seen.
            if (due <= now_ms()) {
                settle_behaviours(sim[i]->root);
                guard g;
                unread = mdstat_version(sim[i]->root) != sim[i]->seen.load();
            }
        }
        if (unread) events |= POLLPRI | POLLERR;
        kernel_fds[i].revents = static_cast<short>(events & (kernel_fds[i].events | POLLERR | POLLHUP));
        if (kernel_fds[i].revents != 0) ++ready;
    }
    return ready;
}

// The waiting of poll and select. kernel_fds goes to the kernel as it is,
// the status files in it with fd -1 and their events kept; sim[i] is the
// handle of entry i or nullptr. mask, when given, is installed for the wait
// (pselect). The revents of the status files are filled in; returns the
// number of entries with revents.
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

// Whether fd may be a status file or a file of the view: a handle of those kinds.
bool maybe_waited(int fd) {
    const handle* h = find(fd);
    return h != nullptr && (h->what == kind::mdstat || h->what == kind::shown || h->what == kind::attribute);
}

// A status file or a file of the view in a list of descriptors to wait on, or nullptr.
handle* waited_status(int fd) {
    handle* h = find(fd);
    if (h == nullptr) return nullptr;
    if (h->what == kind::mdstat) return owns(fd, *h) ? h : nullptr;
    return is_view_descriptor(fd, *h) ? h : nullptr;
}

// The kernel's sets from the answers of the wait: POLLERR counts as
// readable and writable, POLLPRI as an exception. The number of bits set.
int fill_sets(const pollfd* list, const int16_t* number, nfds_t n, fd_set* readfds, fd_set* writefds,
              fd_set* exceptfds) {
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

}  // namespace

int poll(struct pollfd* fds, nfds_t nfds, int timeout, poll_function real_poll) {
    bool any = false;
    for (nfds_t i = 0; i < nfds && !any; ++i) any = maybe_waited(fds[i].fd);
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
        if (asked && maybe_waited(fd)) return true;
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
    return fill_sets(list, number, n, readfds, writefds, exceptfds);
}

int select_timeval(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000)) {
        errno = EINVAL;
        return -1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec asked = timeout != nullptr ? timespec{timeout->tv_sec, timeout->tv_usec * 1000} : timespec{};
    const int rc = select(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &asked : nullptr, nullptr);
    if (timeout != nullptr) {
        // As Linux: the time left.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = (asked.tv_sec - (now.tv_sec - start.tv_sec)) * 1000000 +
                       (asked.tv_nsec - (now.tv_nsec - start.tv_nsec)) / 1000;
        if (left < 0) left = 0;
        timeout->tv_sec = static_cast<time_t>(left / 1000000);
        timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
    }
    return rc;
}

}  // namespace mdsim::emulation
