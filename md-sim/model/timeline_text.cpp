// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/timeline_text.h"

#include <charconv>
#include <cstdio>

#include "model/state.h"

namespace mdsim {

// Turns timeline entries into one line of text, reads such a line back, and writes an entry as a
// JSON object. format_entry puts the words out in a fixed order, quoting through append_word where
// needed, and parse_entry takes them off the front in that same order with take_word, so the two
// must change together. Moments go through format_moment and parse_moment, which rest on a pair of
// inverse date and day-count conversions. The take functions shorten the view they are given on
// success and leave it alone on failure. The JSON form shares its basic escapes with the line.
std::optional<entry_kind> entry_kind_from_name(std::string_view name) {
    // The index found becomes the enum value, so entry_kind_names must keep the order of the
    // enumerators: "command" stands at index 2 and gives entry_kind::command.
    for (size_t i = 0; i < std::size(entry_kind_names); ++i)
        if (entry_kind_names[i] == name) return static_cast<entry_kind>(i);
    return std::nullopt;
}

namespace {

// The escapes the line's quoted words and JSON's strings write alike: a
// quote, a backslash, a line break and a tab; false for any other byte.
bool escaped_as_both(std::string& out, char c) {
    if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
    } else if (c == '\n') {
        out += "\\n";
    } else if (c == '\t') {
        out += "\\t";
    } else {
        // Nothing has been appended at this point, so the caller is free to write the byte in its
        // own form.
        return false;
    }
    return true;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of a year. January and
    // February belong to the year before: 1970-01-01 is worked out in 1969.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, so that yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year that starts in March, from 0. January is month 10 of it, so 1 January
    // gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For the latter date the sum is 4 *
    // 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Rounds down for negative day counts too, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before the division by 365. Day 0 has doe 135080 and gives (135080 -
    // 92 + 3 - 0) / 365 = 369, the year 1969 counted from March.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that days_from_civil took them out of.
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Exactly `digits` decimal digits at text's start, taken off it.
bool take_number(std::string_view& text, size_t digits, unsigned& value) {
    // On failure text keeps all its characters, but value may already have been overwritten.
    if (text.size() < digits) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    text.remove_prefix(digits);
    return true;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text[0] != c) return false;
    text.remove_prefix(1);
    return true;
}

// Digits of a fraction of a second as microseconds (beyond six cut off).
bool take_fraction(std::string_view& text, uint32_t& micros) {
    size_t n = 0;
    micros = 0;
    // Digits past the sixth are not added but still counted in n, so they are taken off text as
    // well. Six digits at most keep micros below 1000000.
    for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n)
        if (n < 6) micros = micros * 10 + static_cast<uint32_t>(text[n] - '0');
    if (n == 0) return false;
    // Pads a short fraction: ".5" has n = 1 and becomes 500000.
    for (size_t k = n; k < 6; ++k) micros *= 10;
    text.remove_prefix(n);
    return true;
}

}  // namespace

std::string format_moment(moment m) {
    // Rounds down, so that in_day is never negative: second -1 gives day -1 and 86399 seconds in
    // it, which is 1969-12-31T23:59:59.
    const int64_t days = (m.seconds >= 0 ? m.seconds : m.seconds - 86399) / 86400;
    const int64_t in_day = m.seconds - days * 86400;
    int64_t y;
    unsigned mo, d;
    civil_from_days(days, y, mo, d);
    char text[64];
    // For the years 0 to 9999 this makes 27 characters, the length parse_entry insists on.
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06uZ", static_cast<long long>(y), mo, d,
                  static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60), m.micros);
    return text;
}

