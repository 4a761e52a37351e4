// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/node_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "emulation/behaviours.h"
#include "emulation/debug.h"
#include "emulation/guard.h"
#include "emulation/privilege.h"
#include "machine/control_request.h"
#include "machine/machine_lock.h"
#include "machine/user_memory.h"
#include "model/driver_rules.h"

namespace mdsim::emulation {

namespace {

// A node's logical and physical block, as the block layer reports it and
// O_DIRECT transfers must be aligned to.
constexpr uint64_t node_block_size = 512;

// The descriptor's offset, asked of the kernel; -1 with errno on failure.
off64_t offset_of(int fd) { return static_cast<off64_t>(syscall(SYS_lseek, fd, 0, SEEK_CUR)); }

}  // namespace

bool node_refused(int fd, const handle& h, node_use use, const void* buf, size_t count, off64_t pos) {
    const long flags = syscall(SYS_fcntl, fd, F_GETFL);
    if (flags < 0) return true;
    const long mode = flags & O_ACCMODE;
    if ((flags & O_PATH) != 0 || (use == node_use::read && mode == O_WRONLY) ||
        (use == node_use::write && mode == O_RDONLY)) {
        errno = EBADF;
        return true;
    }
    if ((flags & O_DIRECT) == 0 || (use != node_use::read && use != node_use::write)) return false;
    if (pos < 0 && (pos = offset_of(fd)) < 0) return true;
    if (use == node_use::read && static_cast<uint64_t>(pos) >= h.size) return false;
    if ((reinterpret_cast<uintptr_t>(buf) | count | static_cast<uint64_t>(pos)) % node_block_size != 0) {
        errno = EINVAL;
        return true;
    }
    return false;
}

ssize_t read_node(int fd, handle& h, void* buf, size_t count, off64_t offset) {
    bool faults = false;
    if (const int failed = node_behaviour(h.root, h.node.major, h.node.minor, &faults); failed != 0) {
        errno = failed;
        return -1;
    }
    read_outcome fault = read_outcome::data;
    if (faults) {
        // The wait for the lock is outside the guard: a handler runs, and the
        // read waits on after it, as a read of a device does.
        machine_lock lock;
        acquire_uninterrupted(lock, h.root.c_str());
        guard g;
        fault = read_fault_at(h.root, h.node.major, h.node.minor, lock);
        lock.release();
    }
    switch (fault) {
    case read_outcome::no_data:
        return 0;
    case read_outcome::interrupted:
        errno = EINTR;
        return -1;
    case read_outcome::unsaved:
        errno = EIO;
        return -1;
    case read_outcome::data:
        break;
    }
    if (offset < 0 && (offset = offset_of(fd)) < 0) return -1;
    if (static_cast<uint64_t>(offset) >= h.size) return 0;
    const size_t n = std::min<uint64_t>(count, h.size - static_cast<uint64_t>(offset));
    return offset_of(fd) == offset && count != 0 ? syscall(SYS_read, fd, buf, n)
                                                 : syscall(SYS_pread64, fd, buf, n, offset);
}

ssize_t write_node(int fd, handle& h, const void* buf, size_t count, off64_t offset) {
    if (count == 0) return 0;
    if (const int failed = node_behaviour(h.root, h.node.major, h.node.minor, nullptr); failed != 0) {
        errno = failed;
        return -1;
    }
    const bool own_offset = offset < 0;
    if (own_offset && (offset = offset_of(fd)) < 0) return -1;
    if (static_cast<uint64_t>(offset) >= h.size) {
        errno = ENOSPC;
        return -1;
    }
    const size_t n = std::min<uint64_t>(count, h.size - static_cast<uint64_t>(offset));
    return own_offset ? syscall(SYS_write, fd, buf, n) : syscall(SYS_pwrite64, fd, buf, n, offset);
}

off64_t seek_node(int fd, handle& h, off64_t offset, int whence) {
    const auto size = static_cast<off64_t>(h.size);
    off64_t at = 0;
    switch (whence) {
    case SEEK_SET:
        at = offset;
        break;
    case SEEK_CUR: {
        const off64_t now = offset_of(fd);
        if (now < 0 || offset == 0) return now;
        if (offset > 0 && now > std::numeric_limits<off64_t>::max() - offset) {
            errno = EINVAL;
            return -1;
        }
        at = now + offset;
        break;
    }
    case SEEK_END:
        if (offset > 0 && size > std::numeric_limits<off64_t>::max() - offset) {
            errno = EINVAL;
            return -1;
        }
        at = size + offset;
        break;
    case SEEK_DATA:
    case SEEK_HOLE:
        if (offset < 0 || offset >= size) {
            errno = ENXIO;
            return -1;
        }
        at = whence == SEEK_DATA ? offset : size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // A block device's offset stays within the device.
    if (at < 0 || at > size) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<off64_t>(syscall(SYS_lseek, fd, at, SEEK_SET));
}

namespace {

// The block layer's own size requests, which it answers for every block
// device before the device's driver sees a request: the size of what reads
// deliver, in 512-byte logical (and physical) blocks, put to the caller's
// address as put_user does (EFAULT for one it cannot write). False for any
// other request; rc is the answer of one of them.
bool block_size_request(const handle& h, unsigned long request, void* arg, int* rc) {
    const int logical = static_cast<int>(node_block_size);
    const unsigned physical = static_cast<unsigned>(node_block_size);
    const unsigned long blocks = h.size / node_block_size;
    const uint64_t bytes = h.size;
    bool copied;
    switch (static_cast<unsigned>(request)) {
    case BLKSSZGET:
        copied = copy_to_user(arg, &logical, sizeof logical);
        break;
    case BLKPBSZGET:
        copied = copy_to_user(arg, &physical, sizeof physical);
        break;
    case BLKGETSIZE:
        copied = copy_to_user(arg, &blocks, sizeof blocks);
        break;
    case BLKGETSIZE64:
        copied = copy_to_user(arg, &bytes, sizeof bytes);
        break;
    default:
        return false;
    }
    *rc = copied ? 0 : -1;
    if (!copied) errno = EFAULT;
    return true;
}

}  // namespace

int node_ioctl(const handle& h, unsigned long request, void* arg) {
    int rc;
    if (h.node.type == 'b' && block_size_request(h, request, arg, &rc)) {
        debug("ioctl %s 0x%lx -> %d%s%s", h.path.c_str(), request, rc, rc != 0 ? " " : "", rc != 0 ? strerror(errno) : "");
        return rc;
    }
    if (h.node.type != 'b' || h.node.major != 9) {
        errno = ENOTTY;
        return -1;
    }
    const bool privileged = driver_privileged();
    // The wait for the driver's lock happens before the guard, with the
    // program's own signal mask and nothing allocated or locked: a handler
    // runs, SIGTERM ends the program, and a request the md driver serves
    // under its interruptible mutex gives EINTR when the handler does not
    // restart it.
    machine_lock lock;
    const int wait = acquire_for_request(lock, h.root.c_str(), request, privileged);
    guard g;
    const answer out = control_request(h.root, h.node.minor, request, reinterpret_cast<uintptr_t>(arg), arg,
                                       privileged, getpid(), lock, wait);
    lock.release();
    if (debugging())
        debug("ioctl %s 0x%lx -> %d%s%s", h.path.c_str(), request, out.result, out.result != 0 ? " " : "",
              out.result != 0 ? strerror(out.error) : "");
    if (out.result != 0) errno = out.error;
    return out.result;
}

}  // namespace mdsim::emulation
