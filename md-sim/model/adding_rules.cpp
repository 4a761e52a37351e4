// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's rules: adding and re-adding members: HOT_ADD_DISK, ADD_NEW_DISK
// on a running array (md_import_device's checks), and the command line's
// restore.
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

// What md_import_device and the running array's validate_super
// (md.c:super_90_validate, super_1_validate) make of a device for
// ADD_NEW_DISK: the device claimed, its superblock loaded, and the slot it
// may keep.
struct imported {
    int error = 0;
    uint64_t sectors = 0;   // rdev->sectors: what the superblock lets it hold (0: unknown)
    int desc = -1;          // the descriptor number its superblock gives it; -1: free to choose
    int raid_disk = -1;     // the slot validate_super leaves it
    int saved_slot = -1;    // saved_raid_disk: the slot the personality gives it back
    bool bitmap_sync = false;  // behind the array: a bitmap must bring it up to date
    bool faulty = false;
    std::array<uint8_t, 16> uuid{};  // 1.x: its device's UUID
    int dev_number = -1;             // 1.x: its number in its superblock
};

// load_super of the array's metadata on device d: the size and descriptor
// number its superblock gives it, or EINVAL.
void load_super(imported& rdev, const array& a, const device_superblock& d) {
    const superblock& sb = d.sb;
    const uint64_t offset = d.offset;
    if (a.persistent_090()) {
        // super_90_load: the member holds all up to its superblock, at
        // least the size that superblock gives (decoded in sectors).
        rdev.sectors = offset / 512;
        rdev.desc = static_cast<int>(sb.this_disk.number);
        if (sb.raid_disks == 0 || (rdev.sectors < sb.size && sb.level >= 1)) rdev.error = EINVAL;
    } else {
        // super_1_load: the superblock where it is read, and the data it
        // describes within the device.
        const uint64_t room = a.metadata == metadata_version::v1_0 ? offset / 512
                              : d.bytes / 512 > sb.data_offset ? d.bytes / 512 - sb.data_offset
                                                                       : 0;
        if (sb.super_offset != offset / 512 || room < sb.data_size) rdev.error = EINVAL;
        rdev.sectors = sb.data_size;
        rdev.desc = static_cast<int>(sb.dev_number);
        rdev.dev_number = static_cast<int>(sb.dev_number);
        rdev.uuid = sb.device_uuid;
    }
}

// The slot (and whether it is faulty) its superblock leaves it.
void validate_super(imported& rdev, const array& a, const superblock& sb) {
    // validate_super of a running array: a superblock older than the
    // array's is a new device (no slot), unless a bitmap covers what it
    // missed (the bitmap's events_cleared, which the model takes for no
    // later than any count this array's members had).
    if (sb.events < a.events && !a.bitmap) return;
    rdev.bitmap_sync = sb.events < a.events;
    if (a.personality == personality_kind::multipath) return;  // in sync, but no slot: raid_disk stays -1
    if (a.persistent_090()) {
        const superblock_disk& disk = sb.disks[std::min<size_t>(sb.this_disk.number, superblock_disks_090 - 1)];
        if ((disk.state & sb_disk_faulty) != 0) rdev.faulty = true;
        else if ((disk.state & sb_disk_sync) != 0) rdev.raid_disk = rdev.saved_slot = static_cast<int>(disk.raid_disk);
    } else {
        const uint16_t role = rdev.desc >= 0 && static_cast<uint32_t>(rdev.desc) < sb.max_dev
                                  ? sb.roles[rdev.desc]
                                  : role_spare;
        if (rdev.desc >= 0 && static_cast<uint32_t>(rdev.desc) >= sb.max_dev) rdev.desc = -1;
        if (role == role_faulty) rdev.faulty = true;
        else if (role == role_journal) rdev.error = (sb.feature_map & feature_journal) == 0 ? EINVAL : 0;
        else if (role != role_spare) {
            rdev.saved_slot = (sb.feature_map & feature_recovery_offset) != 0 ? -1 : role;
            rdev.raid_disk = role;
        }
    }
}

imported import_device(const state& s, const array& a, unsigned major, unsigned minor, const request& r) {
    imported rdev;
    // lock_rdev: the exclusive claim fails for a device any array holds.
    if (member_of_any(s, major, minor)) {
        rdev.error = EBUSY;
        return rdev;
    }
    const bool persistent = a.metadata != metadata_version::non_persistent;
    const device_superblock* d = superblock_of(r, major, minor);
    if (d == nullptr || !d->present) {
        rdev.error = ENXIO;
        return rdev;
    }
    // "has zero or unknown size": the size in KiB is 0.
    if (d->bytes / 1024 == 0) {
        rdev.error = EINVAL;
        return rdev;
    }
    if (!persistent) return rdev;
    // load_super: no superblock of the array's format there is EINVAL.
    if (d->check != superblock_check::ok) {
        rdev.error = EINVAL;
        return rdev;
    }
    load_super(rdev, a, *d);
    if (rdev.error == 0) validate_super(rdev, a, d->sb);
    return rdev;
}

