// The runtime as an application meets it, measured on testapp (sim/testapp) run as a process,
// with this benchmark playing the client through the slot's mailbox file. The worker is the
// process's main thread, the runtime's timer thread the other one; both are read from /proc.
//
// BM_TestappResumeLatency: a busy testapp (direct mode, the runtime holds the worker still
// while suspended) is suspended and resumed again and again. Suspend latency runs from the
// <suspend/> being put on the channel to the worker's CPU time standing still, resume latency
// from the <resume/> to the worker's CPU time moving again (polled every millisecond from its
// schedstat). Counters in milliseconds: p50, p90 and max of each; the goal for a resume is one
// tick (100 ms).
//
// BM_TestappIdleWakeups: an idle testapp (its worker in 2-second sleeps) in direct mode
// (Arg 0, the runtime's defaults) and in flags mode (Arg 1, as the wrapper runs it). Counters:
// wake-ups per second of the whole process, of the worker and of the timer thread (voluntary
// plus involuntary context switches), and the CPU time per second of each thread in
// microseconds; the goal is at most 11 wake-ups a second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_util.h"
#include "shmem.h"

namespace {

void nap_ms(double ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// testapp in a slot of its own; init data names this process as the client, so no heartbeat
// is needed. Killed at the end of the scope.
class TESTAPP_PROCESS {
public:
    explicit TESTAPP_PROCESS(const std::vector<std::string>& args) {
        if (dir.path().empty()) return;
        slot = dir.path();
        std::ofstream(slot + "/init_data.xml") << "<app_init_data>\n<shm_key>-1</shm_key>\n"
                                               << "<client_pid>" << getpid() << "</client_pid>\n"
                                               << "</app_init_data>\n";
        void* p = nullptr;
        std::string file = slot + "/zelto_mmap_file";
        if (create_shmem_mmap(file.c_str(), sizeof(SHARED_BLOCK), &p)) return;
        block = static_cast<SHARED_BLOCK*>(p);
        std::vector<std::string> argv = {std::string(HAVREL_SIM_BIN_DIR) + "/testapp"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            if (chdir(slot.c_str()) != 0) _exit(126);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char*> v;
            for (std::string& a : argv) v.push_back(&a[0]);
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
    }
    ~TESTAPP_PROCESS() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (block) detach_shmem_mmap(block, sizeof(SHARED_BLOCK));
    }
    TESTAPP_PROCESS(const TESTAPP_PROCESS&) = delete;
    TESTAPP_PROCESS& operator=(const TESTAPP_PROCESS&) = delete;

    // Waits (at most 10 s) for testapp's "started" line.
    bool started() {
        if (pid <= 0 || !block) return false;
        for (int i = 0; i < 1000; i++) {
            if (read_file(slot + "/stderr.txt").find("testapp: started") != std::string::npos) {
                return true;
            }
            nap_ms(10);
        }
        return false;
    }
    // Puts a control message on its channel once the previous one was taken.
    void control(const char* text) {
        for (int i = 0; i < 5000 && !block->control_request.send_msg(text); i++) nap_ms(1);
    }
    // The tids of the process, the worker (the main thread) first.
    std::vector<int> threads() const {
        std::vector<int> tids = {pid};
        for (const std::string& name : dir_names("/proc/" + std::to_string(pid) + "/task")) {
            int tid = atoi(name.c_str());
            if (tid > 0 && tid != pid) tids.push_back(tid);
        }
        return tids;
    }
    // Nanoseconds the thread has run.
    long long cpu_ns(int tid) const {
        std::string text = read_file(task_file(tid, "schedstat"));
        return atoll(text.c_str());
    }
    // Its voluntary plus involuntary context switches.
    long long switches(int tid) const {
        std::istringstream in(read_file(task_file(tid, "status")));
        std::string line;
        long long n = 0;
        while (std::getline(in, line)) {
            if (line.find("voluntary_ctxt_switches:") != std::string::npos) {
                n += atoll(line.substr(line.find(':') + 1).c_str());
            }
        }
        return n;
    }

    pid_t pid = -1;

private:
    std::string task_file(int tid, const char* name) const {
        return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name;
    }
    static std::vector<std::string> dir_names(const std::string& path) {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            }
            closedir(d);
        }
        return names;
    }

