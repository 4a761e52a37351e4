// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a scenario: the driver's state as the state file keeps it, and a
// whole scenario as text that reads back to the same records.
#include "model/scenario_text.h"

#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "model/device_behaviours.h"
#include "model/machine_clock.h"
#include "model/driver_rules.h"
#include "model/scenario_words.h"
#include "model/superblock.h"

namespace mdsim {

namespace {

// Appends pieces and decimals to a text without temporaries: a machine's
// state is written at every change.
struct text_out {
    // Held by reference: the caller's string grows in place and must outlive this object.
    std::string& out;
    text_out& operator<<(std::string_view piece) {
        out.append(piece);
        return *this;
    }
    template <typename Number>
        requires std::is_integral_v<Number>
    text_out& operator<<(Number n) {
        // Room for the longest 64-bit decimal, 20 characters with its sign, so to_chars cannot run
        // out of space and its error code is not looked at.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out.append(digits, static_cast<size_t>(end - digits));
        return *this;
    }
};

// The lines of an array and of its members.
void format_one_array(std::string& out, const array& a, bool stopped) {
    text_out t{out};
    // Empty for an array without a personality. The line then says none, which set_personality
    // turns back into the empty word.
    const std::string_view word = personality_name(a);
    t << "array md" << a.number << " " << (word.empty() ? no_personality : word) << " metadata="
      << metadata_name(a.metadata) << " blocks=" << a.blocks << " disks=" << a.raid_disks;
    // From here on an option is written only where it differs from the default in struct array, so
    // a plain array gives a short line.
    if (stopped) t << " stopped";
    if (a.inactive) t << " inactive";
    if (a.broken) t << " broken";
    if (a.recovery_held) t << " recovery=held";
    if (a.read_only != read_only_mode::writable) t << " readonly=" << read_only_name(a.read_only);
    // Tested for presence, not for content: a bitmap with empty text is still written, as
    // bitmap="", and stays distinct from no bitmap.
    if (a.bitmap) t << " bitmap=" << quote(*a.bitmap);
    if (a.chunk >= 0) t << " chunk=" << a.chunk;
    if (a.algorithm != 2) t << " algorithm=" << a.algorithm;
    // Quoted because a layout holds blanks; split_words joins the key and the quoted part into one
    // word.
    if (a.layout != "2 near-copies") t << " layout=" << quote(a.layout);
    if (a.detail) t << " detail=" << quote(*a.detail);
    if (!a.progress.empty()) t << " progress=" << quote(a.progress);
    // The superblocks' identity of the array ends its line.
    t << " uuid=" << format_uuid(a.uuid);
    // 0.90 arrays carry no set name, so the name is left out for them alone.
    if (!a.persistent_090()) t << " name=" << as_word(a.name);
    t << " ctime=" << a.ctime << " events=" << a.events << "\n";
    for (const auto& m : a.members) {
        t << "member " << m.name << " dev=" << m.major << ":" << m.minor << " desc=" << m.desc;
        // A member without a slot is called spare only when neither faulty nor journal explains
        // the missing slot; those two get their own words below.
        if (m.role >= 0) t << " role=" << m.role;
        else if (!m.faulty && !m.journal) t << " spare";
        if (m.faulty) t << " faulty";
        if (m.write_mostly) t << " write-mostly";
        if (m.journal) t << " journal";
        if (m.replacement) t << " replacement";
        if (m.recovering) t << " recovering";
        if (m.number >= 0) t << " number=" << m.number;
        // An optional, so a count of 0 is written too; its absence means the array's own count
        // holds.
        if (m.events) t << " events=" << *m.events;
        // All zero stands for a UUID derived from the array's, which needs no text.
        if (m.uuid != std::array<uint8_t, 16>{}) t << " uuid=" << format_uuid(m.uuid);
        t << "\n";
    }
}

void format_arrays(std::string& out, const std::vector<array>& list, bool stopped) {
    for (const auto& a : list) format_one_array(out, a, stopped);
}

}  // namespace

std::string format_array(const array& a) {
    std::string out;
    // Written as a running array, without the word stopped, whichever list the array came from.
    format_one_array(out, a, false);
    return out;
}

std::string format_state(const state& s) {
    std::string out = "generation " + std::to_string(s.generation) + "\npersonalities";
    for (const auto& p : s.personalities) out += " " + p;
    out += "\n";
    format_arrays(out, s.arrays, false);
    // Stopped arrays share the syntax of running ones; the word stopped on the array line alone
    // tells the two lists apart.
    format_arrays(out, s.stopped, true);
    for (const auto& f : s.request_faults)
        out += "inject request " + request_name(f.request) + " " + errno_name(f.error) + (f.always ? " always" : " once") + "\n";
    for (const auto& r : s.read_faults) {
        out += "inject read " + std::to_string(r.major) + ":" + std::to_string(r.minor);
        // The two kinds exclude each other: with no_data set, the interrupt count is not written.
        out += r.no_data ? " empty\n" : " eintr " + std::to_string(r.interrupts) + "\n";
    }
    if (s.mdstat_unreadable) out += "inject mdstat unreadable\n";
    for (const auto& b : s.behaviours) out += format_behaviour(b);
    if (s.clock_ahead_ms != 0) out += "clock ahead " + format_clock_duration(s.clock_ahead_ms) + "\n";
    return out;
}

std::string format_scenario(const scenario& sc) {
    std::string out;
    for (const auto& d : sc.dirs) out += "dir " + as_word(d) + "\n";
    for (const auto& n : sc.nodes) {
        out += "node " + as_word(n.path) + " " + std::to_string(n.major) + " " + std::to_string(n.minor);
        // Block is the default type, so only character devices are marked.
        out += n.type == 'c' ? " char\n" : "\n";
    }
    for (const auto& d : sc.devices)
        out += "device " + std::to_string(d.major) + ":" + std::to_string(d.minor) + " size=" + std::to_string(d.size) +
               (d.type == 'c' ? " char\n" : "\n");
    // The driver's state comes last, after the directories, nodes and devices of the machine.
    return out + format_state(sc.driver);
}

}  // namespace mdsim
