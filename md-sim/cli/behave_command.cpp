// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/behave_command.h"

#include "cli/command_line.h"
#include "zelmo-mdsim/testbed.h"

namespace mdsim::cli {

// Both commands check how many words they got, open the machine and let the test bed do the work;
// report turns its answer into the exit status.
int cmd_behave(const std::vector<std::string>& args) {
    constexpr char usage[] = "behave: expected ROOT DEVICE dead|flapping PERIOD|slow DELAY|fail-after COUNT|normal";
    if (args.size() < 3 || args.size() > 4) return usage_error(usage);
    const bool alone = args[2] == "normal" || args[2] == "dead";
    const bool with_amount = args[2] == "flapping" || args[2] == "slow" || args[2] == "fail-after";
    // An unknown behaviour word selects 0u, which no call reaching this line can match, so it ends
    // in the usage error as a wrong count does.
    if (args.size() != (alone ? 3u : with_amount ? 4u : 0u)) return usage_error(usage);
    zelmo::mdsim::machine m;
    if (const int status = open_machine(args[0], m); status != 0) return status;
    return report("behave", m.behave(args[1], std::vector<std::string>(args.begin() + 2, args.end())));
}

int cmd_advance(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("advance: expected ROOT DURATION");
    zelmo::mdsim::machine m;
    if (const int status = open_machine(args[0], m); status != 0) return status;
    return report("advance", m.advance(args[1]));
}

}  // namespace mdsim::cli
