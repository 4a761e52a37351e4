// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/signals_blocked.h"

#include <pthread.h>

#include <cerrno>

namespace mdsim {

signals_blocked::signals_blocked() {
    const int saved_errno = errno;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
    errno = saved_errno;
}

signals_blocked::~signals_blocked() {
    const int saved_errno = errno;
    // Sets the whole mask rather than unblocking, so signals already blocked before construction
    // stay blocked and objects nest.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    // Handlers of pending signals may run during that call and change errno.
    errno = saved_errno;
}

}  // namespace mdsim
