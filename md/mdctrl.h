// SPDX-License-Identifier: GPL-2.0-or-later
// Array control library: block-device nodes for md arrays and their members
// in the run directory, and re-adding a member through the md driver.
//
// Single-threaded: every operation works in shared module buffers, so a name
// built in one of them lasts only until the next call that uses it.
#pragma once

#include <cstdint>

#include "mdstat.h"

inline constexpr int32_t run_dir_size = 16;

// The run directory, at most 15 characters, absolute, without a trailing
// "/". Read afresh by every operation; the programs keep "/var/run/zelmo",
// tests may point it elsewhere.
extern char run_dir[run_dir_size];

// Name writers. Each writes a terminated text at buffer and returns the
// position of its terminator, so that the next writer continues there.
// Values of zero or less are written as "0".
char* write_decimal(char* buffer, int64_t value);
char* append_string(char* buffer, const char* text);

// run_dir "/md" number, and "_disk" slot when slot >= 0. The buffer must hold
// the name (80 characters always do).
void build_node_path(char* buffer, int32_t number, int32_t slot);

// 0 when path is (or has just been made, mode 0700) a directory; -1 with
// errno otherwise. An existing non-directory is reported on stderr and gives
// ENOTDIR.
int32_t make_directory(const char* path);

// make_directory on every prefix of run_dir ending before a "/", then on
// run_dir itself; stops at the first failure.
int32_t make_run_directory();

// Block nodes (mode 060600, device (major << 8) | minor) and their removal.
// Results are those of mknod / unlink, errno as they left it.
int32_t make_array_node(const md_array& array);
int32_t remove_array_node(const md_array& array);
int32_t make_disk_node(const md_array& array, int32_t slot);
int32_t remove_disk_node(const md_array& array, int32_t slot);

// HOT_REMOVE_DISK, then HOT_ADD_DISK only when that succeeded, on the array
// node. -1 when the node cannot be opened; otherwise the last request's result.
int32_t readd_disk(const md_array& array, int32_t slot);

// readd_disk only when the slot's disk node gives at least one byte to a
// read (retried while interrupted); -1 otherwise, with nothing sent.
int32_t probe_disk(const md_array& array, int32_t slot);
