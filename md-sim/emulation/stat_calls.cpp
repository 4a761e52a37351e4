// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/stat_calls.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "emulation/debug.h"
#include "emulation/descriptors.h"
#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "emulation/status_file.h"

namespace mdsim::emulation {

namespace {

// statx's fields of a status as fstatat gives it.
void fill_statx(const struct stat64& st, struct statx* stx) {
    // Or-ed in, so that bits statx's own answer has set for other fields, such as the birth time,
    // stay. The caller must have filled or zeroed stx first.
    stx->stx_mask |= STATX_BASIC_STATS;
    stx->stx_mode = static_cast<uint16_t>(st.st_mode);
    stx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    stx->stx_uid = st.st_uid;
    stx->stx_gid = st.st_gid;
    stx->stx_ino = st.st_ino;
    stx->stx_size = static_cast<uint64_t>(st.st_size);
    stx->stx_blocks = static_cast<uint64_t>(st.st_blocks);
    stx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    stx->stx_rdev_major = major(st.st_rdev);
    stx->stx_rdev_minor = minor(st.st_rdev);
    stx->stx_dev_major = major(st.st_dev);
    stx->stx_dev_minor = minor(st.st_dev);
    stx->stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
    stx->stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
    stx->stx_ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec), 0};
}

}  // namespace

// Routes by descriptor for an empty path, by name otherwise. What next returns is then corrected
// in place, so a wrong order of the steps below would show the file behind a node.
int fstatat(int dirfd, const char* path, struct stat64* st, int flags, fstatat_function next) {
    if (inside() || is_null(path)) return next(dirfd, path, st, flags);
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        const handle* h = find(dirfd);
        const int rc = next(dirfd, path, st, flags);
        if (rc != 0) return rc;
        if (h != nullptr && h->what == kind::mdstat) {
            stat_status_descriptor(dirfd, *h, st);
            // The call above returns nothing, so a second lookup tells whether it kept the handle.
            // After a forget h may be gone, and must be null before h->what is read below.
            if (find(dirfd) != nullptr) return rc;
            h = nullptr;  // forgotten: the number is another file's now
        }
        if (h == nullptr) recognise(dirfd, st);
        // A descriptor tracked as another kind, a directory say, skips the node lookup.
        if ((h == nullptr && may_be_node(*st)) || (h != nullptr && h->what == kind::node))
            if (const handle* node = node_of(dirfd, *st)) show_as_node(st, node->node);
        return rc;
    }
    char real[real_path_max];
    switch (route_at(dirfd, path, real)) {
    case where::mdstat:
        return stat_mdstat(machine_root(), st);
    case where::redirect: {
        int rc = next(AT_FDCWD, real, st, flags);
        // A followed link with no target still counts when it stands for a node: -1 with ENOENT
        // becomes 0. With AT_SYMLINK_NOFOLLOW the link itself was asked for, so ENOENT stands.
        if (rc != 0 && errno == ENOENT && (flags & AT_SYMLINK_NOFOLLOW) == 0 && stat_dangling_node(real, st)) rc = 0;
        debug("stat %s -> %s (%s)", path, real, outcome(rc == 0));
        if (rc == 0) adjust_if_node(real, st);
        return rc;
    }
    case where::pass:
        break;
    }
    const int rc = next(dirfd, path, st, flags);
    if (rc == 0 && path[0] != '/' && (S_ISLNK(st->st_mode) || S_ISREG(st->st_mode)))
        if (const handle* dir = find(dirfd, kind::directory)) adjust_if_node(*dir, path, st);
    // Only the text file's identity is compared here; a raw file keeps its own size and mode.
    if (rc == 0 && is_descriptor_link(path) && is_status_text(st->st_dev, st->st_ino)) show_as_status(st);
    return rc;
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx, statx_function next,
          fstatat_function next_fstatat) {
    if (inside() || is_null(path)) return next(dirfd, path, flags, mask, stx);
    // Answered from fstatat, which knows every simulated file, when the call
    // concerns one; statx's own answer otherwise.
    char real[real_path_max];
    const where w = route_at(dirfd, path, real);
    bool simulated = w != where::pass;
    // With 5 a tracked directory, (5, "md0") counts as simulated whatever md0 is; fstatat sorts
    // that out. An empty path asks about descriptor 5 itself.
    if (!simulated && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) simulated = is_simulated(dirfd);
    else if (!simulated && path[0] != '/') simulated = find(dirfd, kind::directory) != nullptr;
    if (!simulated) {
        const int rc = next(dirfd, path, flags, mask, stx);
        if (rc == 0 && (is_descriptor_link(path) || (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0)) &&
            is_status_text(makedev(stx->stx_dev_major, stx->stx_dev_minor), stx->stx_ino))
            show_as_status(stx);
        return rc;
    }
    struct stat64 st;
    // Flags that only statx knows, such as AT_STATX_FORCE_SYNC, are dropped, as fstatat would
    // refuse them with EINVAL.
    const int rc = fstatat(dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT), next_fstatat);
    if (rc != 0) return rc;
    // Start from statx's own answer on the file behind it for the fields
    // that fstatat does not give, then overlay what the simulation says.
    const int base = w == where::redirect ? next(AT_FDCWD, real, flags & ~AT_EMPTY_PATH, mask, stx)
                     : w == where::pass   ? next(dirfd, path, flags, mask, stx)
                                          : -1;
    // For the status file base is -1 with no call made; for a dangling node the call itself can
    // fail. Zeroing keeps the caller's old bytes out of the mask and the fields not filled below.
    if (base != 0) memset(stx, 0, sizeof *stx);
    // Last, so that a node's device mode and numbers replace those of the file behind it.
    fill_statx(st, stx);
    return 0;
}

}  // namespace mdsim::emulation
