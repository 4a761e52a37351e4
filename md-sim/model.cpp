// SPDX-License-Identifier: GPL-2.0-or-later
#include "model.h"

#include "routes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace mdsim {

array* state::find(int number) {
    for (auto& a : arrays)
        if (a.number == number) return &a;
    return nullptr;
}
const array* state::find(int number) const {
    for (const auto& a : arrays)
        if (a.number == number) return &a;
    return nullptr;
}

std::optional<int> errno_from_name(std::string_view name) {
    for (int e = 1; e < 4096; ++e) {
        const char* n = strerrorname_np(e);
        if (n != nullptr && name == n) return e;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec == std::errc() && end == name.data() + name.size() && value > 0) return value;
    return std::nullopt;
}

std::string errno_name(int error) {
    const char* n = strerrorname_np(error);
    return n != nullptr ? n : std::to_string(error);
}

// ---------------------------------------------------------------- scenario text

namespace {

// Constant storage: the preload links this file into every program it serves,
// so nothing here may allocate before main.
constexpr std::string_view metadata_versions[] = {"0.90", "1.0", "1.1", "1.2", "non-persistent"};

std::string recovery_line(const array& a);

struct word {
    std::string text;
    bool quoted = false;
};

// Splits a line into words; double quotes keep blanks, \t \" \\ are escapes.
bool split_words(std::string_view line, std::vector<word>& words, std::string& error) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        word w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] != '"') {
                w.text += line[i++];
                continue;
            }
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size()) {
                    const char e = line[i++];
                    w.text += e == 't' ? '\t' : e;
                } else {
                    w.text += c;
                }
            }
            if (!closed) {
                error = "unterminated quote";
                return false;
            }
        }
        words.push_back(w);
    }
    return true;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out + '"';
}

// A word as the scenario syntax reads it back: quoted when it must be.
std::string as_word(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_of(" \t\"\\#") == std::string::npos;
    return plain ? text : quote(text);
}

template <typename Int>
bool to_number(std::string_view text, Int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_array_number(std::string_view text, int& number) {
    if (text.starts_with("md")) text.remove_prefix(2);
    return to_number(text, number) && number >= 0 && number < (1 << 20);
}

// Device numbers as the kernel has them: 12 bits of major, 20 of minor.
constexpr unsigned max_major = 0xfff;
constexpr unsigned max_minor = 0xfffff;

bool parse_device(std::string_view text, unsigned& major, unsigned& minor) {
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && to_number(text.substr(0, colon), major) &&
           to_number(text.substr(colon + 1), minor) && major <= max_major && minor <= max_minor;
}

// Largest chunk (KiB) whose size in bytes still fits the driver's int.
constexpr int max_chunk = 0x7fffffff / 1024;

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == '!';
    });
}

// In sync or being recovered onto: one member a slot.
bool holds_slot(const member& m) { return m.in_sync() || (m.recovering && m.role >= 0); }

struct pending_member {
    member m;
    bool has_dev = false, has_desc = false, has_role = false, spare = false;
    int line = 0;
};

class parser {
public:
    parser(const std::string& file, std::string& error) : file_(file), error_(error) {}

    std::optional<scenario> run(std::string_view text) {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            ++line_;
            if (!line(text.substr(start, end - start))) return std::nullopt;
            if (end == text.size()) break;
            start = end + 1;
        }
        if (!finish_array()) return std::nullopt;
        return out_;
    }

