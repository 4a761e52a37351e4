// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's plain file I/O: reading a file to its end, a whole regular
// file, writing all of a text, and replacing a file whole (written beside
// it, then renamed into place, so that a reader sees the old text or the
// new). Files are opened without blocking, so that a FIFO put in a
// file's place never makes the driver wait. libc's calls only: inside a
// machine they reach the real files only where the preload lets them (the
// driver's own files in ROOT/mdsim, which it passes through).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace mdsim {

// errno of read_whole_file for a file that is no regular file.
inline constexpr int not_regular = -1;
// read_pieces' answer when take stopped it.
inline constexpr int read_stopped = -2;

// Reads fd from its offset to the end, through EINTR, handing each piece to
// take(std::string_view), which answers false to stop there. 0 at the end,
// read_stopped, or the errno of the read that failed.
template <typename Take>
int read_pieces(int fd, Take take) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (!take(std::string_view(buf, static_cast<size_t>(n)))) return read_stopped;
    }
}

// The whole of a regular file of at most limit bytes; false with errno
// (EISDIR, not_regular, EFBIG for a longer one, never read, or why it cannot
// be opened or read) otherwise. opened, when given, is the file's fstat.
bool read_whole_file(const std::string& path, std::string& out, uint64_t limit = UINT64_MAX,
                     struct stat* opened = nullptr);
// All of text at fd's offset, through EINTR; false with errno.
bool write_all(int fd, std::string_view text);
// All of text at offset of fd (pwrite, fd's own offset left alone), through
// EINTR; false with errno.
bool write_all_at(int fd, std::string_view text, off_t offset);

// A file replaced whole: the new text goes to a file of its own, tmp (made
// afresh, never opened through what lies there), which commit renames onto
// path. Destroyed uncommitted, tmp is removed.
class file_replacement {
public:
    // mode: the permissions tmp is made with (through the umask).
    file_replacement(std::string path, std::string tmp, mode_t mode);
    ~file_replacement();
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;

    // 0 when tmp was made; the errno otherwise.
    int open_error() const { return open_error_; }
    // Writes text, sets the permissions exactly to mode when asked to
    // (exact_mode >= 0), and renames tmp onto path: 0, or the errno.
    // written, when given, is the new file's fstat once written.
    int commit(std::string_view text, int exact_mode = -1, struct stat* written = nullptr);

private:
    std::string path_;
    std::string tmp_;
    int fd_ = -1;
    int open_error_ = 0;
    bool done_ = false;
};

}  // namespace mdsim
