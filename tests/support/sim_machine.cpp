#include "sim_machine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

void sim_machine::set_mdstat(const std::string& bytes) { write_file(root() + "/proc/mdstat", bytes); }

void sim_machine::add_node(const std::string& path, int major, int minor) {
    const program_result r = mdsim("mknod", {path, std::to_string(major), std::to_string(minor)});
    EXPECT_EQ(r.exit_status, 0) << "mdsim mknod " << path << ": " << r.err;
}

void sim_machine::add_dev_nodes(const std::string& list_file) {
    std::ifstream in(list_file);
    if (!in) ADD_FAILURE() << "cannot read " << list_file;
    std::string name;
    int major = 0, minor = 0;
    while (in >> name >> major >> minor) add_node("/dev/" + name, major, minor);
}

void sim_machine::enter() const { setenv("MDSIM_ROOT", root().c_str(), 1); }

program_result sim_machine::run(const std::vector<std::string>& argv, const program_options& options) const {
    std::vector<std::string> command = {MDSIM_CLI, "run", root(), "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program(command, options);
}

program_result sim_machine::mdsim(const std::string& subcommand, const std::vector<std::string>& args) const {
    std::vector<std::string> command = {MDSIM_CLI, subcommand, root()};
    command.insert(command.end(), args.begin(), args.end());
    return run_program(command);
}
