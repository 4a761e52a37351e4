// SPDX-License-Identifier: GPL-2.0-or-later
// The model depends on nothing outside itself: every file of md-sim/model
// includes only the C++ standard library and the model's own headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

// Scans the model's sources line by line, as text, and reports an include that is neither in this
// list nor under model/. include_problem judges one line and returns an empty string or the
// reason; the first test applies it to the files of the directory, and the second shows that it
// does refuse. The list leaves out standard headers such as fstream and thread, which are refused
// like a system header.
const std::set<std::string> standard_headers = {
    "algorithm", "any",       "array",      "atomic",     "bit",          "bitset",      "cassert",
    "cctype",    "cerrno",    "cfloat",     "charconv",   "chrono",       "cinttypes",   "climits",
    "cmath",     "compare",   "concepts",   "cstddef",    "cstdint",      "cstdio",      "cstdlib",
    "cstring",   "ctime",     "deque",      "functional", "initializer_list", "iterator", "limits",
    "list",      "map",       "memory",     "numeric",    "optional",     "ranges",      "set",
    "span",      "sstream",   "string",     "string_view", "tuple",       "type_traits", "unordered_map",
    "unordered_set", "utility", "variant",  "vector",
};

// What is wrong with an include line; empty when it is fine.
std::string include_problem(const std::string& line) {
    const size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, 1, "#") != 0) return {};
    const size_t word = line.find_first_not_of(" \t", at + 1);
    if (word == std::string::npos || line.compare(word, 7, "include") != 0) return {};
    // The name starts after the 7 letters of include. For a line with spaces after the hash and
    // pathnames.h in quotes, the name is found but has no model/ in front, so the line is refused.
    const size_t open = line.find_first_of("<\"", word + 7);
    if (open == std::string::npos) return "an include of no header";
    const char close = line[open] == '<' ? '>' : '"';
    const size_t end = line.find(close, open + 1);
    if (end == std::string::npos) return "an include of no header";
    const std::string name = line.substr(open + 1, end - open - 1);
    if (close == '>' && standard_headers.contains(name)) return {};
    // The form counts as well as the name: a standard header in quotes or a model header in angle
    // brackets falls through to the refusal.
    if (close == '"' && name.starts_with("model/")) return {};
    return "includes " + line.substr(open, end - open + 1) + ", which is neither the standard library nor the model";
}

TEST(ModelIncludes, OnlyTheStandardLibraryAndTheModel) {
    const std::filesystem::path dir = MDSIM_MODEL_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int files = 0;
    // The iterator does not go into subdirectories; files there would not be scanned.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::string problem = include_problem(line);
            EXPECT_TRUE(problem.empty()) << entry.path().string() << ":" << number << ": " << problem;
        }
    }
    // A directory without sources would otherwise pass unscanned.
    EXPECT_GT(files, 0);
}

TEST(ModelIncludes, TheScanRefusesOtherHeaders) {
    EXPECT_EQ(include_problem("#include <vector>"), "");
    EXPECT_EQ(include_problem("#include \"model/state.h\""), "");
    EXPECT_NE(include_problem("#include <sys/stat.h>"), "");
    EXPECT_NE(include_problem("#include <unistd.h>"), "");
    EXPECT_NE(include_problem("#  include \"pathnames.h\""), "");
    EXPECT_NE(include_problem("#include \"machine/machine.h\""), "");
}

}  // namespace
