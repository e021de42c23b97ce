// Bytes written into the slot in one hour of supervision while the VM log grows by 1 KiB a
// second, against the log's own growth (goal: at most 1.01 times it plus a few KiB). Each
// simulated second appends to the VM's log and fetches the log as the pass's poll does.
// Counted with the kernel's count of bytes this process wrote (/proc/self/io), less what the
// benchmark itself appended to the source log. Not a timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_process.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

namespace {

// "wchar" of /proc/self/io: bytes passed to write calls; -1 when unreadable.
long long written_so_far() {
    FILE* f = fopen("/proc/self/io", "r");
    if (!f) return -1;
    char line[128];
    long long value = -1;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "wchar: %lld", &value) == 1) break;
    }
    fclose(f);
    return value;
}

void BM_VmLogCopy_BytesWrittenPerHour(benchmark::State& state) {
    BENCH_DIR dir;
    char old_cwd[4096];
    if (dir.path().empty() || !getcwd(old_cwd, sizeof(old_cwd)) || chdir(dir.path().c_str())) {
        state.SkipWithError("no slot directory");
        return;
    }
    const std::string name = "zelto_0123456789abcdef";
    mkdir(name.c_str(), 0755);
    mkdir((name + "/Logs").c_str(), 0755);
    const std::string source = name + "/Logs/VBox.log";
    SCRIPTED_VBOX_RUNNER runner;
    VBOX_VM vm(&runner);
    vm.vm_registered_name = name;
    vm.vm_name = name;
    double growth = 0, written = 0;
    for (auto _ : state) {
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        std::string text;
        long long before = written_so_far();
        long long appended = 0;
        for (int second = 0; second < 3600; second++) {
            // About 1 KiB of ordinary log lines (no guest lines, which would be echoed).
            std::string lines;
            char line[128];
            while (lines.size() < 1000) {
                snprintf(line, sizeof(line), "%02d:%02d:%02d.%06d VMM: a line of the VM log\n",
                         second / 3600, second / 60 % 60, second % 60,
                         static_cast<int>(lines.size()));
                lines += line;
            }
            if (write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) break;
            appended += static_cast<long long>(lines.size());
            vm.get_vm_log(text, true);
        }
        long long after = written_so_far();
        close(fd);
        growth = static_cast<double>(appended);
        written = static_cast<double>(after - before - appended);
        remove(source.c_str());
        remove("VBox.log");
        vm.log_copies.clear();
    }
    if (chdir(old_cwd) != 0) perror("chdir");
    state.counters["log_growth_bytes"] = growth;
    state.counters["slot_bytes_written"] = written;
    state.counters["ratio"] = growth > 0 ? written / growth : 0;
    state.counters["goal"] = 1.01;
}
BENCHMARK(BM_VmLogCopy_BytesWrittenPerHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
