// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's rules: assembly and stopping: SET_ARRAY_INFO, ADD_NEW_DISK to
// an array without a personality, RUN_ARRAY over the members' superblocks,
// STOP_ARRAY, RESTART_ARRAY_RW.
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

// ---- Arrays without a personality: set up, assembled from their members'
// superblocks, started and stopped (md.c:md_set_array_info, md_add_new_disk,
// do_md_run, do_md_stop).

// The personality a superblock's level names (md_u.h LEVEL_*).
personality_kind personality_of_level(int level) {
    for (size_t i = 0; i < static_cast<size_t>(personality_kind::other); ++i)
        if (personality_table[i].level == level) return static_cast<personality_kind>(i);
    return personality_kind::other;
}

// The member's descriptor number as its superblock gives it (super_90_load:
// this_disk.number; super_1_load: dev_number).
int desc_of(const superblock& sb) {
    return static_cast<int>(sb.metadata == metadata_version::v0_90 ? sb.this_disk.number : sb.dev_number);
}

// rdev->sectors after load_super, in KiB: 1.x the data size; 0.90 the
// device up to its superblock.
uint64_t data_kib(const device_superblock& d) {
    return d.sb.metadata == metadata_version::v0_90 ? d.offset / 1024 : d.sb.data_size / 2;
}

// The constant part of two members' superblocks agrees (super_1_load with a
// reference device; super_90_load's uuid_equal and sb_equal).
bool same_array(const superblock& x, const superblock& y) {
    return x.uuid == y.uuid && x.level == y.level && x.layout == y.layout && x.chunk_bytes == y.chunk_bytes;
}

// What a superblock says of its array: the personality, the slots, the
// identity and the event count.
void take_identity(array& a, const superblock& sb) {
    a.personality = personality_of_level(sb.level);
    a.raid_disks = static_cast<int>(sb.raid_disks);
    a.uuid = sb.uuid;
    a.name = sb.name;
    a.ctime = sb.ctime;
    a.events = sb.events;
}

// The geometry of a running array from its freshest superblock
// (super_90_validate, super_1_validate with no reference), and its size
// from its members' data (the personalities' size functions).
void take_geometry(array& a, const device_superblock& fresh, const std::vector<uint64_t>& kib) {
    const superblock& sb = fresh.sb;
    take_identity(a, sb);
    a.chunk = a.traits().default_chunk >= 0 ? static_cast<int>(sb.chunk_bytes / 1024) : -1;
    if (a.traits().parity_disks > 0) a.algorithm = static_cast<int>(sb.layout);
    if (a.personality == personality_kind::raid10) a.layout = raid10_layout_text(sb.layout);
    a.blocks = array_blocks(a, sb.size / 2, kib);
}

// Whether the personality can run with the members in sync (raid1_run,
// raid5_run, raid10_run, raid0's and linear's every slot, multipath's one
// path); the errno of its refusal otherwise.
int cannot_run(const array& a) {
    int missing = 0;
    for (int slot = 0; slot < a.raid_disks; ++slot)
        if (!slot_in_sync(a, slot)) ++missing;
    switch (a.traits().on_failure) {
    case failure_rule::fails_array:
        return missing > 0 ? EINVAL : 0;
    case failure_rule::keeps_last_mirror:
        return missing >= a.raid_disks ? EINVAL : 0;
    case failure_rule::keeps_last_path:
        return missing >= a.raid_disks ? EIO : 0;
    case failure_rule::keeps_a_copy:
        return raid10_enough(a, -1) ? 0 : EIO;
    case failure_rule::parity:
        return missing > a.traits().parity_disks ? EIO : 0;
    case failure_rule::fails_member:
        return EINVAL;
    }
    return EINVAL;
}

}  // namespace

