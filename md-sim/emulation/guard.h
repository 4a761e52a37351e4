// SPDX-License-Identifier: GPL-2.0-or-later
// The layer's own work, told apart from the program's: the guard that blocks every signal around
// work that allocates or holds a lock, the mark that a thread works inside the layer, and the wait
// for the driver's lock that comes before a guard. May call machine/ and the system.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstddef>

#include "machine/machine_lock.h"

// Initial-exec TLS: a preloaded library has static TLS, and the access is a
// plain load, with no allocation on a thread's first use (which a signal
// handler could otherwise meet).
#define MDSIM_TLS thread_local __attribute__((tls_model("initial-exec")))

namespace mdsim::emulation {

// True while this thread works inside the layer: the calls the layer makes
// itself (the model reading its state, stdio within a wrapper) pass through.
bool inside();

// Blocks every signal and marks the thread as inside the layer for its scope,
// around work that allocates or holds a lock (malloc's own, the driver's
// flock once it is had). A handler therefore never runs while this thread
// holds one. Waits are never inside a guard: the driver's lock is waited for
// before it (wait_for_lock), routing needs none. errno is the work's own: the
// guard leaves it alone.
class guard {
public:
    guard();
    ~guard();
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    sigset_t saved_;
};

// Waits for the driver's lock of the machine at root with the program's own
// signal mask: a handler runs, and the wait goes on after it, as the
// kernel's own waits do. What acquire answered last (its wait for the lock).
int wait_for_lock(machine_lock& lock, const char* root);
// work(lock, wait) under the guard, the driver's lock of root waited for
// first (wait_for_lock) and let go after; errno is kept.
template <typename Work>
void with_driver_lock(const char* root, Work work) {
    const int saved = errno;
    machine_lock lock;
    const int wait = wait_for_lock(lock, root);
    {
        guard g;
        work(lock, wait);
    }
    lock.release();
    errno = saved;
}

// Room for n copies of T on the stack; the heap only for long lists, and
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

}  // namespace mdsim::emulation
