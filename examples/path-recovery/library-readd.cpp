// SPDX-License-Identifier: GPL-2.0-or-later
// A program for mdadm --monitor --program: on each Fail event it re-adds the
// failed path with the control library's readd_disk (HOT_REMOVE_DISK, then
// HOT_ADD_DISK), the way path-recovery tooling built on the library would.
//
//   library-readd EVENT MD [DEVICE]
//
// Prints the event, and for a Fail the request's result:
//   readd md0 slot 2 (8:1) -> 0 -
// The md driver takes HOT_ADD_DISK only on arrays with 0.90 superblocks
// (md.c:hot_add_disk): on 1.x arrays the path is removed and stays out
// ("-> -1 EINVAL"). Sent right after HOT_REMOVE_DISK, it may also find the
// removed path's sysfs directory not yet deleted (md.c:unbind_rdev_from_array
// leaves that to a work queue) and fail with EEXIST: that path stays out too.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mdctrl.h"
#include "mdstat.h"

namespace {

constexpr unsigned md_major = 9;

md_status status;

// The slot of mdN whose member is the failed device major:minor; -1 without one.
int32_t failed_slot(const md_array& array, unsigned major, unsigned minor) {
    for (int32_t slot = 0; slot < md_disk_count; ++slot) {
        const md_disk& disk = array.disk[slot];
        if (disk.state == md_disk_failed && static_cast<unsigned>(disk.major) == major &&
            static_cast<unsigned>(disk.minor) == minor)
            return slot;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: library-readd EVENT MD [DEVICE]\n");
        return 2;
    }
    std::printf("%s %s%s%s\n", argv[1], argv[2], argc > 3 ? " " : "", argc > 3 ? argv[3] : "");
    if (std::strcmp(argv[1], "Fail") != 0 || argc < 4) return 0;
    struct stat md, device;
    if (stat(argv[2], &md) != 0 || stat(argv[3], &device) != 0) {
        std::printf("readd: %s\n", std::strerror(errno));
        return 1;
    }
    const unsigned number = minor(md.st_rdev);
    if (major(md.st_rdev) != md_major || number >= static_cast<unsigned>(md_array_count)) {
        std::printf("readd: %s is no md array\n", argv[2]);
        return 1;
    }
    if (mdstat_open(0) != 0) {
        std::printf("readd: /proc/mdstat: %s\n", std::strerror(errno));
        return 1;
    }
    mdstat_read(&status);
    mdstat_close();
    md_array& array = status.arrays[number];
    array.number = static_cast<int32_t>(number);
    const int32_t slot = failed_slot(array, major(device.st_rdev), minor(device.st_rdev));
    if (slot < 0) {
        std::printf("readd md%u: %s is no failed member\n", number, argv[3]);
        return 1;
    }
    errno = 0;
    const int32_t result = readd_disk(array, slot);
    const int error = errno;
    std::printf("readd md%u slot %d (%d:%d) -> %d %s\n", number, slot, array.disk[slot].major, array.disk[slot].minor,
                result, result == 0 ? "-" : strerrorname_np(error));
    return result == 0 ? 0 : 1;
}
