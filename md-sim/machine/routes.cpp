// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/routes.h"

#include <cstring>
#include <string>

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
    {view_files[0], route_kind::view, false},
    {view_files[1], route_kind::view, false},
    {view_trees[0], route_kind::view, true},
    {view_trees[1], route_kind::view, true},
    {view_trees[2], route_kind::view, true},
    {view_trees[3], route_kind::view, true},
    {view_trees[4], route_kind::view, true},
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

long clean_path(std::string_view path, char* out, size_t size) {
    if (size == 0) return -1;
    // Components are appended as "/name" and ".." cuts the last one off;
    // what is written never overtakes what is read, so out may be path's
    // own storage.
    size_t n = 0;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const size_t length = j - i;
        if (length == 2 && path[i] == '.' && path[i + 1] == '.') {
            while (n > 0 && out[n - 1] != '/') --n;
            if (n > 0) --n;
        } else if (length > 0 && !(length == 1 && path[i] == '.')) {
            if (n + 1 + length >= size) return -1;
            std::memmove(out + n + 1, path.data() + i, length);
            out[n] = '/';
            n += 1 + length;
        }
        i = j;
    }
    if (n == 0) {
        if (size < 2) return -1;
        out[n++] = '/';
    }
    out[n] = '\0';
    return static_cast<long>(n);
}

std::string normalize_path(std::string_view path) {
    if (!path.starts_with('/')) return std::string(path);
    std::string out(path.size() + 2, '\0');
    const long n = clean_path(path, out.data(), out.size());
    out.resize(static_cast<size_t>(n));
    return out;
}

route_kind route_into(std::string_view root, std::string_view path, char* real, size_t real_size) {
    if (root.empty() || !path.starts_with('/') || real_size == 0) return route_kind::pass;
    // Cleaned in the buffer first, then moved behind the machine's directory.
    const long n = path.size() < real_size ? clean_path(path, real, real_size) : -1;
    const size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    route_kind kind = route_kind::redirect;
    if (n >= 0) {
        kind = kind_of(std::string_view(real, length));
        if (kind != route_kind::redirect && kind != route_kind::view) return kind;
    }
    if (n >= 0 && root.size() + length < real_size) {
        std::memmove(real + root.size(), real, length + 1);
        std::memcpy(real, root.data(), root.size());
    } else {
        std::memset(real, '/', real_size - 1);
        real[real_size - 1] = '\0';
    }
    return kind;
}

route route_path(std::string_view root, std::string_view path) {
    if (root.empty() || !path.starts_with('/')) return {};
    std::string real(root.size() + path.size() + 2, '\0');
    const route_kind kind = route_into(root, path, real.data(), real.size());
    if (kind != route_kind::redirect && kind != route_kind::view) return {kind, {}};
    real.resize(std::strlen(real.c_str()));
    return {kind, std::move(real)};
}

machine_path_check check_machine_path(std::string_view path) {
    if (!path.starts_with('/') || normalize_path(path) != path) return machine_path_check::not_plain;
    switch (kind_of(path)) {
    case route_kind::redirect:
        return machine_path_check::ok;
    case route_kind::mdstat:
    case route_kind::view:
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
