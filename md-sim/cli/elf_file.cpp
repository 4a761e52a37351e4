// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/elf_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mdsim::cli {

// Judges a program file from at most its first 4096 bytes. read_elf_head fills the buffer and the
// length, native_elf must accept these before the header it copies out is used, and
// scan_program_headers then walks the table that header describes.
int read_elf_head(const char* file, char (&head)[4096], ssize_t& length, struct stat& st) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0) {
        length = pread(fd, head, sizeof head, 0);
        if (length < 0) err = errno;
    }
    close(fd);
    return err;
}

bool native_elf(const char* head, ssize_t length, ElfW(Ehdr)& eh) {
    if (length < static_cast<ssize_t>(sizeof eh)) return false;
    // Copied out rather than cast, as a char buffer need not be aligned for the header type.
    std::memcpy(&eh, head, sizeof eh);
    return std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
           eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           (native_machine == EM_NONE || eh.e_machine == native_machine);
}

program_headers scan_program_headers(const char* head, ssize_t length, const ElfW(Ehdr)& eh) {
    program_headers found;
    // all_read stays false here, so a caller can tell "no interpreter seen" from "no interpreter
    // there".
    if (eh.e_phentsize != sizeof(ElfW(Phdr))) return found;
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        const uint64_t at = eh.e_phoff + i * sizeof(ElfW(Phdr));
        if (at + sizeof(ElfW(Phdr)) > static_cast<uint64_t>(length)) return found;  // beyond the first page
        ElfW(Phdr) ph;
        std::memcpy(&ph, head + at, sizeof ph);
        found.dynamic = found.dynamic || ph.p_type == PT_DYNAMIC;
        found.interpreter = found.interpreter || ph.p_type == PT_INTERP;
    }
    found.all_read = true;
    return found;
}

}  // namespace mdsim::cli
