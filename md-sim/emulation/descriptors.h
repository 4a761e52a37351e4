// SPDX-License-Identifier: GPL-2.0-or-later
// The descriptors the layer answers for: what each is (a handle), in a table by number that a
// lookup reads without a lock, and the walk of the process's own descriptors. Nothing here
// allocates on the path of a call that the machine does not concern. May call guard.h,
// kernfs_order.h, status_file.h, machine/ and the system.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "machine/device_files.h"

namespace mdsim::emulation {

enum class kind : uint8_t {
    mdstat,     // the status file: a real descriptor of the machine's text or raw file
    node,       // a device's content, opened through a node
    directory,  // a directory of the machine: entries and relative stats show nodes
    attribute,  // a sysfs attribute of the machine opened for writing: writes go to the driver
    shown,      // another file of the rendered view, opened for reading: a read from offset 0 reads it as it is now
};

// For the status file the kernel serves the content: the descriptor is the
// machine's text file (ROOT/mdsim/mdstat, rewritten in place at every
// change) or the raw file, so that copies, children, streams of its own and
// reopened /proc/self/fd links read the same. The handle only answers what a
// plain file cannot: the pending event, the status, the seek to the end.
struct handle {
    kind what = kind::mdstat;
    std::string root;     // the machine it was opened on
    std::string path;     // node: as the program named it; directory, shown: its real path
    device_id node;     // node only
    uint64_t size = 0;    // node: the device's size, as its content was when opened
    bool raw = false;     // status file: the raw file ROOT/proc/mdstat
    // Status file, node, attribute and shown: what the descriptor is (a number closed behind
    // the layer and reused is told apart by it). Status file: where the
    // layer believes the offset is (0 is asked of the kernel before it is
    // trusted), and the version of the last read from offset 0 (a newer one
    // signals POLLPRI).
    std::atomic<uint64_t> dev{0};
    std::atomic<uint64_t> ino{0};
    std::atomic<uint64_t> hint{0};
    std::atomic<uint64_t> seen{0};
    std::atomic<int> refs{1};  // the descriptor table's and a stream's
    // Directory: one of the machine's sysfs, listed in the kernel's order
    // (kernfs_order.h); what readdir has read of it.
    bool kernfs = false;
    struct kernfs_listing* listing = nullptr;
};

// A handle of one reference; made under the guard.
handle* new_handle(kind what, const char* root);

// Lock-free: one load when nothing is tracked, three otherwise. A handle
// stays valid until its descriptor is closed.
bool tracking();
handle* find(int fd);
inline handle* find(int fd, kind what) {
    handle* h = find(fd);
    return h != nullptr && h->what == what ? h : nullptr;
}
// Takes over one reference of h; a handle already there for fd (a descriptor
// closed behind the layer's back) is let go. False when fd is beyond the
// table, and h is let go.
bool track(int fd, handle* h);
// track, unless fd has an entry already (another thread recognised it first):
// then h is let go and the entry there is the answer (nullptr beyond the table).
handle* adopt(int fd, handle* h);
// The descriptor is closed or reused: forget what the layer knew of it.
void forget(int fd);
void release(handle* h);
// A copy made by dup, dup2, dup3 or fcntl shares the original's handle (and
// so its offset, as the kernel's copies share theirs).
void duplicated(int from, int to);

// A descriptor whose content the layer answers for (a node, an attribute,
// a status file still one); directories are the kernel's.
bool is_simulated(int fd);

// Calls fn(fd, context) for each descriptor of the process, from the
// kernel's own list (never the machine's /proc); raw system calls only,
// errno kept. The list's own descriptor is left out.
void each_open_descriptor(void (*fn)(int fd, void* context), void* context);

}  // namespace mdsim::emulation
