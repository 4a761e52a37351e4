// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds every file of the given files and directories to the harness once,
// as libFuzzer would, so that the corpora are replayed without clang.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Runs the harness linked with it over the files named on the command line, in argument order. A
// directory gives its own regular files, sorted by path so that runs repeat, without going into
// subdirectories. Each file is read whole and passed on once. The return value is not looked at: a
// harness has to end the process to report a finding, so reaching the final count means none did.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: %s: cannot be read\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|DIRECTORY...\n", argv[0]);
        return 2;
    }
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i], error)) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i], error))
                if (entry.is_regular_file()) files.push_back(entry.path());
            if (error) {
                std::fprintf(stderr, "replay: %s: %s\n", argv[i], error.message().c_str());
                return 1;
            }
        } else {
            // A path that does not exist also comes here, since is_directory is false for it;
            // replay_file then reports it.
            files.emplace_back(argv[i]);
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            if (!replay_file(file)) return 1;
            ++replayed;
        }
    }
    // One empty directory among several arguments is accepted, but a run that replayed nothing
    // fails, so an empty corpus cannot pass for a good result.
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no input found\n");
        return 1;
    }
    std::printf("replay: %d inputs, no finding\n", replayed);
    return 0;
}
