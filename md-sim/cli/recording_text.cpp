// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/recording_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "machine/file_io.h"

namespace mdsim::recording {

// Reads small text files whole and takes values out of them: attribute trims the trailing newlines
// and spaces of what read_text appended piece by piece, and to_int accepts text only if it is a
// number throughout.
bool read_text(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // What could be read: a read that fails ends the text, as a stream's does.
    text.clear();
    mdsim::read_pieces(fd, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    close(fd);
    return true;
}

std::string attribute(const std::string& path) {
    std::string text;
    if (!read_text(path, text)) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool to_int(std::string_view text, long long& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12" passes, while "12\n" and "12 kB" stop short of the end and fail, with value already set
    // to 12 by then.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace mdsim::recording
