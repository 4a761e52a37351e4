// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/driver_rules.h"

#include "model/geometry.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace mdsim {

namespace {

struct known_request {
    unsigned long number;
    std::string_view name;
};
// The numbers md_ioctl accepts (md.c:md_ioctl_valid); anything else is ENOTTY.
// The simulated ones come first.
constexpr known_request known_requests[] = {
    {raid_version_request, "RAID_VERSION"},
    {get_array_info_request, "GET_ARRAY_INFO"},
    {get_disk_info_request, "GET_DISK_INFO"},
    {hot_remove_disk_request, "HOT_REMOVE_DISK"},
    {hot_add_disk_request, "HOT_ADD_DISK"},
    {set_disk_faulty_request, "SET_DISK_FAULTY"},
    {get_bitmap_file_request, "GET_BITMAP_FILE"},
    {add_new_disk_request, "ADD_NEW_DISK"},
    {set_array_info_request, "SET_ARRAY_INFO"},
    {set_bitmap_file_request, "SET_BITMAP_FILE"},
    {run_array_request, "RUN_ARRAY"},
    {stop_array_request, "STOP_ARRAY"},
    {stop_array_ro_request, "STOP_ARRAY_RO"},
    {restart_array_rw_request, "RESTART_ARRAY_RW"},
    {clustered_disk_nack_request, "CLUSTERED_DISK_NACK"},
};
constexpr size_t simulated_requests = 6;

}  // namespace

std::string request_name(unsigned long request) {
    for (const auto& k : known_requests)
        if (k.number == kernel_request(request)) return std::string(k.name);
    return {};
}

std::optional<unsigned long> simulated_request(std::string_view name) {
    for (size_t i = 0; i < simulated_requests; ++i)
        if (known_requests[i].name == name) return known_requests[i].number;
    return std::nullopt;
}

bool reading_request(unsigned long request) {
    const unsigned long n = kernel_request(request);
    return n == raid_version_request || n == get_array_info_request || n == get_disk_info_request;
}


namespace {

member* find_member(array& a, unsigned major, unsigned minor) {
    for (auto& m : a.members)
        if (m.major == major && m.minor == minor) return &m;
    return nullptr;
}

member* find_member(array& a, const std::string& name) {
    for (auto& m : a.members) {
        if (m.name == name) return &m;
        if (name == std::to_string(m.major) + ":" + std::to_string(m.minor)) return &m;
    }
    return nullptr;
}

// A device claimed by an array, by its number or its name.
bool member_of_any(const state& s, unsigned major, unsigned minor, const std::string& name = {}) {
    for (const auto& a : s.arrays)
        for (const auto& m : a.members)
            if ((m.major == major && m.minor == minor) || (!name.empty() && m.name == name)) return true;
    return false;
}

// Arrays the kernel answers for at all: mddev->raid_disks set. An inactive
// array, assembled in part, has none yet (measured: every request ENODEV).
bool has_disks(const array* a) {
    return a != nullptr && !a->inactive && (a->raid_disks > 0 || !a->members.empty());
}
// Arrays with a personality (mddev->pers).
bool running(const array* a) { return a != nullptr && !a->inactive; }
bool writable(const array& a) { return a.read_only == read_only_mode::writable; }

int working_count(const array& a) {
    return static_cast<int>(std::count_if(a.members.begin(), a.members.end(), [](const member& m) { return m.in_sync(); }));
}

bool slot_in_sync(const array& a, int slot) {
    return std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.role == slot && m.in_sync(); });
}

bool slot_taken(const array& a, int slot) {
    return std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.role == slot && !m.faulty; });
}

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

bool recovery_progress(const std::string& text) {
    return text.find("recovery =") != std::string::npos || text.starts_with("\trecover=");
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

// The lowest descriptor number from `from` up that no member has
// (md.c:bind_rdev_to_array).
int lowest_free_desc(const array& a, int from) {
    int d = from;
    while (std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.desc == d; })) ++d;
    return d;
}

void fill_disk_info(const array& a, disk_info& info) {
    for (const auto& m : a.members) {
        if (m.desc != info.number) continue;
        info.major = static_cast<int>(m.major);
        info.minor = static_cast<int>(m.minor);
        info.raid_disk = m.role;
        info.state = 0;
        if (m.faulty) info.state |= disk_faulty;
        else if (m.in_sync()) info.state |= disk_active | disk_sync;
        if (m.journal) info.state |= disk_journal;
        if (m.write_mostly) info.state |= disk_write_mostly;
        return;
    }
    info.major = 0;
    info.minor = 0;
    info.raid_disk = -1;
    info.state = disk_removed;
}

