// SPDX-License-Identifier: GPL-2.0-or-later
// The full-screen menu of tools and the running of the chosen one.
#pragma once

#include <newt.h>

#include <cstddef>

#include "catalogue.h"

inline constexpr std::size_t label_size = 2048;

// Shows the tools and runs the chosen ones until the user quits; returns with
// the screen closed.
void run_menu(const tool_list& list);

// Fills a new list box with one line per tool, in list order: the tool's
// label, and its index in the list as data.
void fill_tool_listbox(newtComponent listbox, const tool_list& list);

// The list line of a tool: one blank, the name without the white space at its
// ends, then one blank or the first character of the name's trailing white space.
void make_tool_label(const char* name, char (&label)[label_size]);
