// SPDX-License-Identifier: GPL-2.0-or-later
// Runs one operation of the array control library on an array of a fresh
// snapshot of /proc/mdstat and prints its result, and for the node makers the
// node as stat sees it, so that the host can check it against mdadm's view.
//
//   md-control rundir | mkarray N | mkdisk N SLOT | readd N SLOT | probe N SLOT
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdctrl.h"
#include "mdstat.h"

namespace {

md_status status;

const char* errno_text(int result, int error) {
    if (result == 0) return "-";
    switch (error) {
    case ENOENT: return "ENOENT";
    case ENXIO: return "ENXIO";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case EROFS: return "EROFS";
    case EACCES: return "EACCES";
    case ENOTDIR: return "ENOTDIR";
    case 0: return "0";
    default: return "other";
    }
}

void print_node(int32_t number, int32_t slot) {
    char path[80];
    build_node_path(path, number, slot);
    struct stat st;
    if (stat(path, &st) != 0) {
        std::printf("node %s missing\n", path);
        return;
    }
    std::printf("node %s mode=%06o dev=%u:%u\n", path, static_cast<unsigned>(st.st_mode), major(st.st_rdev),
                minor(st.st_rdev));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string op = argv[1];
    if (op == "rundir") {
        errno = 0;
        const int32_t r = make_run_directory();
        std::printf("make_run_directory -> %d %s\n", r, errno_text(r, errno));
        return 0;
    }
    if (argc < 3) return 2;
    const int32_t number = std::atoi(argv[2]);
    const int32_t slot = argc > 3 ? std::atoi(argv[3]) : -1;
    if (mdstat_open(0) != 0) return 1;
    mdstat_read(&status);
    mdstat_close();
    // A record of the snapshot; for a minor without an array it still names it.
    md_array array = status.arrays[number];
    array.number = number;
    errno = 0;
    int32_t r = 0;
    if (op == "mkarray") r = make_array_node(array);
    else if (op == "mkdisk") r = make_disk_node(array, slot);
    else if (op == "readd") r = readd_disk(array, slot);
    else if (op == "probe") r = probe_disk(array, slot);
    else return 2;
    const int error = errno;
    if (slot >= 0)
        std::printf("%s md%d slot %d (%d:%d) -> %d %s\n", op.c_str(), number, slot, array.disk[slot].major,
                    array.disk[slot].minor, r, errno_text(r, error));
    else
        std::printf("%s md%d -> %d %s\n", op.c_str(), number, r, errno_text(r, error));
    if (op == "mkarray") print_node(number, -1);
    if (op == "mkdisk") print_node(number, slot);
    return 0;
}
