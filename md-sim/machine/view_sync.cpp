// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/view_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace mdsim {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view device_dirs = "/sys/devices/virtual/block/";
constexpr std::string_view block_links = "/sys/block/";
constexpr std::string_view number_links = "/sys/dev/block/";
constexpr std::string_view module_dir = "/sys/module";

// One part of the tree: a device's ("" for the machine's own).
struct part {
    std::vector<const sysfs_entry*> entries;
    std::vector<std::string> tops;  // the paths below which it all lies, in path order
    uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a of its entries
};

// What view-groups says of a part as it was last written.
struct written_part {
    uint64_t digest = 0;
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
    parts[""].tops.emplace_back(module_dir);
    for (const auto& e : tree) {
        std::string_view top;
        part& p = parts[std::string(part_of(e, top))];
        p.entries.push_back(&e);
        if (!top.empty() && (p.tops.empty() || p.tops.back() != top)) p.tops.emplace_back(top);
        add_bytes(p.digest, e.path);
        const char kind[] = {static_cast<char>(e.what), static_cast<char>(e.mode >> 8), static_cast<char>(e.mode)};
        add_bytes(p.digest, std::string_view(kind, sizeof kind));
        add_bytes(p.digest, e.text);
    }
    return parts;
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

}  // namespace

bool file_holds(const std::string& path, const std::string& text, mode_t mode) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode ||
        static_cast<size_t>(st.st_size) != text.size())
        return false;
    if (text.size() > 256) return false;
    std::string now;
    return read_whole_file(path, now) && now == text;
}

bool sync_view(const std::string& root, const std::vector<sysfs_entry>& tree) {
    const std::map<std::string, part> parts = parts_of(tree);
    bool lines_hold = true;
    for (const auto& [name, p] : parts) {
        lines_hold = lines_hold && writable_in_lines(name);
        for (const auto& top : p.tops) lines_hold = lines_hold && writable_in_lines(top);
    }
    std::optional<std::map<std::string, written_part>> written = read_written(root);
    const auto as_written = [&] {
        std::map<std::string, written_part> now;
        for (const auto& [name, p] : parts) now[name] = {p.digest, false, p.tops};
        return now;
    };
    if (!written || !lines_hold) {
        // A machine made before the file, or one it cannot describe: ROOT/sys walked whole.
        unlink_below(root.c_str(), view_groups_file, 0);
        if (!sync_below(root, [&] {
                std::vector<const sysfs_entry*> all;
                for (const auto& e : tree) all.push_back(&e);
                return all;
            }(), {std::string(sys_dir)}))
            return false;
        return !lines_hold || write_written(root, as_written());
    }
    // The parts to make again, each with every path it held or will hold.
    std::map<std::string, std::vector<std::string>> todo;
    for (const auto& [name, p] : parts) {
        const auto was = written->find(name);
        if (was != written->end() && !was->second.changed && was->second.digest == p.digest && was->second.tops == p.tops)
            continue;
        auto& tops = todo[name];
        tops = p.tops;
        if (was != written->end()) tops.insert(tops.end(), was->second.tops.begin(), was->second.tops.end());
        std::sort(tops.begin(), tops.end());
        tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    }
    for (const auto& [name, w] : *written)
        if (parts.count(name) == 0) todo[name] = w.tops;
    if (todo.empty()) return true;
    for (const auto& [name, tops] : todo) {
        written_part& w = (*written)[name];
        w.changed = true;
        w.tops = tops;
    }
    if (!write_written(root, *written)) return false;
    bool ok = true;
    for (const auto& [name, tops] : todo) {
        const auto now = parts.find(name);
        ok = sync_below(root, now != parts.end() ? now->second.entries : std::vector<const sysfs_entry*>{}, tops) && ok;
    }
    return ok && write_written(root, as_written());
}

}  // namespace mdsim