// md.c:get_array_info.
void fill_array_info(const array& a, array_info& info) {
    info = {};
    info.major_version = a.persistent_090() ? 0 : 1;
    info.minor_version = a.persistent_090()                          ? 90
                         : a.metadata == metadata_version::v1_0 ? 0
                         : a.metadata == metadata_version::v1_1 ? 1
                                                                : 2;
    info.patch_version = 3;
    info.level = a.inactive ? traits(personality_kind::other).level : a.traits().level;
    // The size of each member's share (dev_sectors / 2), chunk rounding
    // aside; -1 when it does not fit.
    const uint64_t share = member_share(a);
    info.size = share > 0x7fffffff ? -1 : static_cast<int>(share);
    info.nr_disks = static_cast<int>(a.members.size());
    info.raid_disks = a.raid_disks;
    info.md_minor = a.number;
    info.not_persistent = a.metadata == metadata_version::non_persistent ? 1 : 0;
    // mddev->ctime, clamped to 32 bits, from the superblocks once the array
    // ran (super_90_validate, super_1_validate), or when one without them
    // was built (set_array_info); mddev->utime is the time the superblocks
    // were last written, which the machine fills in.
    if (!a.inactive)
        info.ctime = static_cast<int>(static_cast<uint32_t>(std::min<uint64_t>(a.ctime, UINT32_MAX)));
    // MD_SB_CLEAN is mddev->in_sync: no write in flight, which a resync
    // under way leaves so (array_state "clean", measured); a bitmap is
    // MD_SB_BITMAP_PRESENT.
    info.state = (!a.inactive ? 1 : 0) | (a.bitmap ? 1 << 8 : 0);
    for (const auto& m : a.members) {
        if (m.faulty) {
            ++info.failed_disks;
            continue;
        }
        ++info.working_disks;
        if (m.in_sync()) ++info.active_disks;
        else if (!m.journal) ++info.spare_disks;
    }
    // mddev->layout: raid0's is -1 (measured), the parity layouts' their algorithm.
    if (!a.inactive && a.personality == personality_kind::raid0) info.layout = -1;
    if (a.traits().parity_disks > 0) info.layout = a.algorithm;
    if (a.personality == personality_kind::raid10) {
        info.layout = raid10_layout_number(a);
    }
    info.chunk_size = (a.chunk >= 0 ? a.chunk : std::max(a.traits().default_chunk, 0)) * 1024;
}

