// SPDX-License-Identifier: GPL-2.0-or-later
// The status reader and its array line parser on any bytes as the status
// file. md/mdstat.cpp is compiled into this harness with fuzz/include first,
// so that its status file and its /dev are files of a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mdstat.h"
#include "pathnames.h"

namespace {

// Writes each input to a status file in a temporary directory, has the reader parse it twice, and
// aborts when the table breaks a rule or the two reads differ. The directory's path is kept here:
// the first input not skipped creates it, later inputs reuse it, and an exit handler removes it.
// The names in paths must be filled in before mdstat_open runs, because the reader compiled in
// here works from them.
std::string scratch;

void remove_scratch() {
    // "dev" comes last because rmdir takes only an empty directory. unlink refuses a directory,
    // and rmdir then gets its turn.
    for (const char* name : {"dev/sda1", "dev/sdb1", "dev/link", "dev/plain", "dev"}) {
        const std::string path = scratch + "/" + name;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    unlink(paths::mdstat);
    rmdir(scratch.c_str());
}

// A status file and a /dev with two block nodes (where mknod is allowed), a
// link to one of them and a plain file, for the named member form.
void make_scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mdstat-fuzz.XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards and must be a
    // writable string.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mdstat_fuzz: mkdtemp");
        std::abort();
    }
    scratch = pattern;
    std::snprintf(paths::mdstat, sizeof paths::mdstat, "%s/mdstat", scratch.c_str());
    std::snprintf(paths::dev_dir, sizeof paths::dev_dir, "%s/dev", scratch.c_str());
    mkdir(paths::dev_dir, 0755);
    const std::string dev = paths::dev_dir;
    mknod((dev + "/sda1").c_str(), S_IFBLK | 0600, makedev(8, 1));
    // Minor 300 does not fit in 8 bits, so this node also exercises device numbers beyond the
    // classic encoding.
    mknod((dev + "/sdb1").c_str(), S_IFBLK | 0600, makedev(259, 300));
    // The target is relative to the link's own directory, so it means the sda1 beside it and not
    // one in the real /dev.
    symlink("sda1", (dev + "/link").c_str());
    close(open((dev + "/plain").c_str(), O_WRONLY | O_CREAT, 0600));
    std::atexit(remove_scratch);
}

void write_status_file(const uint8_t* data, size_t size) {
    // O_TRUNC matters because the file is reused: a short input after a long one must not keep the
    // old tail.
    const int fd = open(paths::mdstat, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        std::perror("mdstat_fuzz: writing the status file");
        std::abort();
    }
}

[[noreturn]] void broken(const char* what, int array, int slot) {
    std::fprintf(stderr, "mdstat_fuzz: invariant broken: %s (array %d, slot %d)\n", what, array, slot);
    std::abort();
}

bool all_zero(const void* record, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

void check_table(const md_status& table) {
    for (int n = 0; n < md_array_count; ++n) {
        const md_array& a = table.arrays[n];
        if (a.number != n && a.number != 0) broken("number is neither the index nor 0", n, -1);
        // Record 0 is left out because its number is 0 whether a line named md0 or not.
        if (n != 0 && a.number == 0 && !all_zero(&a, sizeof a)) broken("a record no line named is not all zeros", n, -1);
        if (a.active != 0 && a.active != 1) broken("active is neither 0 nor 1", n, -1);
        if (a.level < md_level_none || a.level > md_level_multipath) broken("level outside 0 to 6", n, -1);
        if (a.disks < 0 || a.failed < 0) broken("negative count", n, -1);
        if (a.failed > a.disks) broken("failed above disks", n, -1);
        if (a.level == md_level_none && a.disks != 0) broken("members recorded without a discipline", n, -1);
        int filled = 0;
        int failed_slots = 0;
        for (int s = 0; s < md_disk_count; ++s) {
            const md_disk& d = a.disk[s];
            if (d.state == md_disk_empty) {
                if (!all_zero(&d, sizeof d)) broken("an empty slot is not all zeros", n, s);
                continue;
            }
            if (d.state != md_disk_working && d.state != md_disk_failed) broken("state neither 0, 1 nor 3", n, s);
            // With three entries recorded the order may be 0, 1 or 2.
            if (d.order < 0 || d.order >= a.disks) broken("order outside the entries recorded", n, s);
            ++filled;
            if (d.state == md_disk_failed) ++failed_slots;
        }
        // Fewer filled slots than entries is accepted; only an excess breaks the rule.
        if (filled > a.disks) broken("more slots filled than entries recorded", n, -1);
        if (failed_slots > a.failed) broken("more failed slots than failed entries", n, -1);
    }
}

md_status first;
md_status second;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A name may climb out of the harness's /dev; the real one is not looked at.
    if (std::string_view(reinterpret_cast<const char*>(data), size).find("../") != std::string_view::npos) return 0;
    if (scratch.empty()) make_scratch();
    write_status_file(data, size);
    if (mdstat_open(0) != 0) {
        std::perror("mdstat_fuzz: mdstat_open");
        std::abort();
    }
    // second starts as 0xa5 bytes while first still holds the previous input's table. The
    // comparison below therefore fails if the reader leaves even one byte unwritten, padding
    // included.
    std::memset(&second, 0xa5, sizeof second);
    if (mdstat_read(&first) != 0 || mdstat_read(&second) != 0) broken("mdstat_read failed", -1, -1);
    check_table(first);
    if (std::memcmp(&first, &second, sizeof first) != 0) broken("the same bytes gave two tables", -1, -1);
    mdstat_close();
    return 0;
}
