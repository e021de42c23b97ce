// The CPU time of a process tree (the VM's, every tenth pass): the product's subtree sum
// against the floor, a direct walk of the same tree through /proc/<pid>/task/<pid>/children
// written the plainest way, and against the whole-table sum it replaces. The tree is this
// benchmark's own: a process with four children, one of which has two of its own, all idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "procinfo.h"

namespace {

[[noreturn]] void idle() {
    for (;;) pause();
}

// The root of the tree; its descendants end with it (they are killed as a group).
class IDLE_TREE {
public:
    pid_t root = -1;
    IDLE_TREE() {
        int ready[2];
        if (pipe(ready) != 0) return;
        root = fork();
        if (root == 0) {
            setpgid(0, 0);
            for (int i = 0; i < 4; i++) {
                if (fork() == 0) {
                    if (i == 0) {
                        for (int k = 0; k < 2; k++) {
                            if (fork() == 0) idle();
                        }
                    }
                    if (i == 0) {
                        // Tell the parent the deepest level is there.
                        if (write(ready[1], "x", 1) < 0) _exit(1);
                    }
                    idle();
                }
            }
            idle();
        }
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) root = -1;
        close(ready[0]);
        usleep(20000);
    }
    ~IDLE_TREE() {
        if (root > 0) {
            kill(-root, SIGKILL);
            kill(root, SIGKILL);
            waitpid(root, nullptr, 0);
        }
    }
};

// The floor: stat and children of each process, read with open/read, summed recursively.
double direct_walk(int pid) {
    char path[64], buf[4096];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                     &stime) != 2) {
        return 0;
    }
    double total = double(utime + stime) / sysconf(_SC_CLK_TCK);
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", pid, pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return total;
    n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return total;
    buf[n] = 0;
    for (char* s = buf; *s;) {
        char* end;
        long child = strtol(s, &end, 10);
        if (end == s) break;
        total += direct_walk(static_cast<int>(child));
        s = end;
    }
    return total;
}

void BM_TreeCpu_SubtreeVsDirectWalk(benchmark::State& state) {
    IDLE_TREE tree;
    double check = -1;
    if (tree.root <= 0 || !process_subtree_cpu_time(tree.root, "/proc", check)) {
        state.SkipWithError("no process tree, or no lists of children on this kernel");
        return;
    }
    PINNED_TO_ONE_CPU pinned;
    RATIO ratio;
    double a = 0, b = 0;
    for (auto _ : state) {
        ratio.measure_work([&] { a = process_tree_cpu_time(tree.root); });
        ratio.measure_floor([&] { b = direct_walk(tree.root); });
    }
    ratio.report(state, 1.5);
    state.counters["same_result"] = a == b;
}
BENCHMARK(BM_TreeCpu_SubtreeVsDirectWalk)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// What the subtree walk replaced: the whole table, read every tenth pass. Its cost grows with
// the host's process count; the ratio here is table / subtree on this host.
void BM_TreeCpu_WholeTableVsSubtree(benchmark::State& state) {
    IDLE_TREE tree;
    if (tree.root <= 0) {
        state.SkipWithError("no process tree");
        return;
    }
    PINNED_TO_ONE_CPU pinned;
    RATIO ratio;
    for (auto _ : state) {
        ratio.measure_work([&] { benchmark::DoNotOptimize(process_table_cpu_time(tree.root, "/proc")); });
        ratio.measure_floor([&] { benchmark::DoNotOptimize(process_tree_cpu_time(tree.root)); });
    }
    ratio.report(state, 0);  // no goal: it only shows what was saved
    PROC_MAP table;
    procinfo_setup(table);
    state.counters["host_processes"] = static_cast<double>(table.size());
}
BENCHMARK(BM_TreeCpu_WholeTableVsSubtree)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
