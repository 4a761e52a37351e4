// SPDX-License-Identifier: GPL-2.0-or-later
// The drop-in reader on any bytes as one drop-in file. Every entry must have
// its five texts and be exactly what one accepted line of the file gives, in
// the file's order; LeakSanitizer sees the list given back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "pathnames.h"

namespace {

struct expected_entry {
    std::string command, name, domain, locale_dir, sort_key;
};

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The line rules written out plainly: pieces of at most 2047 bytes up to a
// line feed, content up to the first CR, LF, "#" or NUL, fields as strtok.
std::vector<expected_entry> accepted_lines(const uint8_t* data, size_t size) {
    std::vector<expected_entry> entries;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && end - at < 2047 && data[end] != '\n') ++end;
        if (end < size && end - at < 2047) ++end;  // the line feed belongs to the piece
        std::string content(reinterpret_cast<const char*>(data) + at, end - at);
        at = end;
        content.resize(std::min(content.find_first_of(std::string("\r\n#\0", 4)), content.size()));

        std::vector<std::string> fields;
        size_t field_start = std::string::npos;
        size_t command_end = 0;
        for (size_t i = 0; i <= content.size(); ++i) {
            const bool separator = i == content.size() || content[i] == '|';
            if (!separator && field_start == std::string::npos) field_start = i;
            if (separator && field_start != std::string::npos) {
                if (fields.empty()) command_end = i;
                fields.push_back(content.substr(field_start, i - field_start));
                field_start = std::string::npos;
            }
        }
        if (fields.empty()) continue;
        const std::string& command = fields[0];
        const size_t split = command.find_first_of(" \t");
        if (!executable(command) && (split == std::string::npos || split == 0 || !executable(command.substr(0, split))))
            continue;
        entries.push_back({command, fields.size() > 1 ? fields[1] : command, fields.size() > 2 ? fields[2] : "setup",
                           fields.size() > 3 ? fields[3] : paths::locale_dir, content.substr(0, command_end)});
    }
    return entries;
}

[[noreturn]] void broken(const char* what, size_t index) {
    std::fprintf(stderr, "catalogue_fuzz: entry %zu: %s\n", index, what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The executable test looks paths up; the machine's own trees of the
    // system are left alone.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* tree : {"/dev", "/proc", "/etc/vantor.d", "/var/run/zelmo"})
        if (text.find(tree) != std::string_view::npos) return 0;
    // fmemopen wants at least one byte; an empty file is a one-byte buffer read up.
    static char empty[1];
    std::FILE* file = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fmemopen(empty, 1, "r");
    if (file == nullptr) {
        std::perror("catalogue_fuzz: fmemopen");
        std::abort();
    }
    if (size == 0) std::fgetc(file);

    tool_list list;
    read_tool_file(file, list);
    std::fclose(file);

    const std::vector<expected_entry> expected = accepted_lines(data, size);
    if (list.count != expected.size()) broken("the count differs from the accepted lines", list.count);
    for (size_t i = 0; i < list.count; ++i) {
        const tool_entry& e = list.entries[i];
        if (e.name == nullptr || e.command == nullptr || e.domain == nullptr || e.locale_dir == nullptr ||
            e.sort_key == nullptr)
            broken("a text is missing", i);
        const expected_entry& x = expected[i];
        if (x.command != e.command) broken("command", i);
        if (x.name != e.name) broken("name", i);
        if (x.domain != e.domain) broken("domain", i);
        if (x.locale_dir != e.locale_dir) broken("locale_dir", i);
        if (x.sort_key != e.sort_key) broken("sort_key", i);
    }
    release_tool_list(list);
    return 0;
}
