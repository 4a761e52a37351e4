// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/open_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "emulation/attributes.h"
#include "emulation/debug.h"
#include "emulation/descriptors.h"
#include "emulation/guard.h"
#include "emulation/node_making.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/routing.h"
#include "emulation/status_file.h"

namespace mdsim::emulation {

namespace {

// A descriptor number the layer knew may come back from a call that made it
// behind the layer's back.
void fresh_descriptor(int fd) {
    if (fd >= 0) forget(fd);
}

}  // namespace

int openat(int dirfd, const char* path, int flags, mode_t mode, openat_function next) {
    if (inside() || is_null(path)) return next(dirfd, path, flags, mode);
    char real[real_path_max];
    switch (route_at(dirfd, path, real)) {
    case where::pass: {
        const int fd = next(dirfd, path, flags, mode);
        if (fd >= 0 && tracking()) {
            fresh_descriptor(fd);
            if (path[0] != '/')
                if (const handle* dir = find(dirfd, kind::directory)) opened_relative(fd, *dir, path);
        }
        // A descriptor's link (/proc/self/fd/N, /dev/fd/N) may open the status file anew.
        if (fd >= 0 && is_descriptor_link(path)) recognise(fd);
        return fd;
    }
    case where::mdstat:
        return open_mdstat(machine_root(), flags);
    case where::redirect:
        break;
    }
    if (is_view(real)) {
        // Files that answer for an older state are no answer: EIO, as a read
        // of a machine the layer cannot serve.
        if (view_unserved()) {
            debug("open %s -> %s (%s)", path, real, strerror(EIO));
            errno = EIO;
            return -1;
        }
        return open_view(path, real, flags, mode);
    }
    // A node opens its device as a device node would: never truncated or
    // made, whatever O_NOFOLLOW says; a node whose device has no content is
    // no device (ENXIO), but for the md major, whose driver makes an array
    // device on first open.
    const std::optional<device_id> node = node_link(real);
    if (node) {
        flags &= ~(O_TRUNC | O_NOFOLLOW);
        if ((flags & O_EXCL) == 0) flags &= ~O_CREAT;
        // O_EXCL alone opens a block device exclusively (blkdev_get_by_dev
        // with FMODE_EXCL): not one an array holds.
        if ((flags & (O_EXCL | O_CREAT)) == O_EXCL && claimed_by_array(*node)) {
            debug("open %s -> %s (%s)", path, real, strerror(EBUSY));
            errno = EBUSY;
            return -1;
        }
    }
    // Not under the guard: the open of a FIFO, say, waits and a signal cuts it short.
    int fd = next(AT_FDCWD, real, flags, mode);
    if (fd < 0 && node && errno == ENOENT) {
        fd = make_md_device(*node) == 0 ? next(AT_FDCWD, real, flags, mode) : -1;
        if (fd < 0 && errno == ENOENT) errno = ENXIO;
    }
    debug("open %s -> %s (%s)", path, real, outcome(fd >= 0));
    if (fd >= 0) {
        const int saved = errno;
        opened_redirected(fd, machine_root(), path, real);
        errno = saved;
    }
    return fd;
}

FILE* fopen(const char* path, const char* mode, fopen_function next, int (*next_fileno)(FILE*)) {
    if (inside() || is_null(path) || mode == nullptr) return next(path, mode);
    char real[real_path_max];
    const where w = route_at(AT_FDCWD, path, real);
    if (w == where::mdstat) return open_mdstat_stream(machine_root(), mode);
    if (w == where::redirect && is_view(real) && view_unserved()) {
        debug("fopen %s -> %s (%s)", path, real, strerror(EIO));
        errno = EIO;
        return nullptr;
    }
    if (w == where::redirect && mode[0] != 'r' && is_view(real)) return open_view_stream(path, real, mode);
    FILE* f = next(w == where::redirect ? real : path, mode);
    if (w == where::redirect) debug("fopen %s -> %s (%s)", path, real, outcome(f != nullptr));
    if (f != nullptr && tracking()) fresh_descriptor(next_fileno(f));
    return f;
}

FILE* freopen(const char* path, const char* mode, FILE* stream, freopen_function next) {
    if (inside() || is_null(path) || mode == nullptr) return next(path, mode, stream);
    char real[real_path_max];
    switch (route_at(AT_FDCWD, path, real)) {
    case where::pass:
        return next(path, mode, stream);
    case where::redirect:
        debug("freopen %s -> %s", path, real);
        return next(real, mode, stream);
    case where::mdstat:
        break;
    }
    if (strchr(mode, 'w') != nullptr || strchr(mode, 'a') != nullptr || strchr(mode, '+') != nullptr) {
        errno = EACCES;
        fclose(stream);
        return nullptr;
    }
    const int fd = open_mdstat(machine_root(), O_RDONLY);
    if (fd < 0) {
        const int saved = errno;
        fclose(stream);
        errno = saved;
        return nullptr;
    }
    FILE* f = next("/dev/null", mode, stream);
    if (f != nullptr) dup2(fd, fileno(f));
    close(fd);
    return f;
}

DIR* open_machine_dir(const char* real, opendir_function next) {
    DIR* d = next(real);
    if (d != nullptr) {
        const int saved = errno;
        opened_directory(dirfd(d), machine_root(), real);
        errno = saved;
    }
    return d;
}

DIR* opendir(const char* path, opendir_function next) {
    char real[real_path_max];
    const where w = inside() || is_null(path) ? where::pass : route_at(AT_FDCWD, path, real);
    if (w == where::mdstat) {
        errno = ENOTDIR;
        return nullptr;
    }
    if (w == where::pass) {
        DIR* d = next(path);
        if (d != nullptr && tracking()) fresh_descriptor(dirfd(d));
        return d;
    }
    debug("opendir %s -> %s", path, real);
    return open_machine_dir(real, next);
}

}  // namespace mdsim::emulation
