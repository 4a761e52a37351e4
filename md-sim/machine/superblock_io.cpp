// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/superblock_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "machine/layout.h"
#include "machine/root_files.h"
#include "model/md_abi.h"
#include "model/superblock_updates.h"

namespace mdsim {

namespace {

// Writes all of bytes at offset of the device's file fd (raw system calls):
// empty, or the reason naming path.
std::string write_at(long fd, const std::string& path, const unsigned char* bytes, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const long n = syscall(SYS_pwrite64, fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return path + ": " + std::strerror(n == 0 ? ENOSPC : errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

// Claims the blocks of bytes [offset, offset + size) of the device's file
// fd, so that a later write there needs none: 0, or the errno. A file
// system that cannot allocate ahead is left to the write.
int make_room(long fd, uint64_t offset, size_t size) {
    for (;;) {
        if (syscall(SYS_fallocate, fd, 0, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EOPNOTSUPP ? 0 : errno;
    }
}

}  // namespace

std::string claim_superblock_room(const std::string& root, const device_id& device) {
    const std::string path = device_file(root, device);
    const long fd = open_below(root.c_str(), device_file_below_root(device), O_WRONLY | O_NONBLOCK, 0);
    if (fd < 0) return path + ": " + std::strerror(errno);
    struct stat st;
    std::string problem;
    if (syscall(SYS_fstat, fd, &st) != 0) problem = path + ": " + std::strerror(errno);
    const auto bytes = static_cast<uint64_t>(st.st_size);
    constexpr uint64_t bitmap_room = 8 * 512;  // 1.0's bitmap 16 sectors before, 1.1's and 1.2's 8 after
    for (const auto metadata : {metadata_version::v0_90, metadata_version::v1_0, metadata_version::v1_1,
                                metadata_version::v1_2}) {
        uint64_t offset = 0;
        if (!problem.empty() || !S_ISREG(st.st_mode) || !superblock_offset(metadata, bytes, offset)) continue;
        const uint64_t from = metadata == metadata_version::v1_0 ? offset - std::min(offset, 2 * bitmap_room) : offset;
        const uint64_t to = std::min(bytes, offset + superblock_bytes + bitmap_room);
        int err = 0;
        do err = syscall(SYS_fallocate, fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0 ? 0 : errno;
        while (err == EINTR);
        if (err == EOPNOTSUPP) {
            const std::string zeros(to - from, '\0');
            problem = write_at(fd, path, reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size(), from);
        } else if (err != 0) {
            problem = path + ": " + std::strerror(err);
        }
    }
    syscall(SYS_close, fd);
    return problem;
}

// md_import_device's load_super: the superblock of this metadata on the
// device's file, read with raw system calls as it is written.
device_superblock read_superblock(const std::string& root, metadata_version metadata, unsigned major, unsigned minor) {
    device_superblock d;
    d.major = major;
    d.minor = minor;
    const std::string path = device_file(root, {'b', major, minor});
    const long fd = open_below(root.c_str(), device_file_below_root({'b', major, minor}), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return d;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode)) {
        d.present = true;
        d.bytes = static_cast<uint64_t>(st.st_size);
        unsigned char block[superblock_bytes];
        if (superblock_offset(metadata, static_cast<uint64_t>(st.st_size), d.offset) &&
            syscall(SYS_pread64, fd, block, sizeof block, static_cast<off_t>(d.offset)) ==
                static_cast<long>(sizeof block))
            d.check = decode_superblock(metadata, block, d.sb);
    }
    syscall(SYS_close, fd);
    return d;
}

superblock_writes::~superblock_writes() {
    for (const long fd : fds_) syscall(SYS_close, fd);
}

// The superblock of member m of array a (and its internal bitmap's) for its
// device below root: empty, or the reason naming the device's file. Raw
// system calls: inside a machine (the preload's requests, mdsim run under
// it) libc's would see the device's file as the node it stands for.
std::string superblock_writes::add_member(const std::string& root, const array& a, const member& m, uint64_t now) {
    const std::string path = device_file(root, {'b', m.major, m.minor});
    const long fd = open_below(root.c_str(), device_file_below_root({'b', m.major, m.minor}), O_WRONLY | O_NONBLOCK, 0);
    // A state written by hand may name devices the machine never had:
    // there is nothing to write to.
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0) return path + ": " + std::strerror(errno);
    fds_.push_back(fd);
    paths_.push_back(path);
    struct stat st;
    uint64_t offset = 0;
    if (syscall(SYS_fstat, fd, &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
    if (!superblock_offset(a.metadata, static_cast<uint64_t>(st.st_size), offset))
        return path + ": " + std::to_string(st.st_size) + " bytes hold no superblock of metadata " +
               std::string(metadata_name(a.metadata)) + " (at least " + std::to_string(smallest_device(a.metadata)) +
               ")";
    const auto sb = std::make_unique<superblock>();
    member_superblock(a, m, static_cast<uint64_t>(st.st_size), now, *sb);
    unsigned char block[superblock_bytes];
    encode_superblock(*sb, block);
    pieces_.push_back({fds_.size() - 1, offset, std::string(reinterpret_cast<const char*>(block), sizeof block)});
    // An internal bitmap's superblock where the 1.x superblock says.
    if (a.bitmap && (sb->feature_map & feature_bitmap_offset) != 0) {
        unsigned char bitmap[bitmap_super_bytes];
        encode_bitmap_super(*sb, bitmap_chunk_bytes(*a.bitmap), bitmap);
        const auto at = static_cast<int64_t>(offset) + static_cast<int32_t>(sb->bitmap_offset) * int64_t{512};
        if (at >= 0 && static_cast<uint64_t>(at) + sizeof bitmap <= static_cast<uint64_t>(st.st_size))
            pieces_.push_back({fds_.size() - 1, static_cast<uint64_t>(at),
                               std::string(reinterpret_cast<const char*>(bitmap), sizeof bitmap)});
    }
    return {};
}

std::string superblock_writes::prepare(const std::string& root, array& given, bool every_member, uint64_t now) {
    const superblock_plan plan = superblocks_to_write(given, every_member);
    const size_t first = pieces_.size();
    for (const auto& w : plan.writes) {
        const array& a = plan.views[w.view];
        const std::string problem = add_member(root, a, a.members[w.member], now);
        if (!problem.empty()) return problem;
    }
    for (size_t i = first; i < pieces_.size(); ++i)
        if (const int err = make_room(fds_[pieces_[i].file], pieces_[i].offset, pieces_[i].bytes.size()); err != 0)
            return paths_[pieces_[i].file] + ": " + std::strerror(err);
    return {};
}

std::string superblock_writes::write() {
    for (const piece& p : pieces_) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.bytes.data());
        if (std::string problem = write_at(fds_[p.file], paths_[p.file], bytes, p.bytes.size(), p.offset);
            !problem.empty())
            return problem;
    }
    return {};
}

std::string write_superblocks(const std::string& root, array& given, bool every_member) {
    superblock_writes writes;
    const std::string problem = writes.prepare(root, given, every_member, static_cast<uint64_t>(time(nullptr)));
    return problem.empty() ? writes.write() : problem;
}

uint32_t last_written(const std::string& root, const array& a) {
    uint64_t latest = 0;
    for (const auto& m : a.members) {
        if (m.faulty) continue;
        const device_superblock d = read_superblock(root, a.metadata, m.major, m.minor);
        if (d.check == superblock_check::ok) latest = std::max(latest, d.sb.utime);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(latest, UINT32_MAX));
}


}  // namespace mdsim
