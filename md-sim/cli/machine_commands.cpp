// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/machine_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/command_line.h"
#include "machine/device_files.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/root_files.h"
#include "machine/routes.h"
#include "model/md_abi.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "pathnames.h"
#include "testbed/machine_access.h"

namespace mdsim::cli {
namespace {

// The whole of FILE, which may be a pipe; false with the reason in problem.
bool read_scenario_file(const std::string& file, std::string& text, std::string& problem) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = file + ": " + std::strerror(errno);
        return false;
    }
    const int err = mdsim::read_pieces(fd, [&](std::string_view piece) {
        // Checked before appending, so text never grows past the limit; a file of exactly that
        // size still passes. The shift binds tighter than the comparison and turns MiB into bytes
        // (1 << 20 is 1048576). Returning false ends the reading with read_stopped, which is told
        // apart from an errno below.
        if (text.size() + piece.size() > mdsim::scenario_max_mib << 20) return false;
        text.append(piece);
        return true;
    });
    close(fd);
    if (err == mdsim::read_stopped)
        problem = file + ": longer than " + std::to_string(mdsim::scenario_max_mib) + " MiB, too long for a scenario";
    else if (err != 0)
        problem = file + ": " + std::strerror(err);
    // Relies on the caller passing an empty problem: text already in it would make a good read
    // count as failed.
    return problem.empty();
}

}  // namespace

int cmd_create(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("create: expected ROOT SCENARIO");
    std::string text;
    std::string error;
    // The scenario is read in full before the machine is touched, so an unreadable or overlong
    // file leaves nothing half made at ROOT.
    if (!read_scenario_file(args[1], text, error)) return failure(error);
    zelmo::mdsim::machine m;
    return report("", m.make(text, args[0], args[1]));
}

int cmd_mknod(const std::vector<std::string>& args) {
    if (args.size() != 4) return usage_error("mknod: expected ROOT PATH MAJOR MINOR");
    mdsim::device_id node;
    // The range is tested only after the number parsed; the maximum itself is allowed.
    if (!mdsim::parse_decimal(args[2], node.major) || node.major > mdsim::max_major)
        return usage_error("mknod: bad MAJOR: " + args[2]);
    if (!mdsim::parse_decimal(args[3], node.minor) || node.minor > mdsim::max_minor)
        return usage_error("mknod: bad MINOR: " + args[3]);
    std::string problem;
    const std::string root = mdsim::testbed::resolve_machine_dir(args[0], problem);
    if (root.empty()) return failure(problem);
    if (args[1].find('\n') != std::string::npos)
        return usage_error("mknod: PATH has a line break, which no scenario line can hold");
    const mdsim::route r = mdsim::route_path(root, args[1]);
    // Only a redirected path has a real file under the machine's directory, which the prefix
    // arithmetic below depends on.
    if (r.kind != mdsim::route_kind::redirect) return failure(args[1] + ": not a path of the simulated machine");
    // The directories on the way made, none of them through a link.
    const std::string_view below = std::string_view(r.real).substr(root.size());
    std::string_view name;
    size_t stopped = 0;
    const int dir = mdsim::open_parent_below(root.c_str(), below, true, name, &stopped);
    // stopped tells how much of the path had been walked, so the message names the part that
    // refused rather than the whole path.
    if (dir < 0) return failure(mdsim::refusal(root, below.substr(0, stopped), errno, true));
    // The descriptor is not needed further: the call was made for the directories it creates, and
    // make_node gets the path again.
    close(dir);
    // Exactly the mode asked for, whatever the umask.
    if (mdsim::make_node(root.c_str(), r.real.c_str() + root.size(), r.real.c_str(), node, 0660, true) != 0)
        return failure(args[1] + ": " + std::strerror(errno));
    return 0;
}

// The text that READ gives of the machine named by ARGS[0] on standard output.
int print_text(const char* command, const std::vector<std::string>& args,
               zelmo::mdsim::result (zelmo::mdsim::machine::*read)(std::string&) const) {
    if (args.size() != 1) return usage_error(std::string(command) + ": expected ROOT");
    zelmo::mdsim::machine m;
    if (const int status = open_machine(args[0], m); status != 0) return status;
    std::string text;
    // The text is gathered whole before any of it is written, so a failed read prints no partial
    // output.
    if (const int status = report(command, (m.*read)(text)); status != 0) return status;
    // Written by size, so a null byte would not cut it short. A failed write is caught by main,
    // which checks standard output after every command.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int cmd_mdstat(const std::vector<std::string>& args) {
    // mdstat and state differ only in the member function they pass, so argument checks and error
    // reports stay the same for both.
    return print_text("mdstat", args, &zelmo::mdsim::machine::mdstat);
}

int cmd_state(const std::vector<std::string>& args) {
    return print_text("state", args, &zelmo::mdsim::machine::state);
}

}  // namespace mdsim::cli
