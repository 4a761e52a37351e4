// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/program_lookup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mdsim::cli {

bool find_program(const char* command, char (&file)[PATH_MAX]) {
    struct stat st;
    if (std::strchr(command, '/') != nullptr) {
        if (std::strlen(command) >= sizeof file) return false;
        std::strcpy(file, command);
        return true;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    for (const char* p = path;; ++p) {
        const char* end = std::strchr(p, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        const int n = length == 0 ? std::snprintf(file, sizeof file, "%s", command)
                                  : std::snprintf(file, sizeof file, "%.*s/%s", static_cast<int>(length), p, command);
        if (n > 0 && static_cast<size_t>(n) < sizeof file && stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
            access(file, X_OK) == 0)
            return true;
        if (end == nullptr) return false;
        p = end;
    }
}

bool set_id_to_someone_else(const struct stat& st) {
    return ((st.st_mode & S_ISUID) != 0 && st.st_uid != getuid()) ||
           ((st.st_mode & S_ISGID) != 0 && st.st_gid != getgid());
}

}  // namespace mdsim::cli
