// SPDX-License-Identifier: GPL-2.0-or-later
// The layer's own work, told apart from the program's: the guard that blocks every signal around
// work that allocates or holds a lock, the mark that a thread works inside the layer, and the
// driver's lock waited for before a guard. May call machine/ and the system.
#pragma once

#include <cerrno>
#include <cstddef>

#include "machine/initial_exec_tls.h"
#include "machine/machine_lock.h"
#include "machine/signals_blocked.h"


namespace mdsim::emulation {

// True while this thread works inside the layer: the calls the layer makes
// itself (the model reading its state, stdio within a wrapper) pass through.
bool inside();

// Blocks every signal (machine/signals_blocked.h) and marks the thread as
// inside the layer for its scope, around work that allocates or holds a lock
// (malloc's own, the driver's flock once it is had). A handler therefore
// never runs while this thread holds one. Waits are never inside a guard: the
// driver's lock is waited for before it (machine_lock.h's acquire_waiting),
// routing needs none. errno is the work's own: the guard leaves it alone.
class guard {
public:
    guard();
    ~guard();
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    signals_blocked blocked_;
};

// work(lock, wait) under the guard, the driver's lock of root waited for
// first with the program's own signal mask (a handler runs, and the wait
// goes on after it, as the kernel's own waits do) and let go after; errno is
// kept. wait is acquire's answer.
template <typename Work>
void with_driver_lock(const char* root, Work work) {
    const int saved = errno;
    machine_lock lock;
    const int wait = acquire_uninterrupted(lock, root);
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