void fail_with(reply& r, int error) {
    r.result = -1;
    r.error = error;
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

// The constant part of two members' superblocks agrees (super_1_load with a
// reference device; super_90_load's uuid_equal and sb_equal).
bool same_array(const superblock& x, const superblock& y) {
    return x.uuid == y.uuid && x.level == y.level && x.layout == y.layout && x.chunk_bytes == y.chunk_bytes;
}

// md.c:md_add_new_disk on an array that does not run: the device is
// imported with its superblock (md_import_device), which must belong to the
// same array as the first member's, and joins under the descriptor number
// its superblock gives (bind_rdev_to_array), without a slot until the array
// runs.
void add_to_inactive(reply& out, const request& r, const device_namer& namer) {
    const disk_info& d = r.disk;
    if (d.major < 0 || d.minor < 0 || static_cast<unsigned>(d.major) > max_major ||
        static_cast<unsigned>(d.minor) > max_minor) {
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
    array* a = out.next.find(r.array);
    if (a == nullptr) {
        // An array never set up reads 0.90 superblocks (the version fields start at 0).
        out.next.arrays.emplace_back();
        a = &out.next.arrays.back();
        a->number = r.array;
        a->inactive = true;
        a->blocks = 0;
        a->metadata = metadata_version::v0_90;
    }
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
    member m = joining(*name, major, minor, desc);
    if (sb.metadata != metadata_version::v0_90) m.uuid = sb.device_uuid;
    // The slot its superblock gives it, which it takes when the array runs;
    // inactive, every member shows as a spare.
    m.role = superblock_role(sb, desc);
    // What the array shows while inactive: its members' data, and what the
    // newest superblock says of it.
    if (a->members.empty() || sb.events > a->events) {
        a->personality = personality_of_level(sb.level);
        a->raid_disks = static_cast<int>(sb.raid_disks);
        a->uuid = sb.uuid;
        a->name = sb.name;
        a->ctime = sb.ctime;
        a->events = sb.events;
    }
    a->blocks += data_kib(*found);
    a->members.push_back(m);
    leave_stopped(out.next, major, minor);
    out.changed = true;
}

// The geometry of a running array from its freshest superblock
// (super_90_validate, super_1_validate with no reference), and its size
// from its members' data (the personalities' size functions).
void take_geometry(array& a, const device_superblock& fresh, const std::vector<uint64_t>& kib) {
    const superblock& sb = fresh.sb;
    a.personality = personality_of_level(sb.level);
    a.raid_disks = static_cast<int>(sb.raid_disks);
    a.uuid = sb.uuid;
    a.name = sb.name;
    a.ctime = sb.ctime;
    a.events = sb.events;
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
    const superblock& sb = d->sb;
    const uint64_t offset = d->offset;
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
                              : d->bytes / 512 > sb.data_offset ? d->bytes / 512 - sb.data_offset
                                                                       : 0;
        if (sb.super_offset != offset / 512 || room < sb.data_size) rdev.error = EINVAL;
        rdev.sectors = sb.data_size;
        rdev.desc = static_cast<int>(sb.dev_number);
        rdev.dev_number = static_cast<int>(sb.dev_number);
        rdev.uuid = sb.device_uuid;
    }
    if (rdev.error != 0) return rdev;
    // validate_super of a running array: a superblock older than the
    // array's is a new device (no slot), unless a bitmap covers what it
    // missed (the bitmap's events_cleared, which the model takes for no
    // later than any count this array's members had).
    if (sb.events < a.events && !a.bitmap) return rdev;
    rdev.bitmap_sync = sb.events < a.events;
    if (a.personality == personality_kind::multipath) return rdev;  // in sync, but no slot: raid_disk stays -1
    if (a.persistent_090()) {
        const superblock_disk& d = sb.disks[std::min<size_t>(sb.this_disk.number, superblock_disks_090 - 1)];
        if ((d.state & sb_disk_faulty) != 0) rdev.faulty = true;
        else if ((d.state & sb_disk_sync) != 0) rdev.raid_disk = rdev.saved_slot = static_cast<int>(d.raid_disk);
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
    return rdev;
}

// md.c:md_add_new_disk on an array with a personality (mddev->pers), then
// bind_rdev_to_array and add_bound_rdev; remove_and_add_spares gives the
// new member a slot as the personality's hot_add_disk does (its saved slot
// when that is free).
void add_new_disk_running(reply& out, array& a, const request& r, const device_namer& namer) {
    const disk_info& info = r.disk;
    if (info.major < 0 || info.minor < 0 || static_cast<unsigned>(info.major) > max_major ||
        static_cast<unsigned>(info.minor) > max_minor) {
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
    if (rdev.error != 0) {
        fail_with(out, rdev.error);
        return;
    }
    if (a.metadata == metadata_version::non_persistent) {
        // Without superblocks the caller's record says where it goes.
        rdev.raid_disk = (info.state & disk_sync) != 0 && info.raid_disk < a.raid_disks ? info.raid_disk : -1;
        rdev.saved_slot = rdev.raid_disk;
    }
    // A re-add (MD_DISK_SYNC) must find the slot it asks for: "events
    // doesn't match, so reject it".
    if ((info.state & disk_sync) != 0 && rdev.raid_disk != info.raid_disk) {
        fail_with(out, EINVAL);
        return;
    }
    const bool journal = (info.state & disk_journal) != 0;
    if (journal && (a.bitmap || std::any_of(a.members.begin(), a.members.end(), [](const member& m) {
                        return m.journal;
                    }))) {
        fail_with(out, EBUSY);
        return;
    }
    // bind_rdev_to_array: too small for a personality with a level of its
    // own (not linear, not multipath); a descriptor number taken or past
    // the metadata's table.
    if (!journal && rdev.sectors != 0 && rdev.sectors < member_share(a) * 2 && a.traits().level > 0) {
        fail_with(out, ENOSPC);
        return;
    }
    if (rdev.desc < 0) rdev.desc = lowest_free_desc(a, a.raid_disks);
    else if (std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.desc == rdev.desc; })) {
        fail_with(out, EBUSY);
        return;
    }
    if (!journal && rdev.desc >= max_descriptors(a)) {
        fail_with(out, EBUSY);
        return;
    }
    // add_bound_rdev: a personality without hot_remove_disk (linear) takes
    // the device at once or not at all; linear.c:linear_add takes only the
    // slot past its last, which a device added this way never saved.
    if (a.personality == personality_kind::linear) {
        if (rdev.saved_slot != a.raid_disks) fail_with(out, EINVAL);
        return;
    }
    member m = joining(*name, major, minor, rdev.desc);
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
    recover(a);
    update_superblock(a);
    out.event = true;
    out.changed = true;
}

// The requests md_ioctl serves under the array's mutex, in its order.
void under_mutex(reply& out, const request& r, const device_namer& namer) {
    const unsigned long number = kernel_request(r.number);
    array* a = out.next.find(r.array);
    if (number == set_array_info_request) {
        // Copied in before anything else is looked at.
        if (r.unreadable) fail_with(out, EFAULT);
        else set_array_info(out, r);
        return;
    }
    // An array that is not set up answers only the requests that make or
    // start one.
    if (!has_disks(a) && number != add_new_disk_request && number != stop_array_request &&
        number != run_array_request && number != set_bitmap_file_request) {
        fail_with(out, ENODEV);
        return;
    }
    // Requests that even a read-only array serves.
    if (number == restart_array_rw_request) {
        restart_array(out, *a);
        return;
    }
    if (number == hot_remove_disk_request) {
        hot_remove_disk(out, r.array, r.value);
        return;
    }
    if (number == add_new_disk_request) {
        // Copied in first, whether the array runs or not.
        if (r.unreadable) {
            fail_with(out, EFAULT);
            return;
        }
        if (!running(a)) {
            add_to_inactive(out, r, namer);
            return;
        }
        // A read-only array takes only a re-add (MD_DISK_SYNC) as it is;
        // anything else needs it writable (below).
        if ((r.disk.state & disk_sync) != 0) {
            add_new_disk_running(out, *a, r, namer);
            return;
        }
    }
    if (number == stop_array_request || number == stop_array_ro_request) {
        stop_array(out, r.array, number == stop_array_ro_request);
        return;
    }
    // The others change the superblock: refused on a read-only array; an
    // auto-read-only one turns writable first.
    if (running(a) && a->read_only == read_only_mode::read_only) {
        fail_with(out, EROFS);
        return;
    }
    if (number == set_bitmap_file_request) {
        fail_with(out, not_simulated);
        return;
    }
    if (running(a) && a->read_only == read_only_mode::auto_read_only) make_writable(out, *a);
    if (number == clustered_disk_nack_request) {
        // No array of the model is clustered.
        fail_with(out, EINVAL);
    } else if (number == hot_add_disk_request) {
        hot_add_disk(out, *a, r, namer);
    } else if (number == add_new_disk_request) {
        add_new_disk_running(out, *a, r, namer);
    } else if (number == run_array_request) {
        // md.c:md_run: no devices to run, or a personality already.
        if (a == nullptr || a->members.empty()) fail_with(out, EINVAL);
        else if (running(a)) fail_with(out, EBUSY);
        else run_inactive(out, *a, r);
    } else {
        fail_with(out, EINVAL);
    }
}

}  // namespace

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
        bool claims_slot = false;
        if (sb.metadata == metadata_version::v0_90)
            claims_slot = desc >= 0 && desc < static_cast<int>(superblock_disks_090) &&
                          (sb.disks[desc].state & (sb_disk_sync | sb_disk_active)) != 0;
        else
            claims_slot = desc >= 0 && static_cast<uint32_t>(desc) < sb.max_dev &&
                          (sb.roles[desc] < role_journal || sb.roles[desc] == role_journal);
        const bool behind = loaded[i] != fresh && claims_slot && sb.events + 1 < fresh->sb.events;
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
        // The role the member's own superblock records.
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
        if (m.role >= a.raid_disks) m.role = -1;
    }
    return true;
}

