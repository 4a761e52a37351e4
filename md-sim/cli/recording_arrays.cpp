// SPDX-License-Identifier: GPL-2.0-or-later
// /proc/mdstat gives the arrays in reverse order of creation, each with its
// members newest first as NAME[DESC] plus markers, its size, a progress line
// and a bitmap line. The md tree of sysfs adds what the status file does not
// show: metadata, slot count, chunk and layout, whether a recovery runs,
// and per member its slot, state and device number.
#include "cli/recording_arrays.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "cli/recording_text.h"
#include "pathnames.h"

namespace mdsim::recording {
namespace {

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

// What sysfs (its md directory md) says of member m of array a.
void add_member_sysfs(const std::string& md, array& a, member& m, bool spare_marked_all) {
    const std::string dev = md + "dev-" + m.name + "/";
    const std::string numbers = attribute(dev + "block/dev");
    const size_t colon = numbers.find(':');
    long long major = 0, minor = 0, value = 0;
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

// What sysfs says of the array and of each member.
void add_sysfs(const std::string& prefix, array& a, bool spare_marked_all) {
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
    for (auto& m : a.members) add_member_sysfs(md, a, m, spare_marked_all);
    if (attribute(md + "sync_action") == "recover") a.recovery_held = true;
    // A failure the array could not take (md.c:array_state_show).
    if (attribute(md + "array_state") == "broken") a.broken = true;
}

// The status file's lines, one at a time.
struct mdstat_parser {
    const std::string& mdstat_file;
    std::string& error;
    int line_number = 0;
    std::vector<array> newest_first{};
    int after_array = 0;  // lines seen since the array line

    bool bad_line(const std::string& message) {
        error = mdstat_file + ":" + std::to_string(line_number) + ": " + message;
        return false;
    }

    bool parse_personalities(const std::string& line, state& s) {
        if (!line.starts_with("Personalities :")) return bad_line("expected the Personalities line");
        s.personalities.clear();
        for (const auto& w : split_words(line.substr(15))) {
            if (w.size() < 3 || w.front() != '[' || w.back() != ']') return bad_line("bad personality: " + w);
            s.personalities.push_back(w.substr(1, w.size() - 2));
        }
        return true;
    }

    // NAME[DESC] followed by markers.
    bool parse_member(const std::string& word, member& m) {
        const size_t open = word.find('[');
        const size_t close = word.find(']', open);
        long long desc = 0;
        if (open == 0 || open == std::string::npos || close == std::string::npos ||
            !to_int(std::string_view(word).substr(open + 1, close - open - 1), desc))
            return bad_line("expected a member NAME[NUMBER]: " + word);
        m.name = word.substr(0, open);
        m.desc = static_cast<int>(desc);
        for (std::string_view rest = std::string_view(word).substr(close + 1); !rest.empty(); rest.remove_prefix(3)) {
            if (rest.size() < 3 || rest[0] != '(' || rest[2] != ')') return bad_line("unknown member marker: " + word);
            switch (rest[1]) {
            case 'F': m.faulty = true; break;
            case 'S': break;
            case 'W': m.write_mostly = true; break;
            case 'J': m.journal = true; break;
            case 'R': m.replacement = true; break;
            default: return bad_line("unknown member marker: " + word);
            }
        }
        return true;
    }

    // "inactive", or "active" with its read-only marker and personality, from words[i] on.
    bool parse_array_state(const std::vector<std::string>& words, size_t& i, array& a) {
        if (words[i] == "inactive") {
            a.inactive = true;
            ++i;
            return true;
        }
        if (words[i] != "active") return bad_line("unknown array state: " + words[i]);
        ++i;
        if (i < words.size() && words[i] == "(read-only)") a.read_only = read_only_mode::read_only, ++i;
        else if (i < words.size() && words[i] == "(auto-read-only)") a.read_only = read_only_mode::auto_read_only, ++i;
        if (i >= words.size()) return bad_line("no personality");
        set_personality(a, words[i++]);
        return true;
    }

    bool parse_array_line(const std::string& line) {
        const auto words = split_words(line);
        array a;
        if (words.size() < 3 || words[1] != ":" || !parse_array_name(words[0], a.number))
            return bad_line("expected mdN : STATE ...");
        size_t i = 2;
        if (!parse_array_state(words, i, a)) return false;
        for (; i < words.size(); ++i) {
            member m;
            if (!parse_member(words[i], m)) return false;
            a.members.insert(a.members.begin(), m);  // listed newest first
        }
        newest_first.push_back(a);
        after_array = 0;
        return true;
    }

    bool parse_size_line(const std::string& line, array& a) {
        long long blocks = 0;
        const auto words = split_words(line);
        if (!to_int(words[0], blocks)) return bad_line("expected the size in blocks");
        a.blocks = static_cast<uint64_t>(blocks);
        const size_t at = line.find("K chunks ");
        if (a.personality == personality_kind::raid10 && at != std::string::npos) {
            std::string layout = line.substr(at + 9);
            const size_t bracket = layout.find(" [");
            a.layout = layout.substr(0, bracket);
        }
        return true;
    }

    // A line below array a's: its size, its bitmap or its progress.
    bool parse_detail_line(const std::string& line, array& a) {
        ++after_array;
        if (after_array == 1 && line.find(" blocks") != std::string::npos) return parse_size_line(line, a);
        if (line.starts_with("      bitmap: ")) {
            a.bitmap = line.substr(14);
            return true;
        }
        const std::string rest = line.size() >= 6 ? line.substr(6) : std::string();
        if (line.starts_with("      ") && !rest.empty() && rest != " ") a.progress = rest;
        return true;
    }

    bool parse(const std::string& text, state& s) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            ++line_number;
            bool ok = true;
            if (line_number == 1) ok = parse_personalities(line, s);
            else if (line.starts_with("md")) ok = parse_array_line(line);
            else if (line.starts_with("unused devices:")) break;
            else if (newest_first.empty()) ok = line.empty() || bad_line("unexpected line");
            else ok = parse_detail_line(line, newest_first.back());
            if (!ok) return false;
        }
        return true;
    }
};

}  // namespace

bool read_running_arrays(const std::string& prefix, state& s, std::string& error) {
    const std::string mdstat_file = prefix + paths::mdstat;
    std::string text;
    if (!read_text(mdstat_file, text)) {
        error = mdstat_file + ": " + std::strerror(errno);
        return false;
    }
    mdstat_parser parser{mdstat_file, error};
    if (!parser.parse(text, s)) return false;
    for (auto it = parser.newest_first.rbegin(); it != parser.newest_first.rend(); ++it) {
        add_sysfs(prefix, *it, it->inactive);
        s.arrays.push_back(*it);
    }
    return true;
}

}  // namespace mdsim::recording
