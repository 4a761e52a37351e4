// SPDX-License-Identifier: GPL-2.0-or-later
// Line buffer, tokens and numbers of the status reader, on status files of
// the simulated machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdstat_internal.h"
#include "status_file.h"

namespace {

// Drives the line buffer, tokenizer and number parser of the status reader directly, without
// filling a table. Opening puts the bytes into the simulated machine, opens the reader and begins
// a snapshot. From there a test steps with next_token or next_line and looks at the text under
// token_cursor, which read_number moves forward. A test that goes through several contents closes
// the reader after each, before it opens the next.
class tokenizer : public status_file_test {
protected:
    void open_with(const std::string& content) {
        status_file_test::open_with(content);
        begin_snapshot();
    }

    // Every token up to the end of the file; an empty line shows as "".
    std::vector<std::string> all_tokens() {
        std::vector<std::string> tokens;
        // The bound turns a tokenizer that never reaches the end of the file into a failed
        // comparison instead of a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            const int length = next_token();
            if (length == 0) {
                // A length of zero is ambiguous: an empty line and the end of the file both give
                // it, so only at_end_of_file tells them apart.
                if (at_end_of_file()) break;
                tokens.emplace_back("");
                continue;
            }
            EXPECT_EQ(static_cast<size_t>(length), std::string(token_cursor()).size());
            tokens.emplace_back(token_cursor());
        }
        return tokens;
    }
};

using strings = std::vector<std::string>;

// The line holding just a tab and a blank leaves no "" between "c" and "d", unlike a line with no
// bytes at all.
TEST_F(tokenizer, blanks_and_tabs_separate_tokens_outside_brackets) {
    open_with("  a\tb  [dev 08:11][0](F)\t c\n\t \nd");
    EXPECT_EQ(all_tokens(), (strings{"a", "b", "[dev 08:11][0](F)", "c", "d"}));
}

// An unmatched ] makes the following blanks part of the token, while the blank in "x[ y]" is kept
// because it stands inside a matched pair.
TEST_F(tokenizer, stray_closing_bracket_runs_token_to_line_end) {
    open_with("a] b c\nx[ y] z\n");
    EXPECT_EQ(all_tokens(), (strings{"a] b c", "x[ y]", "z"}));
}

TEST_F(tokenizer, pushed_back_token_comes_again_unchanged) {
    open_with("first second third");
    ASSERT_EQ(next_token(), 5);
    unget_token();
    ASSERT_EQ(next_token(), 5);
    EXPECT_STREQ(token_cursor(), "first");
    ASSERT_EQ(next_token(), 6);
    unget_token();
    ASSERT_EQ(next_token(), 6);
    EXPECT_STREQ(token_cursor(), "second");
    ASSERT_EQ(next_token(), 5);
    EXPECT_STREQ(token_cursor(), "third");
    unget_token();
    EXPECT_EQ(all_tokens(), (strings{"third"}));
}

// Three newlines after "a" end its line and two empty ones. The newline after "b" adds no further
// empty token.
TEST_F(tokenizer, empty_lines_give_zero_and_only_the_end_of_file_is_the_end) {
    open_with("a\n\n\nb\n");
    EXPECT_EQ(all_tokens(), (strings{"a", "", "", "b"}));
}

TEST_F(tokenizer, long_line_arrives_in_pieces_of_160) {
    open_with(std::string(200, 'x') + "\ny\n");
    EXPECT_EQ(next_line(), 160);
    EXPECT_EQ(next_line(), 40);
    EXPECT_EQ(next_line(), 1);
    EXPECT_EQ(next_line(), 0);
    EXPECT_TRUE(at_end_of_file());
}

TEST_F(tokenizer, line_of_exactly_one_or_two_pieces_is_followed_by_the_next_line) {
    for (const size_t length : {size_t{160}, size_t{320}}) {
        SCOPED_TRACE(length);
        open_with(std::string(length, 'x') + "\nnext\n");
        strings expected(length / 160, std::string(160, 'x'));
        expected.emplace_back("next");
        EXPECT_EQ(all_tokens(), expected);
        // Closing here lets the second length start from a fresh open; TearDown closes once more
        // after the loop.
        mdstat_close();
    }
}

// The first nine tokens take 17 bytes each with their blank, 153 in all, so byte 160 falls after
// "[dev 08" of the tenth. The blank in that fragment is inside brackets, and the token must still
// arrive whole.
TEST_F(tokenizer, full_piece_is_cut_after_its_last_blank_so_no_token_is_split) {
    std::string line;
    strings expected;
    for (int i = 0; i < 40; ++i) {
        const std::string token = "[dev 08:" + std::to_string(i) + "][" + std::to_string(i) + "](F)";
        line += token + " ";
        expected.push_back(token);
    }
    ASSERT_GT(line.size(), 3u * 160);
    open_with(line + "\nlast\n");
    expected.emplace_back("last");
    EXPECT_EQ(all_tokens(), expected);
}

TEST_F(tokenizer, piece_without_blank_is_cut_at_160) {
    const std::string token(170, 'y');
    open_with("a " + token + " b\n");
    // The blank after "a" moves the token to the start of the next piece,
    // which it then fills whole.
    EXPECT_EQ(all_tokens(), (strings{"a", std::string(160, 'y'), std::string(10, 'y'), "b"}));
}

TEST_F(tokenizer, nul_bytes_stay_inside_the_line) {
    // The explicit length is needed because a plain C string would end at the NUL. The token
    // "a\0b" counts 3 bytes although it compares equal to "a".
    open_with(std::string("a\0b c\n", 6));
    ASSERT_EQ(next_token(), 3);
    EXPECT_STREQ(token_cursor(), "a");
    ASSERT_EQ(next_token(), 1);
    EXPECT_STREQ(token_cursor(), "c");
}

struct number_case {
    const char* text;
    int base;
    int64_t value;
    char stop;  // character the cursor is left on
};

// Letters a to f count as digits even in base 10, so "1f" gives 1 * 10 + 15 = 25. Without a
// leading digit the value is 0 and the cursor stays put, as for "-5". The value 2^64 + 1 wraps to
// 1.
TEST_F(tokenizer, read_number) {
    const number_case cases[] = {
        {"12]", 10, 12, ']'},
        {"1f", 10, 25, '\0'},
        {"0A:", 16, 10, ':'},
        {"]", 10, 0, ']'},
        {"]", 16, 0, ']'},
        {"ff", 16, 255, '\0'},
        {"007", 10, 7, '\0'},
        {"9223372036854775807", 10, INT64_MAX, '\0'},
        {"18446744073709551617", 10, 1, '\0'},
        {"-5", 10, 0, '-'},
        {"12g", 10, 12, 'g'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        open_with(std::string(c.text) + "\n");
        ASSERT_GT(next_token(), 0);
        EXPECT_EQ(read_number(c.base), c.value);
        EXPECT_EQ(*token_cursor(), c.stop);
        mdstat_close();
    }
}

TEST_F(tokenizer, hundreds_of_digits_wrap_modulo_2_to_64) {
    // With 150 digits the number still fits into one piece of 160, so it arrives as a single
    // token.
    const std::string digits(150, '9');
    uint64_t expected = 0;
    for (char d : digits) expected = expected * 10 + static_cast<uint64_t>(d - '0');
    open_with(digits);
    ASSERT_EQ(next_token(), 150);
    EXPECT_EQ(read_number(10), static_cast<int64_t>(expected));
}

}  // namespace
