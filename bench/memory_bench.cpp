// Peak memory of the runner when a tool prints without end: a small helper program
// (havrel_endless_run), not havrel itself, runs one command as the wrapper does with a tool
// that prints without end until the time limit, against the same helper with a tool that
// prints one line. Goal: under 8 MB. Not a timing. havrel's own peak while it supervises is
// measured by havrel_running_cost (bench/running/).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench_process.h"

namespace {

long peak_kib(const std::string& dir, const char* tool) {
    std::string out = spawn_and_read({HAVREL_ENDLESS_RUN, dir, tool, "2"});
    return atol(out.c_str());
}

void BM_RunnerHelperMemory_EndlessToolOutput(benchmark::State& state) {
    BENCH_DIR dir;
    long endless = 0, floor = 0, trace = 0;
    for (auto _ : state) {
        endless = peak_kib(dir.path(), "endless");
        struct stat st;
        if (stat((dir.path() + "/vbox_trace.txt").c_str(), &st) == 0) trace = st.st_size;
        floor = peak_kib(dir.path(), "once");
    }
    if (endless <= 0 || floor <= 0) {
        state.SkipWithError("the helper did not report its memory");
        return;
    }
    state.counters["peak_MB"] = endless / 1024.0;
    state.counters["floor_peak_MB"] = floor / 1024.0;
    state.counters["ratio"] = static_cast<double>(endless) / floor;
    state.counters["goal_MB"] = 8;
    state.counters["trace_bytes"] = static_cast<double>(trace);
}
BENCHMARK(BM_RunnerHelperMemory_EndlessToolOutput)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
