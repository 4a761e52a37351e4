// SPDX-License-Identifier: GPL-2.0-or-later
// What a node's descriptor transfers and answers, as the block layer and the md driver would: the
// device's content ending at its size, the read faults of the machine, the block layer's size
// requests and the md driver's control requests (machine/control_request.h). May call
// debug.h, descriptors.h, guard.h, privilege.h, machine/ and the system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "emulation/descriptors.h"

namespace mdsim::emulation {

// Whether an ioctl request may concern a node (md or block requests), so
// that other requests on untracked descriptors need no fstat.
constexpr bool node_request(unsigned long request) {
    const unsigned type = (request >> 8) & 0xff;
    return type == 9 || type == 0x12;
}

// What the kernel refuses before a node's data is reached, as the open file
// description of fd says: EBADF for an O_PATH descriptor, for a read of one
// opened for writing only and a write of one opened for reading only; EINVAL
// for an O_DIRECT transfer whose buffer, length or offset is not a multiple
// of the 512-byte logical block (a read at or past the end gives 0 first).
// pos < 0: the descriptor's own offset. True, with errno set, when refused.
enum class node_use : uint8_t { read, write, seek, control };
bool node_refused(int fd, const handle& h, node_use use, const void* buf = nullptr, size_t count = 0,
                  off64_t pos = -1);

// Transfers on a node as the block layer makes them: the device's content,
// read and written by the kernel, ending at the device's size (a write at
// or past it: ENOSPC), with the machine's read faults. offset < 0: at the
// descriptor's own offset, which moves.
ssize_t read_node(int fd, handle& h, void* buf, size_t count, off64_t offset = -1);
ssize_t write_node(int fd, handle& h, const void* buf, size_t count, off64_t offset = -1);
// As a block device seeks: within the device (SEEK_END from its size,
// SEEK_DATA and SEEK_HOLE as for a file without holes).
off64_t seek_node(int fd, handle& h, off64_t offset, int whence);
int node_ioctl(const handle& h, unsigned long request, void* arg);

}  // namespace mdsim::emulation
