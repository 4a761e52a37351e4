// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a scenario: the driver's state as the state file keeps it, and a
// whole scenario as text that reads back to the same records.
#include "model/scenario_text.h"

#include <string>
#include <vector>

#include "model/driver_rules.h"
#include "model/scenario_words.h"
#include "model/superblock.h"

namespace mdsim {

namespace {

// The lines of an array and of its members.
void format_one_array(std::string& out, const array& a, bool stopped) {
    const std::string_view word = personality_name(a);
    out += "array md" + std::to_string(a.number) + " " + std::string(word.empty() ? no_personality : word) +
           " metadata=" + std::string(metadata_name(a.metadata)) +
           " blocks=" + std::to_string(a.blocks) + " disks=" + std::to_string(a.raid_disks);
    if (stopped) out += " stopped";
    if (a.inactive) out += " inactive";
    if (a.broken) out += " broken";
    if (a.recovery_held) out += " recovery=held";
    if (a.read_only != read_only_mode::writable) out += " readonly=" + std::string(read_only_name(a.read_only));
    if (a.bitmap) out += " bitmap=" + quote(*a.bitmap);
    if (a.chunk >= 0) out += " chunk=" + std::to_string(a.chunk);
    if (a.algorithm != 2) out += " algorithm=" + std::to_string(a.algorithm);
    if (a.layout != "2 near-copies") out += " layout=" + quote(a.layout);
    if (a.detail) out += " detail=" + quote(*a.detail);
    if (!a.progress.empty()) out += " progress=" + quote(a.progress);
    // The superblocks' identity of the array ends its line.
    out += " uuid=" + format_uuid(a.uuid);
    if (!a.persistent_090()) out += " name=" + as_word(a.name);
    out += " ctime=" + std::to_string(a.ctime) + " events=" + std::to_string(a.events);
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
        if (m.number >= 0) out += " number=" + std::to_string(m.number);
        if (m.events) out += " events=" + std::to_string(*m.events);
        if (m.uuid != std::array<uint8_t, 16>{}) out += " uuid=" + format_uuid(m.uuid);
        out += "\n";
    }
}

void format_arrays(std::string& out, const std::vector<array>& list, bool stopped) {
    for (const auto& a : list) format_one_array(out, a, stopped);
}

}  // namespace

std::string format_array(const array& a) {
    std::string out;
    format_one_array(out, a, false);
    return out;
}

std::string format_state(const state& s) {
    std::string out = "generation " + std::to_string(s.generation) + "\npersonalities";
    for (const auto& p : s.personalities) out += " " + p;
    out += "\n";
    format_arrays(out, s.arrays, false);
    format_arrays(out, s.stopped, true);
    for (const auto& f : s.request_faults)
        out += "inject request " + request_name(f.request) + " " + errno_name(f.error) + (f.always ? " always" : " once") + "\n";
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
    for (const auto& d : sc.devices)
        out += "device " + std::to_string(d.major) + ":" + std::to_string(d.minor) + " size=" + std::to_string(d.size) +
               (d.type == 'c' ? " char\n" : "\n");
    return out + format_state(sc.driver);
}

}  // namespace mdsim