private:
    bool fail(const std::string& message, int at = 0) {
        // Whatever bytes a damaged file holds, the message is one printable line.
        std::string shown;
        for (const char c : message) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u != 0x7f) {
                shown += c;
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", u);
                shown += hex;
            }
        }
        error_ = file_ + ":" + std::to_string(at != 0 ? at : line_) + ": " + shown;
        return false;
    }

    bool line(std::string_view text) {
        std::vector<word> w;
        std::string problem;
        if (!split_words(text, w, problem)) return fail(problem);
        if (w.empty()) return true;
        const std::string& d = w[0].text;
        if (d == "personalities") return personalities(w);
        if (d == "dir") return dir(w);
        if (d == "node") return node(w);
        if (d == "array") return array_line(w);
        if (d == "member") return member_line(w);
        if (d == "inject") return inject(w);
        if (d == "generation") return generation(w);
        return fail("unknown directive '" + d + "'");
    }

    bool personalities(const std::vector<word>& w) {
        if (seen_personalities_) return fail("personalities given twice");
        seen_personalities_ = true;
        out_.driver.personalities.clear();
        for (size_t i = 1; i < w.size(); ++i) {
            if (!valid_name(w[i].text)) return fail("bad personality name '" + w[i].text + "'");
            out_.driver.personalities.push_back(w[i].text);
        }
        return true;
    }

    // Nodes and directories of a scenario live below the machine's
    // directory: the routes the preload takes decide which paths do.
    bool machine_path(const std::string& path) {
        switch (check_machine_path(path)) {
        case machine_path_check::ok:
            return true;
        case machine_path_check::not_plain:
            return fail("'" + path + "' is not a plain absolute path");
        case machine_path_check::passed_through:
            return fail("'" + path + "' is the real file inside the machine, not one of its own");
        case machine_path_check::served:
        case machine_path_check::outside:
            break;
        }
        return fail("'" + path + "' is not below /dev or /var/run/zelmo");
    }

    bool dir(const std::vector<word>& w) {
        if (w.size() != 2) return fail("expected: dir PATH");
        if (!machine_path(w[1].text)) return false;
        out_.dirs.push_back(w[1].text);
        return true;
    }

    bool node(const std::vector<word>& w) {
        if (w.size() != 4 && w.size() != 5) return fail("expected: node PATH MAJOR MINOR [char]");
        node_decl n;
        n.path = w[1].text;
        if (!machine_path(n.path)) return false;
        if (!to_number(w[2].text, n.major) || n.major > max_major) return fail("bad major number '" + w[2].text + "'");
        if (!to_number(w[3].text, n.minor) || n.minor > max_minor) return fail("bad minor number '" + w[3].text + "'");
        if (w.size() == 5) {
            if (w[4].text != "char") return fail("expected 'char' after the minor number, not '" + w[4].text + "'");
            n.type = 'c';
        }
        for (const auto& other : out_.nodes)
            if (other.path == n.path) return fail("node " + n.path + " given twice");
        out_.nodes.push_back(n);
        return true;
    }

    bool array_line(const std::vector<word>& w) {
        if (!finish_array()) return false;
        if (w.size() < 3) return fail("expected: array mdN PERSONALITY [OPTION...]");
        array a;
        if (!parse_array_number(w[1].text, a.number)) return fail("bad array name '" + w[1].text + "'");
        if (out_.driver.find(a.number) != nullptr) return fail("array md" + std::to_string(a.number) + " given twice");
        if (!valid_name(w[2].text) || w[2].text.find('=') != std::string::npos)
            return fail("bad personality '" + w[2].text + "'");
        a.personality = w[2].text;
        bool has_disks = false;
        for (size_t i = 3; i < w.size(); ++i) {
            const std::string& opt = w[i].text;
            const size_t eq = opt.find('=');
            const std::string key = opt.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
            const bool has_value = eq != std::string::npos;
            if (key == "inactive" && !has_value) a.inactive = true;
            else if (key == "broken" && !has_value) a.broken = true;
            else if (key == "recovery" && has_value) {
                if (value != "held") return fail("recovery must be held, not '" + value + "'");
                a.recovery_held = true;
            }
            else if (key == "bitmap" && !has_value) a.bitmap = "1/1 pages [4KB], 65536KB chunk";
            else if (key == "bitmap") a.bitmap = value;
            else if (key == "metadata" && has_value) {
                if (std::find(std::begin(metadata_versions), std::end(metadata_versions), value) == std::end(metadata_versions)) return fail("unknown metadata '" + value + "'");
                a.metadata = value;
            } else if (key == "blocks" && has_value) {
                if (!to_number(value, a.blocks)) return fail("bad number in '" + opt + "'");
            } else if (key == "disks" && has_value) {
                if (!to_number(value, a.raid_disks) || a.raid_disks < 0) return fail("bad number in '" + opt + "'");
                has_disks = true;
            } else if (key == "chunk" && has_value) {
                if (!to_number(value, a.chunk) || a.chunk < 0 || a.chunk > max_chunk)
                    return fail("bad number in '" + opt + "'");
            } else if (key == "algorithm" && has_value) {
                if (!to_number(value, a.algorithm)) return fail("bad number in '" + opt + "'");
            } else if (key == "layout" && has_value) a.layout = value;
            else if (key == "detail" && has_value) a.detail = value;
            else if (key == "progress" && has_value) a.progress = value;
            else if (key == "readonly" && has_value) {
                if (value != "auto" && value != "yes") return fail("readonly must be auto or yes, not '" + value + "'");
                a.read_only = value;
            } else return fail("unknown array option '" + opt + "'");
        }
        if (a.raid_disks > max_descriptors(a))
            return fail("disks=" + std::to_string(a.raid_disks) + " beyond the " + std::to_string(max_descriptors(a)) +
                        " slots of metadata " + a.metadata);
        out_.driver.arrays.push_back(a);
        has_disks_ = has_disks;
        return true;
    }

    bool member_line(const std::vector<word>& w) {
        if (out_.driver.arrays.empty()) return fail("member before any array");
        if (w.size() < 2) return fail("expected: member NAME [OPTION...]");
        pending_member p;
        p.line = line_;
        p.m.name = w[1].text;
        if (!valid_name(p.m.name)) return fail("bad member name '" + p.m.name + "'");
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string& opt = w[i].text;
            const size_t eq = opt.find('=');
            const std::string key = opt.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
            const bool has_value = eq != std::string::npos;
            if (key == "dev" && has_value) {
                if (!parse_device(value, p.m.major, p.m.minor)) return fail("bad device number '" + value + "'");
                p.has_dev = true;
            } else if (key == "desc" && has_value) {
                if (!to_number(value, p.m.desc) || p.m.desc < 0) return fail("bad number in '" + opt + "'");
                p.has_desc = true;
            } else if (key == "role" && has_value) {
                if (!to_number(value, p.m.role) || p.m.role < 0) return fail("bad number in '" + opt + "'");
                p.has_role = true;
            } else if (key == "faulty" && !has_value) p.m.faulty = true;
            else if (key == "spare" && !has_value) p.spare = true;
            else if (key == "write-mostly" && !has_value) p.m.write_mostly = true;
            else if (key == "journal" && !has_value) p.m.journal = true;
            else if (key == "replacement" && !has_value) p.m.replacement = true;
            else if (key == "recovering" && !has_value) p.m.recovering = true;
            else return fail("unknown member option '" + opt + "'");
        }
        if (p.spare && (p.has_role || p.m.faulty)) return fail("a spare has no role and is not faulty");
        if (p.m.recovering && (p.spare || p.m.faulty || p.m.journal || p.m.replacement))
            return fail("a recovering member holds a slot: it is no spare, faulty, journal or replacement");
        if (p.m.recovering && !out_.driver.arrays.back().recovery_held)
            return fail("a recovering member needs recovery=held on its array");
        pending_.push_back(p);
        return true;
    }

    // Defaults and checks that need the whole member list of an array.
    bool finish_array() {
        if (out_.driver.arrays.empty()) return true;
        array& a = out_.driver.arrays.back();
        if (pending_.empty()) return true;
        std::set<int> descs;
        std::set<std::string> names;
        int next_desc = 0;
        for (auto& p : pending_) {
            member& m = p.m;
            if (!p.has_desc) {
                while (descs.count(next_desc) != 0) ++next_desc;
                m.desc = next_desc;
            }
            // With 0.90 metadata a member out of sync is numbered after the
            // slots (super_90_sync), which may pass the 27 descriptors.
            const bool out_of_sync = p.spare || m.faulty || m.journal || m.replacement || m.recovering;
            const int limit = max_descriptors(a) + (a.persistent_090() && out_of_sync ? a.raid_disks : 0);
            if (m.desc >= limit)
                return fail("member " + m.name + ": descriptor number " + std::to_string(m.desc) + " beyond the " +
                                std::to_string(limit) + " of metadata " + a.metadata,
                            p.line);
            if (a.persistent_090() && static_cast<int>(descs.size()) >= max_descriptors(a))
                return fail("member " + m.name + ": more than " + std::to_string(max_descriptors(a)) +
                                " members for metadata 0.90",
                            p.line);
            if (p.has_role && m.role >= max_descriptors(a))
                return fail("member " + m.name + ": role " + std::to_string(m.role) + " beyond the " +
                                std::to_string(max_descriptors(a)) + " slots of metadata " + a.metadata,
                            p.line);
            if (!descs.insert(m.desc).second)
                return fail("member " + m.name + ": descriptor number " + std::to_string(m.desc) + " taken", p.line);
            if (!names.insert(m.name).second) return fail("member " + m.name + " given twice", p.line);
            if (!p.has_dev) {
                const node_decl* n = nullptr;
                for (const auto& d : out_.nodes)
                    if (d.path == "/dev/" + m.name) n = &d;
                if (n == nullptr)
                    return fail("member " + m.name + ": no device number (give dev=MAJOR:MINOR or a node /dev/" +
                                    m.name + ")",
                                p.line);
                m.major = n->major;
                m.minor = n->minor;
            }
            if (p.spare) m.role = -1;
            else if (!p.has_role && !m.faulty && !m.journal) m.role = m.desc;
            if (m.faulty && !p.has_role) m.role = -1;
        }
        int disks = 0;
        for (const auto& p : pending_)
            if (p.m.role >= 0 || (p.m.faulty && !p.spare)) ++disks;
        for (const auto& p : pending_) disks = std::max(disks, p.m.role + 1);
        if (!has_disks_) a.raid_disks = disks;
        for (const auto& p : pending_) {
            if (p.m.role >= a.raid_disks)
                return fail("member " + p.m.name + ": role " + std::to_string(p.m.role) + " beyond disks=" +
                                std::to_string(a.raid_disks),
                            p.line);
            for (const auto& q : pending_)
                if (&q != &p && q.m.role == p.m.role && p.m.role >= 0 && holds_slot(p.m) && holds_slot(q.m))
                    return fail("member " + p.m.name + ": role " + std::to_string(p.m.role) + " taken", p.line);
            a.members.push_back(p.m);
        }
        pending_.clear();
        // A recovery under way shows its progress unless the scenario says how far it is.
        const bool recovering = std::any_of(a.members.begin(), a.members.end(), [](const member& m) { return m.recovering; });
        if (recovering && a.progress.empty()) a.progress = recovery_line(a);
        return true;
    }

    bool inject(const std::vector<word>& w) {
        state& s = out_.driver;
        if (w.size() == 3 && w[1].text == "mdstat" && w[2].text == "unreadable") {
            s.mdstat_unreadable = true;
            return true;
        }
        if ((w.size() == 4 || w.size() == 5) && w[1].text == "request") {
            request_fault f;
            f.request = w[2].text;
            bool known = false;
            for (const unsigned long r : {raid_version_request, get_array_info_request, get_disk_info_request,
                                          hot_remove_disk_request, hot_add_disk_request, set_disk_faulty_request})
                known = known || request_name(r) == f.request;
            if (!known) return fail("unknown request '" + f.request + "'");
            const auto e = errno_from_name(w[3].text);
            if (!e || *e > 4095) return fail("unknown errno '" + w[3].text + "'");
            f.error = *e;
            if (w.size() == 5) {
                if (w[4].text != "once" && w[4].text != "always")
                    return fail("expected once or always, not '" + w[4].text + "'");
                f.always = w[4].text == "always";
            }
            s.request_faults.push_back(f);
            return true;
        }
        if ((w.size() == 4 || w.size() == 5) && w[1].text == "read") {
            read_fault_rule r;
            if (!parse_device(w[2].text, r.major, r.minor)) return fail("bad device number '" + w[2].text + "'");
            if (w.size() == 4 && w[3].text == "empty") r.no_data = true;
            else if (w.size() == 5 && w[3].text == "eintr") {
                if (!to_number(w[4].text, r.interrupts) || r.interrupts < 0)
                    return fail("bad count '" + w[4].text + "'");
            } else return fail("expected: inject read MAJOR:MINOR empty|eintr COUNT");
            s.read_faults.push_back(r);
            return true;
        }
        return fail("expected: inject request NAME ERRNO [once|always], inject read MAJOR:MINOR empty|eintr COUNT, "
                    "or inject mdstat unreadable");
    }

    bool generation(const std::vector<word>& w) {
        if (w.size() != 2 || !to_number(w[1].text, out_.driver.generation))
            return fail("expected: generation NUMBER");
        return true;
    }

    const std::string& file_;
    std::string& error_;
    int line_ = 0;
    scenario out_;
    std::vector<pending_member> pending_;
    bool has_disks_ = false;
    bool seen_personalities_ = false;
};

}  // namespace

