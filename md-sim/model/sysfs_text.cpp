// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/sysfs_text.h"

#include <algorithm>
#include <cstdio>

#include "model/device_behaviours.h"
#include "model/fault_routes.h"
#include "model/rule_steps.h"

namespace mdsim {

namespace {

constexpr std::string_view devices = "/sys/devices/virtual/block/";

std::string md_name(const array& a) { return "md" + std::to_string(a.number); }

std::string numbers(unsigned major, unsigned minor) { return std::to_string(major) + ":" + std::to_string(minor); }

// GET_ARRAY_INFO's figures (layout, chunk, each member's share) for the
// attributes that show them: the array's own, whatever a request would be
// answered (sysfs is read without the control requests); none for an array
// that has no disks.
array_info info_of(const array& a) { return rules::has_disks(&a) ? describe_array(a) : array_info{}; }

// The personalities with a sync thread get md's redundancy group
// (sync_action, degraded, ...): md.c:md_run adds it when pers->sync_request.
bool redundant(const array& a) {
    switch (a.personality) {
    case personality_kind::raid1:
    case personality_kind::raid4:
    case personality_kind::raid5:
    case personality_kind::raid6:
    case personality_kind::raid10:
        return !a.inactive;
    case personality_kind::raid0:
    case personality_kind::linear:
    case personality_kind::multipath:
    case personality_kind::other:
        break;
    }
    return false;
}

// md.c:array_state_show.
std::string array_state(const array& a) {
    if (a.inactive) return a.members.empty() ? "clear" : "inactive";
    switch (a.read_only) {
    case read_only_mode::read_only:
        return "readonly";
    case read_only_mode::auto_read_only:
        return "read-auto";
    case read_only_mode::writable:
        break;
    }
    // A resync under way leaves an idle array clean (measured).
    return a.broken ? "broken" : "clean";
}

// md.c:action_show: the kind of progress line, else idle; a member waiting
// for a recovery is one only on a writable array (a read-only one runs
// none: measured idle).
std::string sync_action(const array& a) {
    for (const std::string_view word : {"recovery", "resync", "reshape", "check", "repair"})
        if (a.progress.find(std::string(word) + " =") != std::string::npos)
            return word == "recovery" ? "recover" : std::string(word);
    const bool recovering = a.read_only == read_only_mode::writable &&
                            std::any_of(a.members.begin(), a.members.end(),
                                        [](const member& m) { return !m.faulty && m.recovering; });
    return recovering ? "recover" : "idle";
}

// md.c:consistency_policy_show.
std::string consistency_policy(const array& a) {
    if (a.inactive) return "unknown";
    if (a.bitmap) return "bitmap";
    return redundant(a) ? "resync" : "none";
}

int degraded(const array& a) {
    int in_sync = 0;
    for (const auto& m : a.members)
        if (m.in_sync()) ++in_sync;
    return std::max(a.raid_disks - in_sync, 0);
}

// md.c:state_show, in its order.
std::string member_state(const member& m) {
    std::vector<std::string_view> words;
    if (m.faulty) words.push_back("faulty");
    if (m.in_sync()) words.push_back("in_sync");
    if (m.journal) words.push_back("journal");
    if (m.write_mostly) words.push_back("write_mostly");
    if (!m.faulty && !m.journal && !m.in_sync()) words.push_back("spare");
    if (m.replacement) words.push_back("replacement");
    std::string out;
    for (const auto w : words) out += (out.empty() ? "" : ",") + std::string(w);
    return out;
}

// Each member's share (GET_ARRAY_INFO's size) in KiB.
uint64_t member_kib(const array& a) {
    if (a.inactive) return a.blocks;
    const array_info info = info_of(a);
    return info.size >= 0 ? static_cast<uint64_t>(info.size) : a.blocks;
}

// The data offset in sectors: what mdadm chose for the small 1.1/1.2
// members of the captures (2 MiB with a chunk, 1 MiB without), at the start
// for 0.90 and 1.0.
std::string data_offset(const array& a) {
    if (a.metadata != metadata_version::v1_1 && a.metadata != metadata_version::v1_2) return "0";
    return a.traits().default_chunk > 0 || a.personality == personality_kind::raid10 ? "4096" : "2048";
}

struct tree_builder {
    std::vector<sysfs_entry> entries;

