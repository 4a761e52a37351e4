// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/guard.h"

#include <pthread.h>

#include <cerrno>

namespace mdsim::emulation {

namespace {

MDSIM_TLS int depth = 0;

}  // namespace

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

int wait_for_lock(machine_lock& lock, const char* root) {
    int wait;
    while ((wait = lock.acquire(root)) == EINTR) {
        // A handler ran; the wait goes on.
    }
    return wait;
}

}  // namespace mdsim::emulation