std::optional<scenario> parse_scenario(std::string_view text, const std::string& file, std::string& error) {
    parser p(file, error);
    return p.run(text);
}

std::string format_state(const state& s) {
    std::string out = "generation " + std::to_string(s.generation) + "\npersonalities";
    for (const auto& p : s.personalities) out += " " + p;
    out += "\n";
    for (const auto& a : s.arrays) {
        out += "array md" + std::to_string(a.number) + " " + a.personality + " metadata=" + a.metadata +
               " blocks=" + std::to_string(a.blocks) + " disks=" + std::to_string(a.raid_disks);
        if (a.inactive) out += " inactive";
        if (a.broken) out += " broken";
        if (a.recovery_held) out += " recovery=held";
        if (!a.read_only.empty()) out += " readonly=" + a.read_only;
        if (a.bitmap) out += " bitmap=" + quote(*a.bitmap);
        if (a.chunk >= 0) out += " chunk=" + std::to_string(a.chunk);
        if (a.algorithm != 2) out += " algorithm=" + std::to_string(a.algorithm);
        if (a.layout != "2 near-copies") out += " layout=" + quote(a.layout);
        if (a.detail) out += " detail=" + quote(*a.detail);
        if (!a.progress.empty()) out += " progress=" + quote(a.progress);
        out += "\n";
        for (const auto& m : a.members) {
            out += "member " + m.name + " dev=" + std::to_string(m.major) + ":" + std::to_string(m.minor) +
                   " desc=" + std::to_string(m.desc);
            if (m.role >= 0) out += " role=" + std::to_string(m.role);
            else if (!m.faulty && !m.journal) out += " spare";
            if (m.faulty) out += " faulty";
            if (m.write_mostly) out += " write-mostly";
            if (m.journal) out += " journal";
            if (m.replacement) out += " replacement";
            if (m.recovering) out += " recovering";
            out += "\n";
        }
    }
    for (const auto& f : s.request_faults)
        out += "inject request " + f.request + " " + errno_name(f.error) + (f.always ? " always" : " once") + "\n";
    for (const auto& r : s.read_faults) {
        out += "inject read " + std::to_string(r.major) + ":" + std::to_string(r.minor);
        out += r.no_data ? " empty\n" : " eintr " + std::to_string(r.interrupts) + "\n";
    }
    if (s.mdstat_unreadable) out += "inject mdstat unreadable\n";
    return out;
}