    BENCH_DIR dir;
    std::string slot;
    SHARED_BLOCK* block = nullptr;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Seconds until the worker's CPU time stands still (no 0.5 ms of it in 30 ms), from `t0`.
double until_held(TESTAPP_PROCESS& app, double t0) {
    for (;;) {
        double t = monotonic_seconds();
        long long before = app.cpu_ns(app.pid);
        nap_ms(30);
        if (app.cpu_ns(app.pid) - before < 500000) return t - t0;
        if (t - t0 > 10) return t - t0;
    }
}

// Seconds until the worker has run 0.5 ms more than when it was held, from `t0`.
double until_running(TESTAPP_PROCESS& app, double t0, long long held_ns) {
    for (;;) {
        double t = monotonic_seconds();
        if (app.cpu_ns(app.pid) - held_ns > 500000) return t - t0;
        if (t - t0 > 10) return t - t0;
        nap_ms(1);
    }
}

void BM_TestappResumeLatency(benchmark::State& state) {
    for (auto _ : state) {
        TESTAPP_PROCESS app({"--mode", "direct", "--duration", "600", "--burn", "1"});
        if (!app.started()) {
            state.SkipWithError("testapp did not start");
            return;
        }
        std::vector<double> suspends, resumes;
        const int cycles = 30;
        for (int i = 0; i < cycles; i++) {
            app.control("<suspend/>");
            suspends.push_back(until_held(app, monotonic_seconds()));
            // Held for a while that falls on every phase of the runtime's ticks.
            nap_ms(150 + (i * 137) % 1000);
            long long held_ns = app.cpu_ns(app.pid);
            double t0 = monotonic_seconds();
            app.control("<resume/>");
            resumes.push_back(until_running(app, t0, held_ns));
            nap_ms(100 + (i * 53) % 200);
        }
        state.counters["cycles"] = cycles;
        state.counters["resume_p50_ms"] = percentile(resumes, 0.5) * 1000;
        state.counters["resume_p90_ms"] = percentile(resumes, 0.9) * 1000;
        state.counters["resume_max_ms"] = percentile(resumes, 1.0) * 1000;
        state.counters["suspend_p50_ms"] = percentile(suspends, 0.5) * 1000;
        state.counters["suspend_p90_ms"] = percentile(suspends, 0.9) * 1000;
        state.counters["suspend_max_ms"] = percentile(suspends, 1.0) * 1000;
        state.counters["goal_ms"] = 100;
    }
}
BENCHMARK(BM_TestappResumeLatency)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TestappIdleWakeups(benchmark::State& state) {
    bool flags_mode = state.range(0) == 1;
    for (auto _ : state) {
        TESTAPP_PROCESS app({"--mode", flags_mode ? "flags" : "direct", "--duration", "600",
                             "--sleep", "2"});
        if (!app.started()) {
            state.SkipWithError("testapp did not start");
            return;
        }
        nap_ms(1000);
        std::vector<int> tids = app.threads();
        if (tids.size() < 2) {
            state.SkipWithError("testapp has no timer thread");
            return;
        }
        std::map<int, long long> sw0, cpu0;
        for (int tid : tids) {
            sw0[tid] = app.switches(tid);
            cpu0[tid] = app.cpu_ns(tid);
        }
        double t0 = monotonic_seconds();
        nap_ms(6000);
        double seconds = monotonic_seconds() - t0;
        double total = 0;
        for (size_t i = 0; i < tids.size(); i++) {
            int tid = tids[i];
            double wakeups = (app.switches(tid) - sw0[tid]) / seconds;
            double cpu_us = (app.cpu_ns(tid) - cpu0[tid]) / 1000.0 / seconds;
            total += wakeups;
            const char* who = i == 0 ? "worker" : i == 1 ? "timer" : "other";
            state.counters[std::string(who) + "_wakeups_per_s"] += wakeups;
            state.counters[std::string(who) + "_cpu_us_per_s"] += cpu_us;
        }
        state.counters["wakeups_per_s"] = total;
        state.counters["goal_wakeups_per_s"] = 11;
    }
}
BENCHMARK(BM_TestappIdleWakeups)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
