// SPDX-License-Identifier: GPL-2.0-or-later
// The wrappers on paths, directories and programs that no shape of shapes.h
// fits: each sends the call to the emulation (emulation/names.h,
// open_calls.h, stat_calls.h, exec_checks.h) or to libc's definition.
#include "emulation/kernfs_order.h"
#include "emulation/names.h"
#include "preload/shapes.h"

extern "C" [[noreturn]] void __chk_fail(void);

extern "C" {
#pragma GCC visibility push(default)

using namespace mdsim::preload;

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    return em::statx(dirfd, path, flags, mask, stx, LIBC(statx), LIBC(fstatat64));
}

DIR* opendir(const char* path) { return em::opendir(path, LIBC(opendir)); }
int closedir(DIR* dir) {
    if (!em::is_null(dir) && em::tracking()) em::forget(dirfd(dir));
    return LIBC(closedir)(dir);
}
struct dirent* readdir(DIR* dir) { return em::shown_entry(dir, LIBC(readdir)(dir)); }
struct dirent64* readdir64(DIR* dir) { return em::shown_entry(dir, LIBC(readdir64)(dir)); }

// A watch of a file of the machine watches the file behind it; one of the
// status file watches the file whose content it is (so opens and reads show
// as on the kernel; a change of the state shows as a modification, which
// the kernel's seq_file never reports).
int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    const auto status_file = [&] {
        char file[em::real_path_max];
        return em::status_file_real_path(em::machine_root(), file, sizeof file) ? LIBC(inotify_add_watch)(fd, file, mask)
                                                                               : refused(ENAMETOOLONG)();
    };
    return path_call("inotify_add_watch", path, status_file,
                     [&](const char* p) { return LIBC(inotify_add_watch)(fd, p, mask); });
}

int symlink(const char* target, const char* path) {
    char real[em::real_path_max];
    return path_call("symlink", path, refused(EEXIST),
                     [&](const char* p) { return LIBC(symlink)(em::link_target(AT_FDCWD, p, target, real), p); });
}
int symlinkat(const char* target, int dirfd, const char* path) {
    char real[em::real_path_max];
    return path_call_at("symlink", dirfd, path, refused(EEXIST),
                        [&](int d, const char* p) { return LIBC(symlinkat)(em::link_target(d, p, target, real), d, p); });
}
ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) __chk_fail();
    return readlink(path, buf, size);
}
ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) __chk_fail();
    return readlinkat(dirfd, path, buf, size);
}
char* realpath(const char* path, char* resolved) { return em::realpath(path, resolved, LIBC(realpath)); }
char* __realpath_chk(const char* path, char* resolved, size_t resolved_length) {
    if (resolved_length < PATH_MAX) __chk_fail();
    return realpath(path, resolved);
}
char* canonicalize_file_name(const char* path) { return realpath(path, nullptr); }

char* mkdtemp(char* tmpl) {
    return from_template(tmpl, [&](char* t) { return LIBC(mkdtemp)(t) != nullptr ? tmpl : nullptr; });
}

// Into a directory of the machine, the process's real working directory is
// that directory below the machine's, so that relative names stay inside;
// getcwd names it as the machine does.
int chdir(const char* path) {
    const int rc = path_call("chdir", path, refused(ENOTDIR), [&](const char* p) { return LIBC(chdir)(p); });
    if (rc == 0) em::cwd_changed();
    return rc;
}
int fchdir(int fd) {
    const int rc = LIBC(fchdir)(fd);
    if (rc == 0) em::cwd_changed();
    return rc;
}
char* getcwd(char* buf, size_t size) { return em::getcwd(buf, size, LIBC(getcwd)); }
char* __getcwd_chk(char* buf, size_t size, size_t buflen) {
    if (size > buflen) __chk_fail();
    return getcwd(buf, size);
}
// Deprecated, yet still exported and called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
char* getwd(char* buf) {
    char* r = LIBC(getwd)(buf);
    if (r != nullptr && !em::inside()) em::show_simulated(r);
    return r;
}
#pragma GCC diagnostic pop
char* __getwd_chk(char* buf, size_t buflen) {
    char* r = getcwd(buf, buflen);
    if (r == nullptr && errno == ERANGE) __chk_fail();
    return r;
}
char* get_current_dir_name() {
    char* r = LIBC(get_current_dir_name)();
    if (r != nullptr && !em::inside()) em::show_simulated(r);
    return r;
}

// The list forms, as libc's own: the arguments gathered into a vector on
// the stack, then the vector form of libc.
#define MDSIM_GATHER(first)                                                  \
    size_t count = 1;                                                        \
    va_list ap;                                                              \
    va_start(ap, first);                                                     \
    while (va_arg(ap, char*) != nullptr) ++count;                            \
    va_end(ap);                                                              \
    auto** argv = static_cast<char**>(__builtin_alloca((count + 1) * sizeof(char*))); \
    argv[0] = const_cast<char*>(first);                                      \
    va_start(ap, first);                                                     \
    for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(ap, char*);
int execl(const char* path, const char* arg, ...) {
    MDSIM_GATHER(arg)
    va_end(ap);
    em::before_exec(path, false, -1, environ);
    return LIBC(execv)(path, argv);
}
int execlp(const char* file, const char* arg, ...) {
    MDSIM_GATHER(arg)
    va_end(ap);
    em::before_exec(file, true, -1, environ);
    return LIBC(execvp)(file, argv);
}
int execle(const char* path, const char* arg, ...) {
    MDSIM_GATHER(arg)
    char* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    em::before_exec(path, false, -1, envp);
    return LIBC(execve)(path, argv, envp);
}
#undef MDSIM_GATHER

#pragma GCC visibility pop
}  // extern "C"
