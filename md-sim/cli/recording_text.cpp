// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/recording_text.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace mdsim::recording {

bool read_text(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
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
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace mdsim::recording
