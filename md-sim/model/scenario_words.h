// SPDX-License-Identifier: GPL-2.0-or-later
// The words of a scenario line, both ways: splitting a line into words
// (quotes keep blanks; \t \" \\ are escapes) and writing a text as a word
// that splits back to it. Internal to scenario_read.cpp and
// scenario_write.cpp; the standard library only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mdsim {

struct word {
    std::string text;
    bool quoted = false;
};

// Splits a line into words; double quotes keep blanks, \t \" \\ are escapes.
bool split_words(std::string_view line, std::vector<word>& words, std::string& error);
// text in double quotes, with its tabs, quotes and backslashes escaped.
std::string quote(const std::string& text);
// A word as the scenario syntax reads it back: quoted when it must be.
std::string as_word(const std::string& text);

}  // namespace mdsim
