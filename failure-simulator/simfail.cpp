// SPDX-License-Identifier: GPL-2.0-or-later
// zelmo-simfail: every five seconds, fail one active and in-sync path of each
// multipath array, until a stop signal.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mdstat.h"
#include "pathnames.h"

namespace {

static_assert(GET_DISK_INFO == 0x80140912 && SET_DISK_FAULTY == 0x929);
static_assert(sizeof(mdu_disk_info_t) == 20);

constexpr unsigned pause_seconds = 5;
constexpr int candidate_state = (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);  // 6
static_assert(candidate_state == 6);
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Internal linkage keeps it apart from the POSIX shutdown call.
volatile sig_atomic_t shutdown;

md_status status;
char node_name[32];  // "/var/run/zelmo/md" and an int's 11 characters
mdu_disk_info_t disk_info;

// Async-signal-safe: "Catched signal N\n" formatted by hand and written in
// one write(2), no stdio.
void catch_signal(int signal_number) {
    const int saved_errno = errno;
    constexpr char prefix[] = "Catched signal ";
    char text[sizeof prefix + 12];
    int length = 0;
    for (const char c : std::string_view(prefix)) text[length++] = c;
    unsigned value = static_cast<unsigned>(signal_number);  // signal numbers are positive
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) text[length++] = digits[--count];
    text[length++] = '\n';
    const ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(length));
    (void)ignored;
    shutdown = 1;
    errno = saved_errno;
}

void set_faulty(int fd, const mdu_disk_info_t& info) {
    // Classic 8-bit encoding, computed as a signed 32-bit value.
    const auto device = static_cast<int32_t>((static_cast<uint32_t>(info.major) << 8) | static_cast<uint32_t>(info.minor));
    ioctl(fd, SET_DISK_FAULTY, static_cast<unsigned long>(static_cast<int64_t>(device)));
}

void fail_one_path(const md_array& array) {
    std::snprintf(node_name, sizeof node_name, paths::array_node_format, array.number);
    const int fd = open(node_name, O_RDONLY);
    if (fd < 0) return;
    for (int32_t slot = 0; slot < md_disk_count; ++slot) {
        // Only members the snapshot lists, working or failed, are asked about.
        if (array.disk[slot].state == md_disk_empty) continue;
        disk_info.number = slot;
        if (ioctl(fd, GET_DISK_INFO, &disk_info) != 0) continue;
        if ((disk_info.state & candidate_state) != candidate_state) continue;
        set_faulty(fd, disk_info);
        break;
    }
    close(fd);
}

}  // namespace

int main() {
    // The status stream is the first heap allocation; without the default
    // 128 KiB top pad the heap that mlockall locks is only what it holds.
    mallopt(M_TOP_PAD, 0);
    if (mdstat_open(0) < 0) return -1;
    shutdown = 0;

    struct sigaction action = {};
    action.sa_handler = catch_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: an interrupted call is not resumed
    for (const int signal_number : stop_signals) sigaction(signal_number, &action, nullptr);

    std::memset(&status, 0, sizeof status);
    mlockall(MCL_CURRENT);

    int result = 0;
    while (shutdown == 0) {
        sleep(pause_seconds);
        if (shutdown != 0) break;
        result = mdstat_read(&status);
        for (const md_array& array : status.arrays)
            if (array.level == md_level_multipath) fail_one_path(array);
    }

    munlockall();
    mdstat_close();
    return result;
}
