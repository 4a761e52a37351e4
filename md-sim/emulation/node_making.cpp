// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/node_making.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "emulation/debug.h"
#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "machine/device_files.h"
#include "machine/state_store.h"
#include "model/md_abi.h"
#include "model/state.h"

namespace mdsim::emulation {

int make_node(const char* real, const char* path, mode_t mode, dev_t dev) {
    guard g;
    const char* root = machine_root();
    const size_t prefix = machine_prefix(real);
    // FIFOs, sockets and regular files need no device behind them, so the kernel makes them at
    // real. Without a root, or with real outside it, a device node goes the same way.
    if ((!S_ISBLK(mode) && !S_ISCHR(mode)) || root == nullptr || prefix == 0)
        return ::mknodat(AT_FDCWD, real, mode, dev);
    const device_id node{S_ISCHR(mode) ? 'c' : 'b', major(dev), minor(dev)};
    // real + prefix is the name as the machine has it: with the root /tmp/m, /tmp/m/dev/sdb gives
    // /dev/sdb. The mask keeps the nine permission bits, the type being in node already.
    const int rc = mdsim::make_node(root, real + prefix, real, node, mode & 0777, false);
    debug("mknod %s %c %u:%u -> %s (%s)", path, node.type, node.major, node.minor, real, outcome(rc == 0));
    return rc;
}

int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev, mknodat_function next) {
    if (inside() || is_null(path)) return next(dirfd, path, mode, dev);
    char real[real_path_max];
    switch (route_at(dirfd, path, real)) {
    case where::mdstat:
        errno = EEXIST;
        return -1;
    case where::pass:
        return next(dirfd, path, mode, dev);
    case where::redirect:
        break;
    }
    return make_node(real, path, mode, dev);
}

int truncate(const char* path, off64_t length, truncate_function next) {
    if (inside() || is_null(path)) return next(path, length);
    char real[real_path_max];
    switch (route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next(path, length);
    case where::mdstat:
        errno = EACCES;
        return -1;
    case where::redirect:
        break;
    }
    int rc;
    // Tested before the call, because libc's truncate would follow the link and cut the device's
    // content file.
    if (node_link(real)) {
        errno = EINVAL;
        rc = -1;
    } else {
        rc = next(real, length);
    }
    debug("truncate %s -> %s (%s)", path, real, outcome(rc == 0));
    return rc;
}

// openat comes here when the open of a node's link failed with ENOENT, and tries that open again
// if this returns 0.
int make_md_device(const device_id& node) {
    const char* root = machine_root();
    if (root == nullptr || node.type != 'b' || node.major != md_major) {
        errno = ENXIO;
        return -1;
    }
    // Empty, as the md driver's device is until an array runs on it.
    return make_device(root, node, 0660, true, 0);
}

bool claimed_by_array(const device_id& node) {
    const char* root = machine_root();
    if (root == nullptr || node.type != 'b' || node.major == md_major) return false;
    guard g;
    std::string damage;
    // A state that cannot be loaded claims nothing, so openat lets the exclusive open go on.
    const auto s = load_state(root, damage);
    if (!s) return false;
    for (const auto& a : s->arrays)
        for (const auto& m : a.members)
            if (m.major == node.major && m.minor == node.minor) return true;
    return false;
}

void fix_node_link(const char* real) {
    const size_t prefix = machine_prefix(real);
    char target[real_path_max];
    const int saved = errno;
    const long n = prefix == 0 ? -1 : syscall(SYS_readlinkat, AT_FDCWD, real, target, sizeof target - 1);
    if (n > 0) {
        const std::string_view text(target, static_cast<size_t>(n));
        const auto node = parse_node_target(text);
        // Only a node's link whose target no longer fits is rewritten. text is a view of target,
        // so it must not be read once format_node_target has written there; node holds the numbers
        // by then.
        if (node && !node_target_fits(real + prefix, text) && format_node_target(real + prefix, *node, target, sizeof target)) {
            // A fresh link beside it, renamed over it: the name never goes missing.
            char fresh[real_path_max];
            const size_t length = std::strlen(real);
            // The suffix is 11 characters and its terminator, 12 bytes in all. A name too long for
            // that leaves the link as it is.
            if (length + 12 < sizeof fresh) {
                std::memcpy(fresh, real, length);
                std::memcpy(fresh + length, ".mdsim-link", 12);
                // symlinkat does not replace an existing name, so a leftover one makes this step
                // fail and real stays untouched. If the rename fails, the fresh link is removed
                // again.
                if (syscall(SYS_symlinkat, target, AT_FDCWD, fresh) == 0 &&
                    syscall(SYS_renameat, AT_FDCWD, fresh, AT_FDCWD, real) != 0)
                    syscall(SYS_unlinkat, AT_FDCWD, fresh, 0);
            }
        }
    }
    errno = saved;
}

}  // namespace mdsim::emulation
