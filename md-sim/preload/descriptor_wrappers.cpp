// SPDX-License-Identifier: GPL-2.0-or-later
// The wrappers on descriptors and streams that no shape of shapes.h fits:
// each sends the call to the emulation (emulation/descriptor_calls.h and
// the waits of poll.h and epoll.h) or to libc's definition.
#include "emulation/descriptor_calls.h"
#include "emulation/epoll.h"
#include "emulation/poll.h"
#include "emulation/sleep.h"

#include <sys/syscall.h>
#include "preload/shapes.h"

extern "C" {
#pragma GCC visibility push(default)

using mdsim::emulation::inside;
namespace em = mdsim::emulation;

int fileno(FILE* stream) {
    const int fd = em::stream_fd(stream);
    return fd >= 0 ? fd : LIBC(fileno)(stream);
}
int fileno_unlocked(FILE* stream) {
    const int fd = em::stream_fd(stream);
    return fd >= 0 ? fd : LIBC(fileno_unlocked)(stream);
}
int fclose(FILE* stream) {
    if (inside()) return LIBC(fclose)(stream);
    const int fd = em::forget_stream(stream);
    // A stream made by fdopen closes its descriptor behind the close wrapper.
    if (fd < 0 && em::tracking() && !em::is_null(stream)) em::forget(LIBC(fileno)(stream));
    const int rc = LIBC(fclose)(stream);
    if (fd >= 0) {
        em::forget(fd);
        LIBC(close)(fd);
    }
    return rc;
}

ssize_t read(int fd, void* buf, size_t count) { return em::read(fd, buf, count, LIBC(read)); }
ssize_t __read_chk(int fd, void* buf, size_t count, size_t) { return read(fd, buf, count); }
ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return em::pread(fd, buf, count, offset, LIBC(pread)); }
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return pread(fd, buf, count, offset); }
ssize_t write(int fd, const void* buf, size_t count) { return em::write(fd, buf, count, LIBC(write)); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return em::pwrite(fd, buf, count, offset, LIBC(pwrite));
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) { return pwrite(fd, buf, count, offset); }
off_t lseek(int fd, off_t offset, int whence) { return em::lseek(fd, offset, whence, LIBC(lseek)); }
off64_t lseek64(int fd, off64_t offset, int whence) { return lseek(fd, offset, whence); }
int close(int fd) {
    em::closing(fd);
    return LIBC(close)(fd);
}
int fchmod(int fd, mode_t mode) { return em::fchmod(fd, mode, LIBC(fchmod)); }
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) { return sendfile(out, in, offset, count); }
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return em::mmap(addr, length, prot, flags, fd, offset, LIBC(mmap));
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}
// The argument is passed on as libc reads it: one word, whatever its type.
int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return em::ioctl(fd, request, arg, LIBC(ioctl));
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    if (inside() || !em::tracking()) return LIBC(poll)(fds, nfds, timeout);
    return em::poll(fds, nfds, timeout, LIBC(poll));
}
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t) { return poll(fds, nfds, timeout); }
// A status file in one of the sets: waited on as poll does (its event is an
// exception, and it is always readable). Otherwise libc's own.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    if (inside() || !em::select_needed(nfds, readfds, writefds, exceptfds))
        return LIBC(select)(nfds, readfds, writefds, exceptfds, timeout);
    return em::select_timeval(nfds, readfds, writefds, exceptfds, timeout);
}
int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timespec* timeout,
            const sigset_t* mask) {
    if (inside() || !em::select_needed(nfds, readfds, writefds, exceptfds))
        return LIBC(pselect)(nfds, readfds, writefds, exceptfds, timeout, mask);
    return em::select(nfds, readfds, writefds, exceptfds, timeout, mask);
}

// epoll takes no regular file: a status file is stood in for (emulation/epoll.h).
int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    int rc = 0;
    if (!inside() && (em::tracking() || em::epoll_watching()) && em::epoll_ctl_status(epfd, op, fd, event, &rc))
        return rc;
    return LIBC(epoll_ctl)(epfd, op, fd, event);
}
}  // extern "C"

namespace {

// The kernel's epoll_pwait, which a signal interrupts as libc's would be.
int kernel_epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask) {
    return static_cast<int>(syscall(SYS_epoll_pwait, epfd, events, maxevents, timeout, mask, _NSIG / 8));
}

}  // namespace

extern "C" {
int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    if (inside() || !em::epoll_watching()) return LIBC(epoll_wait)(epfd, events, maxevents, timeout);
    return em::epoll_wait(epfd, events, maxevents, timeout, nullptr, kernel_epoll_wait);
}
int epoll_pwait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask) {
    if (inside() || !em::epoll_watching()) return LIBC(epoll_pwait)(epfd, events, maxevents, timeout, mask);
    return em::epoll_wait(epfd, events, maxevents, timeout, mask, kernel_epoll_wait);
}
int epoll_pwait2(int epfd, struct epoll_event* events, int maxevents, const struct timespec* timeout,
                 const sigset_t* mask) {
    if (inside() || !em::epoll_watching()) return LIBC(epoll_pwait2)(epfd, events, maxevents, timeout, mask);
    int ms;
    if (!em::epoll_timeout_ms(timeout, &ms)) return -1;
    return em::epoll_wait(epfd, events, maxevents, ms, mask, kernel_epoll_wait);
}

unsigned int sleep(unsigned int seconds) { return em::sleep(seconds, LIBC(sleep), LIBC(nanosleep)); }
int nanosleep(const struct timespec* asked, struct timespec* left) {
    return em::nanosleep(asked, left, LIBC(nanosleep));
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* asked, struct timespec* left) {
    return em::clock_nanosleep(clock, flags, asked, left, LIBC(clock_nanosleep));
}

#pragma GCC visibility pop
}  // extern "C"
