// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a scenario: its lines into the records, with every check of the
// syntax and of the kernel's limits, and the identity derived where the
// scenario gives none.
#include "model/scenario_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "model/device_behaviours.h"
#include "model/machine_clock.h"
#include "model/driver_rules.h"
#include "model/scenario_identity.h"
#include "model/scenario_words.h"
#include "model/superblock.h"

namespace mdsim {

namespace {

// Largest chunk (KiB) whose size in bytes still fits the driver's int.
constexpr int max_chunk = 0x7fffffff / 1024;

// Allows ASCII letters, digits and `_ - . !`, so a name that passes holds no slash, blank or NUL.
// That keeps "/dev/" + name, as device_from_node builds it, a path directly in /dev.
bool valid_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == '!';
    });
}

// KEY=VALUE, or KEY alone: an option of an array or member line.
struct option_word {
    // has_value tells "bitmap" from "bitmap=": both leave value empty, but array_option fills in a
    // stock bitmap text for the first and stores the empty string for the second.
    std::string key;
    std::string value;
    bool has_value;
};

// Cuts at the first '=', so a value may hold more of them: "detail=a=b" gives the key "detail" and
// the value "a=b".
option_word split_option(const std::string& word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return {word, "", false};
    return {word.substr(0, eq), word.substr(eq + 1), true};
}

// set_name holds 32 bytes; a 1.x time 40 bits of seconds.
constexpr size_t max_name = 32;

constexpr uint64_t max_ctime = (uint64_t{1} << 40) - 1;

// In sync or being recovered onto: one member a slot.
bool holds_slot(const member& m) { return m.in_sync() || (m.recovering && m.role >= 0); }

// A member line as read, kept until its array ends: descriptor numbers, roles and the slot count
// depend on the other members. The has_ flags tell a value the line gave from a default, which
// finish_members then fills in.
struct pending_member {
    member m;
    bool has_dev = false, has_desc = false, has_role = false, spare = false;
    uint64_t size = 0;  // its device's, when given
    int line = 0;
};

// Reads one scenario, line by line, into out_. A member line only adds to pending_; the array it
// belongs to is settled when the next array line or the end of the text comes, so the lines
// between may still add nodes its members need. Each step returns false once fail() has written
// the error, and the first false ends the reading. A parser serves for one run: its state is not
// reset.
class parser {
public:
    // Keeps references, not copies: the file name, the error string and the check must outlive the
    // parser. The check may be empty, and then machine_path accepts every path.
    parser(const std::string& file, std::string& error, const path_check& check)
        : file_(file), error_(error), check_(check) {}

    // The loop also visits the empty piece after a final newline, and an empty text counts as one
    // empty line; both pass as lines without words. Lines are counted from 1, before each is
    // handled, so that fail() names the right one.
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
        // No array line follows the last array, so it is settled here. The checks below need that:
        // until then its members are still in pending_ and not in the array.
        if (!finish_array()) return std::nullopt;
        // A member's device of a size the scenario gives holds its superblock.
        for (const auto& a : out_.driver.arrays) {
            // An array without persistent metadata writes no superblock, so its devices may have
            // any size.
            if (a.metadata == metadata_version::non_persistent) continue;
            // This waits for the end of the text because a device line may come before or after
            // the member that uses it. Sizes from member lines are in out_.devices too, through
            // add_device.
            for (const auto& m : a.members)
                for (const auto& d : out_.devices) {
                    // Block and character devices have separate number spaces: a character device
                    // 8:1 says nothing about the member 8:1.
                    if (d.type != 'b' || d.major != m.major || d.minor != m.minor) continue;
                    uint64_t offset = 0;
                    // Only the answer whether a place exists counts here; the offset itself is not
                    // used.
                    if (superblock_offset(a.metadata, d.size, offset)) continue;
                    // device_lines_ runs parallel to out_.devices, so the position of d in the one
                    // finds its line in the other. The message then points at the line that gave
                    // the size, not at the last line read.
                    line_ = device_lines_[static_cast<size_t>(&d - out_.devices.data())];
                    fail("member " + m.name + " of md" + std::to_string(a.number) + ": a device of " +
                         std::to_string(d.size) + " bytes holds no superblock of metadata " +
                         std::string(metadata_name(a.metadata)) + " (at least " +
                         std::to_string(smallest_device(a.metadata)) + " bytes)");
                    return std::nullopt;
                }
        }
        // The stopped arrays leave the driver's.
        for (auto i = stopped_.rbegin(); i != stopped_.rend(); ++i) {
            // Going from the highest index down keeps the indexes still to come valid, and
            // inserting at the front restores the scenario's order. With four arrays of which 1
            // and 3 are stopped, 3 leaves first, then 1: the driver keeps 0 and 2, and stopped
            // holds 1, 3. From here on the indexes in stopped_ and in the claims no longer fit
            // arrays.
            out_.driver.stopped.insert(out_.driver.stopped.begin(), out_.driver.arrays[*i]);
            out_.driver.arrays.erase(out_.driver.arrays.begin() + static_cast<long>(*i));
        }
        // An array's device holds what the array does.
        for (const auto& d : out_.devices)
            if (d.type == 'b' && d.major == md_major && out_.driver.find(static_cast<int>(d.minor)) != nullptr) {
                // The minor number of an md block device is taken as the number of its array, so
                // 9:0 would be the device of md0. The error goes to the line that gave the size.
                line_ = device_lines_[static_cast<size_t>(&d - out_.devices.data())];
                fail("device " + std::to_string(d.major) + ":" + std::to_string(d.minor) +
                     ": an array's size is its blocks");
                return std::nullopt;
            }
        return out_;
    }

