// SPDX-License-Identifier: GPL-2.0-or-later
#include "routes.h"

#include <string>
#include <vector>

#include "pathnames.h"

namespace mdsim {

namespace {

struct fixed_path {
    std::string_view path;
    route_kind kind;
    bool tree;  // the path and everything below it
};

// Every fixed path of the md driver that a program inside the machine may
// reach, first match wins. Device files that shells, terminals and
// sanitizers need stay real, and so do the kernel's pseudo-file trees.
constexpr fixed_path fixed_paths[] = {
    {paths::mdstat, route_kind::mdstat, false},
    {"/dev/null", route_kind::pass, false},
    {"/dev/zero", route_kind::pass, false},
    {"/dev/full", route_kind::pass, false},
    {"/dev/random", route_kind::pass, false},
    {"/dev/urandom", route_kind::pass, false},
    {"/dev/tty", route_kind::pass, false},
    {"/dev/ptmx", route_kind::pass, false},
    {"/dev/stdin", route_kind::pass, false},
    {"/dev/stdout", route_kind::pass, false},
    {"/dev/stderr", route_kind::pass, false},
    {"/dev/pts", route_kind::pass, true},
    {"/dev/fd", route_kind::pass, true},
    {"/dev/shm", route_kind::pass, true},
    {paths::dev_dir, route_kind::redirect, true},
    {paths::run_dir, route_kind::redirect, true},
};

bool is_or_below(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The directories above the run directory (/var, /var/run) belong to the
// machine too, so that programs can make their way down to it; what else
// they hold stays real.
bool above_run_dir(std::string_view path) {
    const std::string_view run = paths::run_dir;
    return path != "/" && run.size() > path.size() && run.starts_with(path) && run[path.size()] == '/';
}

route_kind kind_of(std::string_view clean) {
    for (const auto& f : fixed_paths)
        if (f.tree ? is_or_below(clean, f.path) : clean == f.path) return f.kind;
    return above_run_dir(clean) ? route_kind::redirect : route_kind::pass;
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
    const route_kind kind = kind_of(clean);
    if (kind != route_kind::redirect) return {kind, {}};
    return {route_kind::redirect, std::string(root) + clean};
}

machine_path_check check_machine_path(std::string_view path) {
    if (!path.starts_with('/') || normalize_path(path) != path) return machine_path_check::not_plain;
    switch (kind_of(path)) {
    case route_kind::redirect:
        return machine_path_check::ok;
    case route_kind::mdstat:
        return machine_path_check::served;
    case route_kind::pass:
        break;
    }
    return is_or_below(path, paths::dev_dir) ? machine_path_check::passed_through : machine_path_check::outside;
}

std::string machine_path_problem(const std::string& path) {
    switch (check_machine_path(path)) {
    case machine_path_check::ok:
        return {};
    case machine_path_check::not_plain:
        return "'" + path + "' is not a plain absolute path";
    case machine_path_check::passed_through:
        return "'" + path + "' is the real file inside the machine, not one of its own";
    case machine_path_check::served:
    case machine_path_check::outside:
        break;
    }
    return "'" + path + "' is not below /dev or /var/run/zelmo";
}

}  // namespace mdsim
