// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/machine_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "machine/initial_exec_tls.h"
#include "machine/layout.h"
#include "machine/signals_blocked.h"

namespace mdsim {

namespace {

// Every lock descriptor of the process, so that a child made by fork can
// close its copies: 0 free, -1 being opened, the descriptor + 1 otherwise.
constexpr size_t lock_slots = 1024;
std::atomic<int> lock_fds[lock_slots];
std::atomic<int> lock_slots_used{0};
// Forks begun, and those under way in this process: a descriptor opened
// while one may have copied it before it was listed is never locked.
std::atomic<uint64_t> forks{0};
std::atomic<int> forking{0};
// The descriptor this thread waits on or holds the lock through.
MDSIM_TLS int thread_lock_fd = -1;

void before_fork() {
    forks.fetch_add(1);
    forking.fetch_add(1);
}

void in_parent() { forking.fetch_sub(1); }

// First thing in the child: its copies of the lock descriptors go, so that
// the parent's close releases the lock and the child holds nothing.
void in_child() {
    thread_lock_fd = -1;
    forking.store(0);  // the other forks under way are the parent's
    if (lock_slots_used.load() == 0) return;
    for (std::atomic<int>& slot : lock_fds) {
        const int v = slot.exchange(0);
        if (v > 0) syscall(SYS_close, v - 1);
    }
    lock_slots_used.store(0);
}

[[maybe_unused]] const bool fork_handlers = pthread_atfork(before_fork, in_parent, in_child) == 0;

int claim_slot() {
    for (size_t i = 0; i < lock_slots; ++i) {
        int expected = 0;
        if (lock_fds[i].compare_exchange_strong(expected, -1)) {
            lock_slots_used.fetch_add(1);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void free_slot(int slot) {
    lock_fds[slot].store(0);
    lock_slots_used.fetch_sub(1);
}

// ROOT/mdsim, with raw system calls: no wrapper of the preload and no
// allocation on the way. Never through a link: the state it guards would
// be saved outside the machine.
long open_lock_dir(const char* dir) {
    long fd = syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT && syscall(SYS_mkdirat, AT_FDCWD, dir, 0755) == 0)
        fd = syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    return fd;
}

// Whether the directory behind fd is still the one at dir (not renamed away
// and replaced while this process waited for its lock).
bool still_there(long fd, const char* dir) {
    struct stat held;
    struct stat now;
    return syscall(SYS_fstat, fd, &held) == 0 && syscall(SYS_newfstatat, AT_FDCWD, dir, &now, 0) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

int machine_lock::acquire(const char* root) {
    if (fd_ >= 0) return 0;
    char dir[4096];
    if (!path_below_into(root, driver_dir, dir, sizeof dir)) return ENAMETOOLONG;
    for (;;) {
        {
            signals_blocked blocked;
            if (thread_lock_fd >= 0) {
                // A handler that interrupted this thread's own wait, or the
                // moment it got the lock: the same description, which the
                // interrupted call lets go.
                fd_ = thread_lock_fd;
                shared_ = true;
            } else {
                const int slot = claim_slot();
                if (slot < 0) return ENOLCK;
                const uint64_t before = forks.load();
                const bool quiet = forking.load() == 0;
                const long fd = open_lock_dir(dir);
                if (fd < 0) {
                    const int err = errno;
                    free_slot(slot);
                    return err;
                }
                lock_fds[slot].store(static_cast<int>(fd) + 1);
                if (!quiet || forking.load() != 0 || forks.load() != before) {
                    // A child may have a copy that no one lists: leave it
                    // unlocked, and open another once the fork is done.
                    syscall(SYS_close, fd);
                    free_slot(slot);
                    sched_yield();
                    continue;
                }
                fd_ = static_cast<int>(fd);
                slot_ = slot;
                thread_lock_fd = fd_;
            }
        }
        // The wait itself, with the caller's own signal mask and nothing
        // held: a signal's handler runs, and a fatal one ends the program.
        if (flock(fd_, LOCK_EX) != 0) {
            const int err = errno;
            release();
            return err == EINTR ? EINTR : err;
        }
        if (shared_ || still_there(fd_, dir)) return 0;
        release();
    }
}

void machine_lock::release() {
    if (fd_ < 0) return;
    if (shared_) {
        fd_ = -1;
        shared_ = false;
        return;
    }
    signals_blocked blocked;
    thread_lock_fd = -1;
    // Unlocked before it leaves the list: a child forked in between has an
    // unlocked copy at worst, which its exec closes.
    flock(fd_, LOCK_UN);
    free_slot(slot_);
    syscall(SYS_close, fd_);
    fd_ = -1;
    slot_ = -1;
}

int acquire_waiting(machine_lock& lock, const char* root, interruption on_signal) {
    int wait;
    while ((wait = lock.acquire(root)) == EINTR && on_signal == interruption::waits_on) {
        // A handler ran; the wait goes on.
    }
    return wait;
}

int acquire_uninterrupted(machine_lock& lock, const char* root) {
    return acquire_waiting(lock, root, interruption::waits_on);
}

}  // namespace mdsim