private:
    // Writes "file:line: message" and returns false, so that a caller can write `return
    // fail(...)`. With `at` left 0 the line is the one being read; checks that run when an array
    // ends pass the member's own line, as line_ has moved on by then.
    bool fail(const std::string& message, int at = 0) {
        // Whatever bytes a damaged file holds, the message is one printable line.
        std::string shown;
        for (const char c : message) {
            // Where char is signed, a byte from 0x80 up would be negative and fail the comparison
            // below. As unsigned it passes and is shown as it is, so UTF-8 text stays readable.
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u != 0x7f) {
                shown += c;
            } else {
                // An escape takes four characters and the closing NUL: the byte 0x1b becomes \x1b.
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", u);
                shown += hex;
            }
        }
        error_ = file_ + ":" + std::to_string(at != 0 ? at : line_) + ": " + shown;
        return false;
    }

    // Splits one line into words and hands them to the handler of its first word. The handler gets
    // the whole list, so its arguments start at w[1].
    bool line(std::string_view text) {
        std::vector<word> w;
        std::string problem;
        if (!split_words(text, w, problem)) return fail(problem);
        // A line that leaves no words is accepted and changes nothing.
        if (w.empty()) return true;
        using handler = bool (parser::*)(const std::vector<word>&);
        // A new directive needs a handler of this signature and an entry here; a first word that
        // is in no entry is an error.
        static constexpr struct {
            std::string_view name;
            handler run;
        } directives[] = {{"personalities", &parser::personalities}, {"dir", &parser::dir},
                          {"node", &parser::node},     {"device", &parser::device},
                          {"array", &parser::array_line},
                          {"member", &parser::member_line}, {"inject", &parser::inject},
                          {"behave", &parser::behave}, {"clock", &parser::clock},
                          {"generation", &parser::generation}};
        const std::string& d = w[0].text;
        for (const auto& directive : directives) {
            if (d != directive.name) continue;
            // The state file is text: a NUL would cut what is written of it.
            for (const auto& word : w)
                if (word.text.find('\0') != std::string::npos) return fail("NUL byte in a value");
            return (this->*directive.run)(w);
        }
        return fail("unknown directive '" + d + "'");
    }

    // The line replaces the list the state starts with, and without names it leaves the driver no
    // personality at all. As an empty list is thus a valid result, a flag and not the list tells
    // whether the line was seen.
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

    // The caller decides which paths are files of the machine.
    bool machine_path(const std::string& path) {
        // An empty answer from the check means the path is accepted; any other text is the error
        // message.
        if (!check_) return true;
        const std::string problem = check_(path);
        return problem.empty() || fail(problem);
    }

    // A node is a file and a directory is none: one path cannot be both,
    // nor lie below a node.
    bool fits_machine(const std::string& path, bool is_node) {
        // Strictly below, by whole names: "/a/b" is below "/a", but "/ab" is not, nor is "/a"
        // itself.
        const auto below = [](const std::string& inner, const std::string& outer) {
            return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
        };
        // Equal paths are passed over when the new one is a node: node() has refused a repeated
        // node before it calls this.
        for (const auto& n : out_.nodes) {
            if (n.path == path && !is_node) return fail("'" + path + "' is a node of the machine");
            if (below(path, n.path)) return fail("'" + path + "' is below the node " + n.path);
        }
        if (is_node) {
            // The same conflict seen from the other side: something declared earlier lies below
            // the new node or is the directory it names. With both tests the order of dir and node
            // lines makes no difference.
            const bool directory = std::any_of(out_.dirs.begin(), out_.dirs.end(), [&](const std::string& d) {
                return d == path || below(d, path);
            }) || std::any_of(out_.nodes.begin(), out_.nodes.end(), [&](const node_decl& n) { return below(n.path, path); });
            // Every machine has these.
            const std::string run_dir(machine_run_dir);
            // The device directory itself and each parent of the run directory have to stay
            // directories, even when no dir line names them.
            if (directory || path == machine_dev_dir || below(run_dir, path))
                return fail("'" + path + "' is a directory of the machine");
        }
        // Measures each name between slashes by itself. "/dev/md0" gives lengths 0, 3 and 3; the
        // empty piece before the leading slash does no harm.
        for (size_t start = 0; start < path.size();) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end - start > name_max)
                return fail("'" + path + "' has a name longer than " + std::to_string(name_max) + " bytes");
            start = end + 1;
        }
        return true;
    }

    // Giving a directory twice is no error; only a clash with a node is.
    bool dir(const std::vector<word>& w) {
        if (w.size() != 2) return fail("expected: dir PATH");
        if (!machine_path(w[1].text) || !fits_machine(w[1].text, false)) return false;
        out_.dirs.push_back(w[1].text);
        return true;
    }

    // Paths must differ, but several nodes may carry the same device number, as on a real machine.
    // The type keeps its default unless the fifth word is "char".
    bool node(const std::vector<word>& w) {
        if (w.size() != 4 && w.size() != 5) return fail("expected: node PATH MAJOR MINOR [char]");
        node_decl n;
        n.path = w[1].text;
        if (!machine_path(n.path)) return false;
        if (!parse_decimal(w[2].text, n.major) || n.major > max_major) return fail("bad major number '" + w[2].text + "'");
        if (!parse_decimal(w[3].text, n.minor) || n.minor > max_minor) return fail("bad minor number '" + w[3].text + "'");
        if (w.size() == 5) {
            if (w[4].text != "char") return fail("expected 'char' after the minor number, not '" + w[4].text + "'");
            n.type = 'c';
        }
        for (const auto& other : out_.nodes)
            if (other.path == n.path) return fail("node " + n.path + " given twice");
        if (!fits_machine(n.path, true)) return false;
        out_.nodes.push_back(n);
        return true;
    }

    // A device's size, given once.
    bool add_device(const device_decl& d, int at) {
        // Device lines and the size= of member lines both end here, so a block device sized in
        // both ways is refused, even if the sizes agree. The type is part of the key: block 8:1
        // and character 8:1 may each have a size.
        for (const auto& o : out_.devices)
            if (o.type == d.type && o.major == d.major && o.minor == d.minor)
                return fail("device " + std::to_string(d.major) + ":" + std::to_string(d.minor) + " given a size twice",
                            at);
        // The two lists must grow together: run() finds the line of a device by its index.
        out_.devices.push_back(d);
        device_lines_.push_back(at != 0 ? at : line_);
        return true;
    }

    // A device needs no node and no member: the line only records a size for a number and type.
    bool device(const std::vector<word>& w) {
        if (w.size() != 3 && w.size() != 4) return fail("expected: device MAJOR:MINOR size=SIZE [char]");
        device_decl d;
        if (!parse_device_number(w[1].text, d.major, d.minor)) return fail("bad device number '" + w[1].text + "'");
        const auto [key, value, has_value] = split_option(w[2].text);
        if (key != "size" || !has_value) return fail("expected size=SIZE, not '" + w[2].text + "'");
        if (!parse_device_size(value, d.size)) return fail("bad size '" + std::string(value) + "' (bytes, K, M, G or T; a multiple of 512)");
        if (w.size() == 4) {
            if (w[3].text != "char") return fail("expected 'char' after the size, not '" + w[3].text + "'");
            d.type = 'c';
        }
        return add_device(d, 0);
    }

    // One option of an array line.
    bool array_option(array& a, const std::string& opt, bool& has_disks, bool& stopped) {
        // Handles one option; has_disks and stopped go back to array_line, as they are not part of
        // the array. A flag written with a value, such as "inactive=1", matches no branch and ends
        // as unknown, and so does a bare "disks". The bare "bitmap" must be tested before the
        // general one, which does not look at has_value. A repeated option overrides the earlier
        // one.
        const auto [key, value, has_value] = split_option(opt);
        if (key == "inactive" && !has_value) a.inactive = true;
        else if (key == "stopped" && !has_value) stopped = true;
        else if (key == "broken" && !has_value) a.broken = true;
        else if (key == "recovery" && has_value) {
            if (value != "held") return fail("recovery must be held, not '" + value + "'");
            a.recovery_held = true;
        }
        else if (key == "bitmap" && !has_value) a.bitmap = "1/1 pages [4KB], 65536KB chunk";
        else if (key == "bitmap") a.bitmap = value;
        else if (key == "metadata" && has_value) {
            // The limits that depend on the metadata are checked in array_line after the last
            // option, so metadata= may stand anywhere among them.
            const auto version = metadata_from_name(value);
            if (!version) return fail("unknown metadata '" + value + "'");
            a.metadata = *version;
        } else if (key == "blocks" && has_value) {
            if (!parse_decimal(value, a.blocks)) return fail("bad number in '" + opt + "'");
        } else if (key == "disks" && has_value) {
            // disks=0 counts as given too: settle_slots then keeps 0 and derives no count from the
            // members.
            if (!parse_decimal(value, a.raid_disks) || a.raid_disks < 0) return fail("bad number in '" + opt + "'");
            has_disks = true;
        } else if (key == "chunk" && has_value) {
            // max_chunk is 2097151 KiB, which is 2147482624 bytes; one KiB more would be 2^31 and
            // overflow a signed 32-bit int.
            if (!parse_decimal(value, a.chunk) || a.chunk < 0 || a.chunk > max_chunk)
                return fail("bad number in '" + opt + "'");
        } else if (key == "algorithm" && has_value) {
            if (!parse_decimal(value, a.algorithm)) return fail("bad number in '" + opt + "'");
        } else if (key == "uuid" && has_value) {
            if (!parse_uuid(value, a.uuid))
                return fail("bad uuid '" + value + "' (four groups of eight hex digits joined by ':')");
            // Each given_ flag keeps derive_identity from overwriting the value set here when the
            // array ends.
            given_.uuid = true;
        } else if (key == "name" && has_value) {
            if (value.size() > max_name) return fail("name '" + value + "' longer than 32 bytes");
            a.name = value;
            given_.name = true;
        } else if (key == "ctime" && has_value) {
            // This is the 40-bit limit. The narrower one of 0.90 waits for array_line, since
            // metadata= may come after ctime=.
            if (!parse_decimal(value, a.ctime) || a.ctime > max_ctime) return fail("bad time in '" + opt + "'");
            given_.ctime = true;
        } else if (key == "events" && has_value) {
            if (!parse_decimal(value, a.events)) return fail("bad number in '" + opt + "'");
            given_.events = true;
        } else if (key == "layout" && has_value) a.layout = value;
        else if (key == "detail" && has_value) a.detail = value;
        else if (key == "progress" && has_value) a.progress = value;
        else if (key == "readonly" && has_value) {
            // A word that stands for the writable mode is refused as well, not just an unknown
            // one.
            const auto mode = read_only_from_name(value);
            if (!mode || *mode == read_only_mode::writable)
                return fail("readonly must be auto or yes, not '" + value + "'");
            a.read_only = *mode;
        } else return fail("unknown array option '" + opt + "'");
        return true;
    }

    // Settles the array before it, then reads this one. The new array stays at the back of
    // out_.driver.arrays while its member lines come, whatever other directives stand between
    // them.
    bool array_line(const std::vector<word>& w) {
        if (!finish_array()) return false;
        // Must come after finish_array, which still needs the flags of the array before; without
        // the reset, a uuid= on one array would keep the next from getting a derived UUID.
        given_ = {};
        if (w.size() < 3) return fail("expected: array mdN PERSONALITY [OPTION...]");
        array a;
        if (!parse_array_name(w[1].text, a.number)) return fail("bad array name '" + w[1].text + "'");
        if (!valid_name(w[2].text) || w[2].text.find('=') != std::string::npos)
            return fail("bad personality '" + w[2].text + "'");
        // Runs before the options, so that an option setting the same field has the last word.
        set_personality(a, w[2].text);
        bool has_disks = false;
        bool stopped = false;
        for (size_t i = 3; i < w.size(); ++i)
            if (!array_option(a, w[i].text, has_disks, stopped)) return false;
        // These checks come after the whole line is read, so they see the final metadata whatever
        // the order of the options.
        if (a.raid_disks > max_descriptors(a))
            return fail("disks=" + std::to_string(a.raid_disks) + " beyond the " + std::to_string(max_descriptors(a)) +
                        " slots of metadata " + std::string(metadata_name(a.metadata)));
        // 0.90 keeps no name and 32 bits of time.
        if (given_.name && a.persistent_090()) return fail("name= needs metadata 1.0, 1.1 or 1.2");
        // 0xffffffff is 4294967295, the last second an unsigned 32-bit time can hold.
        if (given_.ctime && a.persistent_090() && a.ctime > 0xffffffff)
            return fail("ctime=" + std::to_string(a.ctime) + " beyond the 32 bits of metadata 0.90");
        // A stopped array may share its number with any other: the number
        // is no more than what its superblocks were last written under.
        if (!stopped && !running_numbers_.insert(a.number).second)
            return fail("array md" + std::to_string(a.number) + " given twice");
        // Taken before the push, size() is the index the array is about to get: with two arrays
        // present, the new one is number 2.
        if (stopped) stopped_.insert(out_.driver.arrays.size());
        out_.driver.arrays.push_back(a);
        // Set this late because finish_array above still needed the value of the array before;
        // settle_slots reads it once the members are known.
        has_disks_ = has_disks;
        return true;
    }

    // Checks what a line can show by itself and puts the member into pending_. Everything that
    // depends on other members or on nodes waits for finish_members.
    bool member_line(const std::vector<word>& w) {
        if (out_.driver.arrays.empty()) return fail("member before any array");
        if (w.size() < 2) return fail("expected: member NAME [OPTION...]");
        pending_member p;
        p.line = line_;
        p.m.name = w[1].text;
        if (!valid_name(p.m.name)) return fail("bad member name '" + p.m.name + "'");
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string& opt = w[i].text;
            const auto [key, value, has_value] = split_option(opt);
            if (key == "dev" && has_value) {
                if (!parse_device_number(value, p.m.major, p.m.minor)) return fail("bad device number '" + value + "'");
                p.has_dev = true;
            } else if (key == "desc" && has_value) {
                if (!parse_decimal(value, p.m.desc) || p.m.desc < 0) return fail("bad number in '" + opt + "'");
                p.has_desc = true;
            } else if (key == "role" && has_value) {
                if (!parse_decimal(value, p.m.role) || p.m.role < 0) return fail("bad number in '" + opt + "'");
                p.has_role = true;
            } else if (key == "size" && has_value) {
                if (!parse_device_size(value, p.size))
                    return fail("member " + p.m.name + ": bad size '" + std::string(value) +
                                "' (bytes, K, M, G or T; a multiple of 512)");
            } else if (key == "number" && has_value) {
                // Refused by range alone; unlike desc and role, this number is not compared with
                // that of other members.
                if (!parse_decimal(value, p.m.number) || p.m.number >= 1920) return fail("bad number in '" + opt + "'");
            } else if (key == "events" && has_value) {
                uint64_t events = 0;
                if (!parse_decimal(value, events)) return fail("bad number in '" + opt + "'");
                p.m.events = events;
            } else if (key == "uuid" && has_value) {
                if (!parse_uuid(value, p.m.uuid))
                    return fail("member " + p.m.name + ": bad uuid '" + value +
                                "' (four groups of eight hex digits joined by ':')");
            } else if (key == "faulty" && !has_value) p.m.faulty = true;
            else if (key == "spare" && !has_value) p.spare = true;
            else if (key == "write-mostly" && !has_value) p.m.write_mostly = true;
            else if (key == "journal" && !has_value) p.m.journal = true;
            else if (key == "replacement" && !has_value) p.m.replacement = true;
            else if (key == "recovering" && !has_value) p.m.recovering = true;
            else return fail("unknown member option '" + opt + "'");
        }
        // Conflicts are tested after the loop, so the options may come in any order.
        if (p.spare && (p.has_role || p.m.faulty)) return fail("a spare has no role and is not faulty");
        if (p.m.recovering && (p.spare || p.m.faulty || p.m.journal || p.m.replacement))
            return fail("a recovering member holds a slot: it is no spare, faulty, journal or replacement");
        // The array line has been read completely by now, so its recovery= is known; the last
        // array is the one this member joins.
        if (p.m.recovering && !out_.driver.arrays.back().recovery_held)
            return fail("a recovering member needs recovery=held on its array");
        pending_.push_back(p);
        return true;
    }

    // The array's identity once its members are known.
    bool finish_array() {
        // The first array line has no array before it to settle.
        if (out_.driver.arrays.empty()) return true;
        // The members come first because derive_identity builds its seed from their names and
        // device numbers, and those may be filled in from nodes only here. For md0 with sda1 at
        // 8:1 and sdb1 at 8:17 the seed is "md0 sda1=8:1 sdb1=8:17"; changing a member changes the
        // derived UUID and time.
        if (!finish_members()) return false;
        array& a = out_.driver.arrays.back();
        derive_identity(a, given_);
        return true;
    }

    // Defaults and checks that need the whole member list of an array.
    // The kernel's limits of a member's descriptor number and role, with
    // descs numbers taken before it.
    bool within_limits(const array& a, const pending_member& p, size_t descs) {
        const member& m = p.m;
        // With 0.90 metadata a member out of sync is numbered after the
        // slots (super_90_sync), which may pass the 27 descriptors.
        const bool out_of_sync = p.spare || m.faulty || m.journal || m.replacement || m.recovering;
        // With 27 descriptors and disks=4 the limit for a spare is 31, so its number may go up to
        // 30, while a member in sync ends at 26. raid_disks is what the array line left here:
        // settle_slots has not run yet.
        const int limit = max_descriptors(a) + (a.persistent_090() && out_of_sync ? a.raid_disks : 0);
        if (m.desc >= limit)
            return fail("member " + m.name + ": descriptor number " + std::to_string(m.desc) + " beyond the " +
                            std::to_string(limit) + " of metadata " + std::string(metadata_name(a.metadata)),
                        p.line);
        // The numbers may pass the descriptor count, so they do not bound how many members there
        // are. With 27 already taken, the next member is refused here.
        if (a.persistent_090() && static_cast<int>(descs) >= max_descriptors(a))
            return fail("member " + m.name + ": more than " + std::to_string(max_descriptors(a)) +
                            " members for metadata 0.90",
                        p.line);
        if (p.has_role && m.role >= max_descriptors(a))
            return fail("member " + m.name + ": role " + std::to_string(m.role) + " beyond the " +
                            std::to_string(max_descriptors(a)) + " slots of metadata " + std::string(metadata_name(a.metadata)),
                        p.line);
        return true;
    }

    // The device number of a member given none: its node's in /dev.
    bool device_from_node(pending_member& p) {
        // Searches the nodes known when the array ends, so a node line may follow the member line
        // as long as it comes before the next array line. Paths are unique among nodes, hence at
        // most one matches.
        member& m = p.m;
        const node_decl* n = nullptr;
        for (const auto& d : out_.nodes)
            if (d.path == "/dev/" + m.name) n = &d;
        if (n == nullptr)
            return fail("member " + m.name + ": no device number (give dev=MAJOR:MINOR or a node /dev/" +
                            m.name + ")",
                        p.line);
        m.major = n->major;
        m.minor = n->minor;
        return true;
    }

    // Whether the member's device is free: the kernel lets one array claim
    // a device, once. What running arrays claimed is kept by name and by
    // number (claim_members), so that a machine of many arrays reads in
    // time linear in its size; a clash with both names the first member of
    // them, as a walk of the arrays in order would find it.
    bool unclaimed(const array& a, const pending_member& p) {
        // p must be an element of pending_, as the last loop walks up to its address, and its
        // device number must be settled already.
        const member& m = p.m;
        // Writes the message and returns false. A clash of names is reported as such even when the
        // device numbers agree too.
        const auto clash = [&](const member& o, int number) {
            const std::string where = " of md" + std::to_string(number) + " already";
            if (o.name == m.name) return fail("member " + m.name + ": a member" + where, p.line);
            return fail("member " + m.name + ": device " + std::to_string(m.major) + ":" + std::to_string(m.minor) +
                            " is " + o.name + where,
                        p.line);
        };
        // A stopped array's devices are free: another may hold them.
        if (!is_stopped(out_.driver.arrays.size() - 1)) {
            // The earlier of the two claims wins. If sda1 (8:1) was claimed first and sdb1 (8:17)
            // second, a new member sdb1 with dev=8:1 finds the name at order 1 and the number at
            // order 0, and the error says that device 8:1 is sda1.
            const claim* first = nullptr;
            if (const auto by_name = claimed_names_.find(m.name); by_name != claimed_names_.end()) first = &by_name->second;
            if (const auto by_number = claimed_devices_.find({m.major, m.minor}); by_number != claimed_devices_.end())
                if (first == nullptr || by_number->second.order < first->order) first = &by_number->second;
            if (first != nullptr)
                return clash(out_.driver.arrays[first->array].members[first->member], out_.driver.arrays[first->array].number);
        }
        // Members of the same array are compared for stopped arrays too: no array holds one device
        // twice. Only those before p are looked at, so the later line gets the error.
        for (const pending_member* q = pending_.data(); q != &p; ++q)
            if (q->m.name == m.name || (q->m.major == m.major && q->m.minor == m.minor)) return clash(q->m, a.number);
        return true;
    }

    // The members of the array just read claim their devices, unless it is stopped.
    void claim_members() {
        // Expects settle_slots to have filled the members, and the array to be still the last one.
        const size_t index = out_.driver.arrays.size() - 1;
        if (is_stopped(index)) return;
        const auto& members = out_.driver.arrays[index].members;
        for (size_t i = 0; i < members.size(); ++i) {
            // claims_ goes on counting across arrays, so a lower order means a place earlier in
            // the scenario.
            const claim c{index, i, claims_++};
            claimed_names_.emplace(members[i].name, c);
            claimed_devices_.emplace(std::make_pair(members[i].major, members[i].minor), c);
        }
    }

    // The array's slots from its members' roles, and its members in place.
    bool settle_slots(array& a) {
        // The count is the larger of two: the members that have a role or are faulty, and the
        // highest role plus one. Roles 0 and 1 with a faulty member without a role give 3; roles 0
        // and 3 alone give 4, with two slots empty.
        int disks = 0;
        for (const auto& p : pending_)
            if (p.m.role >= 0 || (p.m.faulty && !p.spare)) ++disks;
        for (const auto& p : pending_) disks = std::max(disks, p.m.role + 1);
        // disks= on the array line wins over the derived count.
        if (!has_disks_) a.raid_disks = disks;
        for (const auto& p : pending_) {
            // Can fail only with disks= given: a derived count is above every role.
            if (p.m.role >= a.raid_disks)
                return fail("member " + p.m.name + ": role " + std::to_string(p.m.role) + " beyond disks=" +
                                std::to_string(a.raid_disks),
                            p.line);
            // Two members may name the same role as long as they do not both hold the slot, as
            // when one of them has failed.
            for (const auto& q : pending_)
                if (&q != &p && q.m.role == p.m.role && p.m.role >= 0 && holds_slot(p.m) && holds_slot(q.m))
                    return fail("member " + p.m.name + ": role " + std::to_string(p.m.role) + " taken", p.line);
            // Keeps the order of the member lines; a claim's member index refers to this order.
            a.members.push_back(p.m);
        }
        return true;
    }

    // Settles each pending member in turn: descriptor number, limits, device number, claim, size,
    // role. Then it derives the slots and registers the claims. An array without members keeps
    // what its own line gave.
    bool finish_members() {
        array& a = out_.driver.arrays.back();
        if (pending_.empty()) return true;
        std::set<int> descs;
        std::set<std::string> names;
        int next_desc = 0;
        for (auto& p : pending_) {
            member& m = p.m;
            if (!p.has_desc) {
                while (descs.count(next_desc) != 0) ++next_desc;
                // The lowest number free among the members before this one: with the second of
                // three given desc=5, they get 0, 5 and 1. Numbers given further down are not
                // looked ahead for, so a later desc=0 is refused as taken.
                m.desc = next_desc;
            }
            // Called before the insertion below, so that descs.size() counts the earlier members
            // alone.
            if (!within_limits(a, p, descs.size())) return false;
            if (!descs.insert(m.desc).second)
                return fail("member " + m.name + ": descriptor number " + std::to_string(m.desc) + " taken", p.line);
            if (!names.insert(m.name).second) return fail("member " + m.name + " given twice", p.line);
            // Has to come before unclaimed() and add_device(), which both go by the device number.
            if (!p.has_dev && !device_from_node(p)) return false;
            if (!unclaimed(a, p)) return false;
            // A size of 0 means that the line gave none. The device is recorded as a block device
            // under the member's line.
            if (p.size != 0 && !add_device({'b', m.major, m.minor, p.size}, p.line)) return false;
            // Without role=, a member takes its descriptor number as its role, so the third plain
            // member gets slot 2. A spare gets -1, and so does a faulty member whose line names no
            // role; a journal keeps the role it started with.
            if (p.spare) m.role = -1;
            else if (!p.has_role && !m.faulty && !m.journal) m.role = m.desc;
            if (m.faulty && !p.has_role) m.role = -1;
        }
        if (!settle_slots(a)) return false;
        // After settle_slots, since the claims index the array's member list, and before the next
        // array is read, which checks against them.
        claim_members();
        pending_.clear();
        // A recovery under way shows its progress unless the scenario says how far it is;
        // a read-only array runs none, its members wait.
        const bool recovering = std::any_of(a.members.begin(), a.members.end(), [](const member& m) { return m.recovering; });
        // The line is made from the array as settled above, with its slot count and members in
        // place; a progress= from the scenario is kept.
        if (recovering && a.progress.empty() && a.read_only == read_only_mode::writable) a.progress = recovery_line(a);
        return true;
    }

    // The number of words and the second word choose the form; a line that fits none gets the
    // message with all of them. Faults are added to a list, so several lines may stand side by
    // side.
    bool inject(const std::vector<word>& w) {
        state& s = out_.driver;
        if (w.size() == 3 && w[1].text == "mdstat" && w[2].text == "unreadable") {
            s.mdstat_unreadable = true;
            return true;
        }
        if ((w.size() == 4 || w.size() == 5) && w[1].text == "request") {
            request_fault f;
            const auto number = simulated_request(w[2].text);
            if (!number) return fail("unknown request '" + w[2].text + "'");
            f.request = *number;
            const auto e = errno_from_name(w[3].text);
            if (!e || *e > 4095) return fail("unknown errno '" + w[3].text + "'");
            f.error = *e;
            if (w.size() == 5) {
                if (w[4].text != "once" && w[4].text != "always")
                    return fail("expected once or always, not '" + w[4].text + "'");
                // Without a fifth word the fault keeps the default of its record.
                f.always = w[4].text == "always";
            }
            s.request_faults.push_back(f);
            return true;
        }
        if ((w.size() == 4 || w.size() == 5) && w[1].text == "read") {
            read_fault_rule r;
            // The device need not belong to a member or have a node: only its number is checked.
            // "empty" takes no count, while "eintr" needs one, and 0 is accepted.
            if (!parse_device_number(w[2].text, r.major, r.minor)) return fail("bad device number '" + w[2].text + "'");
            if (w.size() == 4 && w[3].text == "empty") r.no_data = true;
            else if (w.size() == 5 && w[3].text == "eintr") {
                if (!parse_decimal(w[4].text, r.interrupts) || r.interrupts < 0)
                    return fail("bad count '" + w[4].text + "'");
            } else return fail("expected: inject read MAJOR:MINOR empty|eintr COUNT");
            s.read_faults.push_back(r);
            return true;
        }
        return fail("expected: inject request NAME ERRNO [once|always], inject read MAJOR:MINOR empty|eintr COUNT, "
                    "or inject mdstat unreadable");
    }

    // Passes on the words after the directive, the device number first. A device may have one
    // behaviour, so a second line for the same number is refused rather than merged.
    bool behave(const std::vector<word>& w) {
        std::vector<std::string> words;
        for (size_t i = 1; i < w.size(); ++i) words.push_back(w[i].text);
        std::string problem;
        const auto b = parse_behaviour(words, problem);
        if (!b) return fail(problem);
        if (behaviour_of(out_.driver, b->major, b->minor) != nullptr)
            return fail("device " + words[0] + " given a behaviour twice");
        out_.driver.behaviours.push_back(*b);
        return true;
    }

    // The duration is written straight into the state; if it cannot be read, the whole scenario is
    // refused, so no half-read value gets out.
    bool clock(const std::vector<word>& w) {
        if (seen_clock_) return fail("clock given twice");
        seen_clock_ = true;
        if (w.size() != 3 || w[1].text != "ahead" || !parse_clock_duration(w[2].text, out_.driver.clock_ahead_ms))
            return fail("expected: clock ahead DURATION (250ms, 90s, 5m, 2h or 1d, at most 3650d)");
        return true;
    }

    // A repeated line replaces the number given before.
    bool generation(const std::vector<word>& w) {
        if (w.size() != 2 || !parse_decimal(w[1].text, out_.driver.generation))
            return fail("expected: generation NUMBER");
        return true;
    }

    const std::string& file_;
    std::string& error_;
    const path_check& check_;
    // Moved back by run() when a check at the end concerns an earlier line.
    int line_ = 0;
    bool seen_clock_ = false;
    // While reading, driver.arrays holds the stopped arrays as well; run() separates them at the
    // end.
    scenario out_;
    // The members of the array being read; emptied when it is settled, so that none passes to the
    // next.
    std::vector<pending_member> pending_;
    std::vector<int> device_lines_;  // where each of out_.devices was given
    std::set<size_t> stopped_;       // which of out_.driver.arrays are stopped ones
    bool is_stopped(size_t i) const { return stopped_.count(i) != 0; }
    std::set<int> running_numbers_;  // the numbers of the arrays that are not stopped
    // A member of a running array, by where it is, and in the order claimed.
    struct claim {
        // Indexes and not pointers: arrays grows with each array line, which may move its
        // elements.
        size_t array = 0;
        size_t member = 0;
        size_t order = 0;
    };
    std::unordered_map<std::string, claim> claimed_names_;
    // Ordered, as the standard library has no hash for a pair.
    std::map<std::pair<unsigned, unsigned>, claim> claimed_devices_;
    size_t claims_ = 0;
    identity_given given_;           // of the array being read
    // Whether the line of the array being read gave disks=.
    bool has_disks_ = false;
    bool seen_personalities_ = false;
};

}  // namespace

// On failure the result is empty and error holds the first problem as "file:line: message"; on
// success error is left as it was.
std::optional<scenario> parse_scenario(std::string_view text, const std::string& file, std::string& error,
                                       const path_check& check) {
    parser p(file, error, check);
    return p.run(text);
}

}  // namespace mdsim
