// SPDX-License-Identifier: GPL-2.0-or-later
// Array status reader: the one open /proc/mdstat of the process, its line
// buffer and tokenizer, and the grammar of array lines.
//
// The file is read in line pieces of at most 160 bytes; a longer line is cut
// after its last blank outside brackets. Tokens are separated by blanks and
// tabs outside brackets. Of the tokens, only these matter:
//   "Event:" NUMBER
//   "md"NUMBER [":"] STATE [MARKER] DISCIPLINE MEMBER...
// STATE counts when it is "active", MARKER is "(read-only)" or
// "(auto-read-only)", DISCIPLINE one of raid0 raid1 raid4 raid5 linear
// multipath, and a MEMBER is "[dev " MAJOR ":" MINOR "]" or a node name under
// /dev, then "[" SLOT "]", then "(F)" when it failed. The member list ends at
// the first token that is no member or at the end of the line.

#include "mdstat.h"

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mdstat_internal.h"
#include "pathnames.h"

namespace {

// The short ways below (the member entries read straight from the line
// buffer, the vector count of a piece's brackets) must give what the general
// ways give; a test compiles this file a second time with
// MDSTAT_GENERAL_PATH_ONLY to compare the two. The programs never set it.
#if defined(MDSTAT_GENERAL_PATH_ONLY)
constexpr bool short_ways = false;
#else
constexpr bool short_ways = true;
#endif

constexpr int32_t line_capacity = mdstat_line_capacity;

// "/dev", a slash, the longest name a line piece can hold (the scan of a name
// may copy a whole piece before it finds no "[") and the terminator.
constexpr size_t path_capacity = sizeof paths::dev_dir + line_capacity + 1;

FILE* status_file = nullptr;
pollfd poll_record{};

// The piece, its terminator, and room for a compare of a few bytes at any
// index of a piece; what lies past the terminator never decides a compare.
constexpr size_t line_padding = 8;
char line_buffer[line_capacity + 1 + line_padding];
int32_t fill_count = 0;
int32_t line_end = 0;
int32_t scan_position = 0;
char* cursor = line_buffer;
bool end_of_file_seen = false;

// The token last returned by next_token, for unget_token.
int32_t token_start = 0;
int32_t token_blank = -1;  // index of the blank or tab it overwrote, or -1

char member_path[path_capacity];  // "/dev", then a slash and the name from name_offset
struct stat member_status;

// What the tokenizer looks for in a byte; one table lookup per byte keeps the
// scans of a line short.
enum char_class : uint8_t { ordinary, opening, closing, blank };

constexpr auto char_classes = [] {
    struct { char_class of[256]; } table{};
    table.of[static_cast<uint8_t>('[')] = opening;
    table.of[static_cast<uint8_t>(']')] = closing;
    table.of[static_cast<uint8_t>(' ')] = blank;
    table.of[static_cast<uint8_t>('\t')] = blank;
    return table;
}();

char_class class_of(char c) { return char_classes.of[static_cast<uint8_t>(c)]; }

// The bytes a member's name is read over on the short way: ordinary ones
// but NUL, which there might be the terminator of the piece.
constexpr auto name_bytes = [] {
    struct { bool of[256]; } table{};
    for (int c = 1; c < 256; ++c) table.of[c] = char_classes.of[c] == ordinary;
    return table;
}();

// Digit values of read_number: 0 to 9 and a to f in either case (what tolower
// gives for them in every locale), -1 for any other byte.
constexpr auto digit_values = [] {
    struct { int8_t of[256]; } table{};
    for (auto& value : table.of) value = -1;
    for (int c = '0'; c <= '9'; ++c) table.of[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table.of[c] = table.of[c - 'a' + 'A'] = static_cast<int8_t>(c - 'a' + 10);
    return table;
}();

void skip_blanks() {
    int32_t position = scan_position;
    const int32_t end = line_end;
    while (position < end && class_of(line_buffer[position]) == blank) ++position;
    scan_position = position;
}

// Depth at the end of a full piece: its count of "[" less its count of "]".
int32_t piece_depth() {
#if defined(__SSE2__) && !defined(MDSTAT_GENERAL_PATH_ONLY)
    static_assert(line_capacity % 16 == 0 && line_capacity / 16 <= 127);
    // Per byte lane: 1 for each "[", -1 for each "]" (a match compares as -1);
    // ten blocks of 16 bytes keep every lane within a signed byte.
    __m128i lanes = _mm_setzero_si128();
    for (int32_t i = 0; i < line_capacity; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line_buffer + i));
        lanes = _mm_add_epi8(lanes, _mm_sub_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')),
                                                 _mm_cmpeq_epi8(bytes, _mm_set1_epi8('['))));
    }
    // Lanes biased by 128 to add them up unsigned, in two halves of eight.
    const __m128i halves = _mm_sad_epu8(_mm_xor_si128(lanes, _mm_set1_epi8(-128)), _mm_setzero_si128());
    return _mm_cvtsi128_si32(halves) + _mm_extract_epi16(halves, 4) - 16 * 128;
