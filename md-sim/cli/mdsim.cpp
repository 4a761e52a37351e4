// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim: makes, inspects and drives simulated md machines, and runs programs
// inside them. This file is the command table: it sends each command to the
// file of its concern (run.h, machine_commands.h, driving_commands.h,
// behave_command.h, log_command.h, recording.h) and makes a failed write of
// standard output a failure.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/behave_command.h"
#include "cli/command_line.h"
#include "cli/driving_commands.h"
#include "cli/log_command.h"
#include "cli/machine_commands.h"
#include "cli/recording.h"
#include "cli/run.h"

namespace {

using namespace mdsim::cli;

// mdsim record: this machine's md state as a scenario.
int cmd_record(const std::vector<std::string>& args) {
    if (!args.empty()) return usage_error("record: takes no arguments");
    std::string text, error;
    if (mdsim::record_machine("", text, error) != 0) return failure(error);
    std::fputs(text.c_str(), stdout);
    return 0;
}

int dispatch(int argc, char** argv) {
    if (argc < 2) return usage_error("missing command");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "mknod") return cmd_mknod(args);
    if (command == "create") return cmd_create(args);
    if (command == "mdstat") return cmd_mdstat(args);
    if (command == "state") return cmd_state(args);
    if (command == "log") return cmd_log(args);
    if (command == "plot") return cmd_plot(args);
    if (command == "fail" || command == "restore" || command == "remove") return cmd_member_change(command, args);
    if (command == "inject") return cmd_inject(args);
    if (command == "behave") return cmd_behave(args);
    if (command == "advance") return cmd_advance(args);
    if (command == "finish") return cmd_finish(args);
    if (command == "record") return cmd_record(args);
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    return usage_error("unknown command: " + command);
}

// mdsim --version, and mdsim COMMAND --help (or -h) alone: -1 when the call
// is neither.
int version_or_help(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("mdsim " MDSIM_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0) &&
        print_command_usage(argv[1]))
        return 0;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int status = version_or_help(argc, argv);
    // run execs at once: nothing the other commands need is built first.
    if (status < 0)
        status = argc >= 2 && std::strcmp(argv[1], "run") == 0 ? cmd_run(argc - 2, argv + 2) : dispatch(argc, argv);
    // Output that could not be written is a failure, whatever the command.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int err = errno;
    if (std::fclose(stdout) != 0 || !written) {
        std::fprintf(stderr, "mdsim: standard output: %s\n", std::strerror(written ? errno : err));
        if (status == 0) status = 1;
    }
    return status;
}
