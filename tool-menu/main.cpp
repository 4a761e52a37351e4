// SPDX-License-Identifier: GPL-2.0-or-later
// setup: the menu of configuration tools, for the superuser.
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "catalogue.h"
#include "menu.h"
#include "messages.h"
#include "pathnames.h"
#include "terminal.h"

namespace {

constexpr char not_root_message[] = N_("\nERROR - You must be root to run setup.\n");

// Built once and kept for the whole run.
tool_list tools;

}  // namespace

int main() {
    std::setlocale(LC_ALL, "");
    bindtextdomain(program_domain, paths::locale_dir);
    textdomain(program_domain);
    if (getuid() != 0) {
        std::fputs(translate(not_root_message), stderr);
        return 1;
    }
    if (open_terminal() != 0) {
        std::fputs(translate(no_terminal_message), stderr);
        return no_terminal_status;
    }
    guard_terminal();
    tools = load_tool_list();
    return run_menu(tools);
}
