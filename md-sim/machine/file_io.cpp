// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mdsim {

// Reads a regular file whole within a bound, writes a text until all its bytes are out, and
// replaces a file through a temporary one. The two write functions share put_all, which carries on
// after short or interrupted writes. A file_replacement serves one commit, which writes, sets the
// mode, closes and renames in that order; its destructor removes a temporary file that never
// reached its place.
bool read_whole_file(const std::string& path, std::string& out, uint64_t limit, struct stat* opened) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : not_regular;
        return false;
    }
    if (opened != nullptr) *opened = st;
    out.clear();
    // The size first, so that a huge file is never read; then the bound
    // again for one that grows meanwhile.
    int err = static_cast<uint64_t>(st.st_size) > limit ? EFBIG : 0;
    if (err == 0)
        err = read_pieces(fd, [&](std::string_view piece) {
            // Checked before the append, so out never grows past limit.
            if (out.size() + piece.size() > limit) return false;
            out.append(piece);
            return true;
        });
    close(fd);
    // The limit is the one reason the callback stops, so read_stopped can only mean a file too
    // long.
    if (err == read_stopped) err = EFBIG;
    if (err == 0) return true;
    errno = err;
    return false;
}

namespace {

// All of text, through EINTR, written piece by piece by put(data, size, done),
// which answers as write does; false with errno.
template <typename Put>
bool put_all(std::string_view text, Put put) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = put(text.data() + done, text.size() - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // no progress and no reason: never for a regular file
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
    return put_all(text, [fd](const char* data, size_t size, size_t) { return write(fd, data, size); });
}

bool write_all_at(int fd, std::string_view text, off_t offset) {
    return put_all(text, [fd, offset](const char* data, size_t size, size_t done) {
        // After 1000 bytes written from offset 4096, the next piece goes to 5096.
        return pwrite(fd, data, size, offset + static_cast<off_t>(done));
    });
}

file_replacement::file_replacement(std::string path, std::string tmp, mode_t mode)
    : path_(std::move(path)), tmp_(std::move(tmp)) {
    // A leftover under this name would make O_EXCL fail, so it goes first.
    unlink(tmp_.c_str());
    fd_ = open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd_ < 0) open_error_ = errno;
}

file_replacement::~file_replacement() {
    if (fd_ >= 0) close(fd_);
    // When the open failed, whatever lies at tmp_ was not made here and is left alone.
    if (!done_ && open_error_ == 0) unlink(tmp_.c_str());
}

int file_replacement::commit(std::string_view text, int exact_mode, struct stat* written) {
    // A second commit finds fd_ at -1 with no open error, and gets EBADF.
    if (fd_ < 0) return open_error_ != 0 ? open_error_ : EBADF;
    bool ok = write_all(fd_, text);
    int err = errno;
    if (ok && exact_mode >= 0 && fchmod(fd_, static_cast<mode_t>(exact_mode)) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && written != nullptr && fstat(fd_, written) != 0) {
        ok = false;
        err = errno;
    }
    if (close(fd_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Cleared even when close failed, so that the destructor does not close the number again.
    fd_ = -1;
    if (ok && rename(tmp_.c_str(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) return err;
    done_ = true;
    return 0;
}

}  // namespace mdsim
