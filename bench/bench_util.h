// Helpers shared by the benchmarks: pinning to one CPU, and measuring a piece of work against
// its floor (the same work done the plainest fast way) in the same loop, so the printed ratio
// compares like with like.
#ifndef HAVREL_BENCH_UTIL_H
#define HAVREL_BENCH_UTIL_H

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

// Keeps the calling thread on the CPU it runs on for the scope, so that a migration does not
// fall into one side of a comparison.
class PINNED_TO_ONE_CPU {
public:
    PINNED_TO_ONE_CPU() {
        ok = sched_getaffinity(0, sizeof(old), &old) == 0;
        int cpu = sched_getcpu();
        if (!ok || cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~PINNED_TO_ONE_CPU() {
        if (ok) sched_setaffinity(0, sizeof(old), &old);
    }

private:
    cpu_set_t old;
    bool ok = false;
};

inline double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sums the time of the work and of its floor, measured alternately, and reports both and
// their ratio as counters, which the benchmark's line prints.
class RATIO {
public:
    template <typename FN>
    void measure_work(FN fn) {
        double t0 = monotonic_seconds();
        fn();
        work += monotonic_seconds() - t0;
        n++;
    }
    template <typename FN>
    void measure_floor(FN fn) {
        double t0 = monotonic_seconds();
        fn();
        floor += monotonic_seconds() - t0;
    }
    // Counters: the mean time of each side, their ratio and the goal for it (none when 0).
    void report(benchmark::State& state, double goal) {
        if (!n || floor <= 0) return;
        state.counters["work_us"] = work / n * 1e6;
        state.counters["floor_us"] = floor / n * 1e6;
        state.counters["ratio"] = work / floor;
        if (goal > 0) state.counters["goal"] = goal;
    }

private:
    double work = 0, floor = 0;
    long n = 0;
};

#endif
