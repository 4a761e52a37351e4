// SPDX-License-Identifier: GPL-2.0-or-later
// The calls on a descriptor the layer answers for, sent by what the descriptor is: the status
// file's reads and seeks (status_file.h), a node's transfers and requests (node_io.h), an
// attribute's writes (attributes.h); any other descriptor is libc's, by the call given. May call
// attributes.h, descriptors.h, epoll.h, guard.h, node_io.h, nodes.h, root.h, status_file.h and the
// system.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace mdsim::emulation {

ssize_t read(int fd, void* buf, size_t count, ssize_t (*next)(int, void*, size_t));
ssize_t pread(int fd, void* buf, size_t count, off64_t offset, ssize_t (*next)(int, void*, size_t, off_t));
// The status file takes no writes (EINVAL, as seq_file has no write).
ssize_t write(int fd, const void* buf, size_t count, ssize_t (*next)(int, const void*, size_t));
ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset,
               ssize_t (*next)(int, const void*, size_t, off_t));
off64_t lseek(int fd, off64_t offset, int whence, off_t (*next)(int, off_t, int));
// An untracked descriptor is looked at (one fstat) only for md and block
// requests, which a node inherited across exec may be sent; the status file
// takes none (ENOTTY).
int ioctl(int fd, unsigned long request, void* arg, int (*next)(int, unsigned long, ...));
// The md driver's status file has no mmap (proc_reg_mmap: EIO); the file
// behind it would map.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset,
           void* (*next)(void*, size_t, int, int, int, off_t));
// A device's content keeps its mark; the status file is root's (EPERM).
int fchmod(int fd, mode_t mode, int (*next)(int, mode_t));
// The descriptor is closed: the layer forgets it, and an epoll set its stand-ins.
void closing(int fd);

}  // namespace mdsim::emulation
