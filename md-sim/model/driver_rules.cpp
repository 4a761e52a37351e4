// SPDX-License-Identifier: GPL-2.0-or-later
// The driver's rules: the request table (names, numbers, the records each
// request copies), the answers of the reading requests, and the dispatch of
// each request to its rule.
#include "model/driver_rules.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "model/device_behaviours.h"
#include "model/geometry.h"
#include "model/rule_steps.h"

namespace mdsim {

using namespace rules;

namespace {

struct known_request {
    unsigned long number;
    std::string_view name;
};

// The numbers md_ioctl accepts (md.c:md_ioctl_valid); anything else is ENOTTY.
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

// The requests that even a read-only array serves, and those that end
// before the superblock comes in: true when r was one of them.
bool served_before_writing(reply& out, const request& r, array* a, const device_namer& namer) {
    const unsigned long number = kernel_request(r.number);
    if (number == restart_array_rw_request) {
        restart_array(out, *a);
        return true;
    }
    if (number == hot_remove_disk_request) {
        hot_remove_disk(out, r.array, r.value);
        return true;
    }
    if (number == add_new_disk_request) {
        // Copied in first, whether the array runs or not.
        if (r.unreadable) {
            fail_with(out, EFAULT);
            return true;
        }
        if (!running(a)) {
            add_to_inactive(out, r, namer);
            return true;
        }
        // A read-only array takes only a re-add (MD_DISK_SYNC) as it is;
        // anything else needs it writable (below).
        if ((r.disk.state & disk_sync) != 0) {
            add_new_disk_running(out, *a, r, namer);
            return true;
        }
    }
    if (number == stop_array_request || number == stop_array_ro_request) {
        stop_array(out, r.array, number == stop_array_ro_request);
        return true;
    }
    return false;
}

// The others change the superblock: refused on a read-only array; an
// auto-read-only one turns writable first.
void serve_writing(reply& out, const request& r, array* a, const device_namer& namer) {
    const unsigned long number = kernel_request(r.number);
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
    if (!served_before_writing(out, r, a, namer)) serve_writing(out, r, a, namer);
}

}  // namespace

std::string request_name(unsigned long request) {
    for (const auto& k : known_requests)
        if (k.number == kernel_request(request)) return std::string(k.name);
    return {};
}

std::optional<unsigned long> simulated_request(std::string_view name) {
    for (const auto& k : known_requests)
        if (k.name == name) return k.number;
    return std::nullopt;
}

bool reading_request(unsigned long request) {
    const unsigned long n = kernel_request(request);
    return n == raid_version_request || n == get_array_info_request || n == get_disk_info_request;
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
    const unsigned long number = kernel_request(r.number);
    if (request_name(number).empty()) {
        fail_with(out, ENOTTY);
        return out;
    }
    // An injected failure stands in for whatever the driver would answer.
    for (size_t i = 0; i < s.request_faults.size(); ++i) {
        const request_fault f = s.request_faults[i];
        if (f.request != number) continue;
        if (!f.always) {
            out.next = s;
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
    if (const int refused = behaviour_refusal(s, r); refused != 0) {
        fail_with(out, refused);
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
        out.next = s;
        set_disk_faulty(out, r.array, r.value);
    } else if (number != get_bitmap_file_request) {
        // GET_BITMAP_FILE of any minor: no bitmap file, an empty path.
        out.next = s;
        under_mutex(out, r, namer);
        // hot_add_disk reads nothing of the device: a dead one is taken, then
        // failed by its first superblock write.
        if (number == hot_add_disk_request && out.result == 0 &&
            fail_if_dead(out.next, decode_major(r.value), decode_minor(r.value)).event)
            out.event = true;
    }
    if (out.event) {
        ++out.next.generation;
        out.changed = true;
    }
    return out;
}

}  // namespace mdsim
