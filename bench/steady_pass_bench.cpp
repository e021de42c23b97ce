// A whole steady supervision pass on the real runner and the simulated VirtualBox (a VM
// started by the stand-in and running), against the floor: a bare posix_spawn of the same
// tool with the same arguments, its output read to the end. Both alternate in one loop, inside
// this process: the pacing sleep runs on a virtual clock and there is no timer thread and no
// SIGALRM, so this measures the pass's own work, not what the running program costs (that is
// havrel_running_cost, bench/running/). The pass count includes the every-tenth-pass work (the
// VM's CPU time, the trigger files).
//
// Counters: wall time per pass and per bare run and their ratio (goal <= 1.2), the CPU time of
// this process per pass and per bare run, and the CPU time of the tool each one started.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "app_ipc.h"
#include "bench_client.h"
#include "bench_process.h"
#include "bench_util.h"
#include "clock.h"
#include "havrel.h"
#include "runtime_state.h"
#include "shmem.h"
#include "supervisor.h"
#include "vbox.h"

namespace {

double children_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}
double own_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// The simulated VirtualBox with one running VM in a slot of its own; the slot is the
// working directory while it lives.
class RUNNING_VM {
public:
    const std::string name = "zelto_0123456789abcdef";
    bool ok = false;

    RUNNING_VM() {
        if (dir.path().empty()) return;
        if (!getcwd(old_cwd, sizeof(old_cwd))) old_cwd[0] = 0;
        slot = dir.path() + "/slot";
        std::string home = dir.path() + "/vbox-home";
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        setenv("PATH", (std::string(HAVREL_SIM_BIN_DIR) + ":" + old_path).c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        if (chdir(slot.c_str()) != 0) return;
        FILE* f = fopen("vm_image.vdi", "w");
        if (!f) return;
        fputs("log benchmark guest booted\nsleep 100000\n", f);
        fclose(f);
        tool({"createvm", "--name", name, "--basefolder", slot, "--register"});
        tool({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"});
        tool({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"});
        tool({"startvm", name, "--type", "headless"});
        // The VM comes up through "starting"; wait for it, within bounds.
        for (int i = 0; i < 200 && !ok; i++) {
            ok = tool({"showvminfo", name, "--machinereadable"}).find("VMState=\"running\"") !=
                 std::string::npos;
            if (!ok) usleep(50000);
        }
    }
    ~RUNNING_VM() {
        tool({"controlvm", name, "poweroff"});
        tool({"unregistervm", name, "--delete"});
        if (old_cwd[0] && chdir(old_cwd) != 0) perror("chdir");
        setenv("PATH", old_path.c_str(), 1);
    }
    static std::string tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"VBoxManage", "-q"});
        return spawn_and_read(args);
    }

private:
    BENCH_DIR dir;
    std::string slot, old_path;
    char old_cwd[4096];
};

void BM_PassWorkInProcess_RealRunnerVsBareSpawn(benchmark::State& state) {
    RUNNING_VM sim;
    if (!sim.ok) {
        state.SkipWithError("the simulated VM did not start");
        return;
    }
    BENCH_CLIENT client;

    VBOX_VM vm;  // the real runner
    vm.vm_registered_name = sim.name;
    vm.vm_name = sim.name;
    vm.online = true;
    vm.trickle_trigger_files = {"result.xml"};
    vm.completion_trigger_file = "done.txt";
    vm.minimum_checkpoint_interval = 1e12;
    vm.get_vm_process_id();
    APP_INIT_DATA aid;
    aid.checkpoint_period = 60;
    elapsed_time = 0;
    zelto_status.suspended = 0;
    SUPERVISOR_STATE s = initial_supervisor_state(0, 0);
    const std::vector<std::string> bare = {"VBoxManage", "-q", "showvminfo", sim.name,
                                           "--machinereadable"};

    char buf[MSG_CHANNEL_TEXT_SIZE];
    RATIO wall;
    double pass_cpu = 0, bare_cpu = 0, pass_child = 0, bare_child = 0;
    long n = 0;
    for (auto _ : state) {
        double c0 = own_cpu_seconds(), k0 = children_cpu_seconds();
        wall.measure_work([&] {
            ENDING ending = supervision_pass(s, vm, aid);
            benchmark::DoNotOptimize(ending);
        });
        double c1 = own_cpu_seconds(), k1 = children_cpu_seconds();
        wall.measure_floor([&] { benchmark::DoNotOptimize(spawn_and_read(bare)); });
        double c2 = own_cpu_seconds(), k2 = children_cpu_seconds();
        pass_child += k1 - k0;
        bare_child += k2 - k1;
        pass_cpu += c1 - c0;
        bare_cpu += c2 - c1;
        n++;
        client.block.app_status.get_msg(buf);  // the client takes the status
    }
    wall.report(state, 1.2);
    if (n) {
        state.counters["own_cpu_pass_us"] = pass_cpu / n * 1e6;
        state.counters["own_cpu_bare_us"] = bare_cpu / n * 1e6;
        state.counters["tool_cpu_pass_us"] = pass_child / n * 1e6;
        state.counters["tool_cpu_bare_us"] = bare_child / n * 1e6;
    }
    state.counters["passes"] = static_cast<double>(s.pass_count - 1);
    zelto_runtime::app_client_shm = nullptr;
    zelto_runtime::reset_for_test();
}
BENCHMARK(BM_PassWorkInProcess_RealRunnerVsBareSpawn)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
