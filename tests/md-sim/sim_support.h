// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of the simulated md driver add to the shared machine helper: the probe
// program, which calls one libc entry point as told and prints the outcome.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_machine.h"

inline program_result probe(const sim_machine& machine, const std::vector<std::string>& args,
                            const program_options& options = {}) {
    std::vector<std::string> command{MDSIM_PROBE};
    command.insert(command.end(), args.begin(), args.end());
    return machine.run(command, options);
}

// A listing of the machine's /dev (lines of names, or words "name" and
// "name:kind") without what every machine keeps of the host's /dev, which
// the host decides.
inline std::string without_kept_dev_entries(const std::string& listing) {
    static const std::vector<std::string> kept = {"null", "zero",  "full", "random", "urandom", "tty",   "ptmx",
                                                  "pts",  "shm",   "fd",   "stdin",  "stdout",  "stderr"};
    const auto is_kept = [&](const std::string& word) {
        for (const std::string& k : kept)
            for (const std::string& name : {k, "/dev/" + k, "dev/" + k})
                if (word == name || word.starts_with(name + ":") || word.starts_with(name + "/")) return true;
        return false;
    };
    std::string out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (is_kept(line)) continue;
        std::istringstream words(line);
        std::string kept_line;
        for (std::string word; std::getline(words, word, ' ');)
            if (!is_kept(word)) kept_line += (kept_line.empty() ? "" : " ") + word;
        out += kept_line + "\n";
    }
    return out;
}

// setpriv's command that runs what follows as nobody, as a root process makes
// itself with setresuid.
inline const std::vector<std::string> nobody_prefix{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups"};

// Why a test cannot run a program as nobody in a user namespace of nobody's
// own (what mdsim run makes for it); empty when it can.
inline std::string no_user_namespace_for_nobody() {
    if (geteuid() != 0) return "needs root to run a program as another user";
    if (access(nobody_prefix[0].c_str(), X_OK) != 0) return "setpriv (util-linux) is not installed";
    std::vector<std::string> check = nobody_prefix;
    check.insert(check.end(), {"/usr/bin/unshare", "-r", "true"});
    if (run_program(check).exit_status != 0) return "no user namespace for another user (unshare -r) here";
    return {};
}
