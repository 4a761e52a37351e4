// SPDX-License-Identifier: GPL-2.0-or-later
// One snapshot of /proc/mdstat in-process, next to the floor: the same file
// read to its end in 160-byte freads and, for the named form, the same stats.
// Time per snapshot, and heap allocations per snapshot counted by a hook on
// malloc. Runs where /proc/mdstat is the benchmarks' file (bench/machine):
//   mdstat_bench numbers|names [GOOGLE BENCHMARK OPTIONS]
// Everything it prints goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "mdstat.h"
#include "report_floor.h"

// The hook: every allocation of the process is counted. glibc's own entry
// points do the work.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {
long allocations = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
    ++allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    ++allocations;
    return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }

namespace {

bool named = false;
md_status status;
floor_table table;

// Allocations per snapshot, counted around each call only, and the first
// snapshot apart: the stream's buffer is made at the first read of a stream,
// by the floor's as well.
void count_allocations(benchmark::State& state, long first, long in_loop) {
    state.counters["first"] = static_cast<double>(first);
    state.counters["per_snapshot"] = static_cast<double>(in_loop) / static_cast<double>(state.iterations());
}

void snapshot(benchmark::State& state) {
    if (mdstat_open(0) != 0) {
        state.SkipWithError("cannot open /proc/mdstat");
        return;
    }
    const long before_first = allocations;
    mdstat_read(&status);
    const long first = allocations - before_first;
    long in_loop = 0;
    for (auto _ : state) {
        const long before = allocations;
        mdstat_read(&status);
        in_loop += allocations - before;
        benchmark::DoNotOptimize(status);
    }
    count_allocations(state, first, in_loop);
    mdstat_close();
}

void floor_of_snapshot(benchmark::State& state) {
    std::FILE* status_file = std::fopen("/proc/mdstat", "r");
    if (status_file == nullptr) {
        state.SkipWithError("cannot open /proc/mdstat");
        return;
    }
    const long before_first = allocations;
    floor_snapshot(status_file, named, &table);
    const long first = allocations - before_first;
    long in_loop = 0;
    for (auto _ : state) {
        const long before = allocations;
        floor_snapshot(status_file, named, &table);
        in_loop += allocations - before;
        benchmark::DoNotOptimize(table);
    }
    count_allocations(state, first, in_loop);
    std::fclose(status_file);
}

BENCHMARK(snapshot);
BENCHMARK(floor_of_snapshot);

// Prints as the console does, and keeps each run's time and counters.
class keeping_reporter : public benchmark::ConsoleReporter {
public:
    keeping_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) failed = true;
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            for (const auto& [name, counter] : run.counters) counters[run.benchmark_name() + "." + name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "numbers") != 0 && std::strcmp(argv[1], "names") != 0)) {
        std::cerr << "usage: mdstat_bench numbers|names [GOOGLE BENCHMARK OPTIONS]\n";
        return 2;
    }
    named = std::strcmp(argv[1], "names") == 0;
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    keeping_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.failed || reporter.times.count("snapshot") == 0 || reporter.times.count("floor_of_snapshot") == 0)
        return 1;
    std::fprintf(stderr, "snapshot (%s form): time %.2fx the floor; heap allocations per snapshot %g (floor %g), "
                 "first snapshot %g (floor %g)\n",
                 named ? "named" : "device-number", reporter.times["snapshot"] / reporter.times["floor_of_snapshot"],
                 reporter.counters["snapshot.per_snapshot"], reporter.counters["floor_of_snapshot.per_snapshot"],
                 reporter.counters["snapshot.first"], reporter.counters["floor_of_snapshot.first"]);
    return 0;
}
