// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/recording_superblocks.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "model/driver_rules.h"
#include "model/md_abi.h"
#include "model/superblock.h"
#include "pathnames.h"

namespace mdsim::recording {
namespace {

// The superblock on the device of member m of array a, read from its node
// in the machine's /dev. O_DIRECT: the md driver writes past the device's
// page cache, which may hold an older superblock.
bool read_member_superblock(const std::string& prefix, const array& a, const member& m, superblock& sb) {
    const std::string path = prefix + paths::dev_dir + "/" + m.name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT | O_NONBLOCK);
    if (fd < 0 && errno == EINVAL) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    alignas(4096) static unsigned char block[superblock_bytes];
    const off_t size = lseek(fd, 0, SEEK_END);
    uint64_t offset = 0;
    bool ok = size > 0 && superblock_offset(a.metadata, static_cast<uint64_t>(size), offset);
    ok = ok && pread(fd, block, sizeof block, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof block);
    close(fd);
    return ok && decode_superblock(a.metadata, block, sb) == superblock_check::ok;
}

// An array without superblocks has only the time it was built
// (GET_ARRAY_INFO's ctime), which its node answers. False without one.
bool read_build_time(const std::string& prefix, array& a) {
    const std::string path = prefix + paths::dev_dir + "/md" + std::to_string(a.number);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    array_info info{};
    const bool ok = ioctl(fd, get_array_info_request, &info) == 0 && info.ctime != 0;
    close(fd);
    if (ok) a.ctime = static_cast<uint32_t>(info.ctime);
    return ok;
}

// Whether a member of one of the arrays is the device major:minor.
bool has_member(const std::vector<array>& arrays, unsigned major, unsigned minor) {
    for (const auto& a : arrays)
        for (const auto& m : a.members)
            if (m.major == major && m.minor == minor) return true;
    return false;
}

// The superblock on node n in the first format that has one, into d, and
// the member of a stopped array it makes, into m; its format, or nothing
// when n has no superblock.
std::optional<metadata_version> probe_superblock(const std::string& prefix, const found_node& n,
                                                 device_superblock& d, member& m) {
    constexpr metadata_version formats[] = {metadata_version::v1_2, metadata_version::v1_1, metadata_version::v1_0,
                                            metadata_version::v0_90};
    d.major = n.major;
    d.minor = n.minor;
    d.present = true;
    m.name = n.path.substr(n.path.rfind('/') + 1);
    m.major = n.major;
    m.minor = n.minor;
    array probe;
    bool ok = false;
    for (const auto format : formats) {
        probe.metadata = format;
        if (read_member_superblock(prefix, probe, m, d.sb)) {
            ok = true;
            break;
        }
    }
    if (!ok) return std::nullopt;
    d.check = superblock_check::ok;
    const std::string path = prefix + n.path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const off_t size = lseek(fd, 0, SEEK_END);
        if (size > 0) superblock_offset(probe.metadata, static_cast<uint64_t>(size), d.offset);
        close(fd);
    }
    m.desc = static_cast<int>(probe.metadata == metadata_version::v0_90 ? d.sb.this_disk.number : d.sb.dev_number);
    if (probe.metadata != metadata_version::v0_90) m.uuid = d.sb.device_uuid;
    return probe.metadata;
}

// The number of the stopped array whose superblock (of this format) sb is.
int stopped_array_number(metadata_version metadata, const superblock& sb) {
    if (metadata == metadata_version::v0_90) return static_cast<int>(sb.md_minor);
    const std::string_view label(sb.name, strnlen(sb.name, sizeof sb.name));
    const size_t colon = label.rfind(':');
    int n = 0;
    if (parse_decimal(label.substr(colon == std::string_view::npos ? 0 : colon + 1), n) && n <= max_array_number)
        return n;
    return 127;
}

}  // namespace

bool read_array_identity(const std::string& prefix, array& a) {
    if (a.metadata == metadata_version::non_persistent) return read_build_time(prefix, a);
    const auto sb = std::make_unique<superblock>();
    bool found = false;
    std::vector<std::optional<uint64_t>> counts(a.members.size());
    for (auto& m : a.members) {
        if (!read_member_superblock(prefix, a, m, *sb)) continue;
        if (!m.faulty) counts[static_cast<size_t>(&m - a.members.data())] = sb->events;
        m.uuid = sb->device_uuid;
        // An inactive array's members show no slot; their superblocks keep it.
        if (a.inactive && !m.faulty) m.role = superblock_role(*sb, m.desc);
        // A number the superblock's own rule would not give (mdadm's, where
        // the driver numbers otherwise).
        if (!a.persistent_090()) {
            int expected = m.desc;
            if (a.personality == personality_kind::multipath) expected = static_cast<int>(&m - a.members.data());
            if (static_cast<int>(sb->dev_number) != expected) m.number = static_cast<int>(sb->dev_number);
        }
        if (m.faulty) continue;
        if (found && sb->events <= a.events) continue;
        found = true;
        // An inactive array shows no personality; its superblocks keep it.
        if (a.inactive && a.personality == personality_kind::other) {
            for (size_t i = 0; i + 1 < std::size(personality_table); ++i)
                if (personality_table[i].level == sb->level) set_personality(a, personality_table[i].name);
            a.raid_disks = static_cast<int>(sb->raid_disks);
        }
        a.uuid = sb->uuid;
        a.name.assign(sb->name, strnlen(sb->name, sizeof sb->name));
        a.ctime = sb->ctime;
        a.events = sb->events;
    }
    // A member the driver no longer writes to keeps an older count of its own.
    for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i] && *counts[i] != a.events) a.members[i].events = counts[i];
    return found;
}

void find_stopped_arrays(const std::string& prefix, const std::vector<found_node>& nodes, state& s) {
    std::vector<array> found;
    std::vector<std::vector<device_superblock>> supers;
    for (const auto& n : nodes) {
        if (n.type != 'b' || n.major == md_major || has_member(s.arrays, n.major, n.minor) ||
            has_member(found, n.major, n.minor))
            continue;
        device_superblock d;
        member m;
        const auto metadata = probe_superblock(prefix, n, d, m);
        if (!metadata) continue;
        size_t i = 0;
        while (i < found.size() && (found[i].metadata != *metadata || found[i].uuid != d.sb.uuid)) ++i;
        if (i == found.size()) {
            array a;
            a.metadata = *metadata;
            a.uuid = d.sb.uuid;
            a.number = stopped_array_number(*metadata, d.sb);
            found.push_back(a);
            supers.emplace_back();
        }
        found[i].members.push_back(m);
        supers[i].push_back(d);
    }
    for (size_t i = 0; i < found.size(); ++i) {
        array& a = found[i];
        if (!analyze_superblocks(a, supers[i], true)) continue;
        // A 1.x number the driver's own rule would not give (multipath's).
        for (auto& m : a.members)
            for (const auto& d : supers[i])
                if (d.major == m.major && d.minor == m.minor && !a.persistent_090() &&
                    static_cast<int>(d.sb.dev_number) != m.desc)
                    m.number = static_cast<int>(d.sb.dev_number);
        s.stopped.push_back(a);
    }
}

}  // namespace mdsim::recording
