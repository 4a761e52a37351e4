// SPDX-License-Identifier: GPL-2.0-or-later
// The catalogue of tools: every tool described by a line of a drop-in file,
// its name translated, sorted and without duplicate names.
#pragma once

#include <cstddef>
#include <cstdio>

// One tool of the menu. Every text is a heap copy that the entry owns.
struct tool_entry {
    char* name;        // shown in the menu; first sort key, compared for duplicates
    char* command;     // handed to the shell
    char* domain;      // message domain of name
    char* locale_dir;  // directory bound to domain before translating name
    char* sort_key;    // second sort key: the line from its start through field 1
};

// One contiguous array with exactly count entries; an entry's index is how
// the menu finds it again.
struct tool_list {
    tool_entry* entries = nullptr;
    std::size_t count = 0;
};

// The program's own message domain, and the default domain of an entry.
inline constexpr char program_domain[] = "setup";

// Builds the list from the drop-in directory. Never fails: problems only
// leave tools out, and an empty list is valid.
tool_list load_tool_list();

// load_tool_list on any directory, so that the loading can be exercised on
// directories other than the fixed one.
tool_list load_tool_list_from(const char* dropin_dir);

// Appends the accepted lines of one open drop-in file to the list.
void read_tool_file(std::FILE* file, tool_list& list);

// qsort comparison of two tool_entry: name, then sort_key, by strcoll.
int compare_tool_entries(const void* left, const void* right);

// Keeps the first of each run of adjacent entries with equal names.
void remove_duplicate_tools(tool_list& list);

// The program keeps its list until it exits; callers that load more than once
// give the old lists back with this.
void release_tool_list(tool_list& list);
