// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim log --follow: the log's new lines as they come, like tail -f. The
// driver's directory is watched (inotify): the log is appended to in place,
// and past its bound (log_bound) replaced by a new file holding its newest
// half. Then the old file is read to its end, and the new one from just
// after the last line already taken, found in it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/command_line.h"
#include "cli/log_reading.h"
#include "machine/file_io.h"
#include "machine/layout.h"

namespace mdsim::cli {
namespace {

// The log's name in the driver's directory, as its watch reports it.
constexpr std::string_view log_name = log_file.substr(log_file.rfind('/') + 1);

bool same_file(int fd, const std::string& path) {
    struct stat open_one, named;
    return fstat(fd, &open_one) == 0 && stat(path.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
}

// The new file named path after the old one was read to its end: fd on it,
// its lines after the last one taken fed to reader (all of them when it is
// not there: a log begun anew).
int take_new_file(const std::string& path, int& fd, line_reader& reader, entry_printer& printer) {
    const int next = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? 0 : errno;
    std::string text;
    const int err = read_pieces(next, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    if (err != 0) {
        close(next);
        return err;
    }
    if (fd >= 0) close(fd);
    fd = next;
    size_t from = 0;
    const std::string& last = reader.last_line();
    if (!last.empty()) {
        if (text.starts_with(last + "\n")) from = last.size() + 1;
        else if (const size_t at = text.rfind("\n" + last + "\n"); at != std::string::npos) from = at + last.size() + 2;
    }
    reader.forget_partial();
    reader.feed(std::string_view(text).substr(from), printer);
    return 0;
}

}  // namespace

int follow_log(const std::string& root, int fd, line_reader& reader, entry_printer& printer) {
    const std::string path = log_path(root);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, lock_dir(root).c_str(),
                                       IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        return failure(lock_dir(root) + ": cannot watch it: " + std::strerror(err));
    }
    // A replacement that came between the first read and the watch.
    bool look = true;
    for (;;) {
        if (look) {
            int err = fd >= 0 ? read_to_end(fd, reader, printer) : 0;
            if (err == 0 && (fd < 0 || !same_file(fd, path))) {
                // The old file read to its end first: its last lines were
                // written before it was replaced.
                err = take_new_file(path, fd, reader, printer);
            }
            if (err != 0) return failure(path + ": " + std::strerror(err));
            printer.flush();
            if (std::fflush(stdout) != 0) return 1;
        }
        alignas(inotify_event) char events[4096];
        const ssize_t n = read(watch, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(lock_dir(root) + ": cannot watch it: " + std::strerror(n < 0 ? errno : EIO));
        look = false;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if ((e->mask & IN_Q_OVERFLOW) != 0 || (e->len > 0 && std::string_view(e->name) == log_name)) look = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

}  // namespace mdsim::cli