namespace rules {

// The first change of an auto-read-only array makes it writable, and the
// superblock catches up with what happened while it was not
// (md.c:md_ioctl before the requests that change the superblock).
void make_writable(reply& out, array& a) {
    a.read_only = read_only_mode::writable;
    // A resync held back while read-only starts now and, settled, is done.
    if (a.progress == "\tresync=PENDING") a.progress.clear();
    out.changed = true;
    recover(a);
    update_superblock(a);
}

// md.c:restart_array, on an array with a personality: a read-only one turns
// writable and the recovery it held back runs; a writable one is EBUSY; one
// whose journal is gone stays read-only (EINVAL).
void restart_array(reply& out, array& a) {
    if (writable(a)) {
        fail_with(out, EBUSY);
        return;
    }
    const bool had_journal = std::any_of(a.members.begin(), a.members.end(), [](const member& m) { return m.journal; });
    const bool has_journal =
        std::any_of(a.members.begin(), a.members.end(), [](const member& m) { return m.journal && !m.faulty; });
    if (had_journal && !has_journal) {
        fail_with(out, EINVAL);
        return;
    }
    make_writable(out, a);
}

// md.c:set_array_info of an array without devices: with no slot count it
// only names the metadata the devices added next are read with (mdadm's
// assembly). Building an array from a full record is not simulated.
void set_array_info(reply& out, const request& r) {
    array* a = out.next.find(r.array);
    if (running(a)) {
        // update_array_info.
        fail_with(out, not_simulated);
        return;
    }
    if (a != nullptr && !a->members.empty()) {
        fail_with(out, EBUSY);
        return;
    }
    const array_info& info = r.info;
    if (info.raid_disks != 0) {
        fail_with(out, not_simulated);
        return;
    }
    // super_types[]: 0 is 0.90, 1 the 1.x formats, whose minor number
    // places the superblock.
    metadata_version metadata;
    if (info.major_version == 0) metadata = metadata_version::v0_90;
    else if (info.major_version == 1 && info.minor_version == 0) metadata = metadata_version::v1_0;
    else if (info.major_version == 1 && info.minor_version == 1) metadata = metadata_version::v1_1;
    else if (info.major_version == 1 && info.minor_version == 2) metadata = metadata_version::v1_2;
    else {
        fail_with(out, EINVAL);
        return;
    }
    if (a == nullptr) {
        out.next.arrays.emplace_back();
        a = &out.next.arrays.back();
        a->number = r.array;
    }
    *a = array{};
    a->number = r.array;
    a->inactive = true;
    a->blocks = 0;
    a->metadata = info.not_persistent != 0 ? metadata_version::non_persistent : metadata;
    out.changed = true;
}

// The array of this number, set up now when it never was: an array never
// set up reads 0.90 superblocks (the version fields start at 0).
array& array_to_set_up(state& s, int number) {
    if (array* a = s.find(number)) return *a;
    s.arrays.push_back(array_without_devices(number));
    return s.arrays.back();
}

// Member m joins the inactive array a with the superblock of its device d.
void join_inactive(array& a, member m, const device_superblock& d) {
    const superblock& sb = d.sb;
    if (sb.metadata != metadata_version::v0_90) m.uuid = sb.device_uuid;
    // The slot its superblock gives it, which it takes when the array runs;
    // inactive, every member shows as a spare.
    m.role = superblock_role(sb, m.desc);
    // What the array shows while inactive: its members' data, and what the
    // newest superblock says of it.
    if (a.members.empty() || sb.events > a.events) take_identity(a, sb);
    a.blocks += data_kib(d);
    a.members.push_back(m);
}

// md.c:md_add_new_disk on an array that does not run: the device is
// imported with its superblock (md_import_device), which must belong to the
// same array as the first member's, and joins under the descriptor number
// its superblock gives (bind_rdev_to_array), without a slot until the array
// runs.
void add_to_inactive(reply& out, const request& r, const device_namer& namer) {
    const disk_info& d = r.disk;
    if (!device_number_fits(d)) {
        fail_with(out, EOVERFLOW);
        return;
    }
    const auto major = static_cast<unsigned>(d.major), minor = static_cast<unsigned>(d.minor);
    const device_superblock* found = superblock_of(r, major, minor);
    if (found == nullptr || !found->present) {
        fail_with(out, ENXIO);
        return;
    }
    // Claimed by an array (this one too): the exclusive open fails.
    if (member_of_any(out.next, major, minor)) {
        fail_with(out, EBUSY);
        return;
    }
    if (found->check != superblock_check::ok) {
        fail_with(out, EINVAL);
        return;
    }
    array* a = &array_to_set_up(out.next, r.array);
    const superblock& sb = found->sb;
    if (!a->members.empty()) {
        const device_superblock* first = superblock_of(r, a->members.front().major, a->members.front().minor);
        if (first == nullptr || first->check != superblock_check::ok || !same_array(first->sb, sb)) {
            fail_with(out, EINVAL);
            return;
        }
    }
    const int desc = desc_of(sb);
    if (std::any_of(a->members.begin(), a->members.end(), [&](const member& m) { return m.desc == desc; })) {
        fail_with(out, EBUSY);
        return;
    }
    const auto name = namer ? namer(major, minor) : std::nullopt;
    if (!name) {
        fail_with(out, EINVAL);
        return;
    }
    join_inactive(*a, joining(*name, major, minor, desc), *found);
    leave_stopped(out.next, major, minor);
    out.changed = true;
}

// md.c:do_md_run of an array assembled from superblocks (analyze_superblocks):
// the personality then needs enough members in sync; an array it refuses
// stays inactive, without the members analyze_sbs kicked.
void run_inactive(reply& out, array& a, const request& r) {
    const array before = a;
    if (!analyze_superblocks(a, r.devices, false)) {
        a.members = before.members;
        fail_with(out, EINVAL);
        return;
    }
    const int refused = cannot_run(a);
    if (refused != 0) {
        const std::vector<member> kept = a.members;
        a = before;
        a.members.erase(std::remove_if(a.members.begin(), a.members.end(),
                                       [&](const member& m) {
                                           return std::none_of(kept.begin(), kept.end(), [&](const member& k) {
                                               return k.major == m.major && k.minor == m.minor;
                                           });
                                       }),
                        a.members.end());
        // The status file counts the members left.
        a.blocks = 0;
        for (const auto& m : a.members)
            if (const device_superblock* d = superblock_of(r, m.major, m.minor)) a.blocks += data_kib(*d);
        out.changed = a != before;
        fail_with(out, refused);
        return;
    }
    a.inactive = false;
    a.read_only = read_only_mode::writable;
    a.broken = false;
    a.progress.clear();
    // md_check_recovery then puts spares into the free slots.
    recover(a);
    update_superblock(a);
    out.changed = true;
    out.event = true;
}

// md.c:do_md_stop (STOP_ARRAY): the array goes, whatever it runs; its
// members' superblocks stay on their devices as last written (a stopped
// array of the state). One never set up stops too. md_set_readonly (STOP_ARRAY_RO) makes a running array
// read-only; one that is already is ENXIO.
void stop_array(reply& out, int number, bool read_only) {
    array* a = out.next.find(number);
    if (read_only) {
        if (a->read_only == read_only_mode::read_only) {
            fail_with(out, ENXIO);
            return;
        }
        a->read_only = read_only_mode::read_only;
        out.changed = true;
        return;
    }
    // One without devices (made by new_array or SET_ARRAY_INFO) is cleared,
    // and lives on while its opener holds it, as mdadm does before it
    // assembles into it: the model, which counts no openers, keeps it.
    if (a != nullptr && (running(a) || !a->members.empty())) {
        // Its members' devices keep the superblocks they last had.
        if (!a->members.empty() && a->metadata != metadata_version::non_persistent) {
            for (const auto& m : a->members) leave_stopped(out.next, m.major, m.minor);
            out.next.stopped.push_back(*a);
        }
        out.next.arrays.erase(out.next.arrays.begin() + (a - out.next.arrays.data()));
        out.changed = true;
    }
    out.event = true;
}

}  // namespace rules