#else
    int32_t depth = 0;
    for (int32_t i = 0; i < line_capacity; ++i) {
        const char_class kind = class_of(line_buffer[i]);
        depth += kind == opening ? 1 : kind == closing ? -1 : 0;
    }
    return depth;
#endif
}

// Where a full piece of a longer line is cut: just after its last blank or
// tab outside brackets, so that no token is split between two pieces; -1 when
// there is no such blank past the first character. Searched from the end,
// the depth below each byte being the piece's depth less the brackets above.
int32_t last_cut_point() {
    int32_t depth = piece_depth();
    for (int32_t i = line_capacity - 1; i > 0; --i) {
        switch (class_of(line_buffer[i])) {
        case ordinary: break;
        case opening: --depth; break;
        case closing: ++depth; break;
        case blank:
            if (depth == 0) return i;
            break;
        }
    }
    return -1;
}

}  // namespace

int mdstat_open(int mode) {
    if (status_file != nullptr) return -1;
    status_file = std::fopen(paths::mdstat, mode == 1 ? "r+" : "r");
    if (status_file == nullptr) return -1;
    poll_record.fd = fileno(status_file);
    poll_record.events = POLLPRI;
    poll_record.revents = 0;
    return 0;
}

int mdstat_close() {
    if (status_file == nullptr) return -1;
    std::fclose(status_file);
    status_file = nullptr;
    return 0;
}

int mdstat_wait(int timeout_ms) {
    if (status_file == nullptr) return -1;
    poll_record.revents = 0;
    const int ready = poll(&poll_record, 1, timeout_ms);
    return ready > 0 && (poll_record.revents & POLLPRI) != 0 ? 0 : -1;
}

void begin_snapshot() {
    std::rewind(status_file);
    scan_position = 0;
    line_end = 0;
    fill_count = 0;
    cursor = line_buffer;
    token_start = 0;
    token_blank = -1;
    end_of_file_seen = false;
}

int next_line() {
    // Data behind the current line's terminator stays and moves to the front.
    const int32_t next = line_end + 1;
    int32_t kept = 0;
    if (next < fill_count) {
        kept = fill_count - next;
        std::memmove(line_buffer, line_buffer + next, static_cast<size_t>(kept));
    }
    const size_t got = std::fread(line_buffer + kept, 1, static_cast<size_t>(line_capacity - kept), status_file);
    fill_count = kept + static_cast<int32_t>(got);
    end_of_file_seen = fill_count == 0;

    const void* newline = std::memchr(line_buffer, '\n', static_cast<size_t>(fill_count));
    if (newline != nullptr) {
        line_end = static_cast<int32_t>(static_cast<const char*>(newline) - line_buffer);
    } else if (fill_count < line_capacity) {
        line_end = fill_count;
    } else {
        // A full piece. When its newline comes next, the line is whole and
        // that newline must not read as an empty line of its own.
        const int c = std::getc(status_file);
        if (c == '\n' || c == EOF) {
            line_end = line_capacity;
        } else {
            std::ungetc(c, status_file);
            const int32_t cut = last_cut_point();
            // The blank at the cut ends the piece as a newline would; the
            // rest of the line follows it in the buffer.
            line_end = cut > 0 ? cut : line_capacity;
        }
    }
    line_buffer[line_end] = '\0';
    return line_end;
}

bool at_end_of_file() { return end_of_file_seen; }

namespace {

// Moves on to the line holding the next token; false where next_token gives 0.
[[gnu::always_inline]] inline bool reach_token() {
    while (scan_position >= line_end) {
        if (next_line() == 0) return false;
        scan_position = 0;
        skip_blanks();
    }
    return true;
}

// Ends the token that starts at token_start before index end, as next_token
// does: the blank or tab there becomes its terminator.
[[gnu::always_inline]] inline void end_token(int32_t end) {
    token_blank = -1;
    scan_position = end;
    if (end < line_end) {
        line_buffer[end] = '\0';
        token_blank = end;
        scan_position = end + 1;
    }
    skip_blanks();
}

}  // namespace

int next_token() {
    if (!reach_token()) return 0;
    const int32_t start = scan_position;
    const int32_t end = line_end;
    cursor = line_buffer + start;
    token_start = start;
    // The token ends at its first blank or tab outside brackets.
    int32_t depth = 0;
    int32_t position = start;
    for (;; ++position) {
        while (position < end && class_of(line_buffer[position]) == ordinary) ++position;
        if (position == end) break;
        const char_class kind = class_of(line_buffer[position]);
        if (kind == opening) {
            ++depth;
        } else if (kind == closing) {
            --depth;
        } else if (depth == 0) {
            break;
        }
    }
    end_token(position);
    return position - start;
}

