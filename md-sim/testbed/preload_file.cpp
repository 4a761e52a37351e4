// SPDX-License-Identifier: GPL-2.0-or-later
#include "testbed/preload_file.h"

#include <dlfcn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "machine/program_checks.h"

namespace mdsim::testbed {
namespace {

// BASE_DIR + "/" + RELATIVE with "." and ".." taken out lexically, into OUT.
// BASE_DIR is resolved: /proc/self/exe's directory, or the test-bed
// library's, which ld.so found and names absolutely.
bool join_lexically(const char* base_dir, const char* relative, char* out, size_t size) {
    size_t length = std::strlen(base_dir);
    if (length >= size) return false;
    std::memcpy(out, base_dir, length);
    while (length > 1 && out[length - 1] == '/') --length;
    for (const char* p = relative; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        if (end == nullptr) end = p + std::strlen(p);
        const size_t part = static_cast<size_t>(end - p);
        if (part == 2 && p[0] == '.' && p[1] == '.') {
            while (length > 0 && out[length - 1] != '/') --length;
            if (length > 1) --length;
        } else if (part != 0 && !(part == 1 && p[0] == '.')) {
            const bool at_root = length == 1 && out[0] == '/';
            if (length + !at_root + part >= size) return false;
            if (!at_root) out[length++] = '/';
            std::memcpy(out + length, p, part);
            length += part;
        }
        p = *end == '\0' ? end : end + 1;
    }
    out[length] = '\0';
    return true;
}

// The directory of the file this code was linked into, in dir.
bool own_directory(char (&dir)[PATH_MAX]) {
#ifdef MDSIM_PRELOAD_FROM_LIBRARY
    // In the shared library: its own file, as ld.so mapped it.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return false;
    if (realpath(info.dli_fname, dir) == nullptr) return false;
#else
    const ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
    if (n <= 0) return false;
    dir[n] = '\0';
#endif
    if (char* slash = std::strrchr(dir, '/'); slash != nullptr) *(slash == dir ? slash + 1 : slash) = '\0';
    return true;
}

}  // namespace

bool find_preload(char (&file)[PATH_MAX]) {
    char dir[PATH_MAX];
    if (!own_directory(dir)) return false;
    struct stat st;
    for (const char* relative : {MDSIM_PRELOAD_INSTALLED, MDSIM_PRELOAD_IN_BUILD})
        if (join_lexically(dir, relative, file, sizeof file) && stat(file, &st) == 0) return true;
    return false;
}

bool preload_to_load(char (&library)[PATH_MAX], std::string& problem) {
    if (!find_preload(library)) {
        problem = "preload library missing: " MDSIM_PRELOAD_INSTALLED " beside " MDSIM_PRELOAD_ANCHOR;
        return false;
    }
    return loadable_preload(library, problem);
}

// The header and the file's length tell a damaged or truncated copy without
// loading it.
bool loadable_preload(const char* file, std::string& problem) {
    char head[program_head_size];
    ssize_t length = 0;
    struct stat st;
    if (const int err = read_program_head(file, head, length, st); err != 0) {
        problem = std::string(file) + ": cannot be loaded: " + std::strerror(err);
        return false;
    }
    ElfW(Ehdr) eh;
    const auto end_of = [](uint64_t offset, uint64_t count, uint64_t size) { return offset + count * size; };
    const bool whole = native_elf(head, length, eh) && eh.e_type == ET_DYN &&
                       end_of(eh.e_phoff, eh.e_phnum, eh.e_phentsize) <= static_cast<uint64_t>(st.st_size) &&
                       end_of(eh.e_shoff, eh.e_shnum, eh.e_shentsize) <= static_cast<uint64_t>(st.st_size);
    // A library has dynamic linking data and, unlike a position-independent
    // program (also ET_DYN, which ld.so will not preload), no interpreter.
    const program_headers ph = whole ? scan_program_headers(head, length, eh) : program_headers{};
    if (!ph.dynamic || ph.interpreter) {
        problem = std::string(file) + ": cannot be loaded: not a whole shared library for this machine";
        return false;
    }
    return true;
}

}  // namespace mdsim::testbed