std::string format_scenario(const scenario& sc) {
    std::string out;
    for (const auto& d : sc.dirs) out += "dir " + as_word(d) + "\n";
    for (const auto& n : sc.nodes) {
        out += "node " + as_word(n.path) + " " + std::to_string(n.major) + " " + std::to_string(n.minor);
        out += n.type == 'c' ? " char\n" : "\n";
    }
    return out + format_state(sc.driver);
}

// ---------------------------------------------------------------- /proc/mdstat

namespace {

bool shows_slots(const std::string& p) {
    return p == "raid1" || p == "multipath" || p == "raid10" || p == "raid4" || p == "raid5" || p == "raid6";
}

// What the personality itself writes after the size (its status routine).
std::string personality_status(const array& a) {
    std::string out;
    const auto chunk = [&](int fallback) { return std::to_string(a.chunk >= 0 ? a.chunk : fallback); };
    if (a.detail) {
        if (!a.detail->empty()) out += " " + *a.detail;
    } else if (a.personality == "raid0") {
        out += " " + chunk(512) + "k chunks";
    } else if (a.personality == "linear") {
        out += " " + chunk(0) + "k rounding";
    } else if (a.personality == "raid4" || a.personality == "raid5" || a.personality == "raid6") {
        out += " level " + a.personality.substr(4) + ", " + chunk(512) + "k chunk, algorithm " +
               std::to_string(a.algorithm);
    } else if (a.personality == "raid10") {
        out += " " + chunk(512) + "K chunks " + a.layout;
    }
    if (shows_slots(a.personality)) {
        std::string slots;
        int working = 0;
        for (int r = 0; r < a.raid_disks; ++r) {
            const bool up = std::any_of(a.members.begin(), a.members.end(),
                                        [&](const member& m) { return m.role == r && m.in_sync(); });
            slots += up ? 'U' : '_';
            working += up ? 1 : 0;
        }
        out += " [" + std::to_string(a.raid_disks) + "/" + std::to_string(working) + "] [" + slots + "]";
    }
    return out;
}

}  // namespace

