// SPDX-License-Identifier: GPL-2.0-or-later
// The status reader's inner operations: the line buffer, the tokenizer and
// the array line parser. Only the reader itself and its tests use them.
#pragma once

#include <cstdint>

#include "mdstat.h"

// Longest line piece the reader holds; longer lines arrive in pieces.
inline constexpr int32_t mdstat_line_capacity = 160;

// parse_member's result for an entry whose slot lies outside the table: the
// entry is consumed but not recorded, and the member list goes on.
inline constexpr int32_t member_outside_table = -2;

// Rewinds the status file and empties the line buffer, so that the next
// next_line reads afresh from the start of the file.
void begin_snapshot();

// Moves on to the next line (or line piece); its length, 0 for an empty line
// or the end of the file.
int next_line();

// True once the last next_line met the end of the file (or a read error).
bool at_end_of_file();

// Finds the next token, on this line or a later one; its length, or 0 when
// next_line gave 0.
int next_token();

// Pushes back the token last returned by next_token.
void unget_token();

// The token cursor: after next_token, the token's first character.
const char* token_cursor();

// Reads a number at the token cursor and leaves the cursor on the first
// character that is not a digit; a to f count as digits in every base.
int64_t read_number(int base);

// Parses one array line; the token cursor is on its "md" token.
void parse_array_line(md_status* status);

// Takes the next token as a member entry of array number; its slot, -1 when
// the token is none (it is pushed back) or no token follows, or
// member_outside_table.
int32_t parse_member(md_status* status, int32_t number);