    void dir(std::string path) { entries.push_back({std::move(path), sysfs_entry::type::directory, {}, 0755}); }
    void file(std::string path, std::string text, uint16_t mode = 0444) {
        entries.push_back({std::move(path), sysfs_entry::type::file, std::move(text) + "\n", mode});
    }
    void empty(std::string path, uint16_t mode) { entries.push_back({std::move(path), sysfs_entry::type::file, {}, mode}); }
    void link(std::string path, std::string target) {
        entries.push_back({std::move(path), sysfs_entry::type::link, std::move(target), 0777});
    }
};

// The attributes md.c gives every array (md_default_attrs and the bitmap
// group), then the redundancy group (md_redundancy_attrs) and raid5's own.
void add_md_attributes(tree_builder& t, const array& a, const std::string& md) {
    const bool chunked = a.traits().default_chunk > 0 || a.personality == personality_kind::raid10;
    // mddev->layout, as GET_ARRAY_INFO gives it; an inactive array's none.
    const std::string layout = a.inactive ? "0" : std::to_string(info_of(a).layout);
    const int chunk = a.chunk >= 0 ? a.chunk : a.traits().default_chunk;
    t.file(md + "/array_size", "default");
    t.file(md + "/array_state", array_state(a), 0644);
    t.dir(md + "/bitmap");
    t.file(md + "/bitmap/location", a.bitmap ? "+8" : "none");
    t.file(md + "/chunk_size", std::to_string(!a.inactive && chunked ? chunk * 1024 : 0));
    const bool striped = a.personality == personality_kind::raid0 || a.personality == personality_kind::linear;
    t.file(md + "/component_size", std::to_string(striped && !a.inactive ? 0 : member_kib(a)));
    t.file(md + "/consistency_policy", consistency_policy(a));
    t.file(md + "/fail_last_dev", "0");
    t.file(md + "/layout", layout);
    t.file(md + "/level", a.inactive ? "" : std::string(personality_name(a)));
    t.file(md + "/max_read_errors", "20");
    t.file(md + "/metadata_version",
           a.metadata == metadata_version::non_persistent ? "none" : std::string(metadata_name(a.metadata)));
    t.empty(md + "/new_dev", 0200);
    t.file(md + "/raid_disks", a.inactive ? "" : std::to_string(a.raid_disks));
    t.file(md + "/reshape_direction", "forwards");
    t.file(md + "/reshape_position", "none");
    t.file(md + "/resync_start", a.inactive || a.progress.find("resync =") != std::string::npos ? "0" : "none");
    t.file(md + "/safe_mode_delay", a.inactive ? "0.000" : "0.204");
    t.file(md + "/serialize_policy", a.personality == personality_kind::raid1 ? "0" : "n/a");
    t.file(md + "/uuid", "00000000-0000-0000-0000-000000000000");
    if (!redundant(a)) return;
    t.empty(md + "/bitmap_set_bits", 0200);
    t.file(md + "/degraded", std::to_string(degraded(a)));
    t.file(md + "/last_sync_action", "none");
    t.file(md + "/mismatch_cnt", "0");
    t.file(md + "/suspend_hi", "0");
    t.file(md + "/suspend_lo", "0");
    t.file(md + "/sync_action", sync_action(a));
    t.file(md + "/sync_completed", "none");
    t.file(md + "/sync_force_parallel", "0");
    t.file(md + "/sync_max", "max");
    t.file(md + "/sync_min", "0");
    t.file(md + "/sync_speed", "none");
    t.file(md + "/sync_speed_max", "200000 (system)");
    t.file(md + "/sync_speed_min", "1000 (system)");
    const bool raid456 = a.traits().parity_disks > 0;
    if (!raid456) return;
    t.file(md + "/group_thread_cnt", "0");
    t.file(md + "/journal_mode", "");
    t.file(md + "/ppl_write_hint", "0");
    t.file(md + "/preread_bypass_threshold", "1");
    t.file(md + "/rmw_level", "1");
    t.file(md + "/skip_copy", "0");
    t.file(md + "/stripe_cache_active", "0");
    t.file(md + "/stripe_cache_size", "256");
    t.file(md + "/stripe_size", "4096");
}

// md.c:rdev_default_attrs.
void add_member_attributes(tree_builder& t, const array& a, const member& m, const std::string& dev) {
    // A faulty member that keeps its slot (raid5 beyond its parity) shows it.
    const bool slotted = m.role >= 0 && !a.inactive;
    t.dir(dev);
    t.empty(dev + "/bad_blocks", 0444);
    t.link(dev + "/block", "../../../" + m.name);
    t.file(dev + "/errors", "0");
    t.file(dev + "/new_offset", data_offset(a));
    t.file(dev + "/offset", data_offset(a));
    t.file(dev + "/ppl_sector", "0");
    t.file(dev + "/ppl_size", "0");
    t.file(dev + "/recovery_start", m.in_sync() && !a.inactive ? "none" : "0");
    t.file(dev + "/size", std::to_string(member_kib(a)));
    t.file(dev + "/slot", slotted ? std::to_string(m.role) : "none");
    t.file(dev + "/state", a.inactive ? "spare" : member_state(m), 0644);
    t.empty(dev + "/unacknowledged_bad_blocks", 0444);
}

// The block device's own attributes (block/genhd.c, disk_attrs), with what
// the kernel shows for an md disk that no I/O reached. diskseq counts the
// disks made since boot, which the model does not keep: the device's minor
// number plus one stands for it.
void add_disk(tree_builder& t, const std::string& top, unsigned major, unsigned minor, const std::string& name,
              uint64_t sectors, bool read_only) {
    const std::string seq = std::to_string(minor + 1);
    t.dir(top);
    t.file(top + "/alignment_offset", "0");
    t.link(top + "/bdi", "../../bdi/" + numbers(major, minor));
    t.file(top + "/capability", "0");
    t.file(top + "/dev", numbers(major, minor));
    t.file(top + "/discard_alignment", "0");
    t.file(top + "/diskseq", seq);
    t.file(top + "/events", "");
    t.file(top + "/events_async", "");
    t.file(top + "/events_poll_msecs", "-1");
    t.file(top + "/ext_range", "256");
    t.file(top + "/hidden", "0");
    t.dir(top + "/holders");
    t.file(top + "/inflight", "       0        0");
    t.dir(top + "/integrity");
    t.dir(top + "/power");
    t.dir(top + "/queue");
    t.file(top + "/range", "1");
    t.file(top + "/removable", "0");
    t.file(top + "/ro", read_only ? "1" : "0");
    t.file(top + "/size", std::to_string(sectors));
    t.dir(top + "/slaves");
    std::string stat;
    for (int i = 0; i < 17; ++i) stat += std::string(i == 0 ? "" : " ") + "       0";
    t.file(top + "/stat", stat);
    t.link(top + "/subsystem", "../../../../class/block");
    t.dir(top + "/trace");
    t.file(top + "/uevent", "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + name +
                                "\nDEVTYPE=disk\nDISKSEQ=" + seq);
}

void add_array(tree_builder& t, const array& a) {
    const std::string name = md_name(a);
    const std::string top = std::string(devices) + name;
    add_disk(t, top, 9, static_cast<unsigned>(a.number), name, a.inactive ? 0 : a.blocks * 2,
             a.read_only == read_only_mode::read_only);
    t.dir(top + "/md");
    add_md_attributes(t, a, top + "/md");
    for (const auto& m : a.members) {
        add_member_attributes(t, a, m, top + "/md/dev-" + m.name);
        if (m.role >= 0 && !a.inactive) t.link(top + "/md/rd" + std::to_string(m.role), "dev-" + m.name);
        t.link(top + "/slaves/" + m.name, "../../" + m.name);
    }
}

void add_member(tree_builder& t, const array& a, const member& m) {
    const std::string top = std::string(devices) + m.name;
    add_disk(t, top, m.major, m.minor, m.name, member_kib(a) * 2, false);
    t.link(top + "/holders/" + md_name(a), "../../" + md_name(a));
}

bool by_path(const sysfs_entry& x, const sysfs_entry& y) { return x.path < y.path; }

void add_machine(tree_builder& t) {
    for (const char* dir : {"/sys", "/sys/block", "/sys/dev", "/sys/dev/block", "/sys/devices", "/sys/devices/virtual",
                            "/sys/devices/virtual/block", "/sys/module", "/sys/module/md_mod",
                            "/sys/module/md_mod/parameters"})
        t.dir(dir);
    // md.c's new_array parameter, which mdadm writes to make an array
    // (mdopen.c:create_named_array).
    t.empty(std::string(new_array_path), 0200);
    // start_ro: arrays start writable (auto-read-only starts are not simulated).
    t.file("/sys/module/md_mod/parameters/start_ro", "0");
}

void add_array_and_members(tree_builder& t, const array& a) {
    add_array(t, a);
    const std::string name = md_name(a);
    t.link("/sys/block/" + name, "../devices/virtual/block/" + name);
    t.link("/sys/dev/block/" + numbers(9, static_cast<unsigned>(a.number)), "../../devices/virtual/block/" + name);
    for (const auto& m : a.members) {
        add_member(t, a, m);
        t.link("/sys/block/" + m.name, "../devices/virtual/block/" + m.name);
        t.link("/sys/dev/block/" + numbers(m.major, m.minor), "../../devices/virtual/block/" + m.name);
    }
}

std::vector<sysfs_entry> in_order(tree_builder& t) {
    std::stable_sort(t.entries.begin(), t.entries.end(), by_path);
    // A device in two arrays (a scenario may say so) is one directory.
    t.entries.erase(std::unique(t.entries.begin(), t.entries.end(),
                                [](const sysfs_entry& x, const sysfs_entry& y) { return x.path == y.path; }),
                    t.entries.end());
    return std::move(t.entries);
}

}  // namespace

std::vector<sysfs_entry> render_sysfs(const state& s) {
    tree_builder t;
    add_machine(t);
    for (const auto& a : s.arrays) add_array_and_members(t, a);
    return in_order(t);
}

std::vector<sysfs_entry> render_sysfs_part(const state& s, bool machine, const std::vector<size_t>& arrays) {
    tree_builder t;
    if (machine) add_machine(t);
    for (const size_t i : arrays) add_array_and_members(t, s.arrays.at(i));
    return in_order(t);
}

std::vector<std::string> sysfs_listing(const std::vector<sysfs_entry>& tree, std::string_view dir) {
    std::vector<std::string> names;
    for (const auto& e : tree) {
        const std::string_view p = e.path;
        if (p.size() > dir.size() + 1 && p.starts_with(dir) && p[dir.size()] == '/' &&
            p.find('/', dir.size() + 1) == std::string_view::npos)
            names.emplace_back(p.substr(dir.size() + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t kernfs_name_hash(std::string_view name) {
    // init_name_hash(NULL), partial_name_hash of each (signed) char, and
    // end_name_hash as hash_long(hash, 32) of a 64-bit kernel.
    constexpr uint64_t golden_ratio_64 = 0x61C8864680B583EBull;
    constexpr uint32_t int_max = 0x7fffffffu;
    uint64_t hash = 0;
    for (const char ch : name) {
        const auto c = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(ch)));
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    auto h = static_cast<uint32_t>((hash * golden_ratio_64) >> 32) & int_max;
    // 0, 1 and INT_MAX are the positions of ".", ".." and the end.
    if (h < 2) h += 2;
    if (h >= int_max) h = int_max - 1;
    return h;
}

bool kernfs_listed_before(std::string_view a, std::string_view b) {
    const auto rank = [](std::string_view n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
    if (rank(a) != 2 || rank(b) != 2) return rank(a) < rank(b);
    const uint32_t ha = kernfs_name_hash(a);
    const uint32_t hb = kernfs_name_hash(b);
    return ha != hb ? ha < hb : a < b;
}

std::string render_partitions(const state& s, const std::vector<partition_line>& disks) {
    std::string out = "major minor  #blocks  name\n\n";
    char line[96];
    // A disk without capacity has no line (genhd.c:show_partition).
    for (const auto& d : disks) {
        if (d.kib == 0) continue;
        std::snprintf(line, sizeof line, "%4u  %7u %10llu %s\n", d.major, d.minor, static_cast<unsigned long long>(d.kib),
                      d.name.c_str());
        out += line;
    }
    // In the order the disks were made, which is the arrays' (measured);
    // an inactive array has no capacity and no line.
    for (const auto& x : s.arrays) {
        const array* a = &x;
        if (a->inactive) continue;
        std::snprintf(line, sizeof line, "%4d  %7d %10llu %s\n", 9, a->number, static_cast<unsigned long long>(a->blocks),
                      md_name(*a).c_str());
        out += line;
    }
    return out;
}

std::string render_diskstats(const state& s) {
    std::string out;
    // No I/O is simulated: every counter is 0.
    char line[128];
    for (const auto& x : s.arrays) {
        const array* a = &x;
        std::snprintf(line, sizeof line, "%4d %7d %s 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", 9, a->number,
                      md_name(*a).c_str());
        out += line;
    }
    return out;
}

namespace {

// md.c:cmd_match: the word, with at most a newline after it.
bool command_is(std::string_view text, std::string_view word) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text == word;
}

// Which array and member (empty for the array itself) the path names, and
// the attribute's name.
bool parse_attribute_path(std::string_view path, int& number, std::string& member_name, std::string& attribute) {
    if (!path.starts_with(devices)) return false;
    path.remove_prefix(devices.size());
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || !parse_array_name(path.substr(0, slash), number)) return false;
    path.remove_prefix(slash + 1);
    if (!path.starts_with("md/")) return false;
    path.remove_prefix(3);
    if (path.starts_with("dev-")) {
        const size_t end = path.find('/');
        if (end == std::string_view::npos) return false;
        member_name = std::string(path.substr(4, end - 4));
        path.remove_prefix(end + 1);
    }
    attribute = std::string(path);
    return attribute.find('/') == std::string::npos;
}

answer refused(int error) { return {-1, error, false}; }

answer write_member_state(state& s, array& a, const member& m, std::string_view text, const device_namer& namer) {
    request r;
    r.array = a.number;
    r.value = (m.major & 0xfff) << 8 | (m.minor & 0xff) | (static_cast<uint64_t>(m.minor & ~0xffu) << 12);
    if (command_is(text, "faulty")) {
        r.number = set_disk_faulty_request;
    } else if (command_is(text, "remove")) {
        r.number = hot_remove_disk_request;
    } else if (command_is(text, "re-add")) {
        // md.c:state_store: only a faulty member that left its slot comes back.
        if (!m.faulty || m.role >= 0) return refused(EBUSY);
        if (a.read_only == read_only_mode::read_only) return refused(EROFS);
        const member device = m;
        answer out = restore_member(s, a.number, m.name, &device);
        // add_bound_rdev reads nothing of the device: a dead one is taken,
        // then failed by its first superblock write.
        if (out.result == 0 && fail_if_dead(s, device.major, device.minor).event) out.event = true;
        return out;
    } else {
        return refused(EINVAL);
    }
    const reply out = handle_request(s, r, true, namer);
    const answer result{out.result, out.error, out.event};
    if (out.changed) s = out.next;
    return result;
}

answer write_array_state(array& a, std::string_view text) {
    if (a.inactive) return refused(EINVAL);
    if (command_is(text, "readonly")) {
        a.read_only = read_only_mode::read_only;
    } else if (command_is(text, "read-auto")) {
        // md.c:array_state_store: only a read-only array turns auto-read-only.
        if (a.read_only == read_only_mode::writable) return refused(EBUSY);
        a.read_only = read_only_mode::auto_read_only;
    } else if (command_is(text, "active") || command_is(text, "clean")) {
        a.read_only = read_only_mode::writable;
    } else {
        // inactive, clear, suspended, write-pending, active-idle: states the
        // model does not keep; anything else the kernel does not know.
        return refused(EINVAL);
    }
    return {0, 0, true};
}

}  // namespace

// md.c:add_named_array: "mdNNN" makes the array of that minor, which must
// not be in use, and keeps it until it is stopped (hold_active UNTIL_STOP):
// an array without devices, whose sysfs directory says "clear" and which
// the status file does not list. "md_NAME" makes one of a free minor, which
// the model does not name; anything else is EINVAL.
answer write_new_array(state& s, std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() >= 32) return refused(E2BIG);
    if (text.starts_with("md_")) return {};
    int number = 0;
    if (!parse_array_name(text, number)) return refused(EINVAL);
    if (s.find(number) != nullptr) return refused(EEXIST);
    s.arrays.push_back(array_without_devices(number));
    return {};
}

answer write_attribute(state& s, std::string_view path, std::string_view text, const device_namer& namer) {
    if (path == new_array_path) return write_new_array(s, text);
    int number = 0;
    std::string member_name, attribute;
    if (!parse_attribute_path(path, number, member_name, attribute)) return refused(EACCES);
    array* a = s.find(number);
    if (a == nullptr) return refused(ENOENT);
    if (member_name.empty()) {
        if (attribute != "array_state") return refused(EACCES);
        if (const auto e = take_request_fault(s, requests_of_write(*a, false, attribute, text))) return refused(*e);
        const array before = *a;
        answer out = write_array_state(*a, text);
        if (out.result != 0) *a = before;
        else out.event = before != *a;
        return out;
    }
    const auto m = std::find_if(a->members.begin(), a->members.end(), [&](const member& x) { return x.name == member_name; });
    if (m == a->members.end()) return refused(ENOENT);
    if (attribute != "state") return refused(EACCES);
    if (const auto e = take_request_fault(s, requests_of_write(*a, true, attribute, text))) return refused(*e);
    const state before = s;
    answer out = write_member_state(s, *a, *m, text, namer);
    if (out.result != 0 && !(out.error == EBUSY && text.starts_with("faulty"))) s = before;
    return out;
}

}  // namespace mdsim
