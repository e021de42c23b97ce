// The cost of supervising a running job: one supervision pass, with VirtualBox answered by a
// scripted runner and the pacing sleep on a virtual clock, so what is measured is the wrapper's
// own work per second of the job (a real VBoxManage query adds what the tool itself costs).
// Passes run in sequence, so the average includes the every-tenth-pass work (the VM's CPU time
// from the process table, the trigger files).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app_ipc.h"
#include "bench_client.h"
#include "clock.h"
#include "havrel.h"
#include "runtime_state.h"
#include "shmem.h"
#include "supervisor.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The passes log what a job's log would hold (status reports, state changes); that is not the
// benchmark's output, so standard error goes to /dev/null while they run.
class QUIET_STDERR {
public:
    QUIET_STDERR() {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
        if (null_fd >= 0) close(null_fd);
    }
    ~QUIET_STDERR() {
        fflush(stderr);
        if (saved < 0) return;
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    QUIET_STDERR(const QUIET_STDERR&) = delete;
    QUIET_STDERR& operator=(const QUIET_STDERR&) = delete;

private:
    int saved = -1;
};

// A slot directory made current for the benchmark, with the VM's log in place.
class BENCH_SLOT {
public:
    explicit BENCH_SLOT(const std::string& vm_name) {
        char tmpl[] = "/tmp/havrel_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        if (!getcwd(old_cwd, sizeof(old_cwd))) old_cwd[0] = 0;
        if (dir.empty() || chdir(dir.c_str()) != 0) abort();
        mkdir(vm_name.c_str(), 0755);
        mkdir((vm_name + "/Logs").c_str(), 0755);
        FILE* f = fopen((vm_name + "/Logs/VBox.log").c_str(), "w");
        if (f) {
            for (int i = 0; i < 100; i++) fprintf(f, "00:00:%02d.000000 Some VM log line %d\n", i % 60, i);
            fputs("00:00:00.553884 Process ID: 4711\n", f);
            fclose(f);
        }
        mkdir("shared", 0755);
    }
    ~BENCH_SLOT() {
        if (old_cwd[0] && chdir(old_cwd) != 0) perror("chdir");
        if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string dir;
    char old_cwd[4096];
};

void run_passes(benchmark::State& state, bool client_suspended) {
    const std::string name = "zelto_0123456789abcdef";
    BENCH_SLOT slot(name);
    BENCH_CLIENT client;

    SCRIPTED_VBOX_RUNNER runner;
    runner.expect({"showvminfo", name, "--machinereadable"},
                  "name=\"" + name + "\"\nVMState=\"" +
                      std::string(client_suspended ? "paused" : "running") + "\"\n",
                  -1);
    VBOX_VM vm(&runner);
    vm.vm_registered_name = name;
    vm.vm_name = name;
    vm.online = true;
    vm.trickle_trigger_files = {"result.xml"};
    vm.completion_trigger_file = "done.txt";
    APP_INIT_DATA aid;
    aid.checkpoint_period = 60;
    elapsed_time = 0;
    zelto_status.suspended = client_suspended;
    SUPERVISOR_STATE s = initial_supervisor_state(0, 0);
    // Far off, so no snapshot is taken while measuring.
    vm.minimum_checkpoint_interval = 1e12;

    char buf[MSG_CHANNEL_TEXT_SIZE];
    QUIET_STDERR quiet;
    for (auto _ : state) {
        ENDING ending = supervision_pass(s, vm, aid);
        benchmark::DoNotOptimize(ending);
        client.block.app_status.get_msg(buf);  // the client takes the status
    }
    state.counters["passes"] = static_cast<double>(s.pass_count - 1);
    // The block and its handle live on this stack, not with the runtime.
    zelto_runtime::app_client_shm = nullptr;
    zelto_runtime::reset_for_test();
}

void BM_SupervisionPassRunning(benchmark::State& state) { run_passes(state, false); }
void BM_SupervisionPassSuspended(benchmark::State& state) { run_passes(state, true); }

}  // namespace

BENCHMARK(BM_SupervisionPassRunning)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SupervisionPassSuspended)->Unit(benchmark::kMicrosecond);
