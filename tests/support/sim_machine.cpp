// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim_machine.h"

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

// Builds and inspects a simulated machine that lives in a directory tree under root(). Status
// bytes are written straight into that tree, while scenarios, device nodes and program runs go
// through the mdsim command line tool, whose failures show up as test failures. Programs run
// inside through run, while enter points the test process itself at the machine by way of the
// environment. The log the simulator keeps is read back and reduced to compact request lines.
void sim_machine::set_mdstat(const std::string& bytes) { write_file(root() + "/proc/mdstat", bytes); }

// The scenario file lies beside the root directory, not in it, so it never becomes part of the
// machine, and it is removed once mdsim has read it.
void sim_machine::create(const std::string& scenario) {
    const std::string file = root() + ".scn";
    write_file(file, scenario);
    const program_result r = mdsim({"create", root(), file});
    EXPECT_EQ(r.exit_status, 0) << "mdsim create: " << r.err;
    std::remove(file.c_str());
}

void sim_machine::add_node(const std::string& path, int major, int minor) {
    const program_result r = mdsim({"mknod", root(), path, std::to_string(major), std::to_string(minor)});
    EXPECT_EQ(r.exit_status, 0) << "mdsim mknod " << path << ": " << r.err;
}

std::string sim_machine::node(const std::string& simulated_path) const { return node_at(real(simulated_path)); }

// Gives type, major and minor of a simulated node, or an empty string if the path is not such a
// link. A link to "../mdsim/devices/b8:17" loses its "../", then the letter after the directory
// and the numbers around the colon give "b 8 17".
std::string node_at(const std::string& real_path) {
    char target[256];
    // The kernel's readlink: a test in a machine would be told the node is no link.
    const long n = syscall(SYS_readlinkat, AT_FDCWD, real_path.c_str(), target, sizeof target);
    // readlink cuts a long target without saying so and adds no terminator, so a completely filled
    // buffer is refused and the text is built from the length.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
    std::string text(target, static_cast<size_t>(n));
    while (text.starts_with("../")) text.erase(0, 3);
    const std::string dir = "mdsim/devices/";
    const size_t colon = text.find(':');
    if (!text.starts_with(dir) || colon == std::string::npos || text.size() < dir.size() + 2) return "";
    return text.substr(dir.size(), 1) + " " + text.substr(dir.size() + 1, colon - dir.size() - 1) + " " +
           text.substr(colon + 1);
}

// Each entry is a name and two decimal numbers: "sda1 8 1" becomes the line "node /dev/sda1 8 1".
// Reading stops at the first entry that does not fit, and all nodes go into a single create call.
void sim_machine::add_dev_nodes(const std::string& list_file) {
    std::ifstream in(list_file);
    if (!in) ADD_FAILURE() << "cannot read " << list_file;
    std::string scenario, name;
    int major = 0, minor = 0;
    while (in >> name >> major >> minor)
        scenario += "node /dev/" + name + " " + std::to_string(major) + " " + std::to_string(minor) + "\n";
    create(scenario);
}

// The variable is process-wide, so the machine entered last replaces any earlier one, and programs
// started afterwards inherit it.
void sim_machine::enter() const { setenv("MDSIM_ROOT", root().c_str(), 1); }

void sim_machine::leave() { unsetenv("MDSIM_ROOT"); }

std::vector<std::string> sim_machine::logged() const {
    std::vector<std::string> out;
    for (const auto& line : request_log()) {
        // Finds the second blank in order to drop time and pid, which differ between runs:
        // "5.000001 42 md0 W A 0 -" becomes "md0 W A 0 -".
        const size_t second = line.find(' ', line.find(' ') + 1);
        out.push_back(line.substr(second + 1));
    }
    return out;
}

namespace {

// The words of a timeline line, a quoted one with its quotes (the process's
// name may have blanks).
std::vector<std::string> timeline_words(const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        size_t end = at;
        if (line[at] == '"') {
            // A backslash skips the next character, so an escaped quote does not end the word. The
            // step after the loop takes in the closing quote.
            for (++end; end < line.size() && line[end] != '"'; ++end)
                if (line[end] == '\\') ++end;
            ++end;
        } else {
            end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
        }
        words.push_back(line.substr(at, end - at));
        // Skips exactly one separator, so two blanks in a row would produce an empty word and
        // shift the fields after it.
        at = end + 1;
    }
    return words;
}

// 2027-01-04T19:44:01.087073Z as seconds since the epoch, with its microseconds.
std::string epoch_of(const std::string& time) {
    std::tm t{};
    unsigned micros = 0;
    // All seven fields must be read, otherwise the answer is "?". The example above yields
    // 1799091841.087073.
    if (sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%uZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &micros) != 7)
        return "?";
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    char text[48];
    // The microseconds were read as a plain number, 87073 in the example, so the padding to six
    // digits restores the leading zero.
    snprintf(text, sizeof text, "%lld.%06u", static_cast<long long>(timegm(&t)), micros);
    return text;
}

}  // namespace

// Without a log file the stream yields no lines and the result is empty.
std::vector<std::string> sim_machine::request_log() const {
    std::vector<std::string> lines;
    std::ifstream in(real("/mdsim/log"));
    std::string line;
    // TIME PID PROCESS KIND ARRAY WHAT ARGUMENT ANSWER [| CHANGES]
    while (std::getline(in, line)) {
        const std::vector<std::string> w = timeline_words(line);
        EXPECT_GE(w.size(), 8u) << line;
        // A line that is too short has already failed the test and is skipped so that the indexing
        // below stays in range. Other kinds of entries are left out silently.
        if (w.size() < 8 || (w[3] != "request" && w[3] != "fault")) continue;
        // The process name is dropped. An answer of "0" becomes "0 -", and another one, such as
        // EBUSY, becomes "-1 EBUSY", so every line ends in a result and an error field.
        lines.push_back(epoch_of(w[0]) + " " + w[1] + " " + w[4] + " " + w[5] + " " + w[6] + " " +
                        (w[7] == "0" ? "0 -" : "-1 " + w[7]));
    }
    return lines;
}

std::string sim_machine::mdstat() const {
    const program_result r = mdsim({"mdstat", root()});
    EXPECT_EQ(r.exit_status, 0) << "mdsim mdstat: " << r.err;
    return r.out;
}

std::vector<std::string> sim_machine::run_argv(const std::vector<std::string>& argv) const {
    // A machine built piece by piece (nodes, a raw status file) is one once
    // it has its mdsim directory, which mdsim run asks for.
    std::error_code ec;
    // The error code is ignored because the directory usually exists already when the machine came
    // from a scenario.
    std::filesystem::create_directory(root() + "/mdsim", ec);
    // Everything after "--" belongs to the program, so its own options are not taken for those of
    // mdsim.
    std::vector<std::string> command = {MDSIM_CLI, "run", root(), "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

program_result sim_machine::run(const std::vector<std::string>& argv, const program_options& options) const {
    return run_program(run_argv(argv), options);
}

program_result sim_machine::mdsim(const std::vector<std::string>& args, const program_options& options) const {
    std::vector<std::string> command = {MDSIM_CLI};
    command.insert(command.end(), args.begin(), args.end());
    return run_program(command, options);
}