void unget_token() {
    scan_position = token_start;
    cursor = line_buffer + token_start;
    if (token_blank >= 0) line_buffer[token_blank] = ' ';
}

const char* token_cursor() { return cursor; }

namespace {

// read_number on a cursor of the caller's.
uint64_t read_digits(const char*& position, uint64_t radix) {
    // Modulo 2^64, as the kernel's counters wrap; unsigned keeps it defined.
    uint64_t value = 0;
    for (int8_t digit; (digit = digit_values.of[static_cast<uint8_t>(*position)]) >= 0; ++position)
        value = value * radix + static_cast<uint64_t>(digit);
    return value;
}

}  // namespace

int64_t read_number(int base) {
    const char* position = cursor;
    const uint64_t value = read_digits(position, static_cast<uint64_t>(base));
    cursor = const_cast<char*>(position);
    return static_cast<int64_t>(value);
}

namespace {

struct discipline {
    const char* word;
    int32_t level;
};

constexpr discipline disciplines[] = {
    {"raid0", md_level_raid0}, {"raid1", md_level_raid1},   {"raid4", md_level_raid4},
    {"raid5", md_level_raid5}, {"linear", md_level_linear}, {"multipath", md_level_multipath},
};

int32_t discipline_level(const char* word) {
    for (const auto& d : disciplines)
        if (std::strcmp(word, d.word) == 0) return d.level;
    return md_level_none;
}

// Read-only arrays carry this marker between the state word and the discipline.
bool is_read_only_marker(const char* word) {
    return std::strcmp(word, "(read-only)") == 0 || std::strcmp(word, "(auto-read-only)") == 0;
}

md_array* array_record(md_status* status, int32_t number) {
    return number >= 0 && number < md_array_count ? &status->arrays[number] : nullptr;
}

// What a member entry gives: its device, slot and failure mark; all set by
// whichever parse takes the entry.
struct member_entry {
    int32_t major;
    int32_t minor;
    int32_t slot;
    bool failed;
};

// Where the name goes in member_path, after "/dev" and a slash. strlen, as the
// harness's /dev is set at run time; of a constant it costs nothing.
size_t name_offset() { return std::strlen(paths::dev_dir) + 1; }

// The device of the node /dev/NAME, NAME being already at name_offset in
// member_path; left at 0:0 when it is no block device.
void look_up_node(size_t name_length, member_entry& entry) {
    const size_t offset = name_offset();
    std::memcpy(member_path, paths::dev_dir, offset - 1);
    member_path[offset - 1] = '/';
    member_path[offset + name_length] = '\0';
    if (stat(member_path, &member_status) == 0 && S_ISBLK(member_status.st_mode)) {
        entry.minor = static_cast<int32_t>(member_status.st_rdev & 0xff);
        entry.major = static_cast<int32_t>(member_status.st_rdev >> 8);
    }
}

// A member entry in any form, on the token next_token gave; false when the
// token is none.
bool parse_member_token(const char* token, int32_t length, member_entry& entry) {
    entry.major = entry.minor = 0;
    const char* const end = token + length;
    const char* position = token;
    // The skipped characters are not examined, and never those past the token.
    const auto skip_one = [&] {
        if (position < end) ++position;
    };
    if (length >= 5 && std::memcmp(token, "[dev ", 5) == 0) {
        position += 5;
        entry.major = static_cast<int32_t>(read_digits(position, 16));
        skip_one();
        entry.minor = static_cast<int32_t>(read_digits(position, 16));
        skip_one();
    } else if (const void* bracket = std::memchr(token, '[', static_cast<size_t>(length)); bracket != nullptr) {
        position = static_cast<const char*>(bracket);
        const auto name_length = static_cast<size_t>(position - token);
        std::memcpy(member_path + name_offset(), token, name_length);
        look_up_node(name_length, entry);
    }
    if (position >= end || *position != '[') return false;
    ++position;
    entry.slot = static_cast<int32_t>(read_digits(position, 10));
    skip_one();
    entry.failed = end - position == 3 && std::memcmp(position, "(F)", 3) == 0;
    cursor = const_cast<char*>(position);
    return true;
}

// The general way to the next member entry: the token, then its fields.
[[gnu::noinline]] bool take_member_token(member_entry& entry) {
    const int length = next_token();
    if (parse_member_token(cursor, length, entry)) return true;
    unget_token();
    return false;
}

// The entries the kernel writes, "[dev 8:11][1]" and "sdb1[1]", each perhaps
// with "(F)", read straight from the line buffer as the next token on this
// piece: every byte taken is one that keeps the token going as next_token
// would, so the token and what it gives are the same. False, with nothing
// changed, for any other token; the caller then goes the general way.
[[gnu::always_inline]] inline bool take_plain_member(member_entry& entry) {
    const int32_t start = scan_position;
    const char* position = line_buffer + start;
    int32_t major = 0;
    int32_t minor = 0;
    size_t name_length = 0;
    // The terminator at line_end is none of the bytes taken, so no check
    // below reads past the piece.
    if (position[0] == '[') {
        static_assert(sizeof "[dev " - 1 <= line_padding);
        if (std::memcmp(position, "[dev ", 5) != 0) return false;
        position += 5;
        major = static_cast<int32_t>(read_digits(position, 16));
        if (*position != ':') return false;
        ++position;
        minor = static_cast<int32_t>(read_digits(position, 16));
        if (position[0] != ']' || position[1] != '[') return false;
        position += 2;
    } else {
        // The name goes to member_path as it is scanned.
        char* const name = member_path + name_offset();
        for (; name_bytes.of[static_cast<uint8_t>(*position)]; ++position) name[name_length++] = *position;
        if (name_length == 0 || *position != '[') return false;
        ++position;
    }
    const auto slot = static_cast<int32_t>(read_digits(position, 10));
    if (*position != ']') return false;
    ++position;
    const char* const after_slot = position;
    const bool failed = position[0] == '(' && position[1] == 'F' && position[2] == ')';
    if (failed) position += 3;
    const auto end = static_cast<int32_t>(position - line_buffer);
    if (end < line_end && class_of(*position) != blank) return false;

    entry.major = major;
    entry.minor = minor;
    if (name_length != 0) look_up_node(name_length, entry);
    entry.slot = slot;
    entry.failed = failed;
    token_start = start;
    end_token(end);
    cursor = const_cast<char*>(after_slot);
    return true;
}

// parse_member on the array's record (nullptr outside the table); inline,
// as the member list of a line is most of the file.
[[gnu::always_inline]] inline int32_t take_member(md_array* array) {
    if (!reach_token()) return -1;
    member_entry entry;
    if (!(short_ways && take_plain_member(entry)) && !take_member_token(entry)) return -1;
    if (entry.slot < 0 || entry.slot >= md_disk_count) return member_outside_table;
    if (array != nullptr) {
        md_disk& disk = array->disk[entry.slot];
        disk.major = entry.major;
        disk.minor = entry.minor;
        disk.state = entry.failed ? md_disk_failed : md_disk_working;
    }
    return entry.slot;
}

}  // namespace

