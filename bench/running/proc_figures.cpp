/*
 * Turns the text of /proc files into samples of one process, and a series of samples into totals
 * over the time between its ends. A sample walks the process's task directory thread by thread,
 * then adds the process-wide figures from its stat and status files. The counters in a sample are
 * running totals since each thread or process began, so only differences between samples say what
 * an interval cost.
 */
#include "proc_figures.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// The number after "<key>" in a "key: value" file, or -1.
long long field(const std::string& text, const char* key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return atoll(text.c_str() + at + strlen(key));
}

// Fills `t` from the thread's own files and returns false when its counters can't be read, as when
// the thread ended after the directory was listed; `t` may then be half filled, so the caller
// drops it.
bool read_thread(const std::string& task_dir, int tid, int pid, THREAD_FIGURES& t) {
    std::string dir = task_dir + "/" + std::to_string(tid);
    unsigned long long run_ns = 0, wait_ns = 0, runs = 0;
    if (sscanf(read_text(dir + "/schedstat").c_str(), "%llu %llu %llu", &run_ns, &wait_ns,
               &runs) != 3) {
        return false;
    }
    t.tid = tid;
    t.cpu_seconds = run_ns / 1e9;
    t.runs = static_cast<long long>(runs);
    t.bytes_written = field(read_text(dir + "/io"), "wchar:");
    if (t.bytes_written < 0) return false;
    if (tid == pid) {
        t.name = "main";
    } else {
        t.name = read_text(dir + "/comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    }
    return true;
}

}  // namespace

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string load_average() {
    std::string text = read_text("/proc/loadavg");
    size_t end = 0;
    for (int i = 0; i < 3 && end != std::string::npos; i++) end = text.find(' ', end + 1);
    // With "0.52 0.48 0.40 1/312 4711" the blanks found are at 4, 9 and 14, so the first 14
    // characters are kept.
    return text.substr(0, end);
}

PROCESS_FIGURES read_process_figures(pid_t pid) {
    PROCESS_FIGURES p;
    p.at = monotonic_now();
    std::string base = "/proc/" + std::to_string(pid);
    std::string task_dir = base + "/task";
    for (const std::string& entry : dir_entries(task_dir)) {
        THREAD_FIGURES t;
        if (!read_thread(task_dir, atoi(entry.c_str()), pid, t)) continue;
        p.threads.push_back(t);
        p.bytes_written += t.bytes_written;
    }
    // cutime and cstime are fields 16 and 17; the name in parentheses may hold blanks.
    std::string stat = read_text(base + "/stat");
    // Searched from the end, because the name may itself hold a closing parenthesis.
    size_t close_paren = stat.rfind(')');
    if (p.threads.empty() || close_paren == std::string::npos) return p;
    char state;
    long long skip, cutime = 0, cstime = 0;
    // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime.
    int got = sscanf(stat.c_str() + close_paren + 1,
                     " %c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld",
                     &state, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                     &skip, &skip, &cutime, &cstime);
    if (got != 15) return p;
    p.children_cpu_seconds = static_cast<double>(cutime + cstime) / sysconf(_SC_CLK_TCK);
    p.vm_hwm_kib = static_cast<long>(field(read_text(base + "/status"), "VmHWM:"));
    // A zombie still has a stat file but no VmHWM line, so field gives -1 and the sample is not
    // ok.
    p.ok = p.vm_hwm_kib > 0;
    return p;
}

// Doesn't look at ok: a failed sample would enter the fit with children's time 0 and bend the
// slope, so callers pass good samples only. Fewer than two give all zeros.
PROCESS_RATES rates_over(const std::vector<PROCESS_FIGURES>& samples) {
    PROCESS_RATES r;
    if (samples.size() < 2) return r;
    const PROCESS_FIGURES& before = samples.front();
    const PROCESS_FIGURES& after = samples.back();
    r.seconds = after.at - before.at;
    for (const THREAD_FIGURES& a : after.threads) {
        for (const THREAD_FIGURES& b : before.threads) {
            if (a.tid != b.tid) continue;
            THREAD_FIGURES d = a;
            d.cpu_seconds = a.cpu_seconds - b.cpu_seconds;
            d.runs = a.runs - b.runs;
            d.bytes_written = a.bytes_written - b.bytes_written;
            r.own_cpu_seconds += d.cpu_seconds;
            r.runs += d.runs;
            r.threads.push_back(d);
        }
    }
    double n = static_cast<double>(samples.size()), mean_t = 0, mean_c = 0;
    for (const PROCESS_FIGURES& p : samples) {
        mean_t += (p.at - before.at) / n;
        mean_c += p.children_cpu_seconds / n;
    }
    double covariance = 0, variance = 0;
    for (const PROCESS_FIGURES& p : samples) {
        double dt = p.at - before.at - mean_t;
        covariance += dt * (p.children_cpu_seconds - mean_c);
        variance += dt * dt;
    }
    // Slope times interval: samples at 0, 1, 2 and 3 s reading 0, 0.01, 0.01 and 0.01 give 0.015 /
    // 5 * 3 = 0.009 s.
    r.children_cpu_seconds = variance > 0 ? covariance / variance * r.seconds : 0;
    for (const THREAD_FIGURES& t : r.threads) r.bytes_written += t.bytes_written;
    return r;
}
