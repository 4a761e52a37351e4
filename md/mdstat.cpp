// SPDX-License-Identifier: GPL-2.0-or-later
// Array status reader: the one open /proc/mdstat of the process, its line
// buffer and tokenizer, and the grammar of array lines.

#include "mdstat.h"

#include <poll.h>
#include <sys/stat.h>

#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mdstat_internal.h"
#include "pathnames.h"

namespace {

constexpr int32_t line_capacity = mdstat_line_capacity;

// "/dev", a slash, and the longest name a line piece can hold.
constexpr size_t path_capacity = sizeof paths::dev_dir + line_capacity + 1;
// A name ends before the "[" of its token, so it is shorter than a line piece.
static_assert(path_capacity >= sizeof paths::dev_dir + (line_capacity - 1) + 1);

FILE* status_file = nullptr;
pollfd poll_record{};

char line_buffer[line_capacity + 1];
int32_t fill_count = 0;
int32_t line_end = 0;
int32_t scan_position = 0;
char* cursor = line_buffer;
bool end_of_file_seen = false;

// The token last returned by next_token, for unget_token.
int32_t token_start = 0;
int32_t token_blank = -1;  // index of the blank or tab it overwrote, or -1

// Bit i stands for index i of the line buffer holding "[", "]", or a blank or
// a tab. Made once per buffer fill, so that the scans for the end of a token
// and for the cut of a piece look at these bytes only.
constexpr int32_t mask_words = (line_capacity + 63) / 64;
uint64_t opening_bits[mask_words];
uint64_t closing_bits[mask_words];
uint64_t blank_bits[mask_words];

char member_path[path_capacity];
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

void mark_special_bytes() {
    for (int32_t word = 0; word < mask_words; ++word) opening_bits[word] = closing_bits[word] = blank_bits[word] = 0;
#if defined(__SSE2__)
    static_assert(line_capacity % 16 == 0);
    for (int32_t i = 0; i < line_capacity; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line_buffer + i));
        const auto bits_of = [](__m128i matches) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(matches)));
        };
        const int32_t shift = i % 64;
        opening_bits[i / 64] |= bits_of(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('['))) << shift;
        closing_bits[i / 64] |= bits_of(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(']'))) << shift;
        blank_bits[i / 64] |= bits_of(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))))
                              << shift;
    }
#else
    for (int32_t i = 0; i < line_capacity; ++i) {
        const uint64_t bit = uint64_t{1} << (i % 64);
        switch (class_of(line_buffer[i])) {
        case ordinary: break;
        case opening: opening_bits[i / 64] |= bit; break;
        case closing: closing_bits[i / 64] |= bit; break;
        case blank: blank_bits[i / 64] |= bit; break;
        }
    }
#endif
}

// Bits set in a word; by hand, as the target need not have an instruction for it.
int32_t bit_count(uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555;
    bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<int32_t>((bits * 0x0101010101010101) >> 56);
}

// Calls visit(index) for each special byte in [from, to), in ascending order,
// until visit returns true; that index, or to.
template <typename visitor>
int32_t scan_special_bytes(int32_t from, int32_t to, visitor visit) {
    for (int32_t word = from / 64; word * 64 < to; ++word) {
        uint64_t bits = opening_bits[word] | closing_bits[word] | blank_bits[word];
        if (word == from / 64) bits &= ~uint64_t{0} << (from % 64);
        if ((word + 1) * 64 > to) bits &= ~(~uint64_t{0} << (to % 64));
        for (; bits != 0; bits &= bits - 1) {
            const int32_t index = word * 64 + std::countr_zero(bits);
            if (visit(index)) return index;
        }
    }
    return to;
}