std::optional<superblock_reads> superblocks_wanted(const state& s, const request& r) {
    const unsigned long number = kernel_request(r.number);
    if (number != add_new_disk_request && number != run_array_request && number != hot_add_disk_request)
        return std::nullopt;
    const array* a = s.find(r.array);
    superblock_reads reads;
    if (a != nullptr) reads.metadata = a->metadata;
    if (number == hot_add_disk_request) {
        reads.devices.emplace_back(decode_major(r.value), decode_minor(r.value));
        return reads;
    }
    if (number == add_new_disk_request && r.disk.major >= 0 && r.disk.minor >= 0)
        reads.devices.emplace_back(static_cast<unsigned>(r.disk.major), static_cast<unsigned>(r.disk.minor));
    if (a != nullptr && !running(a))
        for (const auto& m : a->members) reads.devices.emplace_back(m.major, m.minor);
    return reads;
}

array_info describe_array(const array& a) {
    array_info info;
    fill_array_info(a, info);
    return info;
}

argument_copies copies_of(unsigned long request, uint64_t value) {
    switch (kernel_request(request)) {
    case raid_version_request:
        return {0, sizeof(version_info)};
    case get_array_info_request:
        return {0, sizeof(array_info)};
    case get_disk_info_request:
        return {sizeof(disk_info), sizeof(disk_info)};
    case get_bitmap_file_request:
        return {0, sizeof(bitmap_file_info)};
    case add_new_disk_request:
        return {sizeof(disk_info), 0};
    case set_array_info_request:
        // A null argument stands for a record of zeros.
        return {value != 0 ? sizeof(array_info) : 0, 0};
    default:
        return {};
    }
}