int superblock_role(const superblock& sb, int desc) {
    if (desc < 0) return -1;
    if (sb.metadata == metadata_version::v0_90) {
        if (desc >= static_cast<int>(superblock_disks_090)) return -1;
        const superblock_disk& e = sb.disks[desc];
        return (e.state & sb_disk_faulty) == 0 && (e.state & sb_disk_sync) != 0 ? static_cast<int>(e.raid_disk) : -1;
    }
    if (static_cast<uint32_t>(desc) >= sb.max_dev) return -1;
    const uint16_t role = sb.roles[desc];
    return role < role_journal ? role : -1;
}

namespace {

// Whether a member's superblock claims a slot for its descriptor number
// desc (a spare's claims none).
bool claims_slot(const superblock& sb, int desc) {
    if (sb.metadata == metadata_version::v0_90)
        return desc >= 0 && desc < static_cast<int>(superblock_disks_090) &&
               (sb.disks[desc].state & (sb_disk_sync | sb_disk_active)) != 0;
    return desc >= 0 && static_cast<uint32_t>(desc) < sb.max_dev &&
           (sb.roles[desc] < role_journal || sb.roles[desc] == role_journal);
}

// The role (and faulty, journal, write-mostly) the member's own superblock
// records.
void take_own_role(member& m, const superblock& sb) {
    if (sb.metadata == metadata_version::v0_90) {
        const superblock_disk& e = sb.disks[m.desc];
        if ((e.state & sb_disk_faulty) != 0) m.faulty = true;
        else if ((e.state & sb_disk_sync) != 0) m.role = static_cast<int>(e.raid_disk);
        m.write_mostly = (e.state & sb_disk_write_mostly) != 0;
    } else {
        const uint16_t role = static_cast<uint32_t>(m.desc) < sb.max_dev ? sb.roles[m.desc] : role_spare;
        if (role == role_faulty) m.faulty = true;
        else if (role == role_journal) m.journal = true;
        else if (role != role_spare) m.role = role;
        m.write_mostly = (sb.devflags & 1) != 0;
    }
}

}  // namespace

