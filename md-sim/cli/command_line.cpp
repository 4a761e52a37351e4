// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command_line.h"

#include <cstdio>

namespace mdsim::cli {

// Holds the usage text and turns outcomes into messages and exit statuses: 0 for success, 1 for a
// failure, 2 for a wrong call. print_command_usage cuts a command's lines out of this text, so its
// layout counts: a command's line must contain "mdsim " and a continuation line must not. report
// sorts the test bed's answers into these outcomes, and open_machine goes through it too.
const char usage_text[] =
    "usage: mdsim create ROOT SCENARIO\n"
    "       mdsim run [--require-namespaces | --preload-only] ROOT [--] COMMAND [ARGUMENT...]\n"
    "       mdsim mdstat ROOT\n"
    "       mdsim state ROOT\n"
    "       mdsim log ROOT [--json] [--all] [--follow] [--array mdN] [--device NAME]\n"
    "                 [--kind request|attribute|command|fault] [--since TIME] [--until TIME]\n"
    "       mdsim plot ROOT FILE.svg\n"
    "       mdsim fail ROOT mdN MEMBER\n"
    "       mdsim restore ROOT mdN MEMBER\n"
    "       mdsim remove ROOT mdN MEMBER\n"
    "       mdsim finish ROOT mdN\n"
    "       mdsim mknod ROOT PATH MAJOR MINOR\n"
    "       mdsim inject ROOT request NAME ERRNO [once|always]\n"
    "       mdsim inject ROOT read DEVICE empty|eintr COUNT\n"
    "       mdsim inject ROOT mdstat unreadable\n"
    "       mdsim inject ROOT clear\n"
    "       mdsim behave ROOT DEVICE dead|normal\n"
    "       mdsim behave ROOT DEVICE flapping PERIOD\n"
    "       mdsim behave ROOT DEVICE slow DELAY\n"
    "       mdsim behave ROOT DEVICE fail-after COUNT\n"
    "       mdsim advance ROOT DURATION\n"
    "       mdsim record\n";

bool print_command_usage(const std::string& command) {
    const std::string text = usage_text;
    const std::string head = "mdsim " + command;
    std::string lines;
    bool taken = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // Each line is "usage: mdsim ..." or indented to line up with it; a
        // line without "mdsim " goes on with the one before.
        const size_t start = line.find("mdsim ");
        // Only meaningful when start was found; the npos branch below does not use it.
        const size_t after = start + head.size();
        if (start == std::string::npos) {
            if (taken) lines += line + "\n";
        } else {
            // The character after the name must be a space or the line's end, so "re" does not
            // match "mdsim restore", while "record", which ends its line, does match.
            taken = line.compare(start, head.size(), head) == 0 && (after == line.size() || line[after] == ' ');
            // The first line taken gets "usage: " and later ones seven spaces, the same width, so
            // the four inject lines stay aligned.
            if (taken) lines += (lines.empty() ? "usage: " : "       ") + line.substr(start) + "\n";
        }
        // For a last line without a line feed this goes one past the size, which ends the loop.
        at = end + 1;
    }
    if (lines.empty()) return false;
    std::fputs(lines.c_str(), stdout);
    return true;
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "mdsim: %s\n%s", problem.c_str(), usage_text);
    return 2;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "mdsim: %s\n", message.c_str());
    return 1;
}

int report(const std::string& command, const zelmo::mdsim::result& r) {
    switch (r.code) {
    case zelmo::mdsim::status::ok:
        // What else it did, for the user to know (a flapping device's next failure).
        if (!r.message.empty()) std::printf("%s\n", r.message.c_str());
        return 0;
    case zelmo::mdsim::status::bad_argument:
        // open_machine passes an empty command, and the message then stands without a "command: "
        // prefix.
        return usage_error(command.empty() ? r.message : command + ": " + r.message);
    case zelmo::mdsim::status::bad_scenario:
        // It names its file and line, as a compiler's message does.
        std::fprintf(stderr, "%s\n", r.message.c_str());
        return 1;
    case zelmo::mdsim::status::failed:
        // Leaves the switch for the common failure return, which also serves a code that matches
        // no case.
        break;
    }
    return failure(r.message);
}

int open_machine(const std::string& arg, zelmo::mdsim::machine& m) { return report("", m.open(arg)); }

}  // namespace mdsim::cli