const void* copied_out(const reply& r, unsigned long request) {
    // No array of the model keeps its bitmap in a file: the path is empty.
    static constexpr bitmap_file_info no_bitmap_file{};
    switch (kernel_request(request)) {
    case raid_version_request:
        return &r.version;
    case get_array_info_request:
        return &r.array;
    case get_disk_info_request:
        return &r.disk;
    case get_bitmap_file_request:
        return &no_bitmap_file;
    default:
        return nullptr;
    }
}

reply handle_request(const state& s, const request& r, bool privileged, const device_namer& namer) {
    reply out;
    out.next = s;
    const unsigned long number = kernel_request(r.number);
    if (request_name(number).empty()) {
        fail_with(out, ENOTTY);
        return out;
    }
    // An injected failure stands in for whatever the driver would answer.
    for (size_t i = 0; i < out.next.request_faults.size(); ++i) {
        const request_fault f = out.next.request_faults[i];
        if (f.request != number) continue;
        if (!f.always) {
            out.next.request_faults.erase(out.next.request_faults.begin() + static_cast<long>(i));
            out.changed = true;
        }
        fail_with(out, f.error);
        return out;
    }
    if (!reading_request(r.number) && !privileged) {
        fail_with(out, EACCES);
        return out;
    }

    // The requests md_ioctl serves without the array's mutex.
    const array* a = s.find(r.array);
    if (number == raid_version_request) {
        out.version = {0, 90, 3};
    } else if ((number == get_array_info_request || number == get_disk_info_request) && !has_disks(a)) {
        fail_with(out, ENODEV);
    } else if (number == get_array_info_request) {
        fill_array_info(*a, out.array);
    } else if (number == get_disk_info_request) {
        if (r.unreadable) {
            fail_with(out, EFAULT);
        } else {
            out.disk.number = r.disk_number;
            fill_disk_info(*a, out.disk);
        }
    } else if (number == set_disk_faulty_request) {
        set_disk_faulty(out, r.array, r.value);
    } else if (number != get_bitmap_file_request) {
        // GET_BITMAP_FILE of any minor: no bitmap file, an empty path.
        under_mutex(out, r, namer);
    }
    if (out.event) {
        ++out.next.generation;
        out.changed = true;
    }
    return out;
}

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

answer force_fail(state& s, int array_minor, const std::string& member_name) {
    array* a = s.find(array_minor);
    if (a == nullptr) return {-1, ENODEV, false};
    member* m = find_member(*a, member_name);
    if (m == nullptr) return {-1, ENXIO, false};
    // The driver has no member to fail in an array that does not run.
    if (!running(a)) return {-1, ENODEV, false};
    bool changed = false;
    return fail_member(*a, *m, changed);
}

namespace {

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

answer force_remove(state& s, int array_minor, const std::string& member_name) {
    array* a = s.find(array_minor);
    if (a == nullptr) return {-1, ENODEV, false};
    member* m = find_member(*a, member_name);
    if (m == nullptr) return {-1, ENXIO, false};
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
