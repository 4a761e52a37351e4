// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/descriptor_calls.h"

#include <sys/mman.h>

#include <cerrno>

#include "emulation/attributes.h"
#include "emulation/descriptors.h"
#include "emulation/epoll.h"
#include "emulation/guard.h"
#include "emulation/node_io.h"
#include "emulation/nodes.h"
#include "emulation/root.h"
#include "emulation/status_file.h"

namespace mdsim::emulation {

namespace {

// The status file takes no write (EINVAL); false when fd is no longer its.
bool status_write_refused(int fd, handle& h) {
    // Ownership is checked first: a number closed behind the layer and reused must not have its
    // writes refused, so the caller goes on to next.
    if (!owns(fd, h)) return false;
    errno = EINVAL;
    return true;
}

}  // namespace

// Like pread, write, pwrite and lseek below, this looks up the handle for fd, lets the layer's own
// calls through, and picks the answer by the handle's kind. Whatever no branch answers goes to
// next with the arguments unchanged.
ssize_t read(int fd, void* buf, size_t count, ssize_t (*next)(int, void*, size_t)) {
    if (handle* h = find(fd); h != nullptr && !inside()) {
        if (h->what == kind::mdstat) return read_mdstat(fd, *h, buf, count);
        // This may put a newer file behind the same fd, which next then reads. It returns at once
        // for a node, so it can come before the kind check.
        reread_view(fd, *h);
        if (h->what == kind::node)
            if (handle* node = node_of(fd))
                return node_refused(fd, *node, node_use::read, buf, count) ? -1 : read_node(fd, *node, buf, count);
    }
    return next(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off64_t offset, ssize_t (*next)(int, void*, size_t, off_t)) {
    if (handle* h = find(fd); h != nullptr && !inside()) {
        if (h->what == kind::mdstat) return pread_mdstat(fd, *h, buf, count, offset);
        // Only a read from the start renews the file; a later piece, say at offset 4096, still
        // comes from the rendering already open. Passing true spares asking for the descriptor's
        // own offset, which pread does not use.
        if (offset == 0) reread_view(fd, *h, true);
        // (h is gone when node_of finds the number taken by another file.)
        if (h->what == kind::node && offset >= 0)
            if (handle* node = node_of(fd))
                return node_refused(fd, *node, node_use::read, buf, count, offset)
                           ? -1
                           : read_node(fd, *node, buf, count, offset);
    }
    // A node's pread with a negative offset also ends here, for the kernel to refuse with EINVAL.
    return next(fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, size_t count, ssize_t (*next)(int, const void*, size_t)) {
    if (handle* h = find(fd); h != nullptr && !inside()) {
        // (h is gone when owns or node_of finds the number taken by another file.)
        if (h->what == kind::mdstat) {
            if (status_write_refused(fd, *h)) return -1;
        } else if (h->what == kind::attribute) {
            // No ownership check is needed here, since write_view makes its own and writes to the
            // plain descriptor when the number has been reused.
            return write_view(fd, *h, buf, count);
        } else if (h->what == kind::node) {
            if (handle* node = node_of(fd))
                return node_refused(fd, *node, node_use::write, buf, count) ? -1
                                                                                    : write_node(fd, *node, buf, count);
        }
    }
    return next(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset,
               ssize_t (*next)(int, const void*, size_t, off_t)) {
    if (handle* h = find(fd); h != nullptr && !inside()) {
        if (h->what == kind::mdstat) {
            if (status_write_refused(fd, *h)) return -1;
        } else if (h->what == kind::node && offset >= 0) {
            if (handle* node = node_of(fd))
                return node_refused(fd, *node, node_use::write, buf, count, offset)
                           ? -1
                           : write_node(fd, *node, buf, count, offset);
        }
    }
    // An attribute's pwrite arrives here too: open_view opened its descriptor for reading only, so
    // the kernel refuses it with EBADF.
    return next(fd, buf, count, offset);
}

off64_t lseek(int fd, off64_t offset, int whence, off_t (*next)(int, off_t, int)) {
    if (handle* h = find(fd); h != nullptr && !inside()) {
        if (h->what == kind::mdstat) return seek_mdstat(fd, *h, offset, whence);
        if (h->what == kind::node)
            if (handle* node = node_of(fd))
                return node_refused(fd, *node, node_use::seek) ? -1 : seek_node(fd, *node, offset, whence);
    }
    // Shown files and attributes keep their offset in the kernel, so a seek to 0 here is what
    // makes the next read renew them through reread_view.
    return next(fd, offset, whence);
}

int fchmod(int fd, mode_t mode, int (*next)(int, mode_t)) {
    if (is_status_descriptor(fd)) {
        errno = EPERM;
        return -1;
    }
    // A device's content keeps its mark.
    if (!inside() && machine_root() != nullptr && node_of(fd) != nullptr) mode |= mdsim::device_mark;
    return next(fd, mode);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset,
           void* (*next)(void*, size_t, int, int, int, off_t)) {
    // The cheap tests come first, so an anonymous mapping or a program with nothing tracked skips
    // the lookup.
    if (fd >= 0 && tracking() && !inside())
        if (const handle* h = find(fd, kind::mdstat); h != nullptr && owns(fd, *h)) {
            errno = EIO;
            return MAP_FAILED;
        }
    return next(addr, length, prot, flags, fd, offset);
}

int ioctl(int fd, unsigned long request, void* arg, int (*next)(int, unsigned long, ...)) {
    const handle* h = find(fd);
    // An untracked descriptor is examined only for md or block requests: 0x5401 has type 0x54 and
    // passes straight on, while 0x1272 has type 0x12 and is looked at.
    if ((h == nullptr && !node_request(request)) || inside()) return next(fd, request, arg);
    if (h != nullptr && h->what == kind::mdstat) {
        if (owns(fd, *h)) {
            errno = ENOTTY;
            return -1;
        }
        h = nullptr;  // forgotten: the number is another file's now
    }
    // Without a handle, node_of can still recognise a node's record file, such as one inherited
    // across exec, provided a machine is named.
    if ((h != nullptr && h->what == kind::node) || (h == nullptr && machine_root() != nullptr))
        if (const handle* node = node_of(fd))
            return node_refused(fd, *node, node_use::control) ? -1 : node_ioctl(*node, request, arg);
    return next(fd, request, arg);
}

// Clears both the handle table and the epoll side, so that a file later given the same number is
// not taken for the old one.
void closing(int fd) {
    if (tracking()) forget(fd);
    if (epoll_watching()) epoll_closed(fd);
}

}  // namespace mdsim::emulation
