// SPDX-License-Identifier: GPL-2.0-or-later
#include "mdstat_text.h"

#include <algorithm>

namespace mdsim {

namespace {

// Renders a state as the text of /proc/mdstat. After the personalities line, render_mdstat writes
// a block for each array shown: its members, its size and, while it is active, what
// personality_status adds; shows_slots decides which personalities get a slot map there. Arrays
// and members are walked from back to front, so the one stored last is printed first.
bool shows_slots(const std::string& p) {
    return p == "raid1" || p == "multipath" || p == "raid10" || p == "raid4" || p == "raid5" || p == "raid6";
}

// What the personality itself writes after the size (its status routine).
std::string personality_status(const array& a) {
    std::string out;
    // A negative chunk means none was given and yields the fallback; 0 is printed as it is.
    const auto chunk = [&](int fallback) { return std::to_string(a.chunk >= 0 ? a.chunk : fallback); };
    // A given detail replaces the personality's own text, and an empty one suppresses it; the slot
    // map below still follows.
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
            // Slots are counted, not members, so two in-sync members with the same role count
            // once. With raid_disks 3 and roles 0 and 2 in sync, the result is " [3/2] [U_U]".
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
                // Skips the marks below, or a faulty member without a role would also be shown as
                // a spare.
                out += "(F)";
                continue;
            }
            // In an inactive array even a member with a role is marked as a spare, unless it is a
            // journal.
            if ((m->role < 0 || !active) && !m->journal) out += "(S)";
            if (m->replacement) out += "(R)";
        }
        if (!a.members.empty()) out += "\n      " + std::to_string(a.blocks) + " blocks";
        if (a.metadata == "non-persistent") out += " super non-persistent";
        else if (a.metadata != "0.90") out += " super " + a.metadata;
        // The indent is written before it is known whether a progress or bitmap line follows. With
        // neither, a line of blanks remains, six for an active array and seven for an inactive
        // one; a bitmap brings its own newline.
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

}  // namespace mdsim
