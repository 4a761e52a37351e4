// SPDX-License-Identifier: GPL-2.0-or-later
// zelmo-parsemd: reads /proc/mdstat once and prints what the status reader
// understood of it.

#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mdstat.h"

namespace {

constexpr int exit_write_error = 1;

md_status status;

// Closes a stream and tells whether all that was written to it got out: not
// when a write failed before, nor when the close failed, unless its
// descriptor was closed already and nothing was left to write (a closed
// stream that nothing was written to is no failure). errno then says why, or
// is 0 when the reason was lost with an earlier write.
bool close_stream(FILE* stream) {
    const bool pending = __fpending(stream) != 0;
    const bool failed_before = ferror(stream) != 0;
    const bool close_failed = std::fclose(stream) != 0;
    if (!failed_before && !(close_failed && (pending || errno != EBADF))) return true;
    if (!close_failed && errno != EPIPE) errno = 0;
    return false;
}

// Whatever could not be written is a failure, not a success: standard output
// is closed and checked, and so is standard error, which may have lost a
// message of the reader's. A reader of the report that went away (EPIPE) is
// no failure of the program's.
bool output_written() {
    if (!close_stream(stdout) && errno != EPIPE) {
        if (errno != 0)
            std::fprintf(stderr, "zelmo-parsemd: write error: %s\n", std::strerror(errno));
        else
            std::fprintf(stderr, "zelmo-parsemd: write error\n");
        return false;
    }
    return close_stream(stderr);
}

// The exit status: the one given when all output got out.
int finish(int exit_status) { return output_written() ? exit_status : exit_write_error; }

}  // namespace

int main() {
    if (mdstat_open(0) < 0) return finish(-1);
    const int result = mdstat_read(&status);

    static_assert(sizeof(long) == sizeof status.events, "the event line prints a long");
    std::printf("There were %ld events\n", static_cast<long>(status.events));
    for (const md_array& array : status.arrays) {
        if (array.active == 0) continue;
        std::printf("md%d: level=%d disks=%d failed=%d\n", array.number, array.level, array.disks, array.failed);
        for (int32_t slot = 0; slot < array.disks && slot < md_disk_count; ++slot) {
            const md_disk& disk = array.disk[slot];
            std::printf("disk%d(%03d:%03d) @%d = %d\n", slot, disk.major, disk.minor, disk.order, disk.state);
        }
    }

    mdstat_close();
    return finish(result);
}
