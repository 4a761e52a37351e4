// SPDX-License-Identifier: GPL-2.0-or-later
// The one way tests build a simulated md machine: a temporary directory that
// the simulated md driver serves as /proc/mdstat, /dev and /var/run/zelmo.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

// What the node at a real path of a machine stands for, "b 8 17", as its
// link into the machine's devices says; "" for anything else.
std::string node_at(const std::string& real_path);

class sim_machine {
public:
    sim_machine() = default;
    const std::string& root() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    // The file under root() behind an absolute simulated path such as
    // /var/run/zelmo/md0.
    std::string real(const std::string& simulated_path) const { return root() + simulated_path; }

    // Makes the machine from a scenario text (the simulated md driver's own format).
    void create(const std::string& scenario);

    // Serves these exact bytes as /proc/mdstat.
    void set_mdstat(const std::string& bytes);

    // Makes a block node at a simulated path such as /dev/sdb1.
    void add_node(const std::string& path, int major, int minor);

    // What the node at a simulated path stands for (see node_at).
    std::string node(const std::string& simulated_path) const;

    // Makes the /dev nodes of a "name major minor" list.
    void add_dev_nodes(const std::string& list_file);

    // Points this process's own fixed paths at the machine (in-process tests
    // run under the simulated md driver's preload).
    void enter() const;
    // Takes this process off any machine again.
    static void leave();

    // The control requests of the machine's timeline (ROOT/mdsim/log, none
    // while it is missing), those an injected fault refused too, each as
    // "SECONDS.MICROSECONDS PID mdN REQUEST ARGUMENT RESULT ERRNO" (0 -, or
    // -1 and the errno's name).
    std::vector<std::string> request_log() const;
    // The same without their time stamps and process numbers.
    std::vector<std::string> logged() const;

    // /proc/mdstat as the machine shows it: the output of mdsim mdstat ROOT.
    std::string mdstat() const;

    // The command line that runs a program on the machine through the
    // front end of the simulated md driver: mdsim run ROOT -- ARGV... (ROOT/mdsim is made
    // first when missing, so that a machine built piece by piece is one).
    std::vector<std::string> run_argv(const std::vector<std::string>& argv) const;

    // Runs a program on the machine through the simulated md driver's front end.
    program_result run(const std::vector<std::string>& argv, const program_options& options = {}) const;

    // Runs the front end itself: mdsim ARGS...
    program_result mdsim(const std::vector<std::string>& args, const program_options& options = {}) const;

private:
    temp_dir dir_;
};
