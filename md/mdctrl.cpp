// SPDX-License-Identifier: GPL-2.0-or-later
#include "mdctrl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/major.h>
#include <linux/raid/md_u.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "pathnames.h"

// Makes and removes the block nodes of arrays and their disks under run_dir, and has the md driver
// drop and take back a disk. Each node operation first composes its path with build_node_path in a
// static buffer, then makes one system call on it. probe_disk reads from a disk's node and goes on
// to readd_disk, which works through the array's node, so those nodes must exist beforehand.
char run_dir[run_dir_size] = "/var/run/zelmo";

namespace {

static_assert(std::string_view(paths::run_dir) == "/var/run/zelmo");
static_assert(HOT_REMOVE_DISK == 0x922 && HOT_ADD_DISK == 0x928);

constexpr int32_t path_size = 80;
constexpr mode_t node_mode = S_IFBLK | 0600;  // 060600
static_assert(node_mode == 060600);
constexpr mode_t directory_mode = 0700;
constexpr int32_t notdir_line = 109;
constexpr int32_t probe_size = 10;

// Enough for any int64_t, whose largest value has 19 digits.
char digits[20];
int32_t digit_count;
char run_copy[path_size];
char node_path[path_size];
char readd_path[path_size];
char probe_path[path_size];
char probe_buffer[probe_size];

// The classic 8-bit encoding, not makedev: a minor of 256 or more overlaps
// the major's bits. Shifted unsigned so that any input is defined.
int32_t classic_device(int32_t major, int32_t minor) {
    // 8:17 gives 0x800 | 0x11 = 0x811, while 8:256 gives 0x900, the same as 9:0.
    return static_cast<int32_t>((static_cast<uint32_t>(major) << 8) | static_cast<uint32_t>(minor));
}

// Device numbers go to the driver as a 64-bit value widened from 32 bits.
unsigned long request_argument(int32_t device) {
    return static_cast<unsigned long>(static_cast<int64_t>(device));
}

// The result and errno belong to the call before close, whose outcome is ignored.
void close_keeping_errno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

char* write_decimal(char* buffer, int64_t value) {
    // Digits come out lowest first, 127 as 7, 2, 1, and are then copied back from the end; the
    // copying counts digit_count down to 0 again.
    digit_count = 0;
    while (value > 0) {
        digits[digit_count] = static_cast<char>('0' + value % 10);
        ++digit_count;
        value /= 10;
    }
    if (digit_count == 0) {
        *buffer++ = '0';
    } else {
        while (digit_count > 0) *buffer++ = digits[--digit_count];
    }
    *buffer = '\0';
    return buffer;
}

char* append_string(char* buffer, const char* text) {
    while (*text != '\0') *buffer++ = *text++;
    *buffer = '\0';
    return buffer;
}

// A negative slot selects the array's own name. The longest result is 15 + 3 + 10 + 5 + 10 = 43
// characters and the terminator.
void build_node_path(char* buffer, int32_t number, int32_t slot) {
    char* end = append_string(buffer, run_dir);
    end = append_string(end, "/md");
    end = write_decimal(end, number);
    if (slot >= 0) {
        end = append_string(end, "_disk");
        write_decimal(end, slot);
    }
}

int32_t make_directory(const char* path) {
    struct stat info;
    const int rc = stat(path, &info);
    if (rc != 0) {
        // Only a missing path is created; other stat failures, such as a denied search, go back
        // with their errno.
        if (errno != ENOENT) return rc;
        return mkdir(path, directory_mode);
    }
    if ((info.st_mode & S_IFMT) == S_IFDIR) return 0;
    std::fprintf(stderr, "%s @ %d: Exists but not as directory\n", "make_directory", notdir_line);
    // Set after the message, since fprintf may itself change errno.
    errno = ENOTDIR;
    return -1;
}

// mkdir makes one level only, so parents come first: "/var", "/var/run", then "/var/run/zelmo".
int32_t make_run_directory() {
    int32_t result = 0;
    int32_t i = 0;
    for (; run_dir[i] != '\0'; ++i) {
        // Position 0 is the root's "/", which is never tried.
        if (run_dir[i] == '/' && i > 0) {
            run_copy[i] = '\0';
            result = make_directory(run_copy);
            if (result < 0) break;
        }
        // Puts the "/" over the terminator just written, so the copy grows into the next prefix.
        run_copy[i] = run_dir[i];
    }
    run_copy[i] = '\0';
    if (result != 0) return result;
    return make_directory(run_copy);
}

int32_t make_array_node(const md_array& array) {
    build_node_path(node_path, array.number, -1);
    // mknod fails with EEXIST when the name is already there, so an old node has to be removed
    // first.
    return mknod(node_path, node_mode, static_cast<dev_t>(classic_device(MD_MAJOR, array.number)));
}

int32_t remove_array_node(const md_array& array) {
    build_node_path(node_path, array.number, -1);
    return unlink(node_path);
}

int32_t make_disk_node(const md_array& array, int32_t slot) {
    build_node_path(node_path, array.number, slot);
    // slot indexes the table unchecked; the caller must pass one within it.
    const md_disk& disk = array.disk[slot];
    return mknod(node_path, node_mode, static_cast<dev_t>(classic_device(disk.major, disk.minor)));
}

int32_t remove_disk_node(const md_array& array, int32_t slot) {
    build_node_path(node_path, array.number, slot);
    return unlink(node_path);
}

int32_t readd_disk(const md_array& array, int32_t slot) {
    build_node_path(readd_path, array.number, -1);
    const int fd = open(readd_path, O_RDONLY);
    if (fd < 0) return -1;
    const md_disk& disk = array.disk[slot];
    const unsigned long device = request_argument(classic_device(disk.major, disk.minor));
    int32_t result = ioctl(fd, HOT_REMOVE_DISK, device);
    // The order matters: the disk must leave the array before it can be added again. If the add
    // fails, the disk stays removed.
    if (result == 0) result = ioctl(fd, HOT_ADD_DISK, device);
    close_keeping_errno(fd);
    return result;
}

// Only whether bytes arrive counts, not what they are; end of file is a failure like a read error.
int32_t probe_disk(const md_array& array, int32_t slot) {
    build_node_path(probe_path, array.number, slot);
    const int fd = open(probe_path, O_RDONLY);
    if (fd < 0) return -1;
    ssize_t got;
    do {
        got = read(fd, probe_buffer, sizeof probe_buffer);
    } while (got < 0 && errno == EINTR);
    close_keeping_errno(fd);
    if (got <= 0) return -1;
    return readd_disk(array, slot);
}
