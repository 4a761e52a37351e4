// SPDX-License-Identifier: GPL-2.0-or-later
// The status file (/proc/mdstat) of the machine: its opens and streams, its reads as the kernel's
// seq_file gives them, the version a reader has seen and so the pending event that poll reports,
// and its status. The descriptor is a real one of the machine's text or raw file (descriptors.h:
// handle). May call debug.h, descriptors.h, guard.h, root.h, machine/ and the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "emulation/descriptors.h"

namespace mdsim::emulation {

// Opens it on the machine at root: the text file (made first for a machine
// that has none) or the raw file, read-only, with the kernel's answers for
// the flags it cannot take (O_DIRECTORY: ENOTDIR, writing: EACCES).
int open_mdstat(const char* root, int flags);
FILE* open_mdstat_stream(const char* root, const char* mode);
// The status file opened as a stream, by its FILE.
int stream_fd(FILE* f);         // -1 when f is no such stream
int forget_stream(FILE* f);     // the descriptor it had, -1 when none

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
// access of it: readable by everyone, by no one writable.
int access_mdstat(int how);

// Whether fd still is the file h was opened on; a descriptor that is no
// longer is forgotten (h may then be gone).
bool owns(int fd, const handle& h);
// A descriptor of the status file, still one (false inside the layer).
bool is_status_descriptor(int fd);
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
void show_as_status(struct statx* stx);
// Whether dev and ino are those of the machine's text file, as last seen.
bool is_status_text(uint64_t dev, uint64_t ino);

}  // namespace mdsim::emulation
