// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's lock on a machine (ROOT/mdsim, layout.h), safe to take from
// the preload's wrappers and their signal handlers: raw system calls,
// nothing allocated; and the one wait for it through interruptions
// (acquire_waiting). Calls only layout.h's names, signals_blocked.h and the
// kernel.
#pragma once

#include <cstdint>

namespace mdsim {

// The driver's lock on a machine: an exclusive flock on the directory
// ROOT/mdsim, which cannot be removed while it holds the state. The lock
// belongs to an open file description of this object's own; a child made by
// fork closes its copy at once (pthread_atfork), so a child never holds the
// machine. The lock is held with every signal blocked only: acquire waits
// with the caller's own mask and returns with the lock held, and a handler
// that runs meanwhile and asks for the lock itself (the same thread) shares
// that open file description rather than wait for it.
class machine_lock {
public:
    machine_lock() = default;
    ~machine_lock() { release(); }
    machine_lock(const machine_lock&) = delete;
    machine_lock& operator=(const machine_lock&) = delete;

    // Waits for the lock. Nothing is allocated and no other lock is held
    // while it waits, and signals are delivered as the caller's mask lets
    // them. 0 once held; otherwise the errno: EINTR when a handler without
    // SA_RESTART interrupted the wait (one with SA_RESTART lets the kernel
    // wait on), or why ROOT/mdsim cannot be opened.
    int acquire(const char* root);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int slot_ = -1;
    bool shared_ = false;  // a handler's use of the description its thread waits on
};

// What a signal whose handler interrupts the wait for the lock does to it:
// the handler runs meanwhile, and then the wait goes on, or ends with EINTR
// (as an interruptible mutex of the kernel answers).
enum class interruption : uint8_t { waits_on, ends_wait };
// Waits for the lock, through interruptions as on_signal says; the one wait
// that every other goes through. 0 once held, otherwise acquire's errno.
int acquire_waiting(machine_lock& lock, const char* root, interruption on_signal);
// acquire_waiting through every interruption: 0 once held, or why ROOT/mdsim
// cannot be opened (acquire's errno, never EINTR).
int acquire_uninterrupted(machine_lock& lock, const char* root);

}  // namespace mdsim
