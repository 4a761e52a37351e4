// SPDX-License-Identifier: GPL-2.0-or-later
// glibc's internal entry points that the preload layer wraps and the probe
// calls by name: the fortified open, read, poll, readlink, realpath and getcwd, and the versioned stat and
// mknod calls, which a plain build's public headers do not declare. Declarations
// only: calls nothing. A fortified build's headers (_FORTIFY_SOURCE) declare
// some of them too, as not throwing: those headers come first, so that these
// plain declarations repeat theirs rather than precede them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
int __xstat(int ver, const char* path, struct stat* st);
int __xstat64(int ver, const char* path, struct stat64* st);
int __lxstat(int ver, const char* path, struct stat* st);
int __lxstat64(int ver, const char* path, struct stat64* st);
int __fxstat(int ver, int fd, struct stat* st);
int __fxstat64(int ver, int fd, struct stat64* st);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags);
int __xmknod(int ver, const char* path, mode_t mode, dev_t* dev);
int __xmknodat(int ver, int dirfd, const char* path, mode_t mode, dev_t* dev);
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen);
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen);
ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buflen);
ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size, size_t buflen);
char* __realpath_chk(const char* path, char* resolved, size_t resolved_length);
char* __getcwd_chk(char* buf, size_t size, size_t buflen);
char* __getwd_chk(char* buf, size_t buflen);
}
