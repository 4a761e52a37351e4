// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/device_argument.h"

#include <filesystem>

#include "machine/device_files.h"
#include "machine/routes.h"
#include "pathnames.h"

namespace mdsim {

// Tries the argument as MAJOR:MINOR first, where device_name's search of the machine's nodes
// supplies the name, and otherwise as a path, where the node's own link supplies the number.
std::optional<member> resolve_device_argument(const std::string& root, const std::string& who) {
    member m;
    if (parse_device_number(who, m.major, m.minor)) {
        const auto name = device_name(root, m.major, m.minor);
        if (!name) return std::nullopt;
        m.name = *name;
        return m;
    }
    // A bare sdb1 becomes /dev/sdb1; a leading slash marks a path used as it stands.
    const std::string path = who.starts_with("/") ? who : paths::dev_dir + ("/" + who);
    const route r = route_path(root, path);
    if (r.kind != route_kind::redirect) return std::nullopt;
    const auto node = read_node_link(r.real.c_str());
    if (!node) return std::nullopt;
    m.major = node->major;
    m.minor = node->minor;
    m.name = std::filesystem::path(path).filename().string();
    return m;
}

}  // namespace mdsim
