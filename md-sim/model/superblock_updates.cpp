// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/superblock_updates.h"

#include <algorithm>

namespace mdsim {

// By how many superblock updates (md.c:md_update_sb) a change of the array
// moves its event count; 0 when the driver writes none. Only a writable,
// running array writes them. Measured on the kernel, one request at a time:
// a member failing +2 (the failure, then its leaving the slot), a member
// removed +1, one added +1 as a spare and +2 when it takes a slot at once
// or a recovery onto it starts (+4 back in its slot through a bitmap), a recovery given up +3, one finished +1, the
// array turning writable +1.
uint64_t events_moved(const array& before, const array& after) {
    // Starting an array writes no superblock of its own (measured: the
    // counts of raid1, raid5 started degraded and multipath stay).
    if (before.inactive || after.inactive || after.read_only != read_only_mode::writable) return 0;
    if (after.metadata == metadata_version::non_persistent) return 0;
    const auto find = [](const array& a, const member& m) -> const member* {
        for (const auto& o : a.members)
            if (o.major == m.major && o.minor == m.minor) return &o;
        return nullptr;
    };
    uint64_t moved = 0;
    bool failed = false;
    for (const auto& m : after.members) {
        const member* was = find(before, m);
        if (was == nullptr) {
            // Back in its slot through the bitmap: added, the recovery
            // started, the bitmap's, and its end (measured on raid1 1.2).
            const bool from_bitmap = after.bitmap && after.personality != personality_kind::multipath && m.in_sync();
            moved += from_bitmap ? 4 : m.role >= 0 ? 2 : 1;
        } else if (m.faulty && !was->faulty) {
            moved += 2;
            failed = true;
        }
    }
    for (const auto& m : before.members)
        if (find(after, m) == nullptr) ++moved;
    if (!failed)
        for (const auto& m : after.members) {
            const member* was = find(before, m);
            if (was == nullptr || !was->recovering || m.recovering) continue;
            moved += m.in_sync() ? 1 : 3;
        }
    if (before.read_only != after.read_only) ++moved;
    if (moved == 0 && (before.members != after.members || (!before.progress.empty() && after.progress.empty())))
        moved = 1;
    return moved;
}

// A multipath array's 1.x superblocks number its paths by their place among
// its members (mdadm's numbering, which the kernel keeps); a path that
// leaves must not renumber the others: they keep theirs.
namespace {

// The array of that number before a change: in the same place, as a change
// leaves most arrays, or found.
const array* same_array(const state& before, size_t at, int number) {
    if (at < before.arrays.size() && before.arrays[at].number == number) return &before.arrays[at];
    return before.find(number);
}

}  // namespace

void keep_numbers(const state& before, state& after) {
    for (auto& a : after.arrays) {
        const array* was = same_array(before, static_cast<size_t>(&a - after.arrays.data()), a.number);
        if (was == nullptr || a.personality != personality_kind::multipath || a.persistent_090()) continue;
        for (size_t i = 0; i < a.members.size(); ++i) {
            member& m = a.members[i];
            if (m.number >= 0) continue;
            for (size_t j = 0; j < was->members.size(); ++j)
                if (was->members[j].major == m.major && was->members[j].minor == m.minor && j != i)
                    m.number = static_cast<int>(j);
        }
    }
}

// Moves the event counts of the arrays whose superblocks the change from
// before to after updates; the numbers of those arrays in changed.
void move_events(const state& before, state& after, std::vector<int>& changed) {
    for (auto& a : after.arrays) {
        const array* was = same_array(before, static_cast<size_t>(&a - after.arrays.data()), a.number);
        if (was == nullptr || a.events != was->events) continue;  // a count set by hand stays
        const uint64_t moved = events_moved(*was, a);
        if (moved == 0) continue;
        a.events += moved;
        changed.push_back(a.number);
    }
}

// What a faulty member's own superblock said when it last was written: the
// array before the failure, the member in the lowest slot free now (0.90:
// numbered by it), the count two updates back.
array before_failure(const array& a, const member& m) {
    array was = a;
    was.events = a.events >= 2 ? a.events - 2 : 0;
    for (auto& o : was.members) {
        if (o.major != m.major || o.minor != m.minor) continue;
        int slot = 0;
        while (slot < a.raid_disks && std::any_of(a.members.begin(), a.members.end(), [&](const member& x) {
                   return !x.faulty && x.role == slot;
               }))
            ++slot;
        o.faulty = false;
        o.role = slot < a.raid_disks ? slot : -1;
        if (a.persistent_090() && o.role >= 0) o.desc = o.role;
    }
    return was;
}

// A multipath array that no update has touched since its creation (its
// count still what mdadm's create leaves) holds the superblocks its
// creation wrote: members numbered in the order they joined, whatever the
// driver numbers them now (measured: loop1[0] loop0[1] in the status
// file, loop0 number 0 in both superblocks, 0.90 and 1.2 alike).
array as_created(const array& a) {
    array was = a;
    int number = 0;
    for (auto& m : was.members) {
        // A path failed since, unrecorded, was in sync then.
        if (m.in_sync() || m.faulty) m.role = number;
        m.faulty = false;
        m.desc = number++;
    }
    return was;
}

// The superblocks of an array that writes none (read-only, auto-read-only):
// what they said when it last did, its faulty members still in their slots.
array as_last_written(const array& a) {
    array was = a;
    for (const auto& m : a.members)
        if (m.faulty) {
            was = before_failure(was, m);
            was.events = a.events;
        }
    return was;
}

superblock_plan superblocks_to_write(array& given, bool every_member) {
    superblock_plan plan;
    if (given.metadata == metadata_version::non_persistent) return plan;
    const bool untouched = every_member && given.personality == personality_kind::multipath &&
                           given.events == (given.persistent_090() ? 1 : 0);
    const bool unwritten = every_member && given.read_only != read_only_mode::writable;
    plan.views.push_back(untouched ? as_created(given) : unwritten ? as_last_written(given) : given);
    bool written = false;
    for (size_t i = plan.views[0].members.size(); i-- > 0;) {
        const array& a = plan.views[0];
        const member& m = a.members[i];
        if (m.faulty) {
            if (!every_member) continue;
            array was = before_failure(a, m);
            const size_t view = plan.views.size();
            for (size_t j = 0; j < was.members.size(); ++j)
                if (was.members[j].major == m.major && was.members[j].minor == m.minor) plan.writes.push_back({view, j});
            plan.views.push_back(std::move(was));
        } else if (every_member || !written || a.personality != personality_kind::multipath) {
            if (!every_member) {
                plan.views[0].members[i].events.reset();
                given.members[i].events.reset();
            }
            plan.writes.push_back({0, i});
            written = true;
        }
    }
    return plan;
}

}  // namespace mdsim
