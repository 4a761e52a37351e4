// SPDX-License-Identifier: GPL-2.0-or-later
// Load time of the tool catalogue for large drop-in directories: 1,000, 10,000
// and 100,000 tool lines over ten drop-in files, every name on two lines (so
// half of the lines are duplicates), in the locale of the environment
// (collation follows it). Each load runs in a child of its own.
//   catalogue_bench [GOOGLE BENCHMARK OPTIONS]
// Prints the growth from 10,000 to 100,000 lines as a ratio, to standard error
// like everything else it prints.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "catalogue.h"

namespace {

constexpr long dropin_files = 10;

class dropin_dir {
public:
    explicit dropin_dir(long lines) {
        char name[] = "/tmp/catalogue-bench.XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        root_ = name;
        const std::string tool = (root_ / "tool").string();
        if (std::FILE* f = std::fopen(tool.c_str(), "w")) {
            std::fputs("#!/bin/sh\n", f);
            std::fclose(f);
        }
        chmod(tool.c_str(), 0755);
        std::filesystem::create_directories(root_ / "vantor.d");
        for (long file = 0; file < dropin_files; ++file) {
            std::FILE* f = std::fopen((root_ / "vantor.d" / ("tools" + std::to_string(file))).c_str(), "w");
            if (f == nullptr) return;
            for (long line = file; line < lines; line += dropin_files)
                std::fprintf(f, "%s --id %ld|Tool number %ld|zelmobench|/nonexistent\n", tool.c_str(), line,
                             (line * 7919) % (lines / 2));
            std::fclose(f);
        }
        ready_ = true;
    }
    ~dropin_dir() {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    bool ready() const { return ready_; }
    std::string path() const { return (root_ / "vantor.d").string(); }

private:
    std::filesystem::path root_;
    bool ready_ = false;
};

// One load in a child process, on a fresh heap as setup has it: its time in
// seconds, or -1.
double load_once(const std::string& dropin, std::size_t& tools) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const auto start = std::chrono::steady_clock::now();
        tool_list list = load_tool_list_from(dropin.c_str());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double result[2] = {took, static_cast<double>(list.count)};
        release_tool_list(list);  // outside the timing; memcheck runs of the smoke test see no leak
        _exit(write(pipe_ends[1], result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(pipe_ends[1]);
    double result[2] = {-1, 0};
    const bool complete = child > 0 && read(pipe_ends[0], result, sizeof result) == sizeof result;
    close(pipe_ends[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    tools = static_cast<std::size_t>(result[1]);
    return result[0];
}

void load(benchmark::State& state) {
    const long lines = state.range(0);
    const dropin_dir dir(lines);
    if (!dir.ready()) {
        state.SkipWithError("cannot write the drop-in directory");
        return;
    }
    std::size_t tools = 0;
    // Untimed, so that every size is measured with the files and the lookups
    // of the commands' paths already in the kernel's caches.
    if (load_once(dir.path(), tools) < 0) {
        state.SkipWithError("the loading child failed");
        return;
    }
    for (auto _ : state) {
        const double took = load_once(dir.path(), tools);
        if (took < 0) {
            state.SkipWithError("the loading child failed");
            return;
        }
        state.SetIterationTime(took);
    }
    state.counters["tools"] = static_cast<double>(tools);
}

// The machine is shared: medians of five repetitions.
BENCHMARK(load)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

class keeping_reporter : public benchmark::ConsoleReporter {
public:
    keeping_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) failed = true;
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/repeats"));
            times[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string locale = std::setlocale(LC_ALL, "") != nullptr ? std::setlocale(LC_ALL, nullptr) : "C";
    std::setlocale(LC_NUMERIC, "C");  // the figures below; the catalogue does not read numbers
    benchmark::Initialize(&argc, argv);
    keeping_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.failed || reporter.times.empty()) return 1;
    const auto& t = reporter.times;
    if (t.count("load/10000") != 0 && t.count("load/100000") != 0 && t.count("load/1000") != 0)
        std::fprintf(stderr,
                     "catalogue (%s): 1,000 lines %.1f ms, 10,000 lines %.1f ms, 100,000 lines %.1f ms; "
                     "100,000 lines %.1fx the 10,000 time, 10,000 lines %.1fx the 1,000 time\n",
                     locale.c_str(), t.at("load/1000"), t.at("load/10000"),
                     t.at("load/100000"), t.at("load/100000") / t.at("load/10000"),
                     t.at("load/10000") / t.at("load/1000"));
    return 0;
}
