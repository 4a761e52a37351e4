// SPDX-License-Identifier: GPL-2.0-or-later
#include "records.h"

#include <charconv>
#include <cstring>

namespace mdsim {

// The pointer aims into the arrays vector, so adding or removing an array can leave it dangling;
// null when no array has the number.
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
    // Not a known name, so the whole text must be a positive decimal: "5" gives 5, while "0",
    // "-5", "5x" and empty text give nullopt.
    int value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec == std::errc() && end == name.data() + name.size() && value > 0) return value;
    return std::nullopt;
}

// An error without a name becomes its decimal digits, which errno_from_name reads back when
// positive.
std::string errno_name(int error) {
    const char* n = strerrorname_np(error);
    return n != nullptr ? n : std::to_string(error);
}

int max_descriptors(const array& a) {
    // 0.90 superblocks hold MD_SB_DISKS descriptors; 1.x ones up to
    // (4096-256)/2 (md.c:super_1_load), which bounds the others here too.
    return a.persistent_090() ? 27 : 1920;
}

}  // namespace mdsim
