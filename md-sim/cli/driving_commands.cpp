// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/driving_commands.h"

#include "cli/command_line.h"
#include "zelmo-mdsim/testbed.h"

namespace mdsim::cli {

int cmd_member_change(const std::string& command, const std::vector<std::string>& args) {
    if (args.size() != 3) return usage_error(command + ": expected ROOT mdN MEMBER");
    if (!zelmo::mdsim::is_array_name(args[1])) return usage_error(command + ": bad array name: " + args[1]);
    zelmo::mdsim::machine m;
    if (const int status = open_machine(args[0], m); status != 0) return status;
    if (command == "fail") return report(command, m.fail(args[1], args[2]));
    if (command == "remove") return report(command, m.remove(args[1], args[2]));
    return report(command, m.restore(args[1], args[2]));
}

int cmd_finish(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("finish: expected ROOT mdN");
    if (!zelmo::mdsim::is_array_name(args[1])) return usage_error("finish: bad array name: " + args[1]);
    zelmo::mdsim::machine m;
    if (const int status = open_machine(args[0], m); status != 0) return status;
    return report("finish", m.finish(args[1]));
}

int cmd_inject(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage_error("inject: expected ROOT WHAT...");
    zelmo::mdsim::machine m;
    if (const int status = open_machine(args[0], m); status != 0) return status;
    // Its wrong words are named as the scenario line they make.
    return report("", m.inject(std::vector<std::string>(args.begin() + 1, args.end())));
}

}  // namespace mdsim::cli