bool analyze_superblocks(array& a, const std::vector<device_superblock>& devices, bool keep_stale) {
    request r;
    r.devices = devices;
    const device_superblock* fresh = nullptr;
    std::vector<const device_superblock*> loaded;
    std::vector<member> kept;
    // A member whose superblock no longer loads is kicked ("fatal
    // superblock inconsistency"); the freshest is the first of the highest count.
    // The driver's list holds the newest member first (bind_rdev_to_array
    // adds at its head): analyze_sbs goes that way.
    for (auto m = a.members.rbegin(); m != a.members.rend(); ++m) {
        const device_superblock* d = superblock_of(r, m->major, m->minor);
        if (d == nullptr || d->check != superblock_check::ok) continue;
        if (fresh == nullptr || d->sb.events > fresh->sb.events) fresh = d;
        loaded.insert(loaded.begin(), d);
        kept.insert(kept.begin(), *m);
    }
    a.members = kept;
    if (fresh == nullptr) return false;
    std::vector<uint64_t> kib;
    std::vector<member> members;
    std::vector<const device_superblock*> own;
    std::vector<bool> stale;
    for (size_t i = 0; i < a.members.size(); ++i) {
        const superblock& sb = loaded[i]->sb;
        const int desc = a.members[i].desc;
        // super_90_validate, super_1_validate: a member that claims a slot
        // must be at most one update behind (spares need no count).
        const bool behind = loaded[i] != fresh && claims_slot(sb, desc) && sb.events + 1 < fresh->sb.events;
        if (behind && !keep_stale) continue;
        members.push_back(a.members[i]);
        own.push_back(loaded[i]);
        stale.push_back(behind);
        kib.push_back(data_kib(*loaded[i]));
    }
    a.members = members;
    take_geometry(a, *fresh, kib);
    int path = 0;
    for (size_t k = a.members.size(); k-- > 0;) {
        const size_t i = k;
        member& m = a.members[i];
        const superblock& sb = own[i]->sb;
        m.role = -1;
        m.faulty = stale[i];
        m.journal = false;
        if (stale[i]) continue;
        if (a.personality == personality_kind::multipath) {
            m.desc = path;
            m.role = path++;
            continue;
        }
        take_own_role(m, sb);
        if (m.role >= a.raid_disks) m.role = -1;
    }
    return true;
}

}  // namespace mdsim
