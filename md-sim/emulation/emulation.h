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
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "machine/device_files.h"

namespace mdsim::emulation {

// ---- When the layer steps in

// MDSIM_ROOT, or nullptr when it is unset or empty. The environment is looked
// at again only when it has changed since the last call of this thread.
const char* machine_root();

// False when the path is certainly left alone whatever the machine: relative
// paths, and clean absolute paths outside /proc, /dev, /var and the views
// of /sys and /run (routes.h). True means "ask route_path".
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
    mdstat,     // the status file: a real descriptor of the machine's text or raw file
    node,       // a device's content, opened through a node
    directory,  // a directory of the machine: entries and relative stats show nodes
    attribute,  // a sysfs attribute of the machine opened for writing: writes go to the driver
};

// For the status file the kernel serves the content: the descriptor is the
// machine's text file (ROOT/mdsim/mdstat, rewritten in place at every
// change) or the raw file, so that copies, children, streams of its own and
// reopened /proc/self/fd links read the same. The handle only answers what a
// plain file cannot: the pending event, the status, the seek to the end.
struct handle {
    kind what = kind::mdstat;
    std::string root;     // the machine it was opened on
    std::string path;     // node: as the program named it; directory: its real path
    device_id node;     // node only
    uint64_t size = 0;    // node: the device's size, as its content was when opened
    bool raw = false;     // status file: the raw file ROOT/proc/mdstat
    // Status file and node: what the descriptor is (a number closed behind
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
    // (kernfs_entry); what readdir has read of it.
    bool kernfs = false;
    struct kernfs_listing* listing = nullptr;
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

// Opens it on the machine at root: the text file (made first for a machine
// that has none) or the raw file, read-only, with the kernel's answers for
// the flags it cannot take (O_DIRECTORY: ENOTDIR, writing: EACCES).
int open_mdstat(const char* root, int flags);
FILE* open_mdstat_stream(const char* root, const char* mode);
// Reads through descriptor fd of h. A read from offset 0 clears the pending
// event, and in the generated form gives the text of the state as it is now
// even while the file is being rewritten; other reads are the kernel's own.
ssize_t read_mdstat(int fd, handle& h, void* buf, size_t count);
ssize_t pread_mdstat(int fd, handle& h, void* buf, size_t count, off64_t offset);
// As seq_file: SEEK_SET and SEEK_CUR only.
off64_t seek_mdstat(int fd, handle& h, off64_t offset, int whence);
// The file whose content the status file of the machine at root is: the
// raw file when there is one, else the text file. False when it does not
// fit in size bytes.
bool status_file_real_path(const char* root, char* buf, size_t size);
// The status of the path: a read-only regular file of size 0, or the raw file's own.
int stat_mdstat(const char* root, struct stat64* st);
// Whether fd still is the file h was opened on; a descriptor that is no
// longer is forgotten (h may then be gone).
bool owns(int fd, const handle& h);
// After a successful fstat of fd that the table does not know: when it is
// a descriptor of a status file (inherited, reopened through /proc/self/fd)
// it is tracked from now on and st is shown as the status file's.
void recognise(int fd, struct stat64* st);
// The same, asking fstat itself; for opens of /proc/self/fd/N and the like.
void recognise(int fd);
// At load: the status files among the descriptors the process inherited.
void recognise_inherited();
// After a successful fstat of fd, tracked as h: shown as the status file's
// when it still is one, forgotten otherwise (h may then be gone).
void stat_status_descriptor(int fd, const handle& h, struct stat64* st);
// A regular file of the machine shown as the generated status file.
void show_as_status(struct stat64* st);
// Whether dev and ino are those of the machine's text file, as last seen.
bool is_status_text(uint64_t dev, uint64_t ino);

// ---- Nodes and directories of the machine

// The node that the real path is a link of (see device_files.h); the
// kernel's answer for a path that follows it is the device's content.
std::optional<device_id> node_link(const char* real);
// Whether path, named relative to dirfd as an *at call takes it after
// route_at (absolute when it is the machine's, else relative to a tracked
// directory), is a node's link.
bool is_node_at(int dirfd, const char* path);
// A link's target as readlink gave it (length bytes in buf of size): a
// target below the machine's directory that stands for a path of the
// machine (a link the program made to an absolute name of the machine) is
// shown as that path. The new length.
ssize_t shown_link_target(char* buf, ssize_t length, size_t size);
// Whether realpath of real (a path of the machine) gave resolved, a
// device's content: a node's link was followed on the way.
bool node_behind(const char* real, const char* resolved);
// After a successful open of real (the redirected path, named path by the
// program): the descriptor is tracked when it is a device's content or a directory.
void opened_redirected(int fd, const char* root, const char* path, const char* real);
// After a successful open of path relative to dirfd, a tracked directory.
void opened_relative(int fd, const handle& dir, const char* path);
// After opendir of a redirected path.
void opened_directory(int fd, const char* root, const char* real);

// readdir of a directory of the machine's sysfs, h, gives its entries in the
// kernel's order (kernfs_listed_before): libc gave e, the next entry of the
// real directory, and the entry shown is the one at the same place in the
// kernel's order, with e's d_off, so that libc's telldir, seekdir and
// rewinddir keep to the real positions. The directory is read whole, by a
// descriptor of its own, at the first entry and again at each pass that
// starts over (its first entry again) or meets a name it did not have. e nullptr:
// the end, given back.
struct dirent* kernfs_entry(handle& h, struct dirent* e);
struct dirent64* kernfs_entry(handle& h, struct dirent64* e);
// Whether a directory of a machine's sysfs is open in this process: one
// load, so that readdir of any other directory costs no more when none is.
bool kernfs_directory_open();

// The node that fd is, judged by what the descriptor is rather than by its
// number alone: a tracked node whose content file is still fd's; else, with
// a machine named, a device's content of that machine (a descriptor inherited
// across exec, reopened through /proc/self/fd, or a number closed behind the
// layer and opened again) is tracked from now on. nullptr for anything else:
// a stale entry of another file is forgotten. st is a fresh fstat of fd;
// without it the fstat is made here. A descriptor that is no marked regular
// file on the machine's file system costs a few compares.
handle* node_of(int fd, const struct stat64& st);
handle* node_of(int fd);
// Whether an untracked descriptor of this status may be a node at all: a
// regular file with the device mark. Inline, so that anything else costs
// the wrappers two compares.
inline bool may_be_node(const struct stat64& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & device_mark) != 0;
}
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

