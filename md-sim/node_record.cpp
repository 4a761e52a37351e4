// SPDX-License-Identifier: GPL-2.0-or-later
#include "node_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace mdsim {

namespace {

constexpr std::string_view magic = "mdsim-node ";

bool take_number(std::string_view& text, unsigned& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

}  // namespace

std::string format_node_record(const node_record& node) {
    return std::string(magic) + node.type + ' ' + std::to_string(node.major) + ' ' + std::to_string(node.minor) + '\n';
}

std::optional<node_record> parse_node_record(std::string_view text) {
    if (!text.starts_with(magic)) return std::nullopt;
    text.remove_prefix(magic.size());
    node_record node;
    if (text.size() < 2 || (text[0] != 'b' && text[0] != 'c') || text[1] != ' ') return std::nullopt;
    node.type = text[0];
    text.remove_prefix(2);
    if (!take_number(text, node.major) || !text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    if (!take_number(text, node.minor)) return std::nullopt;
    if (text == "\n") text.remove_prefix(1);
    if (!text.empty()) return std::nullopt;
    return node;
}

std::optional<node_record> read_node_record(int fd) {
    char buf[node_record_max_size + 1];
    const int saved = errno;
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    errno = saved;
    if (n <= 0 || static_cast<size_t>(n) > node_record_max_size) return std::nullopt;
    return parse_node_record(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<node_record> read_node_record(const std::string& real_path) {
    const int saved = errno;
    const int fd = open(real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        errno = saved;
        return std::nullopt;
    }
    auto node = read_node_record(fd);
    close(fd);
    errno = saved;
    return node;
}

int make_node_record(const std::string& real_path, const node_record& node, unsigned permissions) {
    // Written under a private name and linked into place, so that the record
    // appears whole or not at all and an existing name is never replaced.
    const std::string tmp = real_path + ".mdsim-new." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions & 07777);
    if (fd < 0) return -1;
    const std::string text = format_node_record(node);
    // A write that fails, or a close that reports a delayed failure, keeps its
    // errno (ENOSPC on a full file system).
    size_t done = 0;
    int err = 0;
    while (done < text.size() && err == 0) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n == 0) err = EIO;  // no progress and no reason: never for a regular file
        else if (errno != EINTR) err = errno;
    }
    if (close(fd) != 0 && err == 0) err = errno;
    int rc = -1;
    if (err == 0) {
        rc = link(tmp.c_str(), real_path.c_str());
        err = errno;
    }
    unlink(tmp.c_str());
    errno = err;
    return rc == 0 ? 0 : -1;
}

}  // namespace mdsim
