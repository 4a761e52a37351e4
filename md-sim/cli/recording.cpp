// SPDX-License-Identifier: GPL-2.0-or-later
// `mdsim record`: the kernel's own view of its arrays, turned into the model.
//
// /proc/mdstat gives the arrays in reverse order of creation, each with its
// members newest first as NAME[DESC] plus markers, its size, a progress line
// and a bitmap line. The md tree of sysfs adds what the status file does not
// show: metadata, slot count, chunk and layout, whether a recovery runs,
// and per member its slot, state and device number.
#include "cli/recording.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <vector>

#include "model/model.h"
#include "pathnames.h"
#include "model/superblock.h"

namespace mdsim {
namespace {

namespace fs = std::filesystem;

bool read_text(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// One sysfs attribute, without its newline; empty when missing.
std::string attribute(const std::string& path) {
    std::string text;
    if (!read_text(path, text)) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool to_int(std::string_view text, long long& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// One word of a comma-separated sysfs state list.
bool has_flag(const std::string& states, std::string_view flag) {
    std::string_view rest = states;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == flag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

struct reader {
    const std::string& prefix;
    std::string& error;
    std::string mdstat_file;
    int line_number = 0;

    bool fail(const std::string& message) {
        error = mdstat_file + ":" + std::to_string(line_number) + ": " + message;
        return false;
    }

    // NAME[DESC] followed by markers.
    bool parse_member(const std::string& word, member& m) {
        const size_t open = word.find('[');
        const size_t close = word.find(']', open);
        long long desc = 0;
        if (open == 0 || open == std::string::npos || close == std::string::npos ||
            !to_int(std::string_view(word).substr(open + 1, close - open - 1), desc))
            return fail("expected a member NAME[NUMBER]: " + word);
        m.name = word.substr(0, open);
        m.desc = static_cast<int>(desc);
        for (std::string_view rest = std::string_view(word).substr(close + 1); !rest.empty(); rest.remove_prefix(3)) {
            if (rest.size() < 3 || rest[0] != '(' || rest[2] != ')') return fail("unknown member marker: " + word);
            switch (rest[1]) {
            case 'F': m.faulty = true; break;
            case 'S': break;
            case 'W': m.write_mostly = true; break;
            case 'J': m.journal = true; break;
            case 'R': m.replacement = true; break;
            default: return fail("unknown member marker: " + word);
            }
        }
        return true;
    }

    // What sysfs says of the array and of each member.
    void add_sysfs(array& a, bool spare_marked_all) {
        const std::string md = prefix + "/sys/block/md" + std::to_string(a.number) + "/md/";
        const std::string version = attribute(md + "metadata_version");
        if (version == "none") a.metadata = metadata_version::non_persistent;
        else if (const auto known = metadata_from_name(version)) a.metadata = *known;
        long long value = 0;
        if (to_int(attribute(md + "raid_disks"), value)) a.raid_disks = static_cast<int>(value);
        // An inactive array has no personality yet; the word is not shown.
        if (personality_name(a).empty()) set_personality(a, attribute(md + "level"));
        if (personality_name(a).empty()) set_personality(a, "none");
        if (a.traits().default_chunk >= 0)
            if (to_int(attribute(md + "chunk_size"), value)) a.chunk = static_cast<int>(value / 1024);
        if (a.traits().parity_disks > 0)
            if (to_int(attribute(md + "layout"), value)) a.algorithm = static_cast<int>(value);
        for (auto& m : a.members) {
            const std::string dev = md + "dev-" + m.name + "/";
            const std::string numbers = attribute(dev + "block/dev");
            const size_t colon = numbers.find(':');
            long long major = 0, minor = 0;
            if (colon != std::string::npos && to_int(numbers.substr(0, colon), major) &&
                to_int(numbers.substr(colon + 1), minor)) {
                m.major = static_cast<unsigned>(major);
                m.minor = static_cast<unsigned>(minor);
            }
            // A faulty member the personality could not let go (raid5 beyond
            // its parity) keeps its slot, as sysfs says.
            m.role = to_int(attribute(dev + "slot"), value) ? static_cast<int>(value) : -1;
            if (spare_marked_all) m.role = -1;
            const std::string states = attribute(dev + "state");
            if (states.find("write_mostly") != std::string::npos) m.write_mostly = true;
            // A member in a slot but not in sync ("spare" in its state) is
            // being recovered onto: the machine is in the middle of a
            // recovery, and the scenario holds it there.
            if (m.role >= 0 && !m.faulty && !m.journal && !m.replacement && has_flag(states, "spare"))
                m.recovering = a.recovery_held = true;
        }
        if (attribute(md + "sync_action") == "recover") a.recovery_held = true;
        // A failure the array could not take (md.c:array_state_show).
        if (attribute(md + "array_state") == "broken") a.broken = true;
    }

    bool parse(const std::string& text, state& s) {
        std::istringstream in(text);
        std::vector<array> newest_first;
        array* current = nullptr;
        int after_array = 0;  // lines seen since the array line
        for (std::string line; std::getline(in, line);) {
            ++line_number;
            if (line_number == 1) {
                if (!line.starts_with("Personalities :")) return fail("expected the Personalities line");
                s.personalities.clear();
                for (const auto& w : split_words(line.substr(15))) {
                    if (w.size() < 3 || w.front() != '[' || w.back() != ']') return fail("bad personality: " + w);
                    s.personalities.push_back(w.substr(1, w.size() - 2));
                }
                continue;
            }
            if (line.starts_with("md")) {
                const auto words = split_words(line);
                array a;
                if (words.size() < 3 || words[1] != ":" || !parse_array_name(words[0], a.number))
                    return fail("expected mdN : STATE ...");
                size_t i = 2;
                if (words[i] == "inactive") {
                    a.inactive = true;
                    ++i;
                } else if (words[i] == "active") {
                    ++i;
                    if (i < words.size() && words[i] == "(read-only)") a.read_only = read_only_mode::read_only, ++i;
                    else if (i < words.size() && words[i] == "(auto-read-only)")
                        a.read_only = read_only_mode::auto_read_only, ++i;
                    if (i >= words.size()) return fail("no personality");
                    set_personality(a, words[i++]);
                } else {
                    return fail("unknown array state: " + words[i]);
                }
                for (; i < words.size(); ++i) {
                    member m;
                    if (!parse_member(words[i], m)) return false;
                    a.members.insert(a.members.begin(), m);  // listed newest first
                }
                newest_first.push_back(a);
                current = &newest_first.back();
                after_array = 0;
                continue;
            }
            if (line.starts_with("unused devices:")) break;
            if (current == nullptr) {
                if (line.empty()) continue;
                return fail("unexpected line");
            }
            ++after_array;
            if (after_array == 1 && line.find(" blocks") != std::string::npos) {
                long long blocks = 0;
                const auto words = split_words(line);
                if (!to_int(words[0], blocks)) return fail("expected the size in blocks");
                current->blocks = static_cast<uint64_t>(blocks);
                const size_t at = line.find("K chunks ");
                if (current->personality == personality_kind::raid10 && at != std::string::npos) {
                    std::string layout = line.substr(at + 9);
                    const size_t bracket = layout.find(" [");
                    current->layout = layout.substr(0, bracket);
                }
                continue;
            }
            if (line.starts_with("      bitmap: ")) {
                current->bitmap = line.substr(14);
                continue;
            }
            const std::string rest = line.size() >= 6 ? line.substr(6) : std::string();
            if (line.starts_with("      ") && !rest.empty() && rest != " ") {
                current->progress = rest;
                continue;
            }
        }
        for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
            add_sysfs(*it, it->inactive);
            s.arrays.push_back(*it);
        }
        return true;
    }
};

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

// The array's UUID, name, creation time and event count from its members'
// superblocks: the newest of those that are not faulty (the driver stops
// writing to a faulty one). False when none can be read.
bool read_identity(const std::string& prefix, array& a) {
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

// Takes the identity options off the lines of array md<number> and its
// members, whose superblocks could not be read: a scenario without them
// derives its own.
void drop_identity(std::string& text, int number) {
    const std::string head = "array md" + std::to_string(number) + " ";
    std::string out;
    bool inside = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.starts_with("array ")) inside = line.starts_with(head);
        if (inside) {
            // The array's end its line (format_state); a member's uuid= too.
            const size_t at = line.find(" uuid=");
            if (at != std::string::npos) line.erase(at, line.starts_with("array ") ? std::string::npos : 41);
        }
        out += line;
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    text = out;
}

struct found_node {
    std::string path;
    char type;
    unsigned major, minor;
};

// The arrays stopped on the machine: the superblocks on its block devices
// that no array claims, one stopped array for each UUID, as the driver's
// analyze_sbs would put it together (a member left behind is kept, faulty,
// so that its older superblock is made again). The number is the one the
// superblocks name: 0.90's minor, or the digits ending a 1.x name
// ("host:41"); 127 otherwise.
void find_stopped(const std::string& prefix, const std::vector<found_node>& nodes, state& s) {
    constexpr metadata_version formats[] = {metadata_version::v1_2, metadata_version::v1_1, metadata_version::v1_0,
                                            metadata_version::v0_90};
    std::vector<array> found;
    std::vector<std::vector<device_superblock>> supers;
    const auto held = [&](unsigned major, unsigned minor) {
        for (const auto& a : s.arrays)
            for (const auto& m : a.members)
                if (m.major == major && m.minor == minor) return true;
        return false;
    };
    for (const auto& n : nodes) {
        if (n.type != 'b' || n.major == md_major || held(n.major, n.minor)) continue;
        const std::string name = n.path.substr(n.path.rfind('/') + 1);
        if (std::any_of(found.begin(), found.end(), [&](const array& a) {
                return std::any_of(a.members.begin(), a.members.end(),
                                   [&](const member& m) { return m.major == n.major && m.minor == n.minor; });
            }))
            continue;
        device_superblock d;
        d.major = n.major;
        d.minor = n.minor;
        d.present = true;
        member m;
        m.name = name;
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
        if (!ok) continue;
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
        size_t i = 0;
        while (i < found.size() && (found[i].metadata != probe.metadata || found[i].uuid != d.sb.uuid)) ++i;
        if (i == found.size()) {
            array a;
            a.metadata = probe.metadata;
            a.uuid = d.sb.uuid;
            a.number = 127;
            if (probe.metadata == metadata_version::v0_90) {
                a.number = static_cast<int>(d.sb.md_minor);
            } else {
                const std::string_view label(d.sb.name, strnlen(d.sb.name, sizeof d.sb.name));
                const size_t colon = label.rfind(':');
                int n = 0;
                if (parse_decimal(label.substr(colon == std::string_view::npos ? 0 : colon + 1), n) && n <= max_array_number)
                    a.number = n;
            }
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

// Block nodes under a directory of the machine, in name order; also the
// directories themselves (for the run directory).
void find_nodes(const std::string& prefix, const std::string& dir, bool recurse, std::vector<found_node>& nodes,
                std::vector<std::string>& dirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix + dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat((prefix + path).c_str(), &st) != 0) continue;
        if (S_ISBLK(st.st_mode)) {
            nodes.push_back({path, 'b', major(st.st_rdev), minor(st.st_rdev)});
        } else if (S_ISDIR(st.st_mode) && recurse) {
            dirs.push_back(path);
            find_nodes(prefix, path, true, nodes, dirs);
        }
    }
}

}  // namespace

int record_machine(const std::string& prefix, std::string& text, std::string& error) {
    reader r{prefix, error, prefix + paths::mdstat};
    std::string mdstat;
    if (!read_text(r.mdstat_file, mdstat)) {
        error = r.mdstat_file + ": " + std::strerror(errno);
        return -1;
    }
    state s;
    if (!r.parse(mdstat, s)) return -1;

    std::vector<found_node> nodes;
    std::vector<std::string> dirs;
    find_nodes(prefix, paths::dev_dir, false, nodes, dirs);
    struct stat st;
    if (stat((prefix + paths::run_dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dirs.push_back(paths::run_dir);
        find_nodes(prefix, paths::run_dir, true, nodes, dirs);
    }

    text = "# recorded by mdsim record\n";
    for (const auto& d : dirs) text += "dir " + d + "\n";
    for (const auto& n : nodes)
        text += "node " + n.path + " " + std::to_string(n.major) + " " + std::to_string(n.minor) + "\n";
    // The size of every device of a node or a member but the arrays (whose
    // size is their blocks), as sysfs gives it in 512-byte sectors.
    std::set<std::pair<unsigned, unsigned>> devices;
    for (const auto& n : nodes) devices.insert({n.major, n.minor});
    for (const auto& a : s.arrays)
        for (const auto& m : a.members) devices.insert({m.major, m.minor});
    for (const auto& [major, minor] : devices) {
        if (major == md_major && s.find(static_cast<int>(minor)) != nullptr) continue;
        const std::string number = std::to_string(major) + ":" + std::to_string(minor);
        long long sectors = 0;
        if (to_int(attribute(prefix + "/sys/dev/block/" + number + "/size"), sectors) && sectors >= 0)
            text += "device " + number + " size=" + std::to_string(static_cast<uint64_t>(sectors) * 512) + "\n";
    }
    std::vector<int> unread;
    for (auto& a : s.arrays)
        if (!read_identity(prefix, a)) unread.push_back(a.number);
    find_stopped(prefix, nodes, s);
    // The writer of the machine's state file gives the driver's part.
    std::string driver = format_state(s);
    for (const int number : unread) drop_identity(driver, number);
    if (driver.starts_with("generation ")) driver.erase(0, driver.find('\n') + 1);
    text += driver;
    return 0;
}

}  // namespace mdsim