// Brings a member (back) into the array: the lowest free slot, in sync at
// once; a spare when no slot is free.
void join(array& a, member& m) {
    m.faulty = false;
    m.replacement = false;
    m.recovering = false;
    m.role = -1;
    int slot = 0;
    while (slot < a.raid_disks && slot_taken(a, slot)) ++slot;
    if (slot < a.raid_disks) m.role = slot;
    if (m.desc < 0) m.desc = lowest_free_desc(a, a.raid_disks);
    show_recovery(a);
    update_superblock(a);
}

}  // namespace

namespace rules {

// A device that joins an array is no longer one of a stopped array's: its
// superblock is the new array's to write.
void leave_stopped(state& s, unsigned major, unsigned minor) {
    for (auto& a : s.stopped)
        a.members.erase(std::remove_if(a.members.begin(), a.members.end(),
                                       [&](const member& m) { return m.major == major && m.minor == minor; }),
                        a.members.end());
    s.stopped.erase(std::remove_if(s.stopped.begin(), s.stopped.end(), [](const array& a) { return a.members.empty(); }),
                    s.stopped.end());
}

// A device as it joins an array, under a descriptor number.
member joining(const std::string& name, unsigned major, unsigned minor, int desc) {
    member m;
    m.name = name;
    m.major = major;
    m.minor = minor;
    m.desc = desc;
    return m;
}

// What the machine read of a device (its size, its superblock), nullptr
// when it read nothing of it.
const device_superblock* superblock_of(const request& r, unsigned major, unsigned minor) {
    for (const auto& d : r.devices)
        if (d.major == major && d.minor == minor) return &d;
    return nullptr;
}

// md.c:hot_add_disk, behind md_ioctl's read-only check. It reads no
// superblock: the device holds what lies before the place of a 0.90 one.
void hot_add_disk(reply& out, array& a, const request& r, const device_namer& namer) {
    // Only 0.90 superblocks can be hot-added, and only to a personality
    // that takes devices.
    if (!a.persistent_090() || !a.traits().takes_added) {
        fail_with(out, EINVAL);
        return;
    }
    const unsigned major = decode_major(r.value), minor = decode_minor(r.value);
    // md_import_device claims the device: one in use by any array is refused.
    if (member_of_any(out.next, major, minor)) {
        fail_with(out, EINVAL);
        return;
    }
    const auto name = namer ? namer(major, minor) : std::nullopt;
    if (!name || member_of_any(out.next, major, minor, *name)) {
        fail_with(out, EINVAL);
        return;
    }
    // md_import_device refuses a device of no size (EINVAL, as every
    // failure of the import here); bind_rdev_to_array one smaller than
    // the members' share, but for a personality without a level of its
    // own (linear, multipath).
    if (const device_superblock* d = superblock_of(r, major, minor); d != nullptr && d->present) {
        uint64_t offset = 0;
        const uint64_t sectors = superblock_offset(a.metadata, d->bytes, offset) ? offset / 512 : 0;
        if (d->bytes / 1024 == 0) {
            fail_with(out, EINVAL);
            return;
        }
        if (sectors != 0 && sectors < member_share(a) * 2 && a.traits().level > 0) {
            fail_with(out, ENOSPC);
            return;
        }
    }
    const int desc = lowest_free_desc(a, a.raid_disks);
    if (desc >= max_descriptors(a)) {
        fail_with(out, EBUSY);
        return;
    }
    a.members.push_back(joining(*name, major, minor, desc));
    leave_stopped(out.next, major, minor);
    // linear.c:linear_add takes no spare it is handed this way.
    if (a.personality != personality_kind::linear) recover(a);
    update_superblock(a);
    out.event = true;
    out.changed = true;
}

// md.c:md_add_new_disk on an array with a personality (mddev->pers), then
// bind_rdev_to_array and add_bound_rdev; remove_and_add_spares gives the
// new member a slot as the personality's hot_add_disk does (its saved slot
// when that is free).
// bind_rdev_to_array's checks of the imported device rdev for a running
// array (the slot of a device without superblocks set from the caller's
// record, its descriptor number chosen): 0, or the errno.
int bind_refusal(const array& a, const disk_info& info, imported& rdev) {
    const bool journal = (info.state & disk_journal) != 0;
    if (a.metadata == metadata_version::non_persistent) {
        // Without superblocks the caller's record says where it goes.
        rdev.raid_disk = (info.state & disk_sync) != 0 && info.raid_disk < a.raid_disks ? info.raid_disk : -1;
        rdev.saved_slot = rdev.raid_disk;
    }
    // A re-add (MD_DISK_SYNC) must find the slot it asks for: "events
    // doesn't match, so reject it".
    if ((info.state & disk_sync) != 0 && rdev.raid_disk != info.raid_disk) {
        return EINVAL;
    }
    if (journal && (a.bitmap || std::any_of(a.members.begin(), a.members.end(), [](const member& m) {
                        return m.journal;
                    }))) {
        return EBUSY;
    }
    // bind_rdev_to_array: too small for a personality with a level of its
    // own (not linear, not multipath); a descriptor number taken or past
    // the metadata's table.
    if (!journal && rdev.sectors != 0 && rdev.sectors < member_share(a) * 2 && a.traits().level > 0) {
        return ENOSPC;
    }
    if (rdev.desc < 0) rdev.desc = lowest_free_desc(a, a.raid_disks);
    else if (std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.desc == rdev.desc; })) {
        return EBUSY;
    }
    if (!journal && rdev.desc >= max_descriptors(a)) {
        return EBUSY;
    }
    return 0;
}

