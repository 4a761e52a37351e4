// SPDX-License-Identifier: GPL-2.0-or-later
// The superblock updates of the md driver (md.c:md_update_sb) as rules:
// which arrays a change of the state updates, by how much their event counts
// move, and what each member's superblock then says. Writing them is the
// machine's (machine/superblock_io.h); this calls only the model's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/state.h"

namespace mdsim {

// By how many superblock updates a change of the array from before to after
// moves its event count; 0 when the driver writes none.
uint64_t events_moved(const array& before, const array& after);
// A multipath array's 1.x superblocks number its paths by their place among
// its members; a path that leaves must not renumber the others: in after,
// they keep the numbers they had in before.
void keep_numbers(const state& before, state& after);
// Moves the event counts of the arrays whose superblocks the change from
// before to after updates; the numbers of those arrays in changed.
void move_events(const state& before, state& after, std::vector<int>& changed);

// What a faulty member's own superblock said when it last was written.
array before_failure(const array& a, const member& m);
// The superblocks a multipath array's creation wrote.
array as_created(const array& a);
// The superblocks of an array that writes none (read-only, auto-read-only).
array as_last_written(const array& a);

// One superblock to write: member `member` of views[view], as the plan's
// view of the array says it.
struct superblock_write {
    size_t view = 0;
    size_t member = 0;
};
struct superblock_plan {
    std::vector<array> views;
    std::vector<superblock_write> writes;  // in the order the driver writes them
};
// Writes the superblocks of array a's members as md_update_sb does: never to
// a faulty member, and of a multipath array only to the newest member that is
// not ("only need to write one superblock"). A machine being made
// (every_member) gives each member one, a faulty member the one it had
// before it failed.
// A change (not every_member) writes the array's count, and each member
// written keeps it: their own counts in given are dropped.
superblock_plan superblocks_to_write(array& given, bool every_member);

}  // namespace mdsim
