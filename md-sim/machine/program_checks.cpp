// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/program_checks.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mdsim {

namespace {

// The machine type the dynamic linker of this build loads.
#if defined(__x86_64__)
constexpr uint16_t native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t native_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t native_machine = EM_386;
#else
constexpr uint16_t native_machine = EM_NONE;  // not checked
#endif

// Restores errno so that failed probes along PATH leave no trace in the caller. X_OK alone is also
// met by a directory that may be searched, which the S_ISREG test rules out.
bool runs(const char* file, bool regular_only) {
    const int saved = errno;
    struct stat st;
    const bool ok = (!regular_only || (syscall(SYS_newfstatat, AT_FDCWD, file, &st, 0) == 0 && S_ISREG(st.st_mode))) &&
                    syscall(SYS_faccessat, AT_FDCWD, file, X_OK) == 0;
    errno = saved;
    return ok;
}

}  // namespace

bool search_program(const char* path_list, const char* name, char* out, size_t size, bool regular_only) {
    const size_t name_length = std::strlen(name);
    // A name with a slash is copied without a look at the file, so true here does not mean that it
    // exists or can be run.
    if (std::strchr(name, '/') != nullptr) {
        if (name_length >= size) return false;
        std::memcpy(out, name, name_length + 1);
        return true;
    }
    const char* path = path_list != nullptr ? path_list : "/bin:/usr/bin";
    for (const char* p = path;; ++p) {
        const char* end = std::strchr(p, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        // For "/bin::/usr/bin" and "ls", the first entry has length 4 and dir 5, giving "/bin/ls".
        // The empty one has dir 0, so the name overwrites the slash and leaves "ls", relative to
        // the working directory. An entry too long for out is skipped and the search goes on.
        const size_t dir = length == 0 ? 0 : length + 1;
        if (dir + name_length < size) {
            std::memcpy(out, p, length);
            out[length] = '/';
            std::memcpy(out + dir, name, name_length + 1);
            if (runs(out, regular_only)) return true;
        }
        if (end == nullptr) return false;
        p = end;
    }
}

bool foreign_set_id(const struct stat& st) {
    // A root-owned file of mode 04755 counts for a caller with real user ID 1000, but not for one
    // with 0.
    return ((st.st_mode & S_ISUID) != 0 && st.st_uid != getuid()) ||
           ((st.st_mode & S_ISGID) != 0 && st.st_gid != getgid());
}

// A file shorter than head is no error: length says how many bytes were filled, and the rest of
// head stays unset, so callers must go by length.
int read_program_head(const char* file, char (&head)[program_head_size], ssize_t& length, struct stat& st) {
    const int saved = errno;
    const long fd = syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        errno = saved;
        return err;
    }
    int err = syscall(SYS_fstat, fd, &st) == 0 ? 0 : errno;
    if (err == 0) {
        length = syscall(SYS_pread64, fd, head, sizeof head, 0);
        if (length < 0) err = errno;
    }
    syscall(SYS_close, fd);
    errno = saved;
    return err;
}

bool native_elf(const char* head, ssize_t length, ElfW(Ehdr)& eh) {
    if (length < static_cast<ssize_t>(sizeof eh)) return false;
    // Copied rather than cast, because a char buffer need not be aligned for the header type.
    std::memcpy(&eh, head, sizeof eh);
    return std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
           eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           (native_machine == EM_NONE || eh.e_machine == native_machine);
}

program_headers scan_program_headers(const char* head, ssize_t length, const ElfW(Ehdr)& eh) {
    program_headers found;
    if (eh.e_phentsize != sizeof(ElfW(Phdr))) return found;
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        const uint64_t at = eh.e_phoff + i * sizeof(ElfW(Phdr));
        if (at + sizeof(ElfW(Phdr)) > static_cast<uint64_t>(length)) return found;  // beyond the first page
        ElfW(Phdr) ph;
        std::memcpy(&ph, head + at, sizeof ph);
        found.dynamic = found.dynamic || ph.p_type == PT_DYNAMIC;
        found.interpreter = found.interpreter || ph.p_type == PT_INTERP;
    }
    // Set only once the loop has gone through all e_phnum entries. After an early return, a false
    // interpreter means not known rather than absent.
    found.all_read = true;
    return found;
}

const char* out_of_reach(const char* file) {
    char head[program_head_size];
    ssize_t length = 0;
    struct stat st;
    if (read_program_head(file, head, length, st) != 0) return nullptr;
    if (foreign_set_id(st)) return "set-user-ID or set-group-ID, and the dynamic linker would not load the preload into it";
    ElfW(Ehdr) eh;
    if (!native_elf(head, length, eh) || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)) return nullptr;
    // Headers beyond the first page are not judged.
    if (const program_headers ph = scan_program_headers(head, length, eh); !ph.all_read || ph.interpreter)
        return nullptr;
    // A static PIE arrives here too: it is ET_DYN and has PT_DYNAMIC but no PT_INTERP, which is
    // why the decision rests on interpreter and not on dynamic.
    return "statically linked, and the preload cannot reach it";
}

}  // namespace mdsim