// Where a full piece of a longer line is cut: just after its last blank or
// tab outside brackets, so that no token is split between two pieces; -1 when
// there is no such blank past the first character. Searched from the end: the
// depth at a blank is the count of "[" below it less the count of "]".
int32_t last_cut_point() {
    int32_t depth_below_word[mask_words];
    int32_t depth = 0;
    for (int32_t word = 0; word < mask_words; ++word) {
        depth_below_word[word] = depth;
        depth += bit_count(opening_bits[word]) - bit_count(closing_bits[word]);
    }
    for (int32_t word = mask_words - 1; word >= 0; --word) {
        uint64_t blanks = blank_bits[word];
        if (word == 0) blanks &= ~uint64_t{1};
        while (blanks != 0) {
            const int32_t bit = 63 - std::countl_zero(blanks);
            const uint64_t below = (uint64_t{1} << bit) - 1;
            if (depth_below_word[word] + bit_count(opening_bits[word] & below) - bit_count(closing_bits[word] & below) == 0)
                return word * 64 + bit;
            blanks &= below;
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
    mark_special_bytes();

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

int next_token() {
    while (scan_position >= line_end) {
        if (next_line() == 0) return 0;
        scan_position = 0;
        skip_blanks();
    }
    const int32_t start = scan_position;
    const int32_t end = line_end;
    cursor = line_buffer + start;
    token_start = start;
    token_blank = -1;
    // The token ends at its first blank or tab outside brackets.
    int32_t depth = 0;
    int32_t position = scan_special_bytes(start, end, [&](int32_t i) {
        const char_class kind = class_of(line_buffer[i]);
        if (kind == opening) {
            ++depth;
        } else if (kind == closing) {
            --depth;
        } else if (kind == blank) {
            return depth == 0;
        }
        return false;
    });
    const int32_t length = position - start;
    if (position < end) {
        line_buffer[position] = '\0';
        token_blank = position;
        ++position;
    }
    scan_position = position;
    skip_blanks();
    return length;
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


}  // namespace

int32_t parse_member(md_status* status, int32_t number) {
    const int length = next_token();
    if (length == 0) return -1;
    char* const token = cursor;
    const char* const end = token + length;
    const char* position = token;
    // The skipped characters are not examined, and never those past the token.
    const auto skip_one = [&] {
        if (position < end) ++position;
    };
    int32_t major = 0;
    int32_t minor = 0;

    if (length >= 5 && std::memcmp(token, "[dev ", 5) == 0) {
        position += 5;
        major = static_cast<int32_t>(read_digits(position, 16));
        skip_one();
        minor = static_cast<int32_t>(read_digits(position, 16));
        skip_one();
    } else if (const void* bracket = std::memchr(token, '[', static_cast<size_t>(length)); bracket != nullptr) {
        const auto name_length = static_cast<size_t>(static_cast<const char*>(bracket) - token);
        // "/dev", a slash and the name: what "%s/%s" makes, without the cost of a format.
        constexpr size_t dir_length = sizeof paths::dev_dir - 1;
        std::memcpy(member_path, paths::dev_dir, dir_length);
        member_path[dir_length] = '/';
        std::memcpy(member_path + dir_length + 1, token, name_length);
        member_path[dir_length + 1 + name_length] = '\0';
        if (stat(member_path, &member_status) == 0 && S_ISBLK(member_status.st_mode)) {
            minor = static_cast<int32_t>(member_status.st_rdev & 0xff);
            major = static_cast<int32_t>(member_status.st_rdev >> 8);
        }
        position = static_cast<const char*>(bracket);
    }

    if (position >= end || *position != '[') {
        unget_token();
        return -1;
    }
    ++position;
    const auto slot = static_cast<int32_t>(read_digits(position, 10));
    skip_one();
    const bool failed = end - position == 3 && std::memcmp(position, "(F)", 3) == 0;
    cursor = const_cast<char*>(position);

    md_array* const array = array_record(status, number);
    if (slot < 0 || slot >= md_disk_count) return member_outside_table;
    if (array != nullptr) {
        md_disk& disk = array->disk[slot];
        disk.major = major;
        disk.minor = minor;
        disk.state = failed ? md_disk_failed : md_disk_working;
    }
    return slot;
}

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
        const int32_t slot = parse_member(status, number);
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
