// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/behaviours.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "machine/timeline.h"
#include "model/machine_clock.h"

namespace mdsim {

// Fires the failures whose time has come and counts a node's reads and writes towards a failure,
// saving the changed state before the failed members go into the timeline. A look without the lock
// comes first; settle_due tests again on the state it holds, since another process may have fired
// the failure in between.
uint64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

namespace {

// The timeline's entry of the failures a behaviour of KIND made.
void record_failures(const std::string& root, behaviour_kind kind, const behaviour_change& change, const state& before,
                     const state& after) {
    // Keeps front() below off an empty list: a counted read or write that fails no member ends
    // here.
    if (change.members.empty()) return;
    timeline_entry e;
    e.kind = entry_kind::fault;
    e.array = change.members.front().array;
    e.what = behaviour_name(kind);
    e.argument.clear();
    for (const member_failure& m : change.members) e.argument += (e.argument.empty() ? "" : " ") + m.name;
    record_change(root, e, getpid(), before, after);
}

}  // namespace

bool settle_due(locked_state& locked) {
    const state* met = locked.met();
    if (met == nullptr || !locked.error().empty()) return false;
    const uint64_t now = machine_time(*met, now_ms());
    if (!failure_due(*met, now)) return false;
    // Changed on a copy, so that *met is still the state before the change for save and the
    // timeline.
    state next = *met;
    const behaviour_change change = fire_due(next, now);
    if (!locked.save(*met, next)) {
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        return false;
    }
    record_failures(locked.root(), behaviour_kind::flapping, change, *met, next);
    locked.reload();
    return true;
}

void settle_due(const std::string& root, machine_lock& lock, int wait) {
    locked_state locked(root, lock, wait);
    settle_due(locked);
}

bool failure_due(const std::string& root) {
    // The file's first line says when its earliest failure falls due: a look
    // costs that line, not the machine's whole state.
    if (const auto id = identify_state(root)) return id->due != 0 && id->due <= now_ms();
    std::string damage;
    const auto s = load_state(root, damage);
    return s && failure_due(*s, machine_time(*s, now_ms()));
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
    return {io_of(*s, major, minor), failure_due(*s, machine_time(*s, now_ms())), !s->read_faults.empty()};
}

bool count_io_at(const std::string& root, unsigned major, unsigned minor, machine_lock& lock, int wait) {
    locked_state locked(root, lock, wait);
    state* s = locked.get();
    if (s == nullptr || !locked.error().empty()) return false;
    const state before = *s;
    behaviour_change change;
    const bool fails = count_io(*s, major, minor, change);
    // An unchanged state is not written. When the save fails, the caller still gets the outcome
    // but the timeline gets no entry.
    if (*s != before && !locked.save(before, *s)) {
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        return fails;
    }
    record_failures(root, behaviour_kind::fail_after, change, before, *s);
    return fails;
}

void wait_ms(uint64_t ms) {
    if (ms == 0) return;
    // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below a full second.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // A handler runs meanwhile; the wait goes on for what is left.
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace mdsim
