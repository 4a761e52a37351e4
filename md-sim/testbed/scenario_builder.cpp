// SPDX-License-Identifier: GPL-2.0-or-later
// A scenario's text built up line by line.
#include <charconv>
#include <optional>
#include <string_view>

#include "zelmo-mdsim/testbed.h"

namespace zelmo::mdsim {
namespace {

// Builds a scenario's text by appending to text_, each method returning the builder so that calls
// chain and the text keeps their order. array writes one array's block: its own line, its members'
// lines and, while nodes_ is set, node lines for the devices whose numbers can be worked out from
// a dev= word or from the name. node and line append whatever nodes_ says.
struct number {
    unsigned major = 0;
    unsigned minor = 0;
};

std::optional<unsigned> decimal(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first non-digit, so the end check is what rejects
    // text such as "1p2"; a value too large for unsigned sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The number a device's name gives it on the kernel: sd disks (16 minors a
// disk, the first sixteen disks on major 8), loop devices, arrays.
std::optional<number> number_of_name(std::string_view name) {
    if (name.size() >= 3 && name.starts_with("sd") && name[2] >= 'a' && name[2] <= 'p') {
        const unsigned disk = static_cast<unsigned>(name[2] - 'a');
        if (name.size() == 3) return number{8, disk * 16};
        // sdb3 is disk 1, part 3, so minor 16 + 3 = 19. Part 16 would land on the next disk's
        // minor. A name like sdaa also fails here, as "a" is no number.
        if (const auto part = decimal(name.substr(3)); part && *part >= 1 && *part <= 15)
            return number{8, disk * 16 + *part};
        return std::nullopt;
    }
    if (name.starts_with("loop"))
        if (const auto n = decimal(name.substr(4))) return number{7, *n};
    if (name.starts_with("md"))
        if (const auto n = decimal(name.substr(2))) return number{9, *n};
    return std::nullopt;
}

// A dev=MAJOR:MINOR among a member line's words.
std::optional<number> number_in_options(std::string_view words) {
    for (size_t at = 0; at < words.size();) {
        // The last word has no space after it: npos is clamped to the size, and end + 1 then ends
        // the loop.
        const size_t end = std::min(words.find(' ', at), words.size());
        const std::string_view word = words.substr(at, end - at);
        if (word.starts_with("dev=")) {
            const std::string_view value = word.substr(4);
            const size_t colon = value.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            const auto major = decimal(value.substr(0, colon));
            const auto minor = decimal(value.substr(colon + 1));
            if (major && minor) return number{*major, *minor};
            // The first dev= word decides. A malformed one ends the search, and array falls back
            // on the device's name.
            return std::nullopt;
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

scenario& scenario::array(const std::string& name, const std::string& personality,
                          const std::vector<std::string>& members, const std::string& options) {
    std::string lines = "array " + name + " " + personality + (options.empty() ? "" : " " + options) + "\n";
    std::string nodes;
    if (nodes_)
        if (const auto n = number_of_name(name))
            nodes += "node /dev/" + name + " " + std::to_string(n->major) + " " + std::to_string(n->minor) + "\n";
    for (const std::string& m : members) {
        lines += "member " + m + "\n";
        const std::string_view words = m;
        const std::string_view device = words.substr(0, words.find(' '));
        // Without a space the device is the whole text, and a substr starting one past its end
        // would throw.
        const std::string_view rest = device.size() < words.size() ? words.substr(device.size() + 1) : std::string_view();
        std::optional<number> n = number_in_options(rest);
        if (!n) n = number_of_name(device);
        // A device without a known number still gets its member line, just no node line.
        if (nodes_ && n)
            nodes += "node /dev/" + std::string(device) + " " + std::to_string(n->major) + " " +
                     std::to_string(n->minor) + "\n";
    }
    // Nodes before the array, as a scenario file puts them.
    text_ += nodes + lines;
    return *this;
}

scenario& scenario::node(const std::string& path, unsigned major, unsigned minor) {
    return line("node " + path + " " + std::to_string(major) + " " + std::to_string(minor));
}

scenario& scenario::line(const std::string& text) {
    text_ += text + "\n";
    return *this;
}

scenario& scenario::nodes(bool add) {
    // Changes only the array calls that follow; text already built stays as it is.
    nodes_ = add;
    return *this;
}

}  // namespace zelmo::mdsim
