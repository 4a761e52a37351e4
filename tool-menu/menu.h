// SPDX-License-Identifier: GPL-2.0-or-later
// The full-screen menu of tools and the running of the chosen one.
#pragma once

#include <newt.h>

#include <cstddef>

#include "catalogue.h"
#include "messages.h"

inline constexpr std::size_t label_size = 2048;
// Exit status and message when there is no terminal the screen can be set up on.
inline constexpr int no_terminal_status = 2;
inline constexpr char no_terminal_message[] = N_("\nERROR - You must run setup on a terminal.\n");

// Shows the tools and runs the chosen ones until the user quits; returns 0
// with the screen closed, or no_terminal_status when the screen could not be
// set up.
int run_menu(const tool_list& list);

// Fills a new list box with one line per tool, in list order: the tool's
// label, and its index in the list as data.
void fill_tool_listbox(newtComponent listbox, const tool_list& list);

// The list line of a tool: one blank, the name without the white space at its
// ends, then one blank or the first character of the name's trailing white space.
// A name cut at the end of the buffer is cut at a character boundary.
void make_tool_label(const char* name, char (&label)[label_size]);