std::string render_mdstat(const state& s) {
    std::string out = "Personalities : ";
    for (const auto& p : s.personalities) out += "[" + p + "] ";
    out += "\n";
    for (auto it = s.arrays.rbegin(); it != s.arrays.rend(); ++it) {
        const array& a = *it;
        const bool active = !a.inactive;
        // The kernel skips arrays that are neither running nor have members.
        if (!active && a.members.empty()) continue;
        out += "md" + std::to_string(a.number) + " : " + (active ? "active" : "inactive");
        if (active) {
            if (a.read_only == "yes") out += " (read-only)";
            if (a.read_only == "auto") out += " (auto-read-only)";
            out += " " + a.personality;
        }
        for (auto m = a.members.rbegin(); m != a.members.rend(); ++m) {
            out += " " + m->name + "[" + std::to_string(m->desc) + "]";
            if (m->write_mostly) out += "(W)";
            if (m->journal) out += "(J)";
            if (m->faulty) {
                out += "(F)";
                continue;
            }
            if ((m->role < 0 || !active) && !m->journal) out += "(S)";
            if (m->replacement) out += "(R)";
        }
        if (!a.members.empty()) out += "\n      " + std::to_string(a.blocks) + " blocks";
        if (a.metadata == "non-persistent") out += " super non-persistent";
        else if (a.metadata != "0.90") out += " super " + a.metadata;
        if (active) {
            out += personality_status(a);
            out += "\n      ";
            if (!a.progress.empty()) out += a.progress + "\n      ";
        } else {
            out += "\n       ";
        }
        if (a.bitmap) out += "bitmap: " + *a.bitmap + "\n";
        out += "\n";
    }
    out += "unused devices: <none>\n";
    return out;
}

// ---------------------------------------------------------------- requests

