// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/state.h"

#include <charconv>
#include <iterator>
#include <cstring>

namespace mdsim {

// Finds arrays by number and converts between the scenario's words and the model's values,
// checking ranges on the way. The lookups by name give nullopt for an unknown word. The parse
// functions return false instead, and may have written their output by then, so use it only after
// true. find searches the running arrays, not the stopped ones, and its pointer lasts until that
// vector changes.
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
    // No name matched, so a plain number is tried: 5 is taken, while 5x, 0 and -5 are refused.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec == std::errc() && end == name.data() + name.size() && value > 0) return value;
    return std::nullopt;
}

std::string errno_name(int error) {
    const char* n = strerrorname_np(error);
    return n != nullptr ? n : std::to_string(error);
}

std::optional<metadata_version> metadata_from_name(std::string_view name) {
    for (size_t i = 0; i < std::size(metadata_names); ++i)
        if (metadata_names[i] == name) return static_cast<metadata_version>(i);
    return std::nullopt;
}

std::optional<read_only_mode> read_only_from_name(std::string_view name) {
    for (size_t i = 0; i < std::size(read_only_names); ++i)
        if (read_only_names[i] == name) return static_cast<read_only_mode>(i);
    return std::nullopt;
}

std::string_view personality_name(const array& a) {
    return a.personality == personality_kind::other ? std::string_view(a.other_personality) : a.traits().name;
}

array array_without_devices(int number) {
    array a;
    a.number = number;
    a.inactive = true;
    a.blocks = 0;
    a.metadata = metadata_version::v0_90;
    return a;
}

void set_personality(array& a, std::string_view word) {
    // Stops before the last row, which stands for other and has no name to match.
    for (size_t i = 0; i + 1 < std::size(personality_table); ++i) {
        if (personality_table[i].name == word) {
            a.personality = static_cast<personality_kind>(i);
            // Arrays are compared field by field, so a leftover word would make equal arrays
            // differ.
            a.other_personality.clear();
            return;
        }
    }
    a.personality = personality_kind::other;
    a.other_personality = word == no_personality ? std::string_view() : word;
}

bool parse_array_name(std::string_view text, int& number) {
    // The digits must fill the rest: md0 passes, md and md1p1 do not.
    return text.starts_with("md") && parse_decimal(text.substr(2), number) && number <= max_array_number;
}

bool parse_device_number(std::string_view text, unsigned& major, unsigned& minor) {
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && parse_decimal(text.substr(0, colon), major) &&
           parse_decimal(text.substr(colon + 1), minor) && major <= max_major && minor <= max_minor;
}

bool parse_device_size(std::string_view text, uint64_t& bytes) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: break;
        }
    }
    // A lone K leaves an empty text, which parse_decimal refuses.
    if (shift != 0) text.remove_suffix(1);
    uint64_t value = 0;
    // Checked before the shift so that it cannot overflow: with K the largest value is 2^53 - 1,
    // which keeps the bytes below 2^63.
    if (!parse_decimal(text, value) || value > (uint64_t{1} << (63 - shift)) - 1) return false;
    bytes = value << shift;
    // 1K gives 1024 and passes; 1000 is stored in bytes but refused.
    return bytes % 512 == 0;
}

int max_descriptors(const array& a) {
    // 0.90 superblocks hold MD_SB_DISKS descriptors; 1.x ones up to
    // (4096-256)/2 (md.c:super_1_load), which bounds the others here too.
    return a.persistent_090() ? 27 : 1920;
}

}  // namespace mdsim