int32_t parse_member(md_status* status, int32_t number) { return take_member(array_record(status, number)); }

void parse_array_line(md_status* status) {
    cursor += 2;
    const int32_t number = static_cast<int32_t>(read_number(10));
    md_array* const array = array_record(status, number);
    if (array != nullptr) array->number = number;

    // A line that ends within its first tokens records only what came so far.
    if (next_token() == 0) return;
    if (std::strcmp(token_cursor(), ":") == 0 && next_token() == 0) return;
    if (std::strcmp(token_cursor(), "active") == 0 && array != nullptr) array->active = 1;
    if (next_token() == 0) return;
    if (is_read_only_marker(token_cursor()) && next_token() == 0) return;

    const int32_t level = discipline_level(token_cursor());
    if (level == md_level_none) {
        std::fprintf(stderr, "md%d: Unknown discipline <%s>\n", number, token_cursor());
        return;
    }
    if (array != nullptr) array->level = level;

    for (int32_t counter = 0;;) {
        const int32_t slot = take_member(array);
        if (slot == -1) break;
        if (slot == member_outside_table) continue;
        if (array != nullptr) {
            ++array->disks;
            array->disk[slot].order = counter;
            if (array->disk[slot].state == md_disk_failed) ++array->failed;
        }
        ++counter;
    }
}

int mdstat_read(md_status* status) {
    if (status_file == nullptr) return -1;
    status->events = -1;
    std::memset(status->arrays, 0, sizeof status->arrays);
    begin_snapshot();
    for (;;) {
        if (next_token() == 0) {
            // Empty lines stand between arrays (after a bitmap line); only
            // the end of the file ends the snapshot.
            if (at_end_of_file()) return 0;
            continue;
        }
        const char* const token = token_cursor();
        if (std::strcmp(token, "Event:") == 0) {
            if (next_token() != 0) status->events = read_number(10);
        } else if (token[0] == 'm' && token[1] == 'd') {
            parse_array_line(status);
        }
    }
}