namespace {

struct known_request {
    unsigned long number;
    const char* name;
};
// The numbers md_ioctl accepts (md.c:md_ioctl_valid); anything else is ENOTTY.
constexpr known_request known_requests[] = {
    {raid_version_request, "RAID_VERSION"},
    {get_array_info_request, "GET_ARRAY_INFO"},
    {get_disk_info_request, "GET_DISK_INFO"},
    {0x90000915, "GET_BITMAP_FILE"},
    {0x40140921, "ADD_NEW_DISK"},
    {hot_remove_disk_request, "HOT_REMOVE_DISK"},
    {0x40480923, "SET_ARRAY_INFO"},
    {hot_add_disk_request, "HOT_ADD_DISK"},
    {set_disk_faulty_request, "SET_DISK_FAULTY"},
    {0x4004092b, "SET_BITMAP_FILE"},
    {0x400c0930, "RUN_ARRAY"},
    {0x932, "STOP_ARRAY"},
    {0x933, "STOP_ARRAY_RO"},
    {0x934, "RESTART_ARRAY_RW"},
    {0x935, "CLUSTERED_DISK_NACK"},
};

// The kernel takes the request number as an unsigned int.
unsigned long kernel_number(unsigned long request) { return request & 0xffffffffUL; }

}  // namespace

std::string request_name(unsigned long request) {
    for (const auto& k : known_requests)
        if (k.number == kernel_number(request)) return k.name;
    return {};
}

bool md_request_known(unsigned long request) { return !request_name(request).empty(); }

bool reading_request(unsigned long request) {
    const unsigned long n = kernel_number(request);
    return n == raid_version_request || n == get_array_info_request || n == get_disk_info_request;
}

int max_descriptors(const array& a) {
    // 0.90 superblocks hold MD_SB_DISKS descriptors; 1.x ones up to
    // (4096-256)/2 (md.c:super_1_load), which bounds the others here too.
    return a.persistent_090() ? 27 : 1920;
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

bool member_of_any(const state& s, unsigned major, unsigned minor) {
    for (const auto& a : s.arrays)
        for (const auto& m : a.members)
            if (m.major == major && m.minor == minor) return true;
    return false;
}

// Arrays the kernel answers for at all: mddev->raid_disks set. An inactive
// array, assembled in part, has none yet (measured: every request ENODEV).
bool has_disks(const array* a) {
    return a != nullptr && !a->inactive && (a->raid_disks > 0 || !a->members.empty());
}
// Arrays with a personality (mddev->pers).
bool running(const array* a) { return a != nullptr && !a->inactive; }
bool writable(const array& a) { return a.read_only.empty(); }

int working_count(const array& a) {
    return static_cast<int>(std::count_if(a.members.begin(), a.members.end(), [](const member& m) { return m.in_sync(); }));
}

bool slot_in_sync(const array& a, int slot) {
    return std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.role == slot && m.in_sync(); });
}

bool slot_taken(const array& a, int slot) {
    return std::any_of(a.members.begin(), a.members.end(), [&](const member& m) { return m.role == slot && !m.faulty; });
}

// Personalities that rebuild onto spares (those with a hot_add_disk that
// takes a slot and a resync thread, or multipath's at once).
bool takes_spares(const std::string& p) {
    return p == "multipath" || p == "raid1" || p == "raid10" || p == "raid4" || p == "raid5" || p == "raid6";
}

// The raid10 layout text: "2 near-copies", "2 far-copies", "2 offset-copies".
void raid10_layout(const array& a, int& copies, int& near) {
    copies = 2;
    const size_t space = a.layout.find(' ');
    const auto [end, ec] = std::from_chars(a.layout.data(), a.layout.data() + std::min(space, a.layout.size()), copies);
    if (ec != std::errc() || copies < 1) copies = 2;
    // Far and offset copies sit one device further on: groups of one.
    near = a.layout.find("near") != std::string::npos ? copies : 1;
}

