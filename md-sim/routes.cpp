#include "routes.h"

#include <array>
#include <vector>

namespace mdsim {

namespace {

// Device files that shells, terminals and sanitizers need; they stay real.
constexpr std::array<std::string_view, 10> real_devices = {
    "/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
    "/dev/tty", "/dev/ptmx", "/dev/stdin", "/dev/stdout", "/dev/stderr",
};
constexpr std::array<std::string_view, 3> real_device_dirs = {"/dev/pts", "/dev/fd", "/dev/shm"};

bool is_or_below(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

std::string normalize_path(std::string_view path) {
    if (!path.starts_with('/')) return std::string(path);
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j;
    }
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

route route_path(std::string_view root, std::string_view path) {
    if (root.empty() || !path.starts_with('/')) return {};
    const std::string clean = normalize_path(path);
    if (clean == "/proc/mdstat") return {route_kind::mdstat, {}};
    bool inside = false;
    if (is_or_below(clean, "/dev")) {
        inside = true;
        for (const auto dev : real_devices)
            if (clean == dev) inside = false;
        for (const auto dir : real_device_dirs)
            if (is_or_below(clean, dir)) inside = false;
    } else if (clean == "/var" || clean == "/var/run" || is_or_below(clean, "/var/run/zelmo")) {
        inside = true;
    }
    if (!inside) return {};
    return {route_kind::redirect, std::string(root) + clean};
}

}  // namespace mdsim