std::optional<moment> parse_moment(std::string_view text) {
    moment out;
    if (take(text, '@')) {
        const size_t dot = text.find('.');
        const std::string_view whole = text.substr(0, dot);
        int64_t seconds = 0;
        // from_chars would accept a minus sign for a signed type, so the digits are checked
        // beforehand; this form has no negative times.
        if (whole.empty() || whole.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
        // A number too large for int64_t ends here with a range error.
        if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
        out.seconds = seconds;
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
        if (!take_fraction(text, out.micros) || !text.empty()) return std::nullopt;
        return out;
    }
    unsigned y, mo, d, h = 0, mi = 0, s = 0;
    if (!take_number(text, 4, y) || !take(text, '-') || !take_number(text, 2, mo) || !take(text, '-') ||
        !take_number(text, 2, d))
        return std::nullopt;
    // A date alone means midnight, but once the T or the blank is there, hours and minutes must
    // follow.
    if (take(text, 'T') || take(text, ' ')) {
        if (!take_number(text, 2, h) || !take(text, ':') || !take_number(text, 2, mi)) return std::nullopt;
        if (take(text, ':')) {
            if (!take_number(text, 2, s)) return std::nullopt;
            // A fraction can follow seconds but not minutes, and a point without digits after it
            // is refused.
            if (take(text, '.') && !take_fraction(text, out.micros)) return std::nullopt;
        }
    }
    take(text, 'Z');
    static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is accepted for leap seconds and runs into the next minute: 23:59:60 gives the
    // same count as 00:00:00 of the next day.
    if (!text.empty() || mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    out.seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return out;
}

void append_word(std::string& out, std::string_view word) {
    // A lone "|" is quoted because an unquoted one marks the start of the changes.
    bool bare = !word.empty() && word != "|" && word != ";";
    for (const char c : word)
        if (c <= ' ' || c > '~' || c == '"' || c == '\\') bare = false;
    if (bare) {
        out += word;
        return;
    }
    out += '"';
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (escaped_as_both(out, c)) continue;
        if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u >= 0x7f) {
            char hex[8];
            // The unsigned copy is what keeps this at two digits; a negative char would be widened
            // to eight. Byte 0xc3 becomes \xc3.
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string format_entry(const timeline_entry& e) {
    std::string out;
    out.reserve(160);
    out += format_moment(e.time);
    out += ' ';
    out += std::to_string(e.pid);
    out += ' ';
    append_word(out, e.process);
    out += ' ';
    out += entry_kind_name(e.kind);
    out += ' ';
    out += e.array >= 0 ? "md" + std::to_string(e.array) : "-";
    out += ' ';
    append_word(out, e.what);
    // The mark stands outside quotes. It cannot be confused with the argument that follows, since
    // append_word quotes a word holding bytes beyond ASCII.
    if (e.count > 1) out += " \u00d7" + std::to_string(e.count);
    out += ' ';
    append_word(out, e.argument);
    out += ' ';
    append_word(out, e.answer);
    if (!e.changes.empty()) {
        out += " | ";
        out += format_changes(e.changes);
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The next word of text (bare or quoted) into word, taking it and the blank
// after it off text.
bool take_word(std::string_view& text, std::string& word) {
    word.clear();
    if (text.empty()) return false;
    size_t at = 0;
    if (text[0] != '"') {
        at = text.find(' ');
        if (at == std::string_view::npos) at = text.size();
        word = text.substr(0, at);
        // Two blanks in a row end up here: an empty word has to be written as "".
        if (word.empty()) return false;
    } else {
        for (at = 1;; ++at) {
            if (at >= text.size()) return false;
            const char c = text[at];
            if (c == '"') break;
            if (c != '\\') {
                word += c;
                continue;
            }
            if (++at >= text.size()) return false;
            const char e = text[at];
            if (e == 'n') word += '\n';
            else if (e == 't') word += '\t';
            else if (e == 'r') word += '\r';
            else if (e == '"' || e == '\\') word += e;
            else if (e == 'x' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
                // Exactly two digits belong to the escape, so \x414 reads as the letter A and then
                // a 4.
                word += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
                at += 2;
            } else return false;
        }
        ++at;
        // The closing quote must end the word: "ab"c is refused rather than read as two words.
        if (at < text.size() && text[at] != ' ') return false;
    }
    text.remove_prefix(at);
    if (!text.empty()) text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<timeline_entry> parse_entry(std::string_view line) {
    timeline_entry e;
    std::string word;
    if (!take_word(line, word)) return std::nullopt;
    const auto time = parse_moment(word);
    // parse_moment also takes shorter forms and @SECONDS; a line must have the full form of
    // format_moment, with six fraction digits and the Z.
    if (!time || !word.ends_with('Z') || word.size() != 27) return std::nullopt;
    // The line carries no end time, so until is set to the entry's own time, even for a run with a
    // count.
    e.time = e.until = *time;
    if (!take_word(line, word) || !parse_decimal(word, e.pid)) return std::nullopt;
    if (!take_word(line, e.process) || !take_word(line, word)) return std::nullopt;
    const auto kind = entry_kind_from_name(word);
    if (!kind) return std::nullopt;
    e.kind = *kind;
    if (!take_word(line, word)) return std::nullopt;
    if (word != "-" && !parse_array_name(word, e.array)) return std::nullopt;
    if (!take_word(line, e.what)) return std::nullopt;
    if (line.starts_with("\u00d7")) {
        // The mark is two bytes in UTF-8, hence substr(2). A count of 0 is refused, and without
        // the mark count keeps its default of 1.
        if (!take_word(line, word) || !parse_decimal(std::string_view(word).substr(2), e.count) || e.count == 0)
            return std::nullopt;
    }
    if (!take_word(line, e.argument) || !take_word(line, e.answer)) return std::nullopt;
    if (line.empty()) return e;
    if (!line.starts_with("| ")) return std::nullopt;
    auto changes = parse_changes(line.substr(2));
    if (!changes) return std::nullopt;
    e.changes = std::move(*changes);
    return e;
}

namespace {

// Whether text is well-formed UTF-8 (JSON strings must be).
bool utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the length of the sequence: 0xc3 >> 5 is 6, so two
        // bytes. A continuation byte such as 0xa9 cannot start one and gives 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// A JSON string; bytes of text that is no UTF-8 each stand for the
// character of their value.
void append_json(std::string& out, std::string_view text) {
    const bool whole = utf8(text);
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        char esc[8];
        if (escaped_as_both(out, c)) continue;
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && !whole)) {
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    // Relies on out holding just "{" before the first field; anything longer means a field came
    // before and needs a comma. The name is written unescaped.
    out += out.size() > 1 ? ",\"" : "\"";
    out += name;
    out += "\":";
    append_json(out, value);
}

}  // namespace

std::string format_entry_json(const timeline_entry& e) {
    std::string out = "{";
    append_field(out, "time", format_moment(e.time));
    char seconds[48];
    // Written as a bare JSON number, with the microseconds padded to six digits: 5 s and 70 µs
    // give 5.000070.
    std::snprintf(seconds, sizeof seconds, "%lld.%06u", static_cast<long long>(e.time.seconds), e.time.micros);
    out += ",\"seconds\":";
    out += seconds;
    out += ",\"pid\":" + std::to_string(e.pid);
    append_field(out, "process", e.process);
    append_field(out, "kind", entry_kind_name(e.kind));
    if (e.array >= 0) append_field(out, "array", "md" + std::to_string(e.array));
    else out += ",\"array\":null";
    append_field(out, "what", e.what);
    append_field(out, "argument", e.argument);
    append_field(out, "answer", e.answer);
    out += ",\"count\":" + std::to_string(e.count);
    // Unlike the line, the JSON object gives count and until for single entries too.
    append_field(out, "until", format_moment(e.until));
    out += ",\"changes\":[";
    for (size_t i = 0; i < e.changes.size(); ++i) {
        const array_change& c = e.changes[i];
        out += i == 0 ? "{" : ",{";
        out += "\"array\":";
        append_json(out, "md" + std::to_string(c.array));
        out += ",\"before\":";
        append_json(out, c.before);
        out += ",\"after\":";
        append_json(out, c.after);
        out += ",\"members\":[";
        for (size_t k = 0; k < c.members.size(); ++k) {
            out += k == 0 ? "{\"name\":" : ",{\"name\":";
            append_json(out, c.members[k].name);
            out += ",\"before\":";
            append_json(out, c.members[k].before);
            out += ",\"after\":";
            append_json(out, c.members[k].after);
            out += "}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace mdsim
