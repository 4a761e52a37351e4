// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/view_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/root_files.h"
#include "model/scenario_text.h"

namespace mdsim {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view device_dirs = "/sys/devices/virtual/block/";
constexpr std::string_view block_links = "/sys/block/";
constexpr std::string_view number_links = "/sys/dev/block/";
constexpr std::string_view module_dir = "/sys/module";

constexpr uint64_t digest_start = 0xcbf29ce484222325u;  // FNV-1a's

// One part of the tree: a device's ("" for the machine's own).
struct part {
    std::vector<const sysfs_entry*> entries;
    std::vector<std::string> tops;  // the paths below which it all lies, in path order
};

// What a part is made from: the arrays that show the device, and a digest
// of their records.
struct part_input {
    uint64_t digest = digest_start;
    std::vector<size_t> arrays;  // indices into the state's arrays, in order
};

// What view-groups says of a part as it was last written.
struct written_part {
    uint64_t digest = 0;  // of its input
    bool changed = false;  // being made when last seen: its files are not to be trusted
    std::vector<std::string> tops;
};

void add_bytes(uint64_t& digest, std::string_view bytes) {
    for (const char c : bytes) {
        digest ^= static_cast<unsigned char>(c);
        digest *= 0x100000001b3u;
    }
    digest ^= 0xff;  // ends the field: "ab" "c" and "a" "bc" differ
    digest *= 0x100000001b3u;
}

// The device whose part holds e, and the top path of e in it.
std::string_view part_of(const sysfs_entry& e, std::string_view& top) {
    const std::string_view path = e.path;
    const auto name_after = [&](std::string_view prefix) -> std::string_view {
        if (!path.starts_with(prefix) || path.size() == prefix.size()) return {};
        const std::string_view rest = path.substr(prefix.size());
        return rest.substr(0, rest.find('/'));
    };
    if (const std::string_view name = name_after(device_dirs); !name.empty()) {
        top = path.substr(0, device_dirs.size() + name.size());
        return name;
    }
    if (const std::string_view name = name_after(block_links); !name.empty() && name.size() == path.size() - block_links.size()) {
        top = path;
        return name;
    }
    if (const std::string_view name = name_after(number_links);
        !name.empty() && name.size() == path.size() - number_links.size() && e.what == sysfs_entry::type::link) {
        top = path;
        const std::string_view target = e.text;
        return target.substr(target.rfind('/') + 1);
    }
    top = path.starts_with(module_dir) ? module_dir : std::string_view{};
    return {};
}

std::map<std::string, part> parts_of(const std::vector<sysfs_entry>& tree) {
    std::map<std::string, part> parts;
    for (const auto& e : tree) {
        std::string_view top;
        part& p = parts[std::string(part_of(e, top))];
        p.entries.push_back(&e);
        if (!top.empty() && (p.tops.empty() || p.tops.back() != top)) p.tops.emplace_back(top);
    }
    return parts;
}

void add_entry(uint64_t& digest, const sysfs_entry& e) {
    add_bytes(digest, e.path);
    const char kind[] = {static_cast<char>(e.what), static_cast<char>(e.mode >> 8), static_cast<char>(e.mode)};
    add_bytes(digest, std::string_view(kind, sizeof kind));
    add_bytes(digest, e.text);
}

// What this renderer makes of arrays of every kind and state: part of every
// input's digest, so that a view written by another version of it is made
// again. Worked out once a process (a race only works it out twice; no
// guarded static, which a child forked meanwhile would wait on for ever).
std::atomic<uint64_t> renderer_mark_made{0};
uint64_t renderer_mark() {
    if (const uint64_t made = renderer_mark_made.load(std::memory_order_relaxed); made != 0) return made;
    state s;
    int number = 0;
    for (const personality_kind kind : {personality_kind::raid0, personality_kind::raid1, personality_kind::raid4,
                                        personality_kind::raid5, personality_kind::raid6, personality_kind::raid10,
                                        personality_kind::linear, personality_kind::multipath, personality_kind::other})
        for (int variant = 0; variant < 3; ++variant, ++number) {
            array a;
            a.number = number;
            a.personality = kind;
            a.metadata = variant == 0 ? metadata_version::v0_90 : variant == 1 ? metadata_version::v1_2 : metadata_version::v1_0;
            a.raid_disks = 3;
            a.inactive = variant == 2;
            a.read_only = variant == 1 ? read_only_mode::read_only : read_only_mode::writable;
            if (variant == 0) a.bitmap = "0/1 pages [0KB], 64KB chunk";
            if (variant == 1) a.progress = "[>....................]  resync =  0.0% (0/1024) finish=0.0min speed=0K/sec";
            for (int k = 0; k < 4; ++k) {
                member m;
                m.name = "d" + std::to_string(number) + "." + std::to_string(k);
                m.major = 7;
                m.minor = static_cast<unsigned>(4 * number + k);
                m.desc = k;
                m.role = k < 3 ? k : -1;
                m.faulty = k == 1 && variant == 1;
                m.recovering = k == 2 && variant == 0;
                a.members.push_back(m);
            }
            s.arrays.push_back(std::move(a));
        }
    uint64_t mark = digest_start;
    for (const auto& e : render_sysfs(s)) add_entry(mark, e);
    mark |= 1;  // never 0, which says "not worked out"
    renderer_mark_made.store(mark, std::memory_order_relaxed);
    return mark;
}

// Each part's input: the machine's own depends on the renderer alone, a
// device's on the records of the arrays that show it.
std::map<std::string, part_input> inputs_of(const state& s) {
    std::map<std::string, part_input> inputs;
    const uint64_t mark = renderer_mark();
    inputs[""].digest = mark;
    for (size_t i = 0; i < s.arrays.size(); ++i) {
        const array& a = s.arrays[i];
        uint64_t digest = mark;
        add_bytes(digest, format_array(a));
        const auto shows = [&](const std::string& name) {
            part_input& in = inputs[name];
            if (!in.arrays.empty() && in.arrays.back() == i) return;  // a member given twice
            add_bytes(in.digest, std::string_view(reinterpret_cast<const char*>(&digest), sizeof digest));
            in.arrays.push_back(i);
        };
        shows("md" + std::to_string(a.number));
        for (const auto& m : a.members) shows(m.name);
    }
    return inputs;
}

// view-groups: a line a part, "DIGEST\tNAME\tTOP\tTOP...", DIGEST 16 hex
// digits or "changed". Nothing when it is missing or not of that form.
std::optional<std::map<std::string, written_part>> read_written(const std::string& root) {
    std::string text;
    if (!read_whole_file(root + std::string(view_groups_file), text, uint64_t{64} << 20)) return std::nullopt;
    std::map<std::string, written_part> parts;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        std::vector<std::string_view> fields;
        for (std::string_view line(text.data() + at, end - at);;) {
            const size_t tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        at = end + 1;
        if (fields.size() < 2) return std::nullopt;
        written_part w;
        if (fields[0] == "changed") w.changed = true;
        else if (fields[0].size() != 16 || std::sscanf(std::string(fields[0]).c_str(), "%16" SCNx64, &w.digest) != 1)
            return std::nullopt;
        for (size_t i = 2; i < fields.size(); ++i) {
            if (!fields[i].starts_with("/sys/")) return std::nullopt;
            w.tops.emplace_back(fields[i]);
        }
        if (!parts.emplace(std::string(fields[1]), std::move(w)).second) return std::nullopt;
    }
    return parts;
}

bool write_written(const std::string& root, const std::map<std::string, written_part>& parts) {
    std::string text;
    for (const auto& [name, w] : parts) {
        char digest[17];
        std::snprintf(digest, sizeof digest, "%016" PRIx64, w.digest);
        text += w.changed ? "changed" : digest;
        text += '\t' + name;
        for (const auto& top : w.tops) text += '\t' + top;
        text += '\n';
    }
    return replace_below(root.c_str(), view_groups_file, text, 0644) == 0;
}

// A name or path the file's lines cannot hold: such a tree is written whole each time.
bool writable_in_lines(std::string_view text) { return text.find_first_of("\t\n") == std::string_view::npos; }

// The entries at and below tops made to be exactly entries: what is no
// longer there goes, what changed is replaced, what is the same stays.
bool sync_below(const std::string& root, const std::vector<const sysfs_entry*>& entries,
                const std::vector<std::string>& tops) {
    std::unordered_map<std::string, const sysfs_entry*> wanted;
    wanted.reserve(entries.size());
    for (const auto* e : entries) wanted[root + e->path] = e;
    const auto kept = [&](const fs::path& path, const fs::file_status& st) {
        const auto found = wanted.find(path.string());
        if (found == wanted.end()) return false;
        switch (found->second->what) {
        case sysfs_entry::type::directory: return fs::is_directory(st);
        case sysfs_entry::type::file: return fs::is_regular_file(st);
        case sysfs_entry::type::link: return fs::is_symlink(st);
        }
        return false;
    };
    std::vector<std::string> stale;
    for (const auto& top : tops) {
        std::error_code ec;
        const fs::path start = root + top;
        const fs::file_status st = fs::symlink_status(start, ec);
        if (ec || !fs::exists(st)) continue;
        if (!kept(start, st)) {
            stale.push_back(top);
            continue;
        }
        if (!fs::is_directory(st)) continue;
        for (fs::recursive_directory_iterator it(start, fs::directory_options::none, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::file_status below = it->symlink_status(ec);
            if (kept(it->path(), below)) continue;
            stale.push_back(it->path().string().substr(root.size()));
            if (fs::is_directory(below)) it.disable_recursion_pending();
        }
    }
    // Removed from ROOT's descriptor down, never through a link: one in
    // ROOT/sys is removed as a link.
    for (const auto& p : stale) remove_tree_below(root.c_str(), p);
    bool ok = true;
    tree_writer out(root.c_str());
    for (const auto* e : entries) {
        const std::string path = root + e->path;
        switch (e->what) {
        case sysfs_entry::type::directory:
            if (out.mkdir(e->path, 0755) != 0 && errno != EEXIST) ok = false;
            break;
        case sysfs_entry::type::file:
            if (!file_holds(path, e->text, e->mode)) ok = out.replace(e->path, e->text, e->mode) == 0 && ok;
            break;
        case sysfs_entry::type::link: {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            if (n >= 0 && std::string_view(target, static_cast<size_t>(n)) == e->text) break;
            out.unlink(e->path);
            if (out.symlink(e->text.c_str(), e->path) != 0) ok = false;
            break;
        }
        }
    }
    return ok;
}

// All rendered, and ROOT/sys walked whole; the list of parts written after
// when its lines can hold them.
bool sync_whole(const std::string& root, const state& s, const std::map<std::string, part_input>& inputs,
                bool lines_hold) {
    unlink_below(root.c_str(), view_groups_file, 0);
    const std::vector<sysfs_entry> tree = render_sysfs(s);
    std::vector<const sysfs_entry*> all;
    for (const auto& e : tree) all.push_back(&e);
    if (!sync_below(root, all, {std::string(sys_dir)})) return false;
    if (!lines_hold) return true;
    std::map<std::string, written_part> now;
    for (const auto& [name, p] : parts_of(tree)) now[name] = {inputs.at(name).digest, false, p.tops};
    return write_written(root, now);
}

// The parts whose input changed made again, each below its own paths alone.
bool sync_parts(const std::string& root, const state& s, const std::map<std::string, part_input>& inputs,
                std::map<std::string, written_part>& written) {
    // The parts to make again (their input changed, or their making was cut
    // short) and those that are gone, each with every path it held or will
    // hold; the arrays that show the former.
    std::map<std::string, std::vector<std::string>> todo;
    std::vector<size_t> arrays;
    for (const auto& [name, in] : inputs) {
        const auto was = written.find(name);
        if (was != written.end() && !was->second.changed && was->second.digest == in.digest) continue;
        todo[name];
        arrays.insert(arrays.end(), in.arrays.begin(), in.arrays.end());
    }
    for (const auto& [name, w] : written)
        if (inputs.count(name) == 0) todo[name];
    if (todo.empty()) return true;
    std::sort(arrays.begin(), arrays.end());
    arrays.erase(std::unique(arrays.begin(), arrays.end()), arrays.end());
    const std::vector<sysfs_entry> tree = render_sysfs_part(s, todo.count("") != 0, arrays);
    const std::map<std::string, part> parts = parts_of(tree);
    // Marked as being made until they are.
    for (auto& [name, all] : todo) {
        if (const auto now = parts.find(name); now != parts.end()) all = now->second.tops;
        written_part& w = written[name];
        all.insert(all.end(), w.tops.begin(), w.tops.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        w.changed = true;
        w.tops = all;
    }
    if (!write_written(root, written)) return false;
    bool ok = true;
    for (const auto& [name, all] : todo) {
        const auto now = parts.find(name);
        ok = sync_below(root, now != parts.end() ? now->second.entries : std::vector<const sysfs_entry*>{}, all) && ok;
        if (now == parts.end()) written.erase(name);
        else written[name] = {inputs.at(name).digest, false, now->second.tops};
    }
    return ok && write_written(root, written);
}

}  // namespace

uint64_t text_digest(std::string_view text) {
    uint64_t digest = digest_start;
    add_bytes(digest, text);
    return digest | 1;
}

bool file_holds(const std::string& path, const std::string& text, mode_t mode) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode ||
        static_cast<size_t>(st.st_size) != text.size())
        return false;
    if (text.size() > 256) return false;
    std::string now;
    return read_whole_file(path, now) && now == text;
}

bool sync_view(const std::string& root, const state& s) {
    const std::map<std::string, part_input> inputs = inputs_of(s);
    bool lines_hold = true;
    for (const auto& [name, in] : inputs) lines_hold = lines_hold && writable_in_lines(name);
    std::optional<std::map<std::string, written_part>> written = read_written(root);
    // ROOT/sys taken away (by hand, to have it made again) is not what the file says.
    struct stat st;
    const std::string devices_dir = root + std::string(device_dirs.substr(0, device_dirs.size() - 1));
    if (lstat(devices_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) written.reset();
    // A machine made before the file, one it cannot describe, one whose
    // ROOT/sys is gone, or one whose parts could not be made where they lie
    // (a link or a file in the way above them): made whole.
    if (written && lines_hold && sync_parts(root, s, inputs, *written)) return true;
    return sync_whole(root, s, inputs, lines_hold);
}

}  // namespace mdsim
