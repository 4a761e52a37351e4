// SPDX-License-Identifier: GPL-2.0-or-later
// The timeline's entries as text: one line each in ROOT/mdsim/log, the same
// line mdsim log prints, and the JSON object of mdsim log --json.
//
//   TIME PID PROCESS KIND ARRAY WHAT [×COUNT] ARGUMENT ANSWER [| CHANGES]
//
// TIME is UTC with microseconds (2027-01-04T19:44:01.087073Z); PID and
// PROCESS (its command name) say who asked; KIND is request, attribute,
// command or fault (a request an injected fault refused); ARRAY is mdN or
// "-"; WHAT the request's name, the attribute's path or the command; ARGUMENT
// what it was given ("-" for nothing); ANSWER 0 or the errno name; CHANGES
// the arrays that changed (array_changes.h). ×COUNT marks a run of reading
// requests shown as one (mdsim log only; never in the file). A word with a
// blank, a quote, a backslash or a byte outside printable ASCII, and an
// empty one, is written in double quotes with \" \\ \n \t \r and \xHH.
// Calls only the standard library and the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/array_changes.h"

namespace mdsim {

enum class entry_kind : uint8_t { request, attribute, command, fault };
inline constexpr std::string_view entry_kind_names[] = {"request", "attribute", "command", "fault"};
constexpr std::string_view entry_kind_name(entry_kind k) { return entry_kind_names[static_cast<size_t>(k)]; }
std::optional<entry_kind> entry_kind_from_name(std::string_view name);

// A moment: seconds since the epoch and microseconds.
struct moment {
    int64_t seconds = 0;
    uint32_t micros = 0;
    auto operator<=>(const moment&) const = default;
};
// 2027-01-04T19:44:01.087073Z
std::string format_moment(moment m);
// What --since and --until take: YYYY-MM-DD, then optionally T (or a blank)
// HH:MM, :SS, .FRACTION, then optionally Z, all UTC; or @SECONDS[.FRACTION]
// since the epoch. Nothing when it is neither.
std::optional<moment> parse_moment(std::string_view text);

struct timeline_entry {
    moment time;
    int64_t pid = 0;
    std::string process;
    entry_kind kind = entry_kind::request;
    int array = -1;  // -1: none
    std::string what;
    std::string argument = "-";
    std::string answer = "0";
    std::vector<array_change> changes;
    // A run of reading requests shown as one: how many, and the last one's time.
    uint64_t count = 1;
    moment until;
};

// The entry's line, without its line break.
std::string format_entry(const timeline_entry& e);
// A line back into its entry; nothing when it is none.
std::optional<timeline_entry> parse_entry(std::string_view line);
// The entry as one JSON object, without a line break.
std::string format_entry_json(const timeline_entry& e);

// A word as the line writes it, quoted where it must be.
void append_word(std::string& out, std::string_view word);

}  // namespace mdsim
