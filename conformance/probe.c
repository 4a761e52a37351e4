// SPDX-License-Identifier: GPL-2.0-or-later
/* Request probe: sends md control requests on an array node and prints what
 * the driver answered, one line per request, so that the answers of the real
 * driver and of the simulated md driver can be compared line by line.
 *
 *   md-probe NODE REQUEST...
 *   REQUEST: info:N  info:FIRST-LAST  fail:MAJ:MIN  remove:MAJ:MIN  add:MAJ:MIN
 *            new:MAJ:MIN:NUMBER:RAID_DISK:STATE
 *            version  bitmap  restart  run  nack  selfcopy
 *            unmapped:RECORD  readonly:RECORD
 *   RECORD:  version  array  info  bitmap  adddisk  setarray  size64
 *
 * Device numbers are passed as (major << 8) | minor, as the programs do.
 * new: sends ADD_NEW_DISK with that record, as mdadm fills it.
 * unmapped: and readonly: pass the address of a page that is not mapped, or
 * mapped for reading only, where the request takes a record: what the driver
 * answers when it copies the record in or out. selfcopy tells whether
 * process_vm_readv and process_vm_writev on the process itself copy, and
 * fail with EFAULT for such pages. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

struct disk_info {
    int number, major, minor, raid_disk, state;
};

enum { get_disk_info = 0x80140912, hot_remove_disk = 0x922, hot_add_disk = 0x928, set_disk_faulty = 0x929 };
/* The other requests of md_u.h and the block layer's 64-bit size. */
static const unsigned long raid_version = 0x800c0910, get_array_info = 0x80480911, get_bitmap_file = 0x90000915,
                           add_new_disk = 0x40140921, set_array_info = 0x40480923, run_array = 0x400c0930,
                           restart_array_rw = 0x934, clustered_disk_nack = 0x935, blk_getsize64 = 0x80081272;

static const char* errno_text(int e) {
    static const struct { int e; const char* name; } names[] = {
        {EPERM, "EPERM"}, {ENOENT, "ENOENT"}, {EIO, "EIO"},       {ENXIO, "ENXIO"},   {EBADF, "EBADF"},
        {EAGAIN, "EAGAIN"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"}, {EEXIST, "EEXIST"},
        {ENODEV, "ENODEV"}, {EINVAL, "EINVAL"}, {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"}, {ENOTTY, "ENOTTY"},
        {EOVERFLOW, "EOVERFLOW"}, {ENOMEM, "ENOMEM"}, {EOPNOTSUPP, "EOPNOTSUPP"},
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

static int add_new(int fd, const char* fields) {
    struct disk_info info;
    char end;
    if (sscanf(fields, "%d:%d:%d:%d:%i%c", &info.major, &info.minor, &info.number, &info.raid_disk, &info.state,
               &end) != 5)
        return -1;
    int result = ioctl(fd, add_new_disk, &info);
    int e = errno;
    printf("ADD_NEW_DISK %s -> %d %s\n", fields, result, result == 0 ? "-" : errno_text(e));
    return 0;
}

static void answer_line(const char* what, int result, int e) {
    printf("%s -> %d %s\n", what, result, result == 0 ? "-" : errno_text(e));
}

/* A request that takes no record. */
static void plain(int fd, const char* name, unsigned long request) {
    int result = ioctl(fd, request, 0L);
    answer_line(name, result, errno);
}

static void version_line(int fd) {
    int v[3] = {-7, -7, -7};
    int result = ioctl(fd, raid_version, v);
    int e = errno;
    if (result == 0)
        printf("RAID_VERSION -> 0 - %d.%d.%d\n", v[0], v[1], v[2]);
    else
        answer_line("RAID_VERSION", result, e);
}

static void bitmap_line(int fd) {
    static char path[4096];
    memset(path, 'x', sizeof path);
    int result = ioctl(fd, get_bitmap_file, path);
    int e = errno;
    if (result == 0)
        printf("GET_BITMAP_FILE -> 0 - pathname=\"%.*s\"\n", (int)strnlen(path, sizeof path), path);
    else
        answer_line("GET_BITMAP_FILE", result, e);
}

/* Two pages: the first mapped for reading only, the second not mapped. */
static char* pages;
static long page_size;

static int make_pages(void) {
    page_size = sysconf(_SC_PAGESIZE);
    pages = mmap(NULL, 2 * (size_t)page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages != MAP_FAILED && munmap(pages + page_size, (size_t)page_size) == 0 ? 0 : -1;
}

static int bad_record(int fd, const char* kind, const char* record) {
    static const struct { const char* record; const char* name; unsigned long request; } records[] = {
        {"version", "RAID_VERSION", raid_version},  {"array", "GET_ARRAY_INFO", get_array_info},
        {"info", "GET_DISK_INFO", get_disk_info},   {"bitmap", "GET_BITMAP_FILE", get_bitmap_file},
        {"adddisk", "ADD_NEW_DISK", add_new_disk}, {"setarray", "SET_ARRAY_INFO", set_array_info},
        {"size64", "BLKGETSIZE64", blk_getsize64},
    };
    if (pages == NULL && make_pages() != 0) return -1;
    void* at = strcmp(kind, "unmapped") == 0 ? pages + page_size : pages;
    for (size_t i = 0; i < sizeof records / sizeof records[0]; ++i) {
        if (strcmp(records[i].record, record) != 0) continue;
        int result = ioctl(fd, records[i].request, at);
        char what[64];
        snprintf(what, sizeof what, "%s %s", records[i].name, kind);
        answer_line(what, result, errno);
        return 0;
    }
    return -1;
}

static void selfcopy(void) {
    char here[8] = "abcdefg", there[8] = {0};
    if (pages == NULL && make_pages() != 0) return;
    struct iovec local = {here, sizeof here}, remote = {there, sizeof there};
    ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    printf("process_vm_writev self -> %zd %s %s\n", n, n < 0 ? errno_text(errno) : "-", there);
    remote.iov_base = pages;
    n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    printf("process_vm_writev self readonly -> %zd %s\n", n, n < 0 ? errno_text(errno) : "-");
    remote.iov_base = pages + page_size;
    n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    printf("process_vm_readv self unmapped -> %zd %s\n", n, n < 0 ? errno_text(errno) : "-");
    remote.iov_base = pages + page_size - 4;
    n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    printf("process_vm_readv self across the end -> %zd %s\n", n, n < 0 ? errno_text(errno) : "-");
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
        } else if (strncmp(r, "new:", 4) == 0) {
            bad = add_new(fd, r + 4);
        } else if (strcmp(r, "version") == 0) {
            version_line(fd);
        } else if (strcmp(r, "bitmap") == 0) {
            bitmap_line(fd);
        } else if (strcmp(r, "restart") == 0) {
            plain(fd, "RESTART_ARRAY_RW", restart_array_rw);
        } else if (strcmp(r, "run") == 0) {
            plain(fd, "RUN_ARRAY", run_array);
        } else if (strcmp(r, "nack") == 0) {
            plain(fd, "CLUSTERED_DISK_NACK", clustered_disk_nack);
        } else if (strcmp(r, "selfcopy") == 0) {
            selfcopy();
        } else if (strncmp(r, "unmapped:", 9) == 0) {
            bad = bad_record(fd, "unmapped", r + 9);
        } else if (strncmp(r, "readonly:", 9) == 0) {
            bad = bad_record(fd, "readonly", r + 9);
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
