// SPDX-License-Identifier: GPL-2.0-or-later
#include "catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "pathnames.h"

namespace {

constexpr std::size_t path_size = 2048;
constexpr std::size_t line_size = 2048;
constexpr int dropin_name_precision = 255;
constexpr char path_format[] = "%s/%.*s";
constexpr const char* rejected_texts[] = {"/.", ".qelorig", ".qelsave", ".qelnew"};
constexpr char rejected_characters[] = "!~#";
constexpr char content_ends[] = "\r\n#";
constexpr char field_separator = '|';
constexpr char command_splits[] = " \t";

bool is_rejected_path(const char* path) {
    for (const char* text : rejected_texts)
        if (std::strstr(path, text) != nullptr) return true;
    return std::strpbrk(path, rejected_characters) != nullptr;
}

// Splits as strtok does (runs of separators count as one, none at either
// end), with the cursor kept by the caller.
char* next_field(char*& cursor) {
    while (*cursor == field_separator) ++cursor;
    if (*cursor == '\0') return nullptr;
    char* field = cursor;
    while (*cursor != '\0' && *cursor != field_separator) ++cursor;
    if (*cursor == field_separator) *cursor++ = '\0';
    return field;
}

// The whole field, or else the part before its first blank or tab, so that a
// command may carry arguments.
bool is_executable_command(char* field) {
    if (access(field, X_OK) == 0) return true;
    char* split = std::strpbrk(field, command_splits);
    if (split == nullptr || split == field) return false;
    const char saved = *split;
    *split = '\0';
    const bool executable = access(field, X_OK) == 0;
    *split = saved;
    return executable;
}

void release_tool_entry(tool_entry& entry) {
    std::free(entry.name);
    std::free(entry.command);
    std::free(entry.domain);
    std::free(entry.locale_dir);
    std::free(entry.sort_key);
}

// A drop-in file open for reading, or nullptr for an entry that is no regular
// file once links are followed: reading a FIFO or a device such as /dev/zero
// would never end. Such an entry is not even opened; one swapped in after the
// stat cannot block the open, and fstat of what was opened rejects it.
std::FILE* open_dropin_file(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

// All five copies or none: an entry never lacks a text.
void append_tool_entry(tool_list& list, const char* command, const char* name, const char* domain,
                       const char* locale_dir, const char* line, std::size_t sort_key_length) {
    tool_entry entry{strdup(name), strdup(command), strdup(domain), strdup(locale_dir),
                     strndup(line, sort_key_length)};
    if (entry.name == nullptr || entry.command == nullptr || entry.domain == nullptr ||
        entry.locale_dir == nullptr || entry.sort_key == nullptr) {
        release_tool_entry(entry);
        return;
    }
    void* grown = std::realloc(list.entries, (list.count + 1) * sizeof(tool_entry));
    if (grown == nullptr) {
        release_tool_entry(entry);
        return;
    }
    list.entries = static_cast<tool_entry*>(grown);
    list.entries[list.count++] = entry;
}

// Each name is looked up right after its own binding; the bindings stay.
void translate_tool_names(tool_list& list) {
    std::size_t kept = 0;
    for (std::size_t index = 0; index < list.count; ++index) {
        tool_entry entry = list.entries[index];
        bindtextdomain(entry.domain, entry.locale_dir);
        const char* translated = dcgettext(entry.domain, entry.name, LC_MESSAGES);
        if (translated != entry.name) {
            char* copy = strdup(translated);
            if (copy == nullptr) {
                release_tool_entry(entry);
                continue;
            }
            std::free(entry.name);
            entry.name = copy;
        }
        list.entries[kept++] = entry;
    }
    list.count = kept;
}

// The two sort keys of an entry, copied side by side into one block, and
// where the entry stands in the list.
struct sort_record {
    const char* name;
    const char* sort_key;
    std::size_t index;
};

int compare_sort_records(const void* left, const void* right) {
    const auto* a = static_cast<const sort_record*>(left);
    const auto* b = static_cast<const sort_record*>(right);
    const int by_name = std::strcoll(a->name, b->name);
    return by_name != 0 ? by_name : std::strcoll(a->sort_key, b->sort_key);
}

// qsort with compare_tool_entries: the same comparisons in the same order, on
// copies of the keys packed into one block. On a long list they would
// otherwise visit every entry's texts where they were allocated, and the sort
// would wait on memory more than it compares. (strxfrm keys would be quicker
// still, but glibc's strcoll does not always order as they do.) Without room
// for the copies the entries themselves are sorted.
void sort_tool_list(tool_list& list) {
    if (list.count < 2) return;
    std::size_t text_size = 0;
    for (std::size_t index = 0; index < list.count; ++index)
        text_size += std::strlen(list.entries[index].name) + std::strlen(list.entries[index].sort_key) + 2;
    auto* texts = static_cast<char*>(std::malloc(text_size));
    auto* records = static_cast<sort_record*>(std::malloc(list.count * sizeof(sort_record)));
    auto* sorted = static_cast<tool_entry*>(std::malloc(list.count * sizeof(tool_entry)));
    if (texts == nullptr || records == nullptr || sorted == nullptr) {
        std::free(texts);
        std::free(records);
        std::free(sorted);
        std::qsort(list.entries, list.count, sizeof(tool_entry), compare_tool_entries);
        return;
    }
    char* text = texts;
    const auto copy = [&text](const char* original) {
        const std::size_t size = std::strlen(original) + 1;
        char* const placed = static_cast<char*>(std::memcpy(text, original, size));
        text += size;
        return placed;
    };
    for (std::size_t index = 0; index < list.count; ++index) {
        records[index].name = copy(list.entries[index].name);
        records[index].sort_key = copy(list.entries[index].sort_key);
        records[index].index = index;
    }
    std::qsort(records, list.count, sizeof(sort_record), compare_sort_records);
    for (std::size_t index = 0; index < list.count; ++index) sorted[index] = list.entries[records[index].index];
    std::memcpy(list.entries, sorted, list.count * sizeof(tool_entry));
    std::free(texts);
    std::free(records);
    std::free(sorted);
}

}  // namespace

void read_tool_file(std::FILE* file, tool_list& list) {
    char line[line_size];
    while (std::fgets(line, static_cast<int>(sizeof line), file) != nullptr) {
        line[std::strcspn(line, content_ends)] = '\0';
        char* cursor = line;
        char* command = next_field(cursor);
        if (command == nullptr) continue;
        const std::size_t sort_key_length = static_cast<std::size_t>(command - line) + std::strlen(command);
        if (!is_executable_command(command)) continue;

        const char* name = command;
        const char* domain = program_domain;
        const char* locale_dir = paths::locale_dir;
        if (const char* field = next_field(cursor); field != nullptr) {
            name = field;
            if ((field = next_field(cursor)) != nullptr) {
                domain = field;
                if ((field = next_field(cursor)) != nullptr) locale_dir = field;
            }
        }
        append_tool_entry(list, command, name, domain, locale_dir, line, sort_key_length);
    }
}

int compare_tool_entries(const void* left, const void* right) {
    const auto* a = static_cast<const tool_entry*>(left);
    const auto* b = static_cast<const tool_entry*>(right);
    const int by_name = std::strcoll(a->name, b->name);
    return by_name != 0 ? by_name : std::strcoll(a->sort_key, b->sort_key);
}

// One compaction pass: each entry is moved at most once.
void remove_duplicate_tools(tool_list& list) {
    if (list.count < 2) return;
    std::size_t last_kept = 0;
    for (std::size_t index = 1; index < list.count; ++index) {
        if (std::strcmp(list.entries[index].name, list.entries[last_kept].name) == 0) {
            release_tool_entry(list.entries[index]);
            continue;
        }
        list.entries[++last_kept] = list.entries[index];
    }
    list.count = last_kept + 1;
    // The array holds exactly its entries; should shrinking fail the old block serves.
    if (void* shrunk = std::realloc(list.entries, list.count * sizeof(tool_entry)); shrunk != nullptr)
        list.entries = static_cast<tool_entry*>(shrunk);
}

tool_list load_tool_list_from(const char* dropin_dir) {
    tool_list list;
    if (DIR* dir = opendir(dropin_dir); dir != nullptr) {
        while (const dirent* entry = readdir(dir)) {
            char path[path_size];
            std::snprintf(path, sizeof path, path_format, dropin_dir, dropin_name_precision, entry->d_name);
            if (is_rejected_path(path)) continue;
            std::FILE* file = open_dropin_file(path);
            if (file == nullptr) continue;
            read_tool_file(file, list);
            std::fclose(file);
        }
        closedir(dir);
    }
    translate_tool_names(list);
    sort_tool_list(list);
    remove_duplicate_tools(list);
    return list;
}

tool_list load_tool_list() { return load_tool_list_from(paths::dropin_dir); }

void release_tool_list(tool_list& list) {
    for (std::size_t index = 0; index < list.count; ++index) release_tool_entry(list.entries[index]);
    std::free(list.entries);
    list = tool_list{};
}
