// SPDX-License-Identifier: GPL-2.0-or-later
// The start of an ELF file as `mdsim run` judges it before the exec: its
// header and the program headers in its first page. Plain libc, no
// allocation (the run path starts every program of the tests).
#pragma once

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace mdsim::cli {

// The machine type the dynamic linker of this build loads.
#if defined(__x86_64__)
inline constexpr uint16_t native_machine = EM_X86_64;
#elif defined(__aarch64__)
inline constexpr uint16_t native_machine = EM_AARCH64;
#elif defined(__i386__)
inline constexpr uint16_t native_machine = EM_386;
#else
inline constexpr uint16_t native_machine = EM_NONE;  // not checked
#endif

// Reads the start of FILE: its ELF header and, when they lie in the first
// page (as linkers put them), its program headers. The file's status in st.
// 0, or the errno of why it cannot be read.
int read_elf_head(const char* file, char (&head)[4096], ssize_t& length, struct stat& st);

// Whether HEAD starts with an ELF header of this build's class and machine,
// copied into eh.
bool native_elf(const char* head, ssize_t length, ElfW(Ehdr)& eh);

// What the program headers of a native ELF header eh say, of those in HEAD.
struct program_headers {
    bool dynamic = false;      // PT_DYNAMIC: dynamic linking data
    bool interpreter = false;  // PT_INTERP: names the dynamic linker that runs it
    bool all_read = false;     // every header lay in HEAD, of this build's size
};
program_headers scan_program_headers(const char* head, ssize_t length, const ElfW(Ehdr)& eh);

}  // namespace mdsim::cli
