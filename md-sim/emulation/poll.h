// SPDX-License-Identifier: GPL-2.0-or-later
// poll and select on lists that hold a status file or a file of the machine's sysfs: their events
// as the kernel gives them (the status file always readable, a sysfs file readable and writable;
// POLLPRI|POLLERR while a change is unread: the status file's, an attribute's that md.c
// notifies), the other descriptors waited on by the kernel. May call attributes.h,
// descriptors.h, guard.h, status_file.h, machine/ and the system.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

namespace mdsim::emulation {

// poll with the status file's events; real_poll waits on the other
// descriptors and is what a signal interrupts.
using poll_function = int (*)(struct pollfd*, nfds_t, int);
int poll(struct pollfd* fds, nfds_t nfds, int timeout, poll_function real_poll);
// select through the same waiting, when one of the sets holds a status file
// (exceptfds: its event, readfds: always ready); false when none does and
// the call is libc's to make. mask, when given, is pselect's.
bool select_needed(int nfds, const fd_set* readfds, const fd_set* writefds, const fd_set* exceptfds);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timespec* timeout,
           const sigset_t* mask);
// select as libc's takes it, a timeval that is given back as the time left
// (as Linux does).
int select_timeval(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);

}  // namespace mdsim::emulation
