// The full-screen menu of tools and the running of the chosen one.
#pragma once

#include <cstddef>

#include "catalogue.h"

inline constexpr std::size_t label_size = 2048;

// Shows the tools and runs the chosen ones until the user quits; returns with
// the screen closed.
void run_menu(const tool_list& list);

// The list line of a tool: one blank, the name without the white space at its
// ends, then one blank or the first character of the name's trailing white space.
void make_tool_label(const char* name, char (&label)[label_size]);
