// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/behaviours.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace mdsim {

uint64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool settle_due(locked_state& locked) {
    const state* met = locked.met();
    const uint64_t now = now_ms();
    if (met == nullptr || !locked.error().empty() || !failure_due(*met, now)) return false;
    state next = *met;
    fire_due(next, now);
    if (!locked.save(*met, next)) {
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        return false;
    }
    locked.reload();
    return true;
}

void settle_due(const std::string& root, machine_lock& lock, int wait) {
    locked_state locked(root, lock, wait);
    settle_due(locked);
}

bool failure_due(const std::string& root) {
    std::string damage;
    const auto s = load_state(root, damage);
    return s && failure_due(*s, now_ms());
}

void settle_due_unlocked(const std::string& root) {
    if (!failure_due(root)) return;
    locked_state locked(root);
    settle_due(locked);
}

node_look look_at_node(const std::string& root, unsigned major, unsigned minor) {
    std::string damage;
    const auto s = load_state(root, damage);
    if (!s) return {};
    return {io_of(*s, major, minor), failure_due(*s, now_ms()), !s->read_faults.empty()};
}

bool count_io_at(const std::string& root, unsigned major, unsigned minor, machine_lock& lock, int wait) {
    locked_state locked(root, lock, wait);
    state* s = locked.get();
    if (s == nullptr || !locked.error().empty()) return false;
    const state before = *s;
    behaviour_change change;
    const bool fails = count_io(*s, major, minor, change);
    if (*s != before && !locked.save(before, *s)) dprintf(2, "mdsim: %s\n", locked.error().c_str());
    return fails;
}

void wait_ms(uint64_t ms) {
    if (ms == 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // A handler runs meanwhile; the wait goes on for what is left.
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace mdsim
