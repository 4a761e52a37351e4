// The one way tests build a simulated md machine: a temporary directory that
// the md stand-in serves as /proc/mdstat, /dev and /var/run/zelmo.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

class sim_machine {
public:
    sim_machine() = default;
    const std::string& root() const { return dir_.path(); }

    // Serves these exact bytes as /proc/mdstat.
    void set_mdstat(const std::string& bytes);

    // Makes a block node record at a simulated path such as /dev/sdb1.
    void add_node(const std::string& path, int major, int minor);

    // Makes the /dev nodes of a "name major minor" list.
    void add_dev_nodes(const std::string& list_file);

    // Points this process's own fixed paths at the machine (in-process tests
    // run under the stand-in's preload).
    void enter() const;

    // Runs a program on the machine through the stand-in's front end.
    program_result run(const std::vector<std::string>& argv, const program_options& options = {}) const;

    // Runs the front end itself on this machine: mdsim SUBCOMMAND ROOT ARGS...
    program_result mdsim(const std::string& subcommand, const std::vector<std::string>& args = {}) const;

private:
    temp_dir dir_;
};
