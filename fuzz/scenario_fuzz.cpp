// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated md driver's scenario parser on any bytes: no crash, a failure is
// reported as "FILE:LINE: message", and an accepted scenario writes a state
// that loads back to the same machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/mdstat_text.h"
#include "model/scenario_text.h"
#include "model/state.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "scenario_fuzz: %s\n", what.c_str());
    std::abort();
}

// The first part of the machine that differs, named.
std::string difference(const mdsim::state& a, const mdsim::state& b) {
    if (a == b) return "";
    for (size_t i = 0; i < a.arrays.size() && i < b.arrays.size(); ++i)
        if (a.arrays[i] != b.arrays[i]) return "array md" + std::to_string(a.arrays[i].number);
    return "state";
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
