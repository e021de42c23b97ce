// What a running process costs, read from /proc without touching it: each thread's CPU time
// and the number of times it was scheduled to run (schedstat), its children's CPU time
// (cutime, cstime), the bytes it passed to write calls (io) and its peak resident memory
// (VmHWM). Two samples a known time apart give the rates.
#ifndef HAVREL_BENCH_PROC_FIGURES_H
#define HAVREL_BENCH_PROC_FIGURES_H

#include <sys/types.h>

#include <string>
#include <vector>

struct THREAD_FIGURES {
    int tid = 0;
    std::string name;        // "main" for the thread whose id is the process id, else its comm
    double cpu_seconds = 0;  // time spent running
    long long runs = 0;      // times it was scheduled to run: its wake-ups, and preemptions
    long long bytes_written = 0;  // wchar: every byte it passed to write calls
};

struct PROCESS_FIGURES {
    bool ok = false;
    double at = 0;                   // monotonic seconds of the sample
    std::vector<THREAD_FIGURES> threads;
    double children_cpu_seconds = 0; // reaped children, user + system (clock-tick resolution)
    // The threads' sum. The process's own io file is no use here: it adds in the writes of
    // every child it reaped.
    long long bytes_written = 0;
    long vm_hwm_kib = 0;             // peak resident set
};

// Reads the figures of `pid` and its threads; ok is false when the process is gone.
PROCESS_FIGURES read_process_figures(pid_t pid);

// Rates over a series of samples of one process, the first to the last. Threads are matched by
// id; a thread missing from either end is left out. The children's CPU time only moves in
// clock ticks (10 ms, several passes' worth), so it is taken from the least-squares slope of
// every sample rather than from the two ends: a second's samples over minutes pin it to a
// small fraction of a tick.
struct PROCESS_RATES {
    double seconds = 0;
    std::vector<THREAD_FIGURES> threads;  // cpu_seconds and runs over the interval
    double own_cpu_seconds = 0;           // the threads' sum
    long long runs = 0;
    double children_cpu_seconds = 0;
    long long bytes_written = 0;
};
PROCESS_RATES rates_over(const std::vector<PROCESS_FIGURES>& samples);

double monotonic_now();
// /proc/loadavg's first three figures, as one text.
std::string load_average();

#endif
