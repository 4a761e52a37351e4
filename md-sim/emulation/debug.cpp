// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/debug.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mdsim::emulation {

// Writes the debug lines, reading MDSIM_DEBUG anew at each call; unset, empty or "0" turns them
// off.
bool debugging() {
    const char* d = getenv("MDSIM_DEBUG");
    return d != nullptr && *d != '\0' && std::strcmp(d, "0") != 0;
}

const char* outcome(bool ok) {
    // strerror only when the line is written: it may translate, and so lock.
    if (ok) return "ok";
    return debugging() ? strerror(errno) : "";
}

void debug(const char* format, ...) {
    if (!debugging()) return;
    // Callers report a failure and then return with errno set, so the writes here must not change
    // it.
    const int saved = errno;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the untruncated length, so it is capped: for n = 2000, len is 1022,
        // the newline replaces the terminating null at line[1022], and 1023 bytes are written.
        const size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
        line[len] = '\n';
        ssize_t ignored = ::write(2, "mdsim: ", 7);
        ignored = ::write(2, line, len + 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace mdsim::emulation
