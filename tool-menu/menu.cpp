// SPDX-License-Identifier: GPL-2.0-or-later
#include "menu.h"

#include <newt.h>
#include <slang.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "messages.h"
#include "terminal.h"

namespace {

constexpr char label_format[] = "   %s   ";
constexpr std::size_t root_text_size = 81;
// The project's version, from the build.
constexpr char version[] = ZELMO_VERSION;
// xgettext:c-format
constexpr char root_text_format[] = N_("Text Mode Setup Utility %-28s (c) 2026 the zelmo authors");
constexpr char help_line[] = N_("    <Tab>/<Alt-Tab> between elements  |    Use <Enter> to edit a selection");
constexpr char run_label[] = N_("Run Tool");
constexpr char quit_label[] = N_("Quit");
constexpr char window_title[] = N_("Choose a Tool");

// Screen rows beside the list: root text, help line, the window's two border
// rows, its two margin rows and its shadow row, the pad row and the four rows
// of the button bar.
constexpr int rows_beside_list = 12;
// Screen columns beside the list: the window's borders and margins, the
// list's pads and the window's shadow.
constexpr int columns_beside_list = 7;
// newt's own screen size when the terminal tells none.
constexpr int default_screen_rows = 24;
constexpr int default_screen_columns = 80;

// The size newt will find at newtInit, asked the same way before it.
winsize screen_size() {
    winsize size{};
    constexpr int terminal_fds[] = {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO};
    for (int fd : terminal_fds)
        if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) return size;
    size.ws_row = default_screen_rows;
    size.ws_col = default_screen_columns;
    if (const char* lines = std::getenv("LINES"); lines != nullptr && std::atoi(lines) > 0)
        size.ws_row = static_cast<unsigned short>(std::atoi(lines));
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && std::atoi(columns) > 0)
        size.ws_col = static_cast<unsigned short>(std::atoi(columns));
    return size;
}

// The length of the longest start of text that ends on a character boundary
// of the locale: a multibyte character cut by the end is left out. Bytes that
// are no character count as one each.
std::size_t whole_characters(const char* text, std::size_t length) {
    std::mbstate_t state{};
    std::size_t kept = 0;
    while (kept < length) {
        const std::size_t size = std::mbrtowc(nullptr, text + kept, length - kept, &state);
        if (size == static_cast<std::size_t>(-2)) break;
        if (size == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            ++kept;
            continue;
        }
        kept += size == 0 ? 1 : size;
    }
    return kept;
}

// Called by the screen library instead of writing its own message and
// exiting with 1.
void end_without_terminal(char*, va_list) {
    std::fputs(translate(no_terminal_message), stderr);
    std::exit(no_terminal_status);
}

bool is_white_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void make_tool_label(const char* name, char (&label)[label_size]) {
    const int full_length = std::snprintf(label, label_size, label_format, name);
    std::size_t length = std::strlen(label);
    if (full_length > static_cast<int>(length)) {
        length = whole_characters(label, length);
        label[length] = '\0';
    }
    std::size_t first_kept = 1;
    while (first_kept < length && is_white_space(label[first_kept])) ++first_kept;
    std::memmove(label + 1, label + first_kept, length - first_kept + 1);
    length -= first_kept - 1;
    while (length > 2 && is_white_space(label[length - 2])) label[--length] = '\0';
}

void fill_tool_listbox(newtComponent listbox, const tool_list& list) {
    // newtListboxAppendEntry walks the whole list for every entry; inserting
    // at the head (a null key), last entry first, gives the same list in
    // linear time.
    char label[label_size];
    for (std::size_t index = list.count; index-- > 0;) {
        make_tool_label(list.entries[index].name, label);
        newtListboxInsertEntry(listbox, label, reinterpret_cast<void*>(static_cast<std::intptr_t>(index)), nullptr);
    }
}

int run_menu(const tool_list& list) {
    const winsize size = screen_size();
    // A list taller than the screen would push the buttons off it: then it scrolls.
    const int fitting_rows = size.ws_row - rows_beside_list;
    int listbox_height = static_cast<int>(list.count);
    int listbox_flags = NEWT_FLAG_RETURNEXIT;
    if (list.count > static_cast<std::size_t>(fitting_rows > 1 ? fitting_rows : 1)) {
        listbox_height = fitting_rows > 1 ? fitting_rows : 1;
        listbox_flags |= NEWT_FLAG_SCROLL;
    }
    newtComponent listbox = newtListbox(2, 1, listbox_height, listbox_flags);
    fill_tool_listbox(listbox, list);
    // A list wider than the screen would push the window off it, and every
    // tool with it: then the names are cut at the screen's edge.
    const int fitting_columns = size.ws_col - columns_beside_list;
    int listbox_width = 0;
    int ignored_height = 0;
    newtComponentGetSize(listbox, &listbox_width, &ignored_height);
    if (listbox_width > fitting_columns) newtListboxSetWidth(listbox, fitting_columns > 1 ? fitting_columns : 1);

    // The screen library would end the program itself, with the status of
    // the superuser error, when TERM names no terminal it knows.
    SLang_Exit_Error_Hook = end_without_terminal;
    set_screen_active(true);
    const int initialised = newtInit();
    SLang_Exit_Error_Hook = nullptr;
    if (initialised != 0) {
        newtFinished();
        set_screen_active(false);
        newtComponentDestroy(listbox);
        std::fputs(translate(no_terminal_message), stderr);
        return no_terminal_status;
    }
    note_screen_reset();
    newtCls();
    newtPushHelpLine(translate(help_line));
    char root_text[root_text_size];
    const int filled = std::snprintf(root_text, sizeof root_text, translate_format(root_text_format), version);
    if (filled >= static_cast<int>(sizeof root_text)) root_text[whole_characters(root_text, std::strlen(root_text))] = '\0';
    newtDrawRootText(0, 0, root_text);

    newtComponent form = newtForm(nullptr, nullptr, 0);
    newtGrid grid = newtCreateGrid(1, 2);
    newtComponent run_button = nullptr;
    newtComponent quit_button = nullptr;
    newtGrid button_bar = newtButtonBar(const_cast<char*>(translate(run_label)), &run_button,
                                        const_cast<char*>(translate(quit_label)), &quit_button, nullptr);
    newtGridSetField(grid, 0, 0, NEWT_GRID_COMPONENT, listbox, 1, 0, 1, 0, NEWT_ANCHOR_TOP, 0);
    newtGridSetField(grid, 0, 1, NEWT_GRID_SUBGRID, button_bar, 0, 1, 0, 0, NEWT_ANCHOR_TOP, 0);
    newtGridWrappedWindow(grid, const_cast<char*>(translate(window_title)));
    newtFormAddComponents(form, listbox, run_button, quit_button, nullptr);

    for (;;) {
        newtComponent result = newtRunForm(form);
        if (result == quit_button) break;
        // newt gives no component when it cannot read the terminal any more;
        // running the current tool again and again would then never end.
        if (result == nullptr) break;
        // Without tools there is no current line, so nothing to run.
        if (list.count == 0) continue;
        const auto index = static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(newtListboxGetCurrent(listbox)));
        if (index >= list.count) continue;
        newtSuspend();
        set_screen_active(false);
        const int ignored = std::system(list.entries[index].command);
        (void)ignored;
        set_screen_active(true);
        newtResume();
    }

    newtPopWindow();
    newtFormDestroy(form);
    newtFinished();
    set_screen_active(false);
    // The form freed the components; the grids, button bar included, are ours.
    newtGridFree(grid, 1);
    return 0;
}
