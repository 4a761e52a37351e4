// SPDX-License-Identifier: GPL-2.0-or-later
// A printf conversion is "%", then an optional argument number "N$", flags,
// a width (digits, "*" or "*N$"), a precision ("." and the same), length
// modifiers and one conversion character. "%%" takes no argument; so does
// glibc's "%m". A format numbers all its arguments or none of them.
#include "format_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// More arguments than any text of the menu takes; a format with more is refused.
constexpr std::size_t max_arguments = 32;

struct argument_list {
    // Type of each argument by its number less one; 0 where none is taken yet.
    std::uint16_t types[max_arguments] = {};
    std::size_t count = 0;
    bool numbered = false;
    bool unnumbered = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "N$" at p when it is there; 0 when it is not.
std::size_t argument_number(const char*& p) {
    const char* q = p;
    std::size_t number = 0;
    while (is_digit(*q)) {
        number = number * 10 + static_cast<std::size_t>(*q - '0');
        if (number > max_arguments) return max_arguments + 1;
        ++q;
    }
    if (q == p || *q != '$') return 0;
    p = q + 1;
    return number;
}

// Records one argument of the given type; a numbered argument named twice
// must have one type.
bool take_argument(argument_list& list, std::size_t number, std::uint16_t type) {
    if (number == 0) {
        list.unnumbered = true;
        number = list.count + 1;
    } else {
        list.numbered = true;
    }
    if (list.numbered && list.unnumbered) return false;
    if (number > max_arguments) return false;
    std::uint16_t& slot = list.types[number - 1];
    if (slot != 0 && slot != type) return false;
    slot = type;
    if (number > list.count) list.count = number;
    return true;
}

// "*" or "*N$" of a width or a precision takes an int.
constexpr std::uint16_t int_type = 'd';

bool star(const char*& p, argument_list& list) {
    if (*p != '*') {
        while (is_digit(*p)) ++p;
        return true;
    }
    ++p;
    return take_argument(list, argument_number(p), int_type);
}

// The type of a conversion: its class of conversion characters, and its
// length modifiers, which change the argument's type.
constexpr char modifiers[] = "hlLqjzZt";
// "%C" and "%S" are "%lc" and "%ls".
constexpr std::uint16_t long_modifier = 2;

bool conversion_type(const char*& p, std::uint16_t& type) {
    std::uint16_t length = 0;
    while (*p != '\0' && std::strchr(modifiers, *p) != nullptr) {
        length = static_cast<std::uint16_t>(length * 8 + static_cast<std::uint16_t>(std::strchr(modifiers, *p) - modifiers + 1));
        if (length > 0xff) return false;
        ++p;
    }
    char kind;
    switch (*p) {
    case 'd': case 'i': kind = 'd'; break;
    case 'o': case 'u': case 'x': case 'X': kind = 'u'; break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': kind = 'f'; break;
    case 'c': kind = 'c'; break;
    case 's': kind = 's'; break;
    case 'p': kind = 'p'; break;
    case 'n': kind = 'n'; break;
    case 'C': kind = 'c'; length = long_modifier; break;
    case 'S': kind = 's'; length = long_modifier; break;
    default: return false;
    }
    ++p;
    type = static_cast<std::uint16_t>(length << 8 | static_cast<unsigned char>(kind));
    return true;
}

bool parse_format(const char* p, argument_list& list) {
    while ((p = std::strchr(p, '%')) != nullptr) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        const std::size_t number = argument_number(p);
        while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr) ++p;
        if (!star(p, list)) return false;
        if (*p == '.') {
            ++p;
            if (!star(p, list)) return false;
        }
        if (*p == 'm') {  // glibc: strerror(errno), no argument
            ++p;
            continue;
        }
        std::uint16_t type = 0;
        if (!conversion_type(p, type)) return false;
        if (!take_argument(list, number, type)) return false;
    }
    // Numbered arguments leave no gap: printf could not find the ones behind it.
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.types[i] == 0) return false;
    return true;
}

}  // namespace

bool same_format_arguments(const char* original, const char* translation) {
    argument_list expected;
    argument_list given;
    if (!parse_format(original, expected) || !parse_format(translation, given)) return false;
    return expected.count == given.count &&
           std::memcmp(expected.types, given.types, sizeof expected.types[0] * expected.count) == 0;
}
