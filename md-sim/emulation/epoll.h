// SPDX-License-Identifier: GPL-2.0-or-later
// epoll on a status file, which the kernel refuses for a regular file (EPERM): an inotify
// descriptor on the machine's files stands in the set for it and wakes the wait; what is reported
// is worked out as poll does, level-triggered, with the caller's data. May call descriptors.h,
// guard.h, status_file.h, machine/ and the system.
#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

namespace mdsim::emulation {

// epoll_ctl_status answers for status files (false: not one, the call is
// libc's); epoll_watching says whether any set holds one, so that
// epoll_wait is left alone otherwise.
bool epoll_ctl_status(int epfd, int op, int fd, struct epoll_event* event, int* rc);
bool epoll_watching();
// An epoll set closed: the stand-ins it held go with it.
void epoll_closed(int fd);
using epoll_wait_function = int (*)(int, struct epoll_event*, int, int, const sigset_t*);
int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask,
               epoll_wait_function real_wait);
// A timespec timeout in milliseconds, rounded up as the kernel does not end
// a wait early (-1 for none); false, with EINVAL, for one out of range.
bool epoll_timeout_ms(const struct timespec* timeout, int* ms);

}  // namespace mdsim::emulation
