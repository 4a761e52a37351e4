// SPDX-License-Identifier: GPL-2.0-or-later
// Which translations of a printf format may be used: those that take the same
// arguments as the original.
#include <vector>

#include <gtest/gtest.h>

#include "format_check.h"
#include "messages.h"

namespace {

// Holds same_format_arguments to a table of printf formats and translate_format to one
// untranslated text. A row pairs an original with a candidate translation and the expected
// verdict. The verdict turns on which arguments are read and with what types, so wording, flags,
// width and precision digits may differ while a changed type or count may not. The table is walked
// in one test, and a failing row prints both strings.
struct format_case {
    const char* original;
    const char* translation;
    bool same;
};

TEST(format_check, a_translation_must_take_the_arguments_of_its_original) {
    // The blank in "100% %s" parses as a flag, so that text holds no literal percent sign followed
    // by %s. "%m" prints the errno text and takes no argument, so "%m %s" still matches a lone %s.
    // A star reads an int of its own: "%*d" takes two ints, just as "%d %d" and "%2$*1$d" do.
    // Numbers let a translation swap or repeat arguments, but each must keep its type, and "%1$s
    // %d" mixes the two styles and is refused.
    const std::vector<format_case> cases = {
        {.original = "Utility %-28s (c)", .translation = "Programm %-28s (c)", .same = true},
        {.original = "Utility %-28s (c)", .translation = "Programm %s", .same = true},
        {.original = "Utility %-28s (c)", .translation = "Programm ohne Version", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %-28s %s", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %d", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %ls", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %n", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %*s", .same = false},
        {.original = "Utility %-28s (c)", .translation = "100%% %s", .same = true},
        {.original = "Utility %-28s (c)", .translation = "100% %s", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %-28", .same = false},
        {.original = "Utility %-28s (c)", .translation = "Programm %1$-28s", .same = true},
        {.original = "Utility %-28s (c)", .translation = "Programm %2$s", .same = false},
        {.original = "Utility %-28s (c)", .translation = "%m %s", .same = true},
        {.original = "%s %d", .translation = "%2$d %1$s", .same = true},
        {.original = "%s %d", .translation = "%2$s %1$d", .same = false},
        {.original = "%s %d", .translation = "%d %s", .same = false},
        {.original = "%s %d", .translation = "%1$s %d", .same = false},
        {.original = "%s %d", .translation = "%1$s %1$s %2$d", .same = true},
        {.original = "%s %d", .translation = "%1$s %1$d %2$d", .same = false},
        {.original = "%s %d", .translation = "%i: %s", .same = false},
        {.original = "%s %d", .translation = "%s %i", .same = true},
        {.original = "%s %d", .translation = "%s %ld", .same = false},
        {.original = "%s %d", .translation = "%s %u", .same = false},
        {.original = "%*d", .translation = "%*d", .same = true},
        {.original = "%*d", .translation = "%d %d", .same = true},
        {.original = "%*d", .translation = "%2$*1$d", .same = true},
        {.original = "%.*s", .translation = "%s", .same = false},
        {.original = "%x", .translation = "%o", .same = true},
        {.original = "%x", .translation = "%lx", .same = false},
        {.original = "%lc", .translation = "%C", .same = true},
        {.original = "%g", .translation = "%e", .same = true},
        {.original = "%g", .translation = "%Lg", .same = false},
        {.original = "%p", .translation = "%s", .same = false},
        {.original = "no conversion", .translation = "keine Umwandlung", .same = true},
        {.original = "no conversion", .translation = "%s", .same = false},
    };
    // EXPECT rather than ASSERT, so one wrong verdict does not hide those of the rows after it.
    for (const format_case& c : cases)
        EXPECT_EQ(same_format_arguments(c.original, c.translation), c.same)
            << "\"" << c.original << "\" translated \"" << c.translation << "\"";
}

// Compares characters, not pointers, so an equal copy would pass as well as the argument itself.
TEST(format_check, a_text_without_a_translation_is_its_own_format) {
    EXPECT_STREQ(translate_format("Utility %-28s (c)"), "Utility %-28s (c)");
}

}  // namespace
