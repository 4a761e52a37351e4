// SPDX-License-Identifier: GPL-2.0-or-later
// The label rule of the list lines.
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menu.h"

namespace {

std::string label_of(const std::string& name) {
    char label[label_size];
    make_tool_label(name.c_str(), label);
    return label;
}

TEST(tool_label, one_blank_around_the_name_without_its_outer_white_space) {
    struct label_case {
        std::string name, label;
    };
    const std::vector<label_case> cases = {
        {"Network", " Network "},
        {"Network setup", " Network setup "},
        {"  Network", " Network "},
        {"\t\tNetwork", " Network "},
        {" \t\n\v\f\rNetwork", " Network "},
        {"Network  ", " Network "},
        {"Network\t", " Network\t"},
        {"Network\t  ", " Network\t"},
        {"Network \t", " Network "},
        {"Net\t work", " Net\t work "},
        {"\t", " "},
        {"   ", " "},
        {"", " "},
        {"x", " x "},
        {"\xc3\x84rger", " \xc3\x84rger "},
    };
    for (const label_case& c : cases) EXPECT_EQ(label_of(c.name), c.label) << "name \"" << c.name << "\"";
}

TEST(tool_label, a_long_name_is_cut_at_2047_characters) {
    const std::string a2043(2043, 'a');
    const std::string a2044(2044, 'a');
    EXPECT_EQ(label_of(a2043), " " + a2043 + " ");  // one trailing blank still fits
    EXPECT_EQ(label_of(a2044), " " + a2044);        // none fits: ends with the name's last character
    EXPECT_EQ(label_of(std::string(5000, 'b')), " " + std::string(2044, 'b'));
    // The white space where the cut falls is shortened to its first character.
    EXPECT_EQ(label_of(std::string(2040, 'c') + "\t   zzz"), " " + std::string(2040, 'c') + "\t");
    EXPECT_EQ(label_of("  " + std::string(2042, 'd')), " " + std::string(2042, 'd'));
}

// The cut at the end of the buffer falls on a character boundary: a character
// it would split is left out. Bytes count alone where the locale has no
// multibyte characters.
TEST(tool_label, a_long_name_is_cut_before_a_character_that_does_not_fit_whole) {
    struct cut_case {
        const char* locale;
        std::string name, label;
    };
    const std::string a2043(2043, 'a');
    const std::string a2042(2042, 'a');
    const std::vector<cut_case> cases = {
        {"C.UTF-8", a2043 + "\xc3\xa4" "bc", " " + a2043},         // a 2-byte character at the cut
        {"C.UTF-8", a2042 + "\xe8\xae\xbe" "bc", " " + a2042},     // a 3-byte character at the cut
        {"C.UTF-8", a2042 + "\xc3\xa4" "bc", " " + a2042 + "\xc3\xa4"},  // ends just after the character
        {"C", a2043 + "\xc3\xa4" "bc", " " + a2043 + "\xc3"},
    };
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const cut_case& c : cases) {
        ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr) << c.locale;
        EXPECT_EQ(label_of(c.name), c.label) << c.locale << ", name of " << c.name.size() << " bytes";
    }
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