// Shows a device's content (or a dangling node's link) as the node.
void show_as_node(struct stat64* st, const device_id& node);
// Adjusts the status of real (a stat just made, following links or not)
// when it is a node.
void adjust_if_node(const char* real, struct stat64* st);
// The same for path named relative to the tracked directory dir.
void adjust_if_node(const handle& dir, const char* path, struct stat64* st);
// A stat that follows links and failed with ENOENT: true, with st filled,
// when real is a node whose device has no content (the kernel's stat of a
// node needs no device).
bool stat_dangling_node(const char* real, struct stat64* st);
// The type of a directory entry of a tracked directory that is a node.
void type_entry(const handle& dir, const char* name, unsigned char* type);

// mknod inside the machine: a link and, when it has none, the device's
// content for block and character devices.
int make_node(const char* real, const char* path, mode_t mode, dev_t dev);
// The content of a device of the md major that a program opens: the md
// driver makes an array device on first open.
int make_md_device(const device_id& node);
// Whether an array of the machine claims the block device (a member of one,
// running or not): the kernel refuses an exclusive open of it (EBUSY).
bool claimed_by_array(const device_id& node);
// After a rename or link made a node's link at real: its target made right
// for the directory it lies in now.
void fix_node_link(const char* real);

// poll with the status file's events; real_poll waits on the other
// descriptors and is what a signal interrupts.
using poll_function = int (*)(struct pollfd*, nfds_t, int);
int poll(struct pollfd* fds, nfds_t nfds, int timeout, poll_function real_poll);
// select through the same waiting, when one of the sets holds a status file
// (exceptfds: its event, readfds: always ready); false when none does and
// the call is libc's to make. mask, when given, is pselect's.
bool select_needed(int nfds, const fd_set* readfds, const fd_set* writefds, const fd_set* exceptfds);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timespec* timeout,
           const sigset_t* mask);

// epoll on a status file, which the kernel refuses for a regular file
// (EPERM): an inotify descriptor on the machine's files stands in the set
// for it and wakes the wait; what is reported is worked out as poll does,
// level-triggered, with the caller's data. epoll_ctl_status answers for
// status files (false: not one, the call is libc's); epoll_watching says
// whether any set holds one, so that epoll_wait is left alone otherwise.
bool epoll_ctl_status(int epfd, int op, int fd, struct epoll_event* event, int* rc);
bool epoll_watching();
// An epoll set closed: the stand-ins it held go with it.
void epoll_closed(int fd);
using epoll_wait_function = int (*)(int, struct epoll_event*, int, int, const sigset_t*);
int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout, const sigset_t* mask,
               epoll_wait_function real_wait);

// ---- The machine's sysfs, /proc/partitions and /proc/diskstats

// route gives these as redirected paths once their files below the machine's
// directory match the driver's state (made again only when it changed).
// Whether the real path (the redirected one) is one of those files.
bool is_view(const char* real);
// Opens one as sysfs and procfs answer: O_TRUNC does nothing, O_CREAT of a
// missing name is EACCES and O_EXCL of an existing one EEXIST, writing a
// file that takes no writes (and reading a write-only one) is EACCES. An
// attribute opened for writing is tracked: its writes go to the driver.
int open_view(const char* path, const char* real, int flags, mode_t mode);
// fopen of one for writing (w, a, r+ and the like): through open_view, and
// for an attribute a stream whose writes are write_view's.
FILE* open_view_stream(const char* path, const char* real, const char* mode);
// A write to an attribute: the whole text at once, answered by the driver's
// rules (count, or -1 with the md driver's errno).
ssize_t write_view(int fd, handle& h, const void* buf, size_t count);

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
