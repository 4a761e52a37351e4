// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a program started on a machine stays on it: the file a command
// name runs (the search of PATH that execvp makes), and what keeps the
// dynamic linker from loading the preload into it (set-user-ID or
// set-group-ID to someone else, statically linked). For the mdsim command
// and the preload alike: raw system calls only, nothing allocated, no
// per-process state, so that a call from a signal handler is safe. May call
// the system only.
#pragma once

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace mdsim {

// The file execvp would run for name, in out of size bytes: name itself when
// it has a '/', else the first entry of path_list (PATH's value; nullptr:
// "/bin:/usr/bin") that holds an executable file of that name (an empty
// entry: the working directory). regular_only: the file must also be a
// regular one. False when none is found.
bool search_program(const char* path_list, const char* name, char* out, size_t size, bool regular_only);

// Whether the file of this status is set-user-ID or set-group-ID to someone
// other than the caller: the dynamic linker then ignores LD_PRELOAD.
bool foreign_set_id(const struct stat& st);

// The start of a program's file: its ELF header and, when they lie in the
// first page (as linkers put them), its program headers; the file's status
// in st. 0, or the errno of why it cannot be read.
constexpr size_t program_head_size = 4096;
int read_program_head(const char* file, char (&head)[program_head_size], ssize_t& length, struct stat& st);
// Whether head holds an ELF header of this machine's class and type, copied to eh.
bool native_elf(const char* head, ssize_t length, ElfW(Ehdr)& eh);

// What the program headers of a native ELF header eh say, of those in head.
struct program_headers {
    bool dynamic = false;      // PT_DYNAMIC: dynamic linking data
    bool interpreter = false;  // PT_INTERP: names the dynamic linker that runs it
    bool all_read = false;     // every header lay in head, of this build's size
};
program_headers scan_program_headers(const char* head, ssize_t length, const ElfW(Ehdr)& eh);

// Why the program in file would run outside the machine, or nullptr: ld.so
// honours LD_PRELOAD only in a dynamically linked program that is not
// set-user-ID or set-group-ID to someone else. A script's interpreter is not
// looked at; a file that cannot be read is not judged (the exec says why).
const char* out_of_reach(const char* file);

// What becomes of such a program in the machine's namespace, as both mdsim run
// and the preload tell it.
inline constexpr char runs_without_driver[] = "it runs on the machine's files without its md driver";

}  // namespace mdsim
