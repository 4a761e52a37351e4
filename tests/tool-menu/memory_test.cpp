// SPDX-License-Identifier: GPL-2.0-or-later
// The catalogue when memory runs out. This binary defines strdup, strndup and
// realloc itself; they pass every call on, except the ones a test arms to fail.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue.h"
#include "run_program.h"

namespace {

// A copy of this text fails (for strndup: of these first bytes).
const char* failing_copy = nullptr;
// Growing a block to this size fails, once.
std::size_t failing_size = 0;

template <typename function>
function next_definition(const char* name) {
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" char* strdup(const char* text) {
    static const auto real = next_definition<char* (*)(const char*)>("strdup");
    if (failing_copy != nullptr && std::strcmp(text, failing_copy) == 0) return nullptr;
    return real(text);
}

extern "C" char* strndup(const char* text, std::size_t size) {
    static const auto real = next_definition<char* (*)(const char*, std::size_t)>("strndup");
    if (failing_copy != nullptr && std::strlen(failing_copy) == size && std::strncmp(text, failing_copy, size) == 0)
        return nullptr;
    return real(text, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
    static const auto real = next_definition<void* (*)(void*, std::size_t)>("realloc");
    if (failing_size != 0 && size == failing_size) {
        failing_size = 0;
        return nullptr;
    }
    return real(block, size);
}

namespace {

std::vector<std::string> commands_of(const tool_list& list) {
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < list.count; ++i) {
        const tool_entry& e = list.entries[i];
        EXPECT_TRUE(e.name != nullptr && e.command != nullptr && e.domain != nullptr && e.locale_dir != nullptr &&
                    e.sort_key != nullptr);
        commands.emplace_back(e.command);
    }
    return commands;
}

class out_of_memory : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(work / "tool", "#!/bin/sh\n");
        chmod((work / "tool").c_str(), 0755);
    }
    void TearDown() override {
        failing_copy = nullptr;
        failing_size = 0;
    }
    std::string dropin() const { return work / "vantor.d"; }
    std::string tool() const { return work / "tool"; }
    temp_dir work;
};

TEST_F(out_of_memory, a_text_that_cannot_be_copied_leaves_its_line_out) {
    // The line under test: every one of its five texts differs from the other lines' texts.
    const std::string command = tool() + " victim";
    const std::string line = "|" + command + "|Victim name|victimdom|/victim/locale";
    const std::vector<std::string> texts = {command, "Victim name", "victimdom", "/victim/locale", "|" + command};
    for (const std::string& text : texts) {
        SCOPED_TRACE("copy of \"" + text + "\" fails");
        write_file(dropin() + "/tools", tool() + " 1|One\n" + line + "\n" + tool() + " 3|Three\n");
        failing_copy = text.c_str();
        tool_list list = load_tool_list_from(dropin().c_str());
        failing_copy = nullptr;
        EXPECT_EQ(commands_of(list), (std::vector<std::string>{tool() + " 1", tool() + " 3"}));
        release_tool_list(list);
    }
}

TEST_F(out_of_memory, a_list_that_cannot_grow_skips_that_line_only) {
    write_file(dropin() + "/tools", tool() + " 1|A\n" + tool() + " 2|B\n" + tool() + " 3|C\n" + tool() + " 4|D\n");
    failing_size = 3 * sizeof(tool_entry);  // the growth for the third line
    tool_list list = load_tool_list_from(dropin().c_str());
    EXPECT_EQ(commands_of(list), (std::vector<std::string>{tool() + " 1", tool() + " 2", tool() + " 4"}));
    release_tool_list(list);
}

}  // namespace
