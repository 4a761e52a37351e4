// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/create_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "machine/device_files.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/machine_namespace.h"
#include "machine/mdstat_file.h"
#include "machine/routes.h"
#include "machine/state_store.h"
#include "machine/sysfs_tree.h"
#include "machine/superblock_io.h"
#include "model/geometry.h"
#include "model/md_abi.h"
#include "model/scenario_text.h"
#include "pathnames.h"

namespace mdsim {

namespace {

// ROOT without its trailing "/" and "/." parts, so that the machine is built
// beside ROOT and renamed into it, never built inside it.
std::string machine_place(std::string root) {
    for (;;) {
        if (root.size() > 1 && root.back() == '/') root.pop_back();
        else if (root.size() > 2 && root.ends_with("/.")) root.resize(root.size() - 1);
        else return root;
    }
}

// Adds what lies in the directory behind the machine's path SIMULATED.
bool walk_machine_dir(const std::string& root, const std::string& simulated, scenario& found, std::string& error) {
    namespace fs = std::filesystem;
    const std::string real = root + simulated;
    std::error_code ec;
    for (fs::directory_iterator it(real, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string path = simulated + "/" + name;
        if (check_machine_path(path) != machine_path_check::ok) continue;
        if (name.find('\n') != std::string::npos) {
            // Scenario lines have no way to write it: refused, not left out.
            std::string shown = real + "/";
            for (const char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            error = shown + ": a name with a line break, which no scenario line can hold";
            return false;
        }
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            found.dirs.push_back(path);
            if (!walk_machine_dir(root, path, found, error)) return false;
        } else if (fs::is_symlink(status)) {
            if (const auto node = read_node_link(it->path().c_str()))
                found.nodes.push_back({path, node->type, node->major, node->minor});
        }
    }
    if (ec) {
        error = real + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool machine_files(const std::string& root, scenario& sc, std::string& error) {
    scenario found;
    for (const std::string top : {paths::dev_dir, paths::run_dir}) {
        struct stat st;
        if (lstat((root + top).c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            error = root + top + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (top != paths::dev_dir) found.dirs.push_back(top);  // create_machine makes /dev anyway
        if (!walk_machine_dir(root, top, found, error)) return false;
    }
    // A node or directory brings the directories above it along.
    std::set<std::string> implied;
    const auto imply_parents = [&](std::string path) {
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
            path.resize(slash);
            implied.insert(path);
        }
    };
    for (const auto& d : found.dirs) imply_parents(d);
    for (const auto& n : found.nodes) imply_parents(n.path);
    sc.dirs.clear();
    for (const auto& d : found.dirs)
        if (!implied.contains(d)) sc.dirs.push_back(d);
    std::sort(sc.dirs.begin(), sc.dirs.end());
    sc.nodes = std::move(found.nodes);
    std::sort(sc.nodes.begin(), sc.nodes.end(), [](const node_decl& a, const node_decl& b) { return a.path < b.path; });
    // Devices whose size is not what a scenario without a word of it gets.
    sc.devices.clear();
    const scenario plain = sc;
    std::error_code ec;
    const std::string dir = root + std::string(devices_dir);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto device = parse_device_name(it->path().filename().string());
        struct stat st;
        if (!device || lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<uint64_t>(st.st_size);
        if (size != device_size(plain, *device)) sc.devices.push_back({device->type, device->major, device->minor, size});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = dir + ": " + ec.message();
        return false;
    }
    std::sort(sc.devices.begin(), sc.devices.end(), [](const device_decl& a, const device_decl& b) {
        return std::tie(a.type, a.major, a.minor) < std::tie(b.type, b.major, b.minor);
    });
    return true;
}

namespace {

namespace fs = std::filesystem;

// Why a machine cannot be made at place (for ROOT root): empty when nothing
// or an empty directory is there.
std::string place_problem(const std::string& root, const std::string& place) {
    std::error_code ec;
    struct stat st;
    if (stat(place.c_str(), &st) != 0) return errno == ENOENT ? std::string() : root + ": " + std::strerror(errno);
    const bool empty = S_ISDIR(st.st_mode) && fs::is_empty(place, ec);
    if (ec) return root + ": " + ec.message();
    if (!empty) return root + ": exists and is not an empty directory";
    return {};
}

// Every device the machine has, whether a node names it or not: its
// arrays, their members, the devices the scenario sizes and those of its
// nodes.
std::vector<device_id> machine_devices(const scenario& sc) {
    std::vector<device_id> devices;
    for (const auto& a : sc.driver.arrays) {
        devices.push_back({'b', md_major, static_cast<unsigned>(a.number)});
        for (const auto& m : a.members) devices.push_back({'b', m.major, m.minor});
    }
    for (const auto& a : sc.driver.stopped)
        for (const auto& m : a.members) devices.push_back({'b', m.major, m.minor});
    for (const auto& d : sc.devices) devices.push_back({d.type, d.major, d.minor});
    for (const auto& n : sc.nodes) devices.push_back({n.type, n.major, n.minor});
    return devices;
}

// The directories, devices (each of the size device_size gives it) and
// nodes of the scenario in the new machine's directory tmp: empty, or the
// reason naming the file at place.
std::string make_files(const std::string& tmp, const std::string& place, const scenario& sc) {
    std::error_code ec;
    for (const std::string_view d : created_dirs)
        if (!fs::create_directories(tmp + std::string(d), ec)) return place + std::string(d) + ": " + ec.message();
    for (const auto& d : sc.dirs) {
        fs::create_directories(tmp + d, ec);
        if (ec) return place + d + ": " + ec.message();
    }
    for (const auto& d : machine_devices(sc))
        if (make_device(tmp.c_str(), d, 0660, true, device_size(sc, d)) != 0)
            return place + std::string(devices_dir) + "/" + device_name_of(d) + ": " + std::strerror(errno);
    for (const auto& n : sc.nodes) {
        fs::create_directories(fs::path(tmp + n.path).parent_path(), ec);
        if (ec) return place + n.path + ": " + ec.message();
        if (make_node(tmp.c_str(), n.path.c_str(), (tmp + n.path).c_str(), {n.type, n.major, n.minor}, 0660, true) != 0)
            return place + n.path + ": " + std::strerror(errno);
    }
    return {};
}

// The driver's files of the new machine: the room of its devices'
// superblocks, the superblocks of its arrays, its state and its status text. Empty, or the reason naming the file at place.
std::string make_driver_files(const std::string& tmp, const std::string& place, const scenario& sc) {
    // Every block device may come to hold a superblock: its room is claimed
    // now, so that no change has to find it on a full disk.
    for (const auto& d : machine_devices(sc)) {
        if (d.type != 'b' || d.major == md_major) continue;
        const std::string problem = claim_superblock_room(tmp, d);
        if (!problem.empty()) return place + problem.substr(tmp.size());
    }
    // A stopped array's first: a device that an array holds now has the
    // array's superblock.
    for (const auto* list : {&sc.driver.stopped, &sc.driver.arrays})
        for (auto a : *list) {
            const std::string problem = write_superblocks(tmp, a, true);
            if (!problem.empty()) return place + problem.substr(tmp.size());
        }
    const int fd = open(state_path(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return state_path(place) + ": " + std::strerror(errno);
    bool written = write_all(fd, state_file_text(sc.driver, 1));
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) return state_path(place) + ": " + std::strerror(err);
    if (!write_mdstat_text(tmp, sc.driver)) return mdstat_text_path(place) + ": " + std::strerror(errno);
    return {};
}

}  // namespace

int create_machine(const std::string& root, const scenario& sc, std::string& error) {
    const std::string place = machine_place(root);
    error = place_problem(root, place);
    if (!error.empty()) return -1;
    // Built beside its place and renamed into it, so that a failure leaves
    // ROOT as it was. Its parent is not made: that would be left behind.
    const std::string tmp = place + ".mdsim-new." + std::to_string(getpid());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (mkdir(tmp.c_str(), 0777) != 0) {
        error = root + ": " + std::strerror(errno);
        return -1;
    }
    error = make_files(tmp, place, sc);
    if (error.empty()) error = make_driver_files(tmp, place, sc);
    int err = 0;
    if (error.empty()) error = make_namespace_mount_points(tmp, err);
    if (error.empty() && rename(tmp.c_str(), place.c_str()) != 0) error = root + ": " + std::strerror(errno);
    if (error.empty()) {
        // Rendered now, in its place, so that the first program on it starts
        // on current files.
        machine_lock unheld;
        refresh_view(place, unheld, 0);
        return 0;
    }
    fs::remove_all(tmp, ec);
    return -1;
}

}  // namespace mdsim
