// SPDX-License-Identifier: GPL-2.0-or-later
// What stands behind the preload's wrappers: which calls concern the simulated
// machine, and the status file, node and directory descriptors that the layer
// answers for. Nothing here takes a lock or allocates on the path of a call
// that the machine does not concern, so the wrappers of async-signal-safe
// calls stay async-signal-safe; the work for simulated files runs with every
// signal blocked (see guard).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "node_record.h"

namespace mdsim::emulation {

// ---- When the layer steps in

// MDSIM_ROOT, or nullptr when it is unset or empty. The environment is looked
// at again only when it has changed since the last call of this thread.
const char* machine_root();

// False when the path is certainly left alone whatever the machine: relative
// paths, and clean absolute paths outside /proc, /dev and /var. True means
// "ask route_path".
bool may_route(const char* path);

// Where a path goes: pass (untouched), the status file, or redirected to
// real, a buffer of real_size bytes. A real path that does not fit is given
// as one the kernel refuses with ENAMETOOLONG, as it would refuse the path.
enum class where { pass, mdstat, redirect };
constexpr size_t real_path_max = 8192;  // longer than the kernel's PATH_MAX
where route(const char* path, char* real, size_t real_size = real_path_max);

// route for a path named relative to dirfd (AT_FDCWD or a descriptor, as
// the *at calls take it). A name relative to the working directory is
// resolved against it when that directory is the machine's, "/" or /proc, or
// one the machine claims, or when the name has a ".." in it; any other
// relative name is left alone at the cost of a few compares. When the working
// directory is one of the machine's and the name leads out of the machine,
// pass comes back with path pointed at the real path in real.
where route_at(int dirfd, const char*& path, char* real, size_t real_size = real_path_max);

// The working directory changed behind route_at's back (chdir, fchdir, a
// walk that changes it): the next relative name asks the kernel where it is.
void cwd_changed();

// A real path below the machine's directory that stands for a path of the
// machine (ROOT/dev/mapper for /dev/mapper) is rewritten in place as that
// path; any other path is left as it is.
void show_simulated(char* path);
// How many leading bytes of a real path below the machine's directory make
// the machine's directory, so that the rest is the path of the machine;
// 0 when the path is not one of the machine's files.
size_t machine_prefix(const char* path);

// True while this thread works inside the layer: the calls the layer makes
// itself (the model reading its state, stdio within a wrapper) pass through.
bool inside();

// Blocks every signal and marks the thread as inside the layer for its scope,
// around work that allocates or holds a lock (malloc's own, the driver's
// flock once it is had). A handler therefore never runs while this thread
// holds one. Waits are never inside a guard: the driver's lock is waited for
// before it (machine_lock), routing needs none. errno is the work's own: the
// guard leaves it alone.
class guard {
public:
    guard();
    ~guard();
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    sigset_t saved_;
};

// ---- Descriptors the layer answers for

enum class kind : uint8_t {
    mdstat,     // the status file; the descriptor itself is /dev/null
    node,       // a node record opened as a device
    directory,  // a directory of the machine: entries and relative stats show nodes
    own,        // the layer's own descriptor of a raw status file; tracked only to see it closed
};

struct handle {
    kind what = kind::mdstat;
    std::string root;     // the machine it was opened on
    std::string path;     // node: as the program named it; directory: its real path
    node_record node;     // node only
    // Node: the record file's identity, by which the descriptor is known to be
    // the one tracked (and not a later file given the same number).
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::string content;  // status file: the snapshot of the last read from offset 0
    bool snapshot = false;  // status file: content (or raw) holds one
    // Status file in raw mode: the raw file as the last read from offset 0
    // opened it, read in place with pread, and what the table holds for that
    // descriptor while it is still the layer's (a program may close it).
    int raw = -1;
    handle* raw_mark = nullptr;
    uint64_t pos = 0;     // status file and node: the offset
    uint64_t seen = 0;    // status file: version of the last snapshot; a newer one signals POLLPRI
    std::atomic<int> refs{1};  // the descriptor table's and a stream's
};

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
// The descriptor is closed or reused: forget what the layer knew of it.
void forget(int fd);
void release(handle* h);
// A copy made by dup, dup2, dup3 or fcntl shares the original's handle (and
// so its offset, as the kernel's copies share theirs).
void duplicated(int from, int to);

// The status file opened as a stream, by its FILE.
int stream_fd(FILE* f);         // -1 when f is no such stream
int forget_stream(FILE* f);     // the descriptor it had, -1 when none

// ---- The status file

// Opens it on the machine at root: a real descriptor of /dev/null stands
// behind it so that poll and fstat have something to work on.
int open_mdstat(const char* root, int flags);
FILE* open_mdstat_stream(const char* root, const char* mode);
ssize_t read_mdstat(handle& h, void* buf, size_t count);
off64_t seek_mdstat(handle& h, off64_t offset, int whence);
// A read-only regular file of size 0, or the raw file's own status.
int stat_mdstat(const char* root, struct stat64* st);

// ---- Nodes and directories of the machine

// Whether the file real is a node record (whose open must not truncate it).
bool is_record(const char* real);
// After a successful open of real (the redirected path, named path by the
// program): the descriptor is tracked when it is a node record or a directory.
void opened_redirected(int fd, const char* root, const char* path, const char* real);
// After a successful open of path relative to dirfd, a tracked directory.
void opened_relative(int fd, const handle& dir, const char* path);
// After opendir of a redirected path.
void opened_directory(int fd, const char* root, const char* real);

// The node that fd is, judged by what the descriptor is rather than by its
// number alone: a tracked node whose record file is still fd's; else, with a
// machine named, a record file of that machine (a descriptor inherited across
// exec, or a number closed behind the layer and opened again) is tracked from
// now on. nullptr for anything else: a stale entry of another file is
// forgotten. st is a fresh fstat of fd; without it the fstat is made here. A
// descriptor that is no small regular file on the machine's file system costs
// a few compares.
handle* node_of(int fd, const struct stat64& st);
handle* node_of(int fd);
// Tracks the nodes among the descriptors the program started with.
void adopt_inherited();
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
// True, with errno set, when refused.
enum class node_use : uint8_t { read, write, seek, control };
bool node_refused(int fd, node_use use, const void* buf = nullptr, size_t count = 0, uint64_t pos = 0);

ssize_t read_node(handle& h, void* buf, size_t count);
ssize_t pread_node(handle& h, void* buf, size_t count, off64_t offset);
off64_t seek_node(handle& h, off64_t offset, int whence);
int node_ioctl(const handle& h, unsigned long request, void* arg);

// Shows a record file as the device it stands for.
void show_as_node(struct stat64* st, const node_record& node);
// Adjusts the status of the regular file real (a stat just made) when it is a record.
void adjust_if_node(const char* real, struct stat64* st);
// The same for path named relative to the tracked directory dir.
void adjust_if_node(const handle& dir, const char* path, struct stat64* st);
// The type of a directory entry of a tracked directory that is a record.
void type_entry(const handle& dir, const char* name, unsigned char* type);

// mknod inside the machine: a record for block and character devices.
int make_node(const char* real, const char* path, mode_t mode, dev_t dev);

// poll with the status file's events; real_poll waits on the other
// descriptors and is what a signal interrupts.
using poll_function = int (*)(struct pollfd*, nfds_t, int);
int poll(struct pollfd* fds, nfds_t nfds, int timeout, poll_function real_poll);

// ---- Sleeping

// MDSIM_SLEEP_SCALE as parts per billion: false when unset or empty (sleeps
// are left alone). A value that is no decimal number from 0 to 1 ends the
// program with a message naming the variable.
bool sleep_scale(uint64_t* ppb);
// A relative time scaled down, and the remainder of a scaled sleep scaled back up.
timespec scale_down(const timespec& t, uint64_t ppb);
timespec scale_up(const timespec& t, uint64_t ppb);

// MDSIM_DEBUG: one line on standard error for each redirected call.
bool debugging();
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "ok", or what errno says when the line is written at all.
const char* outcome(bool ok);

}  // namespace mdsim::emulation
