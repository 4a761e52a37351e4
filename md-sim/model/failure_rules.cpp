// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's rules: failure and recovery: SET_DISK_FAULTY, HOT_REMOVE_DISK,
// the recovery onto a spare, the read faults, and the command line's fail,
// remove and finish.
#include "model/driver_rules.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "model/geometry.h"
#include "model/rule_steps.h"

namespace mdsim {

using namespace rules;

namespace {

bool recovery_progress(const std::string& text) {
    return text.find("recovery =") != std::string::npos || text.starts_with("\trecover=");
}

// A failure the array cannot take ends its recovery for good: the personality
// disables recovery (raid1.c:raid1_error sets recovery_disabled, raid5.c and
// raid10.c alike), md_error interrupts the sync thread, and
// remove_and_add_spares then takes the members being recovered onto out of
// their slots: they are spares again (measured on raid1).
bool interrupt_recovery(array& a) {
    bool changed = false;
    for (auto& m : a.members)
        if (m.recovering) m.recovering = false, m.role = -1, changed = true;
    if (!changed) return false;
    show_recovery(a);
    update_superblock(a);
    return true;
}

// md.c:md_error, with each personality's error handler, on member m of the
// running array a; then set_disk_faulty's answer: 0, or EBUSY once the array
// is broken. changed tells whether the state changed.
answer fail_member(array& a, member& m, bool& changed) {
    answer out;
    changed = false;
    if (!m.faulty) {
        bool fails = true;
        const int working = working_count(a);
        // md_error returns before its event when the array is failed instead.
        out.event = a.traits().on_failure != failure_rule::fails_array;
        switch (a.traits().on_failure) {
        case failure_rule::fails_member:
            break;
        case failure_rule::fails_array:
            a.broken = true;
            fails = false;
            break;
        case failure_rule::keeps_last_path:
            fails = working > 1;  // "only one IO path left": it stays active
            break;
        case failure_rule::keeps_last_mirror:
            if (m.in_sync() && working == 1) a.broken = true, fails = false;
            break;
        case failure_rule::keeps_a_copy:
            if (m.in_sync() && !raid10_enough(a, m.role)) a.broken = true, fails = false;
            break;
        case failure_rule::parity:
            // raid5.c:raid5_error fails the member whatever is left.
            if (a.raid_disks - (working - (m.in_sync() ? 1 : 0)) > a.traits().parity_disks) a.broken = true;
            break;
        }
        if (fails) {
            m.faulty = true;
            m.replacement = false;
            m.recovering = false;
            // md_error asks for recovery unless the array is broken; only
            // then does the failed member leave its slot.
            if (!a.broken) recover(a);
            update_superblock(a);
        }
        changed = true;
    }
    if (a.broken) {
        if (interrupt_recovery(a)) changed = true;
        out.result = -1;
        out.error = EBUSY;
    }
    return out;
}

}  // namespace

namespace rules {

// raid10.c:_enough: every group of copies keeps a device in sync when the
// one in slot `ignore` is gone.
bool raid10_enough(const array& a, int ignore) {
    const int disks = a.raid_disks;
    if (disks <= 0) return false;
    const raid10_geometry layout = raid10_layout(a);
    const int copies = layout.copies, near = layout.near;
    int first = 0;
    do {
        int count = 0;
        int slot = first;
        for (int n = 0; n < copies; ++n) {
            if (slot != ignore && slot_in_sync(a, slot)) ++count;
            slot = (slot + 1) % disks;
        }
        if (count == 0) return false;
        first = (first + near) % disks;
    } while (first != 0);
    return true;
}

// A recovery onto a member (or a replacement) is under way.
bool recovery_running(const array& a) {
    return std::any_of(a.members.begin(), a.members.end(),
                       [](const member& m) { return !m.faulty && (m.recovering || m.replacement); });
}

// A held recovery under way shows its progress line; one that has ended
// leaves none.
void show_recovery(array& a) {
    if (!a.recovery_held) return;
    const bool running = recovery_running(a);
    // A read-only array runs none: what waits for it shows no progress.
    if (running && a.progress.empty() && writable(a)) a.progress = recovery_line(a);
    if (!running && recovery_progress(a.progress)) a.progress.clear();
}

// The settled result of md.c:md_check_recovery after a failure or an added
// device: failed members leave their slots (remove_and_add_spares), and on a
// writable array that is not broken the spares take the free slots, newest
// first into the lowest slot, and are in sync once the rebuild has run.
// With the recovery held, a personality that rebuilds leaves them
// recovering, and starts no other recovery while one runs (the sync thread
// is busy: md_check_recovery waits for it to be reaped).
void recover(array& a) {
    for (auto& m : a.members)
        if (m.faulty) m.role = -1, m.recovering = false;
    if (writable(a) && !a.broken && a.traits().takes_spares) {
        // A replacement alone in its slot has taken it over.
        for (auto& m : a.members)
            if (!m.faulty && m.replacement && m.role >= 0 && !slot_in_sync(a, m.role)) m.replacement = false;
        const bool hold = a.recovery_held && a.personality != personality_kind::multipath;
        // A recovery a read-only array held back runs once it is
        // writable; settled, it is done.
        if (!hold)
            for (auto& m : a.members) m.recovering = false;
        const bool busy = hold && recovery_running(a);
        for (auto m = a.members.rbegin(); m != a.members.rend() && !busy; ++m) {
            if (m->faulty || m->journal || m->role >= 0) continue;
            int slot = 0;
            while (slot < a.raid_disks && slot_taken(a, slot)) ++slot;
            if (slot >= a.raid_disks) break;
            m->role = slot;
            m->recovering = hold;
        }
    }
    show_recovery(a);
}

// The descriptor numbers a 0.90 superblock update gives (md.c:super_90_sync):
// a member in sync has its slot's number; the others (failed, spare, still
// rebuilding) take the numbers from the slot count up, in the driver's list
// order: the member that joined last first. Updates are written only while
// the array is writable (md.c:md_update_sb).
void update_superblock(array& a) {
    if (!a.persistent_090() || !writable(a)) return;
    int next = a.raid_disks;
    for (auto m = a.members.rbegin(); m != a.members.rend(); ++m) m->desc = m->in_sync() ? m->role : next++;
}

// md.c:set_disk_faulty. No check of read-only: the request is answered
// before md_ioctl looks at it.
void set_disk_faulty(reply& out, int array_number, uint64_t device) {
    array* a = out.next.find(array_number);
    member* m = running(a) ? find_member(*a, decode_major(device), decode_minor(device)) : nullptr;
    if (m == nullptr) {
        fail_with(out, ENODEV);
        return;
    }
    const answer failed = fail_member(*a, *m, out.changed);
    out.event = failed.event;
    if (failed.result != 0) fail_with(out, failed.error);
}

// md.c:hot_remove_disk; allowed on read-only arrays.
void hot_remove_disk(reply& out, int array_number, uint64_t device) {
    array* a = out.next.find(array_number);
    if (!running(a)) {
        fail_with(out, ENODEV);
        return;
    }
    member* m = find_member(*a, decode_major(device), decode_minor(device));
    if (m == nullptr) {
        fail_with(out, ENXIO);
        return;
    }
    // A member in its slot goes only when it is failed or not in sync
    // (remove_and_add_spares); a journal stays.
    // One being recovered onto keeps its slot: remove_and_add_spares
    // removes nothing while the sync thread runs.
    if (!m->faulty && (m->journal || m->in_sync() || m->recovering)) {
        fail_with(out, EBUSY);
        return;
    }
    a->members.erase(a->members.begin() + (m - a->members.data()));
    show_recovery(*a);
    update_superblock(*a);
    out.event = true;
    out.changed = true;
}

}  // namespace rules

// The progress line of a recovery just begun, as md.c:status_resync prints
// it: the first block done (MD_RESYNC_ACTIVE) of each member's share, at
// the 1000K/sec the driver guarantees (speed_limit_min).
std::string recovery_line(const array& a) {
    const uint64_t blocks = member_share(a);
    const uint64_t seconds = blocks > 1 ? (blocks - 1) / 1000 : 0;
    return "[>....................]  recovery =  0.0% (1/" + std::to_string(blocks) + ") finish=" +
           std::to_string(seconds / 60) + "." + std::to_string(seconds % 60 / 6) + "min speed=1000K/sec";
}

read_outcome read_fault_for(state& s, unsigned major, unsigned minor) {
    for (auto& r : s.read_faults) {
        if (r.major != major || r.minor != minor) continue;
        if (r.no_data) return read_outcome::no_data;
        if (r.interrupts > 0) {
            --r.interrupts;
            return read_outcome::interrupted;
        }
    }
    return read_outcome::data;
}

namespace {

// The array and member that mdsim's fail and remove commands name: ENODEV
// without the array, ENXIO without the member; 0 when both are there.
int find_forced(state& s, int array_minor, const std::string& member_name, array*& a, member*& m) {
    a = s.find(array_minor);
    if (a == nullptr) return ENODEV;
    m = find_member(*a, member_name);
    return m == nullptr ? ENXIO : 0;
}

}  // namespace

answer force_fail(state& s, int array_minor, const std::string& member_name) {
    array* a;
    member* m;
    if (const int missing = find_forced(s, array_minor, member_name, a, m); missing != 0) return {-1, missing, false};
    // The driver has no member to fail in an array that does not run.
    if (!running(a)) return {-1, ENODEV, false};
    bool changed = false;
    return fail_member(*a, *m, changed);
}

answer force_remove(state& s, int array_minor, const std::string& member_name) {
    array* a;
    member* m;
    if (const int missing = find_forced(s, array_minor, member_name, a, m); missing != 0) return {-1, missing, false};
    a->members.erase(a->members.begin() + (m - a->members.data()));
    show_recovery(*a);
    update_superblock(*a);
    return {0, 0, true};
}

answer finish_recovery(state& s, int array_minor) {
    array* a = s.find(array_minor);
    if (a == nullptr) return {-1, ENODEV, false};
    bool finished = false;
    for (auto& m : a->members)
        if (m.recovering) m.recovering = false, finished = true;
    if (!finished) return {-1, ENXIO, false};
    if (recovery_progress(a->progress)) a->progress.clear();
    // md_reap_sync_thread: the members are in sync, spares left waiting
    // start the next recovery, and the superblock numbers the members by
    // their slots (measured: loop6[3] recovering, loop6[0] once done).
    recover(*a);
    update_superblock(*a);
    return {0, 0, true};
}

}  // namespace mdsim
