// SPDX-License-Identifier: GPL-2.0-or-later
// Where a path of the program goes: left alone, the status file, or a real path below the machine's
// directory (machine/routes.h has the layout); the working directory as routing knows it, and the
// way back from a real path to the machine's name for it. Fixed buffers all the way: nothing here
// allocates or locks on the path of a call that the machine does not concern. May call guard.h,
// root.h, machine/ and the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mdsim::emulation {

// False when the path is certainly left alone whatever the machine: relative
// paths, and clean absolute paths outside /proc, /dev, /var and the views
// of /sys and /run (routes.h). True means "ask route".
bool may_route(const char* path);

// Where a path goes: pass (untouched), the status file, or redirected to
// real, a buffer of real_size bytes. A real path that does not fit is given
// as one the kernel refuses with ENAMETOOLONG, as it would refuse the path.
enum class where { pass, mdstat, redirect };
constexpr size_t real_path_max = 8192;  // longer than the kernel's PATH_MAX
where route(const char* path, char* real, size_t real_size = real_path_max);
// Whether the last route to the rendered files found them out of date and
// could not make them again: served, they would answer for an older state.
bool view_unserved();
// The rendered files made current, when they are older than the state. The
// wait for the driver's lock is made with the program's own signal mask.
void make_view_current(const char* root);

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

// dir/name with its lexical clean-up, in buf of size bytes: false when it
// does not fit. Nothing allocated.
bool joined(const std::string& dir, const char* name, char* buf, size_t size);
// dir/name in buf when name is clean (no "." or ".." component, no "//"), so
// that the result is below dir without a lexical clean-up.
bool join_clean(const std::string& dir, const char* name, char* buf, size_t size);
// Whether real lies below root (a path of it, not root itself).
bool below_root(std::string_view root, std::string_view real);

// libc declares most path arguments non-null, yet a program may pass NULL and
// must then get libc's own answer rather than a crash in the layer.
inline bool is_null(const void* p) {
    asm("" : "+r"(p));
    return p == nullptr;
}

// A path that names an open descriptor: it may be the status file's.
bool is_descriptor_link(const char* path);

}  // namespace mdsim::emulation
