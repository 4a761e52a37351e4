// What the tests of the stand-in share: a fresh machine directory and the way
// to run a program inside it.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

class sim_machine {
public:
    const std::string& root() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    // mdsim with these arguments.
    program_result mdsim(const std::vector<std::string>& args, const program_options& options = {}) const {
        std::vector<std::string> argv{MDSIM_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, options);
    }
    // A program run inside the machine.
    program_result run(const std::vector<std::string>& command, const program_options& options = {}) const {
        std::vector<std::string> args{"run", root(), "--"};
        args.insert(args.end(), command.begin(), command.end());
        return mdsim(args, options);
    }
    program_result probe(const std::vector<std::string>& args, const program_options& options = {}) const {
        std::vector<std::string> command{MDSIM_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return run(command, options);
    }

private:
    temp_dir dir_;
};
