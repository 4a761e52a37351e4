// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/kernfs_order.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/guard.h"
#include "emulation/nodes.h"
#include "machine/sysfs_tree.h"
#include "model/sysfs_text.h"

namespace mdsim::emulation {

namespace {

// The entries of the real directory in its own order, and the same entries
// in the kernel's.
struct listed_name {
    std::string name;
    uint64_t ino = 0;
    unsigned char type = DT_UNKNOWN;
};
}  // namespace

// What one open directory needs between readdir calls. real and listed hold the same entries, so a
// place in one is a valid place in the other.
struct kernfs_listing {
    std::vector<std::string> real;
    std::vector<listed_name> listed;
    size_t next = 0;  // the place in real of the entry expected next
    // The entry handed to the program lives here, so the next entry shown for the same handle
    // overwrites it.
    struct dirent shown;
    struct dirent64 shown64;
};

namespace {

// Raised by new_directory and lowered by forget_listing, for sysfs directories only.
std::atomic<int> kernfs_directories{0};

// Fills both lists through a separate descriptor, so the position of the program's DIR does not
// move. False when the directory cannot be opened or a read fails part way; the lists may then be
// partly filled, and listed_entry clears them.
bool read_listing(const std::string& path, kernfs_listing& l) {
    const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    l.real.clear();
    l.listed.clear();
    alignas(struct dirent64) char buf[8192];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            l.real.emplace_back(d->d_name);
            l.listed.push_back({d->d_name, d->d_ino, d->d_type});
            // Records vary in length, and one call may return many.
            at += d->d_reclen;
        }
    }
    syscall(SYS_close, fd);
    // Only listed is sorted; real must keep the order in which libc meets the entries.
    std::sort(l.listed.begin(), l.listed.end(),
              [](const listed_name& a, const listed_name& b) { return kernfs_listed_before(a.name, b.name); });
    l.next = 0;
    return n == 0;
}

// The place of name in the real order, or real.size() when it is not there. Reading straight on
// hits the first test; the search serves a program that has moved with seekdir.
size_t place_of(const kernfs_listing& l, const char* name) {
    if (l.next < l.real.size() && l.real[l.next] == name) return l.next;
    const auto it = std::find(l.real.begin(), l.real.end(), name);
    return static_cast<size_t>(it - l.real.begin());
}

// Swaps libc's entry for the one at the same place in the kernel's order. If the real order is c,
// a, b and the kernel's is b, c, a, then libc's a, at place 1, is shown as c.
template <typename Entry>
Entry* listed_entry(handle& h, Entry* e, Entry kernfs_listing::*shown) {
    if (e == nullptr) return e;
    // A program tells the end of a directory from an error by errno, so the work here must not
    // change it.
    const int saved = errno;
    guard g;
    if (h.listing == nullptr) h.listing = new kernfs_listing;
    kernfs_listing& l = *h.listing;
    // On the first call the lists are empty, so the place equals real.size() and the directory is
    // read.
    size_t at = place_of(l, e->d_name);
    // A pass that starts over may meet another directory than the last.
    if (at == 0 || at == l.real.size()) {
        if (!read_listing(h.path, l)) {
            l.real.clear();
            l.listed.clear();
        }
        at = place_of(l, e->d_name);
    }
    // A name the directory read here does not have: libc's entry as it is.
    if (at >= l.real.size()) {
        errno = saved;
        return e;
    }
    l.next = at + 1;
    const listed_name& x = l.listed[at];
    Entry& out = l.*shown;
    // The zeros also end a name that fills the field: the copy below leaves the last byte alone.
    std::memset(&out, 0, sizeof out);
    out.d_ino = x.ino;
    out.d_off = e->d_off;
    out.d_reclen = sizeof out;
    out.d_type = x.type;
    std::memcpy(out.d_name, x.name.c_str(), std::min(x.name.size() + 1, sizeof out.d_name - 1));
    errno = saved;
    return &out;
}

template <typename Entry>
Entry* typed(DIR* dir, Entry* e) {
    // Only links are looked up, as a node is a link in the real directory.
    if (e != nullptr && e->d_type == DT_LNK && tracking() && !inside())
        if (const handle* h = find(dirfd(dir), kind::directory)) type_entry(*h, e->d_name, &e->d_type);
    return e;
}

template <typename Entry>
Entry* listed(DIR* dir, Entry* e) {
    // The counter is tested before the search for a handle, which keeps other directories cheap.
    if (e == nullptr || !kernfs_directory_open() || inside()) return e;
    handle* h = find(dirfd(dir), kind::directory);
    return h != nullptr && h->kernfs ? kernfs_entry(*h, e) : e;
}

}  // namespace

// The order is swapped first, so that the type is worked out for the name the program will see.
struct dirent* shown_entry(DIR* dir, struct dirent* e) { return typed(dir, listed(dir, e)); }
struct dirent64* shown_entry(DIR* dir, struct dirent64* e) { return typed(dir, listed(dir, e)); }

// To be called once for a handle: kernfs stays set, so a second call would lower the counter
// again.
void forget_listing(handle& h) {
    if (!h.kernfs) return;
    delete h.listing;
    h.listing = nullptr;
    kernfs_directories.fetch_sub(1, std::memory_order_acq_rel);
}

handle* new_directory(const char* root, const char* real) {
    handle* h = new_handle(kind::directory, root);
    // read_listing opens the directory again by this path.
    h->path = real;
    h->kernfs = in_view(root, real);  // the view's only directories are its sysfs
    if (h->kernfs) kernfs_directories.fetch_add(1, std::memory_order_acq_rel);
    return h;
}

struct dirent* kernfs_entry(handle& h, struct dirent* e) { return listed_entry(h, e, &kernfs_listing::shown); }
struct dirent64* kernfs_entry(handle& h, struct dirent64* e) { return listed_entry(h, e, &kernfs_listing::shown64); }
bool kernfs_directory_open() { return kernfs_directories.load(std::memory_order_acquire) != 0; }

}  // namespace mdsim::emulation
