// SPDX-License-Identifier: GPL-2.0-or-later
// `mdsim record`: the kernel's own view of its arrays, turned into the
// model, and the machine's block nodes and directories beside it. The
// arrays come from recording_arrays.h, their identities and the stopped
// arrays from recording_superblocks.h.
#include "cli/recording.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "cli/recording_arrays.h"
#include "cli/recording_superblocks.h"
#include "cli/recording_text.h"
#include "model/md_abi.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "pathnames.h"

namespace mdsim {
namespace {

using recording::found_node;

// Takes the identity options off the lines of array md<number> and its
// members, whose superblocks could not be read: a scenario without them
// derives its own.
void drop_array_identity(std::string& text, int number) {
    const std::string head = "array md" + std::to_string(number) + " ";
    std::string out;
    bool inside = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.starts_with("array ")) inside = line.starts_with(head);
        if (inside) {
            // The array's end its line (format_state); a member's uuid= too.
            const size_t at = line.find(" uuid=");
            if (at != std::string::npos) line.erase(at, line.starts_with("array ") ? std::string::npos : 41);
        }
        out += line;
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    text = out;
}

// Block nodes under a directory of the machine, in name order; also the
// directories themselves (for the run directory).
void find_nodes(const std::string& prefix, const std::string& dir, bool recurse, std::vector<found_node>& nodes,
                std::vector<std::string>& dirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(prefix + dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat((prefix + path).c_str(), &st) != 0) continue;
        if (S_ISBLK(st.st_mode)) {
            nodes.push_back({path, 'b', major(st.st_rdev), minor(st.st_rdev)});
        } else if (S_ISDIR(st.st_mode) && recurse) {
            dirs.push_back(path);
            find_nodes(prefix, path, true, nodes, dirs);
        }
    }
}

// The nodes of /dev, and the run directory with all below it.
void find_machine_nodes(const std::string& prefix, std::vector<found_node>& nodes, std::vector<std::string>& dirs) {
    find_nodes(prefix, paths::dev_dir, false, nodes, dirs);
    struct stat st;
    if (stat((prefix + paths::run_dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dirs.push_back(paths::run_dir);
        find_nodes(prefix, paths::run_dir, true, nodes, dirs);
    }
}

// The size of every device of a node or a member but the arrays (whose
// size is their blocks), as sysfs gives it in 512-byte sectors.
std::string device_lines(const std::string& prefix, const std::vector<found_node>& nodes, const state& s) {
    std::set<std::pair<unsigned, unsigned>> devices;
    for (const auto& n : nodes) devices.insert({n.major, n.minor});
    for (const auto& a : s.arrays)
        for (const auto& m : a.members) devices.insert({m.major, m.minor});
    std::string text;
    for (const auto& [major, minor] : devices) {
        if (major == md_major && s.find(static_cast<int>(minor)) != nullptr) continue;
        const std::string number = std::to_string(major) + ":" + std::to_string(minor);
        long long sectors = 0;
        if (recording::to_int(recording::attribute(prefix + "/sys/dev/block/" + number + "/size"), sectors) &&
            sectors >= 0)
            text += "device " + number + " size=" + std::to_string(static_cast<uint64_t>(sectors) * 512) + "\n";
    }
    return text;
}

}  // namespace

int record_machine(const std::string& prefix, std::string& text, std::string& error) {
    state s;
    if (!recording::read_running_arrays(prefix, s, error)) return -1;
    std::vector<found_node> nodes;
    std::vector<std::string> dirs;
    find_machine_nodes(prefix, nodes, dirs);

    text = "# recorded by mdsim record\n";
    for (const auto& d : dirs) text += "dir " + d + "\n";
    for (const auto& n : nodes)
        text += "node " + n.path + " " + std::to_string(n.major) + " " + std::to_string(n.minor) + "\n";
    text += device_lines(prefix, nodes, s);
    std::vector<int> unread;
    for (auto& a : s.arrays)
        if (!recording::read_array_identity(prefix, a)) unread.push_back(a.number);
    recording::find_stopped_arrays(prefix, nodes, s);
    // The writer of the machine's state file gives the driver's part.
    std::string driver = format_state(s);
    for (const int number : unread) drop_array_identity(driver, number);
    if (driver.starts_with("generation ")) driver.erase(0, driver.find('\n') + 1);
    text += driver;
    return 0;
}

}  // namespace mdsim
