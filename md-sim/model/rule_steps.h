// SPDX-License-Identifier: GPL-2.0-or-later
// The steps the driver's rules share across their files (driver_rules.cpp,
// rule_steps.cpp, failure_rules.cpp, adding_rules.cpp, assembly_rules.cpp):
// internal to the model's rules, which driver_rules.h states. Calls the
// model's records, geometry and superblock codec only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/driver_rules.h"
#include "model/state.h"
#include "model/superblock.h"

namespace mdsim::rules {

// ---- rule_steps.cpp

member* find_member(array& a, unsigned major, unsigned minor);

member* find_member(array& a, const std::string& name);

// A device claimed by an array, by its number or its name.
bool member_of_any(const state& s, unsigned major, unsigned minor, const std::string& name = {});

// Arrays the kernel answers for at all: mddev->raid_disks set. An inactive
// array, assembled in part, has none yet (measured: every request ENODEV).
bool has_disks(const array* a);

// Arrays with a personality (mddev->pers).
bool running(const array* a);

bool writable(const array& a);

int working_count(const array& a);

bool slot_in_sync(const array& a, int slot);

bool slot_taken(const array& a, int slot);

// The lowest descriptor number from `from` up that no member has
// (md.c:bind_rdev_to_array).
int lowest_free_desc(const array& a, int from);

void fail_with(reply& r, int error);

// Whether the device number of a disk record is within the kernel's limits
// (EOVERFLOW otherwise).
bool device_number_fits(const disk_info& d);

// ---- failure_rules.cpp

// raid10.c:_enough: every group of copies keeps a device in sync when the
// one in slot `ignore` is gone.
bool raid10_enough(const array& a, int ignore);

// A recovery onto a member (or a replacement) is under way.
bool recovery_running(const array& a);

// A held recovery under way shows its progress line; one that has ended
// leaves none.
void show_recovery(array& a);

// The settled result of md.c:md_check_recovery after a failure or an added
// device: failed members leave their slots (remove_and_add_spares), and on a
// writable array that is not broken the spares take the free slots, newest
// first into the lowest slot, and are in sync once the rebuild has run.
// With the recovery held, a personality that rebuilds leaves them
// recovering, and starts no other recovery while one runs (the sync thread
// is busy: md_check_recovery waits for it to be reaped).
void recover(array& a);

// The descriptor numbers a 0.90 superblock update gives (md.c:super_90_sync):
// a member in sync has its slot's number; the others (failed, spare, still
// rebuilding) take the numbers from the slot count up, in the driver's list
// order: the member that joined last first. Updates are written only while
// the array is writable (md.c:md_update_sb).
void update_superblock(array& a);

// md.c:set_disk_faulty. No check of read-only: the request is answered
// before md_ioctl looks at it.
void set_disk_faulty(reply& out, int array_number, uint64_t device);

// md.c:hot_remove_disk; allowed on read-only arrays.
void hot_remove_disk(reply& out, int array_number, uint64_t device);

// ---- adding_rules.cpp

// A device that joins an array is no longer one of a stopped array's: its
// superblock is the new array's to write.
void leave_stopped(state& s, unsigned major, unsigned minor);

// A device as it joins an array, under a descriptor number.
member joining(const std::string& name, unsigned major, unsigned minor, int desc);

// What the machine read of a device (its size, its superblock), nullptr
// when it read nothing of it.
const device_superblock* superblock_of(const request& r, unsigned major, unsigned minor);

// md.c:hot_add_disk, behind md_ioctl's read-only check. It reads no
// superblock: the device holds what lies before the place of a 0.90 one.
void hot_add_disk(reply& out, array& a, const request& r, const device_namer& namer);

// md.c:md_add_new_disk on an array with a personality (mddev->pers), then
// bind_rdev_to_array and add_bound_rdev; remove_and_add_spares gives the
// new member a slot as the personality's hot_add_disk does (its saved slot
// when that is free).
void add_new_disk_running(reply& out, array& a, const request& r, const device_namer& namer);

// ---- assembly_rules.cpp

// The first change of an auto-read-only array makes it writable, and the
// superblock catches up with what happened while it was not
// (md.c:md_ioctl before the requests that change the superblock).
void make_writable(reply& out, array& a);

// md.c:restart_array, on an array with a personality: a read-only one turns
// writable and the recovery it held back runs; a writable one is EBUSY; one
// whose journal is gone stays read-only (EINVAL).
void restart_array(reply& out, array& a);

// md.c:set_array_info of an array without devices: with no slot count it
// only names the metadata the devices added next are read with (mdadm's
// assembly). Building an array from a full record is not simulated.
void set_array_info(reply& out, const request& r);

// md.c:md_add_new_disk on an array that does not run: the device is
// imported with its superblock (md_import_device), which must belong to the
// same array as the first member's, and joins under the descriptor number
// its superblock gives (bind_rdev_to_array), without a slot until the array
// runs.
void add_to_inactive(reply& out, const request& r, const device_namer& namer);

// md.c:do_md_run of an array assembled from superblocks (analyze_superblocks):
// the personality then needs enough members in sync; an array it refuses
// stays inactive, without the members analyze_sbs kicked.
void run_inactive(reply& out, array& a, const request& r);

// md.c:do_md_stop (STOP_ARRAY): the array goes, whatever it runs; its
// members' superblocks stay on their devices as last written (a stopped
// array of the state). One never set up stops too. md_set_readonly (STOP_ARRAY_RO) makes a running array
// read-only; one that is already is ENXIO.
void stop_array(reply& out, int number, bool read_only);

}  // namespace mdsim::rules
