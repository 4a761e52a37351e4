// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/mdstat_text.h"

#include <algorithm>

namespace mdsim {

namespace {

// What the personality itself writes after the size (its status routine).
std::string personality_status(const array& a) {
    std::string out;
    // A negative chunk stands for one not given; 0 is printed as it is.
    const std::string chunk = std::to_string(a.chunk >= 0 ? a.chunk : a.traits().default_chunk);
    // A stored detail replaces the text derived below, and an empty one prints nothing; the slot
    // map still follows either way.
    if (a.detail) {
        if (!a.detail->empty()) out += " " + *a.detail;
    } else {
        switch (a.personality) {
        case personality_kind::raid0:
            out += " " + chunk + "k chunks";
            break;
        case personality_kind::linear:
            out += " " + chunk + "k rounding";
            break;
        case personality_kind::raid4:
        case personality_kind::raid5:
        case personality_kind::raid6:
            // Dropping the first four characters of the name leaves the level, 5 for raid5.
            out += " level " + std::string(personality_name(a).substr(4)) + ", " + chunk + "k chunk, algorithm " +
                   std::to_string(a.algorithm);
            break;
        case personality_kind::raid10:
            out += " " + chunk + "K chunks " + a.layout;
            break;
        case personality_kind::raid1:
        case personality_kind::multipath:
        case personality_kind::other:
            break;
        }
    }
    if (a.traits().shows_slots) {
        std::string slots;
        int working = 0;
        for (int r = 0; r < a.raid_disks; ++r) {
            // A slot is up when at least one member in it is in sync, so a slot still being
            // rebuilt shows as missing: three slots with the middle one recovering give [3/2]
            // [U_U].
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
            if (a.read_only == read_only_mode::read_only) out += " (read-only)";
            if (a.read_only == read_only_mode::auto_read_only) out += " (auto-read-only)";
            out += " ";
            out += personality_name(a);
        }
        // From the back, so the member that joined last prints first, the same order in which
        // update_superblock hands out numbers to spares.
        for (auto m = a.members.rbegin(); m != a.members.rend(); ++m) {
            out += " " + m->name + "[" + std::to_string(m->desc) + "]";
            if (m->write_mostly) out += "(W)";
            if (m->journal) out += "(J)";
            if (m->faulty) {
                out += "(F)";
                // A failed member may have lost its slot in recover, and without this skip its
                // role of -1 would mark it as a spare as well.
                continue;
            }
            // In an inactive array no member serves a slot, so each one that is neither failed nor
            // a journal is shown as a spare. A recovering member has its slot and gets no mark.
            if ((m->role < 0 || !active) && !m->journal) out += "(S)";
            if (m->replacement) out += "(R)";
        }
        if (!a.members.empty()) out += "\n      " + std::to_string(a.blocks) + " blocks";
        if (a.metadata != metadata_version::v0_90) out += " super " + std::string(metadata_name(a.metadata));
        if (active) {
            out += personality_status(a);
            out += "\n      ";
            // The progress text carries no line end of its own; the indent after it starts the
            // line that a bitmap may fill.
            if (!a.progress.empty()) out += a.progress + "\n      ";
        } else {
            // One space more than in the active case, as the kernel prints it.
            out += "\n       ";
        }
        // Continues the indent already written; without a bitmap the line holds only those spaces,
        // and the newline below ends it.
        if (a.bitmap) out += "bitmap: " + *a.bitmap + "\n";
        out += "\n";
    }
    out += "unused devices: <none>\n";
    return out;
}

}  // namespace mdsim
