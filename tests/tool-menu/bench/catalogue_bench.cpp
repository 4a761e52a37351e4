// Load time of the catalogue for large drop-in directories. Not a test.
//   catalogue_bench LINES [FILES]
// Writes LINES tool lines spread over FILES drop-in files (default 10) into a
// temporary directory and times load_tool_list_from on it, five times, in the
// locale of the environment (collation and translation follow it).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalogue.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    const long lines = argc > 1 ? std::atol(argv[1]) : 10000;
    const long files = argc > 2 ? std::atol(argv[2]) : 10;
    char dir_template[] = "/tmp/catalogue-bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    const std::filesystem::path dir = dir_template;
    const std::string tool = (dir / "tool").string();
    if (std::FILE* f = std::fopen(tool.c_str(), "w")) {
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
    }
    chmod(tool.c_str(), 0755);
    std::filesystem::create_directories(dir / "vantor.d");
    for (long file = 0; file < files; ++file) {
        std::FILE* f = std::fopen((dir / "vantor.d" / ("tools" + std::to_string(file))).c_str(), "w");
        if (f == nullptr) return 1;
        for (long line = file; line < lines; line += files)
            std::fprintf(f, "%s --id %ld|Tool number %ld|zelmobench|/nonexistent\n", tool.c_str(), line,
                         (line * 7919) % lines);
        std::fclose(f);
    }
    const std::string dropin = (dir / "vantor.d").string();
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        tool_list list = load_tool_list_from(dropin.c_str());
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("%ld lines in %ld files: %zu tools in %.1f ms\n", lines, files, list.count,
                    std::chrono::duration<double, std::milli>(took).count());
        release_tool_list(list);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
