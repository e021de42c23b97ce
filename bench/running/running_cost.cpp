// What the running havrel binary costs while it supervises a VM, beside its floor, on the
// simulated platform: the static release binary started by the client simulator, driving the
// simulated VirtualBox, and at the same time the floor (havrel_floor_poll: the same state
// query spawned and read once a second by a minimal program). Both are measured from /proc
// over the same stretch of time, after a warm-up; then a handful of jobs run at once on one
// VirtualBox home and each is measured against the single job. Every figure is printed with
// its goal.
//
//   havrel_running_cost [--seconds S] [--jobs N] [--jobs-seconds S] [--havrel PATH]
//
// It takes minutes (S + the jobs' seconds, plus start-up), so it runs in `make bench`, never
// in the tests. The exit status is 0 when every run could be measured, whether the goals
// were met or not (the report says), 1 otherwise.
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "proc_figures.h"
#include "sim_home.h"
#include "sim_job.h"
#include "test_support.h"

namespace {

// Goals, per figure.
const double WHOLE_PASS_GOAL = 1.1;   // × the floor's whole pass
const double OWN_CPU_GOAL = 2.0;      // × the floor's own CPU
const double WAKE_UPS_GOAL = 14;      // per second, all threads
const double HWM_GOAL_MB = 2.5;
const double WRITES_GOAL = 1.01;      // × the VM log's growth
const double MANY_JOBS_GOAL = 1.25;   // a job among several, × a single job's cost

const double WARM_UP = 10;            // seconds between the first pass and the measurement

struct OPTIONS {
    double seconds = 240;
    int jobs = 4;
    double jobs_seconds = 120;
    std::string havrel = HAVREL_BIN;
};

void sleep_until(double monotonic) {
    struct timespec due;
    due.tv_sec = static_cast<time_t>(monotonic);
    due.tv_nsec = static_cast<long>((monotonic - due.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// True when the executable has no program interpreter: statically linked.
bool is_static(const std::string& path) {
    std::string image = read_text(path);
    if (image.size() < sizeof(Elf64_Ehdr)) return false;
    const Elf64_Ehdr* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return false;
    for (int i = 0; i < eh->e_phnum; i++) {
        size_t at = eh->e_phoff + static_cast<size_t>(i) * eh->e_phentsize;
        if (at + sizeof(Elf64_Phdr) > image.size()) return false;
        if (reinterpret_cast<const Elf64_Phdr*>(image.data() + at)->p_type == PT_INTERP) return false;
    }
    return true;
}

// One measured process over the measured stretch.
struct MEASURED {
    pid_t pid = 0;
    std::vector<PROCESS_FIGURES> samples;  // one a second
    PROCESS_RATES rates;
    long passes = 0;
    double whole_pass_us() const {
        return passes ? (rates.own_cpu_seconds + rates.children_cpu_seconds) / passes * 1e6 : 0;
    }
    double own_per_second_us() const { return rates.own_cpu_seconds / rates.seconds * 1e6; }
    double children_per_pass_us() const {
        return passes ? rates.children_cpu_seconds / passes * 1e6 : 0;
    }
    double wake_ups_per_second() const { return rates.runs / rates.seconds; }
    double pass_period() const { return passes ? rates.seconds / passes : 0; }
    // Takes a sample; false when the process is gone.
    bool sample() {
        samples.push_back(read_process_figures(pid));
        return samples.back().ok;
    }
    long vm_hwm_kib() const { return samples.empty() ? 0 : samples.back().vm_hwm_kib; }
    void finish() { rates = rates_over(samples); }
};

// Samples every process once a second from `t0` for `seconds` whole seconds; false when one
// of them ended.
bool sample_every_second(std::vector<MEASURED*> measured, double t0, long seconds) {
    bool ok = true;
    for (long i = 0; i <= seconds; i++) {
        sleep_until(t0 + i);
        for (MEASURED* m : measured) ok = m->sample() && ok;
    }
    return ok;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// One line of the report: the figure, the floor's value, havrel's, the goal and whether it
// holds (goal text empty: shown for information).
void row(const char* figure, const std::string& floor, const std::string& havrel,
         const std::string& goal = "", int met = -1) {
    printf("  %-40s %12s %12s   %s%s%s\n", figure, floor.c_str(), havrel.c_str(), goal.c_str(),
           met < 0 ? "" : "  ", met < 0 ? "" : verdict(met != 0));
}

std::string num(double v, const char* format = "%.1f") {
    char buf[64];
    snprintf(buf, sizeof(buf), format, v);
    return buf;
}

bool parse_options(int argc, char** argv, OPTIONS& o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--seconds" && has_value) {
            o.seconds = atof(argv[++i]);
        } else if (a == "--jobs" && has_value) {
            o.jobs = atoi(argv[++i]);
        } else if (a == "--jobs-seconds" && has_value) {
            o.jobs_seconds = atof(argv[++i]);
        } else if (a == "--havrel" && has_value) {
            o.havrel = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--seconds S] [--jobs N] [--jobs-seconds S] [--havrel PATH]\n",
                    argv[0]);
            return false;
        }
    }
    return o.seconds >= 10 && o.jobs >= 0 && (o.jobs == 0 || o.jobs_seconds >= 10);
}

// Whether a job ended as a quit should: a temporary exit, its VM powered off.
bool ended_cleanly(SIM_JOB& job, double bound, std::string& why) {
    CLIENT_TRANSCRIPT t;
    if (!job.finish(bound, t)) {
        why = "did not end";
        return false;
    }
    if (t.exit_code != 0 || !t.marker("zelto_temporary_exit")) {
        why = "ended with status " + std::to_string(t.exit_code) + " and no temporary exit";
        return false;
    }
    std::string state = vm_state_of(job.vm_name());
    if (state != "poweroff") {
        why = "left its VM in state '" + state + "'";
        return false;
    }
    return true;
}

struct SINGLE_RESULT {
    bool ok = false;
    MEASURED havrel;
};

SINGLE_RESULT single_job_beside_floor(const OPTIONS& o, const std::string& dir,
                                      const std::string& home) {
    SINGLE_RESULT result;
    SIM_JOB job(dir, 1);
    job.prepare();
    std::string error;
    if (!job.start(o.havrel, WARM_UP + o.seconds + 5, error)) {
        fprintf(stderr, "running cost: %s\n", error.c_str());
        return result;
    }
    if (!job.wait_for_first_pass(120) || job.pid() <= 0) {
        fprintf(stderr, "running cost: the job did not reach its first pass\n");
        return result;
    }
    std::string argv_log = home + "/sim-argv.log";
    // havrel's passes begin a little before it logs the end of its first one. The floor runs
    // half a second out of step with them, so that neither's query waits for the other's on
    // the simulator's lock, and each finds the machine as idle as the other does.
    sleep_until(monotonic_now() + 0.5);
    int floor_pid = spawn_command({HAVREL_FLOOR_POLL, num(WARM_UP + o.seconds + 60, "%.0f"),
                                   "VBoxManage", "-q", "showvminfo", job.vm_name(),
                                   "--machinereadable"});
    double floor_start = monotonic_now();
    int ticks_pid =
        spawn_command({HAVREL_FLOOR_POLL, "--ticks", num(WARM_UP + o.seconds + 60, "%.0f")});
    if (floor_pid <= 0 || ticks_pid <= 0) {
        fprintf(stderr, "running cost: can't start the floor\n");
        return result;
    }
    // Between the floor's passes and havrel's, so each stretch holds a whole number of both.
    double t0 = floor_start + WARM_UP + 0.75;
    long seconds = static_cast<long>(o.seconds);
    MEASURED& h = result.havrel;
    MEASURED f, ticks;
    h.pid = job.pid();
    f.pid = floor_pid;
    ticks.pid = ticks_pid;
    printf("measuring havrel beside its floor for %ld s ...\n", seconds);
    fflush(stdout);
    sleep_until(t0);
    std::string own_log = job.slot() + "/stderr.txt", log_copy = job.slot() + "/VBox.log";
    long long log0 = file_size(job.vm_log()), argv0 = file_size(argv_log);
    long long own_log0 = file_size(own_log), copy0 = file_size(log_copy);
    bool sampled = sample_every_second({&h, &f, &ticks}, t0, seconds);
    long long log1 = file_size(job.vm_log()), argv1 = file_size(argv_log);
    long long own_log1 = file_size(own_log), copy1 = file_size(log_copy);
    for (int pid : {floor_pid, ticks_pid}) {
        kill(pid, SIGTERM);
        wait_exit_status(pid);
    }
    if (!sampled) {
        fprintf(stderr, "running cost: a process ended while it was measured\n");
        return result;
    }
    h.finish();
    f.finish();
    ticks.finish();
    f.passes = seconds;
    // Both query the same VM: the floor's runs are its passes.
    h.passes = job.runs_in(read_text(argv_log), argv0, argv1).state_queries - f.passes;
    std::string why;
    bool clean = ended_cleanly(job, 120, why);

    double log_growth = static_cast<double>(log1 - log0);
    double writes = static_cast<double>(h.rates.bytes_written);
    double per_hour = 3600 / h.rates.seconds;
    printf("\n== havrel beside its floor: %.0f s, %ld passes of havrel, %ld of the floor\n",
           h.rates.seconds, h.passes, f.passes);
    printf("  %-40s %12s %12s   %s\n", "figure", "floor", "havrel", "goal");
    // What ten bare wake-ups a second add to the floor: the least the timer thread can cost,
    // whatever its ticks do. On a machine where a wake-up is dear it bounds both ratios.
    double ten_ticks_us = ticks.rates.own_cpu_seconds / ticks.rates.seconds * 1e6;
    row("whole pass, own + children CPU (us)", num(f.whole_pass_us()), num(h.whole_pass_us()),
        "<= " + num(WHOLE_PASS_GOAL, "%.2f") + " x floor: " +
            num(h.whole_pass_us() / f.whole_pass_us(), "%.2f"),
        h.whole_pass_us() <= WHOLE_PASS_GOAL * f.whole_pass_us());
    row("  the floor with ten bare ticks a second", "", num(f.whole_pass_us() + ten_ticks_us),
        "x floor: " + num((f.whole_pass_us() + ten_ticks_us) / f.whole_pass_us(), "%.2f"));
    row("own CPU per second (us)", num(f.own_per_second_us()), num(h.own_per_second_us()),
        "<= " + num(OWN_CPU_GOAL, "%.1f") + " x floor: " +
            num(h.own_per_second_us() / f.own_per_second_us(), "%.2f"),
        h.own_per_second_us() <= OWN_CPU_GOAL * f.own_per_second_us());
    row("  the floor with ten bare ticks a second", "", num(f.own_per_second_us() + ten_ticks_us),
        "x floor: " +
            num((f.own_per_second_us() + ten_ticks_us) / f.own_per_second_us(), "%.2f"));
    for (const THREAD_FIGURES& t : h.rates.threads) {
        std::string label = "  thread " + t.name + " (us per second)";
        row(label.c_str(), "", num(t.cpu_seconds / h.rates.seconds * 1e6));
    }
    // The timer thread's share: what one of its ticks costs against a bare tenth-of-a-second
    // sleep's wake-up (the floor of a tick: an idle tick should cost no more).
    for (const THREAD_FIGURES& t : h.rates.threads) {
        if (t.name == "main" || !t.runs || !ticks.rates.runs) continue;
        row("  CPU per wake-up of a tick (us)",
            num(ticks.rates.own_cpu_seconds / ticks.rates.runs * 1e6),
            num(t.cpu_seconds / t.runs * 1e6), "floor: a bare 0.1 s sleep");
    }
    row("children's CPU per pass (us)", num(f.children_per_pass_us()),
        num(h.children_per_pass_us()));
    row("wake-ups per second", num(f.wake_ups_per_second()), num(h.wake_ups_per_second()),
        "<= " + num(WAKE_UPS_GOAL, "%.0f"), h.wake_ups_per_second() <= WAKE_UPS_GOAL);
    for (const THREAD_FIGURES& t : h.rates.threads) {
        std::string label = "  thread " + t.name;
        row(label.c_str(), "", num(t.runs / h.rates.seconds));
    }
    double hwm_mb = h.vm_hwm_kib() / 1024.0;
    row("peak resident memory, VmHWM (MB)", num(f.vm_hwm_kib() / 1024.0, "%.2f"),
        num(hwm_mb, "%.2f"), "<= " + num(HWM_GOAL_MB, "%.1f"), hwm_mb <= HWM_GOAL_MB);
    row("bytes written per hour (kB)", "", num(writes * per_hour / 1000),
        "<= " + num(WRITES_GOAL, "%.2f") + " x VM log growth (" +
            num(log_growth * per_hour / 1000) + " kB): " +
            (log_growth > 0 ? num(writes / log_growth, "%.3f") : std::string("-")),
        log_growth > 0 && writes <= WRITES_GOAL * log_growth);
    row("  the slot's copy of the VM log", "", num((copy1 - copy0) * per_hour / 1000));
    row("  havrel's log (echoed guest lines)", "", num((own_log1 - own_log0) * per_hour / 1000));
    row("  anything else", "",
        num((writes - (copy1 - copy0) - (own_log1 - own_log0)) * per_hour / 1000));
    row("pass period (s)", num(f.pass_period(), "%.4f"), num(h.pass_period(), "%.4f"));
    printf("  the job %s\n", clean ? "ended as the client's quit asks (temporary exit, VM off)"
                                   : ("FAILED: " + why).c_str());
    result.ok = clean && h.passes > 0;
    return result;
}

bool many_jobs(const OPTIONS& o, const std::string& dir, const std::string& home,
               const MEASURED& single) {
    std::vector<std::unique_ptr<SIM_JOB>> jobs;
    // Made in the same second, from one image: what a client does when it starts several
    // tasks of one application at once.
    for (int i = 0; i < o.jobs; i++) {
        jobs.emplace_back(new SIM_JOB(dir, 100 + i));
        jobs.back()->prepare(i ? jobs.front()->image() : "");
    }
    std::string error;
    for (auto& job : jobs) {
        if (!job->start(o.havrel, WARM_UP + o.jobs_seconds + 5, error)) {
            fprintf(stderr, "running cost: %s\n", error.c_str());
            return false;
        }
    }
    double first_pass = 0;
    for (auto& job : jobs) {
        if (!job->wait_for_first_pass(180) || job->pid() <= 0) {
            fprintf(stderr, "running cost: a job did not reach its first pass\n");
            return false;
        }
        first_pass = monotonic_now();
    }
    std::string argv_log = home + "/sim-argv.log";
    double t0 = first_pass + WARM_UP;
    long seconds = static_cast<long>(o.jobs_seconds);
    std::vector<MEASURED> m(jobs.size());
    std::vector<MEASURED*> all;
    for (size_t i = 0; i < jobs.size(); i++) {
        m[i].pid = jobs[i]->pid();
        all.push_back(&m[i]);
    }
    printf("\nmeasuring %d jobs at once for %ld s ...\n", o.jobs, seconds);
    fflush(stdout);
    sleep_until(t0);
    long long argv0 = file_size(argv_log);
    bool sampled = sample_every_second(all, t0, seconds);
    long long argv1 = file_size(argv_log);
    if (!sampled) {
        fprintf(stderr, "running cost: a job ended while it was measured\n");
        return false;
    }

    printf("\n== %d jobs at once on one VirtualBox home, %.0f s; each against the single job\n",
           o.jobs, static_cast<double>(seconds));
    printf("  %-6s %8s %12s %14s %12s %10s %10s %8s\n", "job", "offset", "own us/s",
           "children us", "whole us", "wake/s", "period s", "runs");
    bool ok = true;
    double own = 0, whole = 0;
    std::string argv_text = read_text(argv_log);
    std::vector<int> offsets;
    for (size_t i = 0; i < jobs.size(); i++) {
        m[i].finish();
        m[i].passes = jobs[i]->runs_in(argv_text, argv0, argv1).state_queries;
        offsets.push_back(jobs[i]->checkpoint_offset());
        own += m[i].own_per_second_us() / jobs.size();
        whole += m[i].whole_pass_us() / jobs.size();
    }
    std::vector<std::string> why(jobs.size());
    std::vector<long> runs(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        if (!ended_cleanly(*jobs[i], 180, why[i])) ok = false;
    }
    argv_text = read_text(argv_log);
    for (size_t i = 0; i < jobs.size(); i++) {
        runs[i] = jobs[i]->runs_in(argv_text, 0, static_cast<long long>(argv_text.size())).all;
    }
    for (size_t i = 0; i < jobs.size(); i++) {
        printf("  %-6zu %8d %12.1f %14.1f %12.1f %10.1f %10.4f %8ld%s%s\n", i + 1, offsets[i],
               m[i].own_per_second_us(), m[i].children_per_pass_us(), m[i].whole_pass_us(),
               m[i].wake_ups_per_second(), m[i].pass_period(), runs[i],
               why[i].empty() ? "" : "  FAILED: ", why[i].c_str());
    }
    row("mean own CPU per second (us)", num(single.own_per_second_us()), num(own),
        "<= " + num(MANY_JOBS_GOAL, "%.2f") + " x single: " +
            num(own / single.own_per_second_us(), "%.2f"),
        own <= MANY_JOBS_GOAL * single.own_per_second_us());
    row("mean whole pass (us)", num(single.whole_pass_us()), num(whole),
        "<= " + num(MANY_JOBS_GOAL, "%.2f") + " x single: " +
            num(whole / single.whole_pass_us(), "%.2f"),
        whole <= MANY_JOBS_GOAL * single.whole_pass_us());
    std::vector<int> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    printf("  checkpoint offsets of jobs started in the same second: %s  %s\n",
           distinct ? "all different" : "some the same", verdict(distinct));
    printf("  (the \"single\" column is the single job above; \"runs\" counts every VBoxManage "
           "run that named the job's VM)\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS o;
    if (!parse_options(argc, argv, o)) return 2;
    struct utsname u;
    uname(&u);
    printf("havrel running cost: %s (%s, %s build)\n", o.havrel.c_str(),
           is_static(o.havrel) ? "static" : "NOT static", HAVREL_BUILD_TYPE);
    printf("machine: %ld CPUs, load %s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           load_average().c_str(), u.sysname, u.release);
    TEMP_DIR tmp;
    SIM_HOME home(tmp.path());
    SINGLE_RESULT single = single_job_beside_floor(o, tmp.path(), home.path());
    bool ok = single.ok;
    if (ok && o.jobs > 0) ok = many_jobs(o, tmp.path(), home.path(), single.havrel);
    printf("\nload at the end: %s\n", load_average().c_str());
    return ok ? 0 : 1;
}