// The device bound to the running array as member name: into the slot its
// superblock saved when it may return there, otherwise a spare.
void bind_member(array& a, const disk_info& info, const imported& rdev, const std::string& name, reply& out) {
    const auto major = static_cast<unsigned>(info.major), minor = static_cast<unsigned>(info.minor);
    const bool journal = (info.state & disk_journal) != 0;
    member m = joining(name, major, minor, rdev.desc);
    m.faulty = rdev.faulty;
    m.journal = journal;
    m.write_mostly = (info.state & disk_write_mostly) != 0;
    m.uuid = rdev.uuid;
    if (a.personality == personality_kind::multipath && rdev.dev_number >= 0) m.number = rdev.dev_number;
    if (journal) m.role = 0;
    a.members.push_back(m);
    leave_stopped(out.next, major, minor);
    member& added = a.members.back();
    // raid1.c:raid1_add_disk and its kin prefer the saved slot. With a
    // bitmap the recovery onto it then copies only the chunks written
    // since it left (no fullsync), and the model writes none: it is in
    // sync at once, held or not.
    // A read-only array takes back only a device whose superblock is
    // current, into its slot but not in sync: no recovery runs until it is
    // writable (md_check_recovery, remove_and_add_spares; measured).
    const bool may_return = !added.faulty && !journal && !a.broken && a.traits().takes_spares && rdev.saved_slot >= 0 &&
                            rdev.saved_slot < a.raid_disks && !slot_taken(a, rdev.saved_slot);
    if (may_return && writable(a) && !(a.recovery_held && recovery_running(a))) {
        added.role = rdev.saved_slot;
        added.recovering = a.recovery_held && a.personality != personality_kind::multipath && !a.bitmap;
    } else if (may_return && !writable(a) && !rdev.bitmap_sync) {
        added.role = rdev.saved_slot;
        added.recovering = a.personality != personality_kind::multipath;
    }
}

void add_new_disk_running(reply& out, array& a, const request& r, const device_namer& namer) {
    const disk_info& info = r.disk;
    if (!device_number_fits(info)) {
        fail_with(out, EOVERFLOW);
        return;
    }
    // raid0 has no hot_add_disk: "personality does not support diskops".
    if (a.personality == personality_kind::raid0 || a.personality == personality_kind::other) {
        fail_with(out, EINVAL);
        return;
    }
    const auto major = static_cast<unsigned>(info.major), minor = static_cast<unsigned>(info.minor);
    imported rdev = import_device(out.next, a, major, minor, r);
    const auto name = namer ? namer(major, minor) : std::nullopt;
    if (rdev.error == 0 && !name) rdev.error = ENXIO;
    if (rdev.error == 0) rdev.error = bind_refusal(a, info, rdev);
    if (rdev.error != 0) {
        fail_with(out, rdev.error);
        return;
    }
    // add_bound_rdev: a personality without hot_remove_disk (linear) takes
    // the device at once or not at all; linear.c:linear_add takes only the
    // slot past its last, which a device added this way never saved.
    if (a.personality == personality_kind::linear) {
        if (rdev.saved_slot != a.raid_disks) fail_with(out, EINVAL);
        return;
    }
    bind_member(a, info, rdev, *name, out);
    recover(a);
    update_superblock(a);
    out.event = true;
    out.changed = true;
}

}  // namespace rules

answer restore_member(state& s, int array_minor, const std::string& who, const member* device) {
    array* a = s.find(array_minor);
    if (a == nullptr) return {-1, ENODEV, false};
    member* m = find_member(*a, who);
    if (m == nullptr && device != nullptr) m = find_member(*a, device->major, device->minor);
    if (m != nullptr) {
        if (m->in_sync()) return {};
        join(*a, *m);
        return {0, 0, true};
    }
    // A member that was removed comes back as a new one, if a descriptor is left.
    if (device == nullptr) return {-1, ENXIO, false};
    if (member_of_any(s, device->major, device->minor, device->name)) return {-1, EEXIST, false};
    if (static_cast<int>(a->members.size()) >= max_descriptors(*a)) return {-1, EBUSY, false};
    member added = *device;
    added.desc = -1;
    a->members.push_back(added);
    join(*a, a->members.back());
    return {0, 0, true};
}

}  // namespace mdsim
