// SPDX-License-Identifier: GPL-2.0-or-later
// The md stand-in's scenario parser on any bytes: no crash, a failure is
// reported as "FILE:LINE: message", and an accepted scenario writes a state
// that loads back to the same machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "scenario_fuzz: %s\n", what.c_str());
    std::abort();
}

bool same_member(const mdsim::member& a, const mdsim::member& b) {
    return a.name == b.name && a.major == b.major && a.minor == b.minor && a.desc == b.desc && a.role == b.role &&
           a.faulty == b.faulty && a.write_mostly == b.write_mostly && a.journal == b.journal &&
           a.replacement == b.replacement;
}

bool same_array(const mdsim::array& a, const mdsim::array& b) {
    if (a.members.size() != b.members.size()) return false;
    for (size_t i = 0; i < a.members.size(); ++i)
        if (!same_member(a.members[i], b.members[i])) return false;
    return a.number == b.number && a.personality == b.personality && a.metadata == b.metadata &&
           a.blocks == b.blocks && a.raid_disks == b.raid_disks && a.inactive == b.inactive &&
           a.read_only == b.read_only && a.bitmap == b.bitmap && a.detail == b.detail && a.progress == b.progress &&
           a.chunk == b.chunk && a.algorithm == b.algorithm && a.layout == b.layout;
}

// What tells the machine apart field by field; a difference is named.
std::string difference(const mdsim::state& a, const mdsim::state& b) {
    if (a.generation != b.generation) return "generation";
    if (a.personalities != b.personalities) return "personalities";
    if (a.arrays.size() != b.arrays.size()) return "number of arrays";
    for (size_t i = 0; i < a.arrays.size(); ++i)
        if (!same_array(a.arrays[i], b.arrays[i])) return "array md" + std::to_string(a.arrays[i].number);
    if (a.request_faults.size() != b.request_faults.size()) return "number of request faults";
    for (size_t i = 0; i < a.request_faults.size(); ++i) {
        const auto &x = a.request_faults[i], &y = b.request_faults[i];
        if (x.request != y.request || x.error != y.error || x.always != y.always) return "request fault";
    }
    if (a.read_faults.size() != b.read_faults.size()) return "number of read faults";
    for (size_t i = 0; i < a.read_faults.size(); ++i) {
        const auto &x = a.read_faults[i], &y = b.read_faults[i];
        if (x.major != y.major || x.minor != y.minor || x.no_data != y.no_data || x.interrupts != y.interrupts)
            return "read fault";
    }
    if (a.mdstat_unreadable != b.mdstat_unreadable) return "mdstat_unreadable";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto parsed = mdsim::parse_scenario(text, "input", error);
    if (!parsed) {
        if (error.rfind("input:", 0) != 0) broken("a refusal that does not name the file: " + error);
        return 0;
    }
    const mdsim::state& machine = parsed->driver;
    const std::string stored = mdsim::format_state(machine);
    const std::string shown = mdsim::render_mdstat(machine);

    std::string reload_error;
    const auto reloaded = mdsim::parse_scenario(stored, "state", reload_error);
    if (!reloaded) broken("the state written does not load: " + reload_error + "\n--- state\n" + stored);
    if (const std::string what = difference(machine, reloaded->driver); !what.empty())
        broken("the state loads back with another " + what + "\n--- state\n" + stored);
    if (mdsim::format_state(reloaded->driver) != stored) broken("the state loaded back is written otherwise");
    if (mdsim::render_mdstat(reloaded->driver) != shown) broken("the state loaded back shows another /proc/mdstat");
    return 0;
}