// raid10.c:_enough: every group of copies keeps a device in sync when the
// one in slot `ignore` is gone.
bool raid10_enough(const array& a, int ignore) {
    const int disks = a.raid_disks;
    if (disks <= 0) return false;
    int copies = 2, near = 2;
    raid10_layout(a, copies, near);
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

// The size of each member's share (dev_sectors / 2), chunk rounding aside.
uint64_t member_share(const array& a) {
    const std::string& p = a.personality;
    const uint64_t disks = static_cast<uint64_t>(std::max(a.raid_disks, 1));
    if (p == "raid0" || p == "linear") return a.blocks / disks;
    if ((p == "raid4" || p == "raid5") && disks > 1) return a.blocks / (disks - 1);
    if (p == "raid6" && disks > 2) return a.blocks / (disks - 2);
    if (p == "raid10") {
        int copies = 2, near = 2;
        raid10_layout(a, copies, near);
        return a.blocks / disks * static_cast<uint64_t>(copies);
    }
    return a.blocks;
}

// A recovery onto a member (or a replacement) is under way.
bool recovery_running(const array& a) {
    return std::any_of(a.members.begin(), a.members.end(),
                       [](const member& m) { return !m.faulty && (m.recovering || m.replacement); });
}

bool recovery_progress(const std::string& text) {
    return text.find("recovery =") != std::string::npos || text.starts_with("\trecover=");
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

// A held recovery under way shows its progress line; one that has ended
// leaves none.
void show_recovery(array& a) {
    if (!a.recovery_held) return;
    const bool running = recovery_running(a);
    if (running && a.progress.empty()) a.progress = recovery_line(a);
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
    if (writable(a) && !a.broken && takes_spares(a.personality)) {
        // A replacement alone in its slot has taken it over.
        for (auto& m : a.members)
            if (!m.faulty && m.replacement && m.role >= 0 && !slot_in_sync(a, m.role)) m.replacement = false;
        const bool hold = a.recovery_held && a.personality != "multipath";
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
void interrupt_recovery(array& a) {
    bool changed = false;
    for (auto& m : a.members)
        if (m.recovering) m.recovering = false, m.role = -1, changed = true;
    if (!changed) return;
    show_recovery(a);
    update_superblock(a);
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
    static const std::map<std::string, int> levels = {{"raid0", 0},  {"raid1", 1},     {"raid4", 4},
                                                      {"raid5", 5},  {"raid6", 6},     {"raid10", 10},
                                                      {"linear", -1}, {"multipath", -4}};
    info = {};
    info.major_version = a.persistent_090() ? 0 : 1;
    info.minor_version = a.persistent_090() ? 90 : a.metadata == "1.0" ? 0 : a.metadata == "1.1" ? 1 : 2;
    info.patch_version = 3;
    const auto level = levels.find(a.personality);
    info.level = a.inactive ? -1000000 : level != levels.end() ? level->second : -1000000;
    // The size of each member's share (dev_sectors / 2), chunk rounding
    // aside; -1 when it does not fit.
    const std::string& p = a.personality;
    const uint64_t share = member_share(a);
    info.size = share > 0x7fffffff ? -1 : static_cast<int>(share);
    info.nr_disks = static_cast<int>(a.members.size());
    info.raid_disks = a.raid_disks;
    info.md_minor = a.number;
    info.not_persistent = a.metadata == "non-persistent" ? 1 : 0;
    // An idle array is clean (MD_SB_CLEAN); a bitmap is MD_SB_BITMAP_PRESENT.
    info.state = (a.progress.empty() && !a.inactive ? 1 : 0) | (a.bitmap ? 1 << 8 : 0);
    for (const auto& m : a.members) {
        if (m.faulty) {
            ++info.failed_disks;
            continue;
        }
        ++info.working_disks;
        if (m.in_sync()) ++info.active_disks;
        else if (!m.journal) ++info.spare_disks;
    }
    if (p == "raid4" || p == "raid5" || p == "raid6") info.layout = a.algorithm;
    if (p == "raid10") {
        // raid10.c:setup_geo: near copies, far copies << 8, offset << 16.
        int copies = 2, near = 2;
        raid10_layout(a, copies, near);
        const bool offset = a.layout.find("offset") != std::string::npos;
        info.layout = near == copies ? copies | 1 << 8 : 1 | copies << 8 | (offset ? 1 << 16 : 0);
    }
    const bool chunked = p == "raid0" || p == "raid4" || p == "raid5" || p == "raid6" || p == "raid10";
    info.chunk_size = (a.chunk >= 0 ? a.chunk : chunked ? 512 : 0) * 1024;
}

void fail_with(reply& r, int error) {
    r.result = -1;
    r.error = error;
}

// md.c:set_disk_faulty and md_error, with each personality's error handler.
// No check of read-only: the request is answered before md_ioctl looks at it.
void set_disk_faulty(reply& out, int array_number, uint64_t device) {
    array* a = out.next.find(array_number);
    if (!running(a)) {
        fail_with(out, ENODEV);
        return;
    }
    member* m = find_member(*a, decode_major(device), decode_minor(device));
    if (m == nullptr) {
        fail_with(out, ENODEV);
        return;
    }
    if (!m->faulty) {
        const std::string& p = a->personality;
        bool fails = true;
        if (p == "raid0" || p == "linear") {
            // The array is failed instead; md_error returns before its event.
            a->broken = true;
            fails = false;
        } else {
            out.event = true;
            const int working = working_count(*a);
            if (p == "multipath") {
                fails = working > 1;  // "only one IO path left": it stays active
            } else if (p == "raid1") {
                if (m->in_sync() && working == 1) a->broken = true, fails = false;
            } else if (p == "raid10") {
                if (m->in_sync() && !raid10_enough(*a, m->role)) a->broken = true, fails = false;
            } else if (p == "raid4" || p == "raid5" || p == "raid6") {
                // raid5.c:raid5_error fails the member whatever is left.
                const int tolerance = p == "raid6" ? 2 : 1;
                if (a->raid_disks - (working - (m->in_sync() ? 1 : 0)) > tolerance) a->broken = true;
            }
        }
        if (fails) {
            m->faulty = true;
            m->replacement = false;
            m->recovering = false;
            // md_error asks for recovery unless the array is broken; only
            // then does the failed member leave its slot.
            if (!a->broken) recover(*a);
            update_superblock(*a);
        }
        out.changed = true;
    }
    if (a->broken) {
        interrupt_recovery(*a);
        fail_with(out, EBUSY);
    }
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

// md.c:hot_add_disk, behind md_ioctl's read-only check.
void hot_add_disk(reply& out, int array_number, uint64_t device, const device_namer& namer) {
    array* a = out.next.find(array_number);
    if (a == nullptr || !running(a)) {
        fail_with(out, ENODEV);
        return;
    }
    if (a->read_only == "yes") {
        fail_with(out, EROFS);
        return;
    }
    if (a->read_only == "auto") {
        // The first change makes an auto-read-only array writable, and the
        // superblock catches up with what happened while it was not.
        a->read_only.clear();
        // A resync held back while read-only starts now and, settled, is done.
        if (a->progress == "\tresync=PENDING") a->progress.clear();
        out.changed = true;
        recover(*a);
        update_superblock(*a);
    }
    // Only 0.90 superblocks can be hot-added, and only to a personality
    // that takes devices.
    const bool takes_devices = takes_spares(a->personality) || a->personality == "linear";
    if (!a->persistent_090() || !takes_devices) {
        fail_with(out, EINVAL);
        return;
    }
    const unsigned major = decode_major(device), minor = decode_minor(device);
    // md_import_device claims the device: one in use by any array is refused.
    if (member_of_any(out.next, major, minor)) {
        fail_with(out, EINVAL);
        return;
    }
    const auto name = namer ? namer(major, minor) : std::nullopt;
    if (!name) {
        fail_with(out, EINVAL);
        return;
    }
    const int desc = lowest_free_desc(*a, a->raid_disks);
    if (desc >= max_descriptors(*a)) {
        fail_with(out, EBUSY);
        return;
    }
    member m;
    m.name = *name;
    m.major = major;
    m.minor = minor;
    m.desc = desc;
    a->members.push_back(m);
    // linear.c:linear_add takes no spare it is handed this way.
    if (a->personality != "linear") recover(*a);
    update_superblock(*a);
    out.event = true;
    out.changed = true;
}

}  // namespace

reply handle_request(const state& s, const request& r, bool privileged, const device_namer& namer) {
    reply out;
    out.next = s;
    const std::string name = request_name(r.number);
    if (name.empty()) {
        fail_with(out, ENOTTY);
        return out;
    }
    // An injected failure stands in for whatever the driver would answer.
    for (size_t i = 0; i < out.next.request_faults.size(); ++i) {
        const request_fault f = out.next.request_faults[i];
        if (f.request != name) continue;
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

    const unsigned long number = kernel_number(r.number);
    const array* a = s.find(r.array);
    if (number == raid_version_request) {
        out.version = {0, 90, 3};
    } else if (number == set_disk_faulty_request) {
        set_disk_faulty(out, r.array, r.value);
    } else if (!has_disks(a)) {
        // md_ioctl: an array that is not set up answers only the requests
        // that make one.
        fail_with(out, ENODEV);
    } else if (number == get_array_info_request) {
        fill_array_info(*a, out.array);
    } else if (number == get_disk_info_request) {
        out.disk.number = r.disk_number;
        fill_disk_info(*a, out.disk);
    } else if (number == hot_remove_disk_request) {
        hot_remove_disk(out, r.array, r.value);
    } else if (number == hot_add_disk_request) {
        hot_add_disk(out, r.array, r.value, namer);
    } else {
        // Known to the md driver but not simulated.
        fail_with(out, EINVAL);
    }
    if (out.event) {
        ++out.next.generation;
        out.changed = true;
    }
    return out;
}

read_outcome read_node(state& s, unsigned major, unsigned minor) {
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
    if (m->faulty) return {};
    m->faulty = true;
    m->replacement = false;
    m->recovering = false;
    m->role = -1;
    show_recovery(*a);
    update_superblock(*a);
    return {0, 0, true};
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
    if (member* m = find_member(*a, who)) {
        if (m->in_sync()) return {};
        join(*a, *m);
        return {0, 0, true};
    }
    // A member that was removed comes back as a new one, if a descriptor is left.
    if (device == nullptr) return {-1, ENXIO, false};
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
