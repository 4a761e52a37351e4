// SPDX-License-Identifier: GPL-2.0-or-later
// The list box of the menu, in-process and without a screen: every tool in
// list order with its label and its index as data, just as appending the
// lines one by one leaves it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menu.h"

namespace {

// Checks fill_tool_listbox against a reference built with newtListboxAppendEntry. The same names
// go into a hand-made tool_list for the function under test and, label by label, into a second
// list box. Both boxes are read back as pairs of text and data pointer and compared with each
// other and with the expected pairs, and the current entry must agree too. The data pointer
// carries the tool's index as a number and is not to be dereferenced.
void* index_data(std::size_t index) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(index)); }

// A tool_list of these names, its other texts empty.
class listed_tools {
public:
    explicit listed_tools(const std::vector<std::string>& names) {
        // One element more than there are names, so an empty list still gets a real array.
        list.entries = new tool_entry[names.size() + 1];
        for (const std::string& name : names) {
            char empty[] = "";
            // Five separate heap copies, because the destructor frees each text by itself.
            list.entries[list.count++] = {strdup(name.c_str()), strdup(empty), strdup(empty), strdup(empty), strdup(empty)};
        }
    }
    ~listed_tools() {
        for (std::size_t index = 0; index < list.count; ++index) {
            tool_entry& e = list.entries[index];
            for (char* text : {e.name, e.command, e.domain, e.locale_dir, e.sort_key}) free(text);
        }
        delete[] list.entries;
    }
    tool_list list;
};

struct entry {
    std::string text;
    void* data;
    bool operator==(const entry&) const = default;
};

std::vector<entry> entries_of(newtComponent listbox) {
    std::vector<entry> entries;
    for (int number = 0; number < newtListboxItemCount(listbox); ++number) {
        char* text = nullptr;
        void* data = nullptr;
        newtListboxGetEntry(listbox, number, &text, &data);
        // A null text is stored as "", since a std::string cannot be built from a null pointer.
        entries.push_back({text != nullptr ? text : "", data});
    }
    return entries;
}

void PrintTo(const entry& e, std::ostream* os) { *os << '"' << e.text << "\" " << e.data; }

TEST(tool_listbox, holds_the_tools_in_list_order_as_appending_them_would) {
    std::vector<std::string> many;
    // 7919 and 1000 share no factor, so the numbers 0 to 999 each occur once but out of order: 0,
    // 919, 838, 757. A filler that sorted the names would be caught.
    for (int i = 0; i < 1000; ++i) many.push_back("Tool " + std::to_string(i * 7919 % 1000));
    const std::vector<std::vector<std::string>> cases = {
        {}, {"Network"}, {"  Disk quotas\t", "Network", "Printer"}, {"same", "same", ""}, many};
    for (const auto& names : cases) {
        const listed_tools tools(names);
        newtComponent filled = newtListbox(2, 1, static_cast<int>(names.size()), NEWT_FLAG_RETURNEXIT);
        fill_tool_listbox(filled, tools.list);
        newtComponent appended = newtListbox(2, 1, static_cast<int>(names.size()), NEWT_FLAG_RETURNEXIT);
        std::vector<entry> expected;
        for (std::size_t index = 0; index < names.size(); ++index) {
            char label[label_size];
            make_tool_label(names[index].c_str(), label);
            newtListboxAppendEntry(appended, label, index_data(index));
            // The text is copied into the entry here, as the label buffer is gone after this round
            // of the loop.
            expected.push_back({label, index_data(index)});
        }
        // Checked against the plain list first: if both boxes were wrong in the same way, the
        // comparison between them would still pass.
        EXPECT_EQ(entries_of(filled), expected) << names.size() << " tools";
        EXPECT_EQ(entries_of(filled), entries_of(appended)) << names.size() << " tools";
        EXPECT_EQ(newtListboxGetCurrent(filled), newtListboxGetCurrent(appended)) << names.size() << " tools";
        newtComponentDestroy(filled);
        newtComponentDestroy(appended);
    }
}

}  // namespace
