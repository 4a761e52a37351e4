// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/array_changes.h"

#include <map>

namespace mdsim {

std::string array_status(const array* a) {
    if (a == nullptr) return "none";
    if (a->inactive) return "inactive";
    // A negative raid_disks would turn into a huge size_t, so it counts as 0 and the status reads
    // "[]". With two slots and only role 1 in sync, the loop below turns "__" into "_U".
    std::string slots(static_cast<size_t>(a->raid_disks > 0 ? a->raid_disks : 0), '_');
    for (const member& m : a->members)
        if (m.in_sync() && m.role < a->raid_disks) slots[static_cast<size_t>(m.role)] = 'U';
    std::string out = "[" + slots + "]";
    if (a->read_only == read_only_mode::read_only) out += "(read-only)";
    if (a->read_only == read_only_mode::auto_read_only) out += "(auto-read-only)";
    if (a->broken) out += "(broken)";
    return out;
}

// The order of the tests is the precedence: a faulty member reads "faulty" whatever its other
// flags say. One that is recovering without a role falls through to "spare".
std::string_view member_state(const member& m) {
    if (m.faulty) return "faulty";
    if (m.in_sync()) return "active";
    if (m.recovering && m.role >= 0) return "recovering";
    return "spare";
}

namespace {

constexpr std::string_view removed = "removed";

// A null array and a name the array does not hold give the same answer, so a member that joins as
// a spare shows as removed->spare.
std::string_view state_of(const array* a, const std::string& name) {
    if (a != nullptr)
        for (const member& m : a->members)
            if (m.name == name) return member_state(m);
    return removed;
}

// What the timeline shows of an array differs: its status or a member's state.
bool shown_differently(const array& x, const array& y) {
    // The member counts must agree before the loop below, which indexes both lists with one i.
    if (x.raid_disks != y.raid_disks || x.inactive != y.inactive || x.read_only != y.read_only ||
        x.broken != y.broken || x.members.size() != y.members.size())
        return true;
    // Members are compared by position, so a mere reordering counts as a difference here. That
    // costs no false report: add_change compares by name and drops a change whose texts come out
    // equal.
    for (size_t i = 0; i < x.members.size(); ++i)
        if (x.members[i].name != y.members[i].name || member_state(x.members[i]) != member_state(y.members[i]) ||
            x.members[i].role != y.members[i].role)
            return true;
    return false;
}

void add_change(std::vector<array_change>& out, int number, const array* was, const array* is) {
    array_change c{number, array_status(was), array_status(is), {}};
    const auto add_member = [&](const std::string& name) {
        // Holds back a name met in both lists once its change is recorded. An unchanged name is
        // not recorded, but its second comparison finds from equal to to again and adds nothing.
        for (const member_change& seen : c.members)
            if (seen.name == name) return;
        const std::string_view from = state_of(was, name), to = state_of(is, name);
        if (from != to) c.members.push_back({name, std::string(from), std::string(to)});
    };
    // The present members go first and those found only in the old array last, which gives the
    // order of the change's member list.
    if (is != nullptr)
        for (const member& m : is->members) add_member(m.name);
    if (was != nullptr)
        for (const member& m : was->members) add_member(m.name);
    if (c.before != c.after || !c.members.empty()) out.push_back(std::move(c));
}

}  // namespace

std::vector<array_change> changes_between(const state& before, const state& after) {
    std::vector<array_change> out;
    // Most changes keep the arrays in their order: pairs met at the same
    // index need no search, so a change costs one walk of the machine.
    std::map<int, const array*> others;
    // The map is filled at the first pair that does not match by index. That it is no longer empty
    // later tells the search for gone arrays that the lists did not line up.
    const auto other = [&](int number) -> const array* {
        if (others.empty())
            for (const array& a : before.arrays) others[a.number] = &a;
        const auto it = others.find(number);
        return it == others.end() ? nullptr : it->second;
    };
    for (size_t i = 0; i < after.arrays.size(); ++i) {
        const array& is = after.arrays[i];
        // With md0 and md1 before and only md1 after, index 0 does not match, so md1 is found
        // through the map and compared with its own earlier state.
        const array* was = i < before.arrays.size() && before.arrays[i].number == is.number ? &before.arrays[i]
                                                                                            : other(is.number);
        if (was == nullptr || shown_differently(*was, is)) add_change(out, is.number, was, &is);
    }
    // An array is gone only where the two lists did not pair up.
    if (before.arrays.size() > after.arrays.size() || !others.empty()) {
        std::map<int, bool> kept;
        for (const array& is : after.arrays) kept[is.number] = true;
        for (const array& was : before.arrays)
            if (kept.count(was.number) == 0) add_change(out, was.number, &was, nullptr);
    }
    return out;
}

// Words are separated by exactly one space, which parse_changes relies on: it refuses an empty
// word.
std::string format_changes(const std::vector<array_change>& changes) {
    std::string out;
    for (const array_change& c : changes) {
        if (!out.empty()) out += " ; ";
        out += "md" + std::to_string(c.array) + " " + c.before + "->" + c.after;
        for (const member_change& m : c.members) out += " " + m.name + ":" + m.before + "->" + m.after;
    }
    return out;
}

namespace {

// "FROM->TO" into its two sides.
bool split_arrow(std::string_view text, std::string& from, std::string& to) {
    const size_t arrow = text.find("->");
    // Both sides must hold text. In "[UU]->[_U]" the arrow is at 4 and the second side starts at
    // 6; a second arrow there is refused at the end.
    if (arrow == std::string_view::npos || arrow == 0 || arrow + 2 == text.size()) return false;
    from = text.substr(0, arrow);
    to = text.substr(arrow + 2);
    return to.find("->") == std::string::npos;
}

}  // namespace

std::optional<std::vector<array_change>> parse_changes(std::string_view text) {
    std::vector<array_change> out;
    std::vector<std::string_view> words;
    // The bound includes text.size() so that a trailing space yields one more word, an empty one,
    // which is refused. Empty text is refused the same way.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end == at) return std::nullopt;
        words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Each round reads one change: the array name, its status pair, then member words up to a ";"
    // or the end.
    for (size_t i = 0; i < words.size();) {
        array_change c;
        if (!parse_array_name(words[i], c.array) || i + 1 >= words.size() ||
            !split_arrow(words[i + 1], c.before, c.after))
            return std::nullopt;
        for (i += 2; i < words.size() && words[i] != ";"; ++i) {
            // The last colon before the arrow splits the word, so a member name may hold colons
            // itself. In "sda1:active->faulty" the arrow is at 11 and the colon at 4. Without an
            // arrow the whole word is searched, and split_arrow then refuses it.
            const size_t colon = words[i].rfind(':', words[i].find("->"));
            member_change m;
            if (colon == std::string_view::npos || colon == 0 || !split_arrow(words[i].substr(colon + 1), m.before, m.after))
                return std::nullopt;
            m.name = words[i].substr(0, colon);
            c.members.push_back(std::move(m));
        }
        if (i < words.size() && ++i == words.size()) return std::nullopt;  // a ";" ends nothing
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace mdsim
