// SPDX-License-Identifier: GPL-2.0-or-later
// zelmo-parsemd: reads /proc/mdstat once and prints what the status reader
// understood of it.

#include <cstdio>

#include "mdstat.h"

namespace {

md_status status;

}  // namespace

int main() {
    if (mdstat_open(0) < 0) return -1;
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
    return result;
}
