// SPDX-License-Identifier: GPL-2.0-or-later
/* Request probe: sends md control requests on an array node and prints what
 * the driver answered, one line per request, so that the answers of the real
 * driver and of the simulated md driver can be compared line by line.
 *
 *   md-probe NODE REQUEST...
 *   REQUEST: info:N  info:FIRST-LAST  fail:MAJ:MIN  remove:MAJ:MIN  add:MAJ:MIN
 *
 * Device numbers are passed as (major << 8) | minor, as the programs do. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct disk_info {
    int number, major, minor, raid_disk, state;
};

enum { get_disk_info = 0x80140912, hot_remove_disk = 0x922, hot_add_disk = 0x928, set_disk_faulty = 0x929 };

static const char* errno_text(int e) {
    static const struct { int e; const char* name; } names[] = {
        {EPERM, "EPERM"}, {ENOENT, "ENOENT"}, {EIO, "EIO"},       {ENXIO, "ENXIO"},   {EBADF, "EBADF"},
        {EAGAIN, "EAGAIN"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"}, {EEXIST, "EEXIST"},
        {ENODEV, "ENODEV"}, {EINVAL, "EINVAL"}, {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"}, {ENOTTY, "ENOTTY"},
        {EOVERFLOW, "EOVERFLOW"}, {ENOMEM, "ENOMEM"},
    };
    static char number[16];
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (names[i].e == e) return names[i].name;
    snprintf(number, sizeof number, "%d", e);
    return number;
}

static void disk_info_line(int fd, int number) {
    struct disk_info info = {number, -7, -7, -7, -7};
    int result = ioctl(fd, get_disk_info, &info);
    int e = errno;
    if (result == 0)
        printf("GET_DISK_INFO number=%d -> 0 - major=%d minor=%d raid_disk=%d state=0x%x\n", number, info.major,
               info.minor, info.raid_disk, info.state);
    else
        printf("GET_DISK_INFO number=%d -> %d %s\n", number, result, errno_text(e));
}

static int by_value(int fd, const char* name, unsigned long request, const char* device) {
    unsigned major, minor;
    char end;
    if (sscanf(device, "%u:%u%c", &major, &minor, &end) != 2) return -1;
    long value = (long)(int)((major << 8) | minor);
    int result = ioctl(fd, request, value);
    int e = errno;
    printf("%s %u:%u -> %d %s\n", name, major, minor, result, result == 0 ? "-" : errno_text(e));
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: md-probe NODE REQUEST...\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        printf("open %s -> -1 %s\n", argv[1], errno_text(errno));
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 2; i < argc; ++i) {
        const char* r = argv[i];
        int bad = 0;
        if (strncmp(r, "info:", 5) == 0) {
            int first, last;
            char end;
            int n = sscanf(r + 5, "%d-%d%c", &first, &last, &end);
            if (n == 1) last = first;
            if (n == 1 || n == 2)
                for (int d = first; d <= last; ++d) disk_info_line(fd, d);
            else
                bad = 1;
        } else if (strncmp(r, "fail:", 5) == 0) {
            bad = by_value(fd, "SET_DISK_FAULTY", set_disk_faulty, r + 5);
        } else if (strncmp(r, "remove:", 7) == 0) {
            bad = by_value(fd, "HOT_REMOVE_DISK", hot_remove_disk, r + 7);
        } else if (strncmp(r, "add:", 4) == 0) {
            bad = by_value(fd, "HOT_ADD_DISK", hot_add_disk, r + 4);
        } else {
            bad = 1;
        }
        if (bad) {
            fprintf(stderr, "md-probe: bad request: %s\n", r);
            return 2;
        }
    }
    close(fd);
    return 0;
}
