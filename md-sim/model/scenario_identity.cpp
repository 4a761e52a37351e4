// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/scenario_identity.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mdsim {

namespace {

// mdadm's create, on a machine without a host name of its own, names the
// array by its number.
std::string default_array_name(const array& a) { return std::to_string(a.number); }

// The event count of an array mdadm has just made.
uint64_t default_events(const array& a) { return a.persistent_090() ? 1 : 0; }

// FNV-1a over a value's bytes.
uint64_t fnv(uint64_t h, std::string_view bytes) {
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

}  // namespace

void derive_identity(array& a, const identity_given& given) {
    std::string seed = "md" + std::to_string(a.number);
    for (const auto& m : a.members)
        seed += " " + m.name + "=" + std::to_string(m.major) + ":" + std::to_string(m.minor);
    const uint64_t h1 = fnv(0xcbf29ce484222325ull, seed);
    const uint64_t h2 = fnv(h1, "uuid");
    if (!given.uuid)
        for (size_t i = 0; i < 8; ++i) {
            a.uuid[i] = static_cast<uint8_t>(h1 >> (8 * i));
            a.uuid[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
        }
    if (!given.ctime) a.ctime = 1672531200 + h1 % (365 * 86400);
    if (!given.name && !a.persistent_090()) a.name = default_array_name(a);
    if (!given.events) a.events = default_events(a);
}

}  // namespace mdsim
