#include "procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

const std::string fixture = unit_data_path("proc");
const double tick = 1.0 / sysconf(_SC_CLK_TCK);
const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

PROC_MAP fixture_table() {
    PROC_MAP table;
    EXPECT_EQ(0, procinfo_setup(table, fixture.c_str(), 100));
    return table;
}

TEST(ProcinfoParse, StatLineGivesEveryFieldInItsUnit) {
    PROCINFO p;
    const char* line =
        "200 (VBoxHeadless) S 1 200 200 0 -1 4194560 1000 0 7 0 72350 100 0 0 20 0 1 0 12345 "
        "1073741824 1000 18446744073709551615\n";
    ASSERT_TRUE(procinfo_parse_stat(line, p, 100, 4096));
    EXPECT_EQ(200, p.pid);
    EXPECT_EQ(1, p.parent_pid);
    EXPECT_STREQ("VBoxHeadless", p.command);
    EXPECT_EQ(7u, p.page_ins);
    // 12 minutes and 3.50 seconds of user time.
    EXPECT_DOUBLE_EQ(723.5, p.user_time);
    EXPECT_DOUBLE_EQ(1.0, p.kernel_time);
    EXPECT_DOUBLE_EQ(1073741824.0, p.virtual_size);
    EXPECT_DOUBLE_EQ(1000.0 * 4096, p.resident_size);
    EXPECT_FALSE(p.is_low_priority);
}

TEST(ProcinfoParse, CommandMayHoldBlanksAndParentheses) {
    PROCINFO p;
    ASSERT_TRUE(procinfo_parse_stat(
        "5 (a (b) c) S 4 5 5 0 -1 0 0 0 0 0 1 2 0 0 30 10 1 0 1 100 2 0\n", p, 100, 4096));
    EXPECT_STREQ("a (b) c", p.command);
    EXPECT_EQ(4, p.parent_pid);
    EXPECT_TRUE(p.is_low_priority);
}

TEST(ProcinfoParse, RefusesWhatIsNotAStatLine) {
    PROCINFO p;
    EXPECT_FALSE(procinfo_parse_stat("garbage", p, 100, 4096));
    EXPECT_FALSE(procinfo_parse_stat("12 (short) S 1 2\n", p, 100, 4096));
    EXPECT_FALSE(procinfo_parse_stat("(x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n", p,
                                     100, 4096));
}

TEST(ProcinfoSetup, FixtureTreeIsReadWithParentLinks) {
    PROC_MAP table = fixture_table();
    // Only numbered directories with a readable stat line count.
    EXPECT_EQ(11u, table.size());
    EXPECT_EQ(0u, table.count(700));
    EXPECT_EQ(0u, table.count(800));
    EXPECT_EQ(0u, table.count(801));
    EXPECT_EQ((std::vector<int>{100, 200, 900}), table[1].children);
    EXPECT_EQ((std::vector<int>{201, 202}), table[200].children);
    EXPECT_EQ((std::vector<int>{203}), table[201].children);
    // The parent of 500 is missing: no link, but 500's own child is linked to it.
    EXPECT_EQ((std::vector<int>{501}), table[500].children);
    EXPECT_EQ(255u, strlen(table[900].command));
    EXPECT_TRUE(table[100].is_client_process);   // own id given to the reader, "Zelto" in it
    EXPECT_FALSE(table[200].is_client_process);
    EXPECT_TRUE(table[202].is_low_priority);
    EXPECT_DOUBLE_EQ(723.5 * 100 * tick + 100 * tick, table[200].user_time + table[200].kernel_time);
}

TEST(ProcinfoSetup, MissingRootIsAnError) {
    PROC_MAP table;
    EXPECT_EQ(ERR_FOPEN, procinfo_setup(table, "/nonexistent/proc", 1));
    EXPECT_TRUE(table.empty());
}

TEST(ProcinfoApp, TreeSumsCpuAndTakesTheLargestMemory) {
    PROC_MAP table = fixture_table();
    PROCINFO total;
    total.pid = 200;
    procinfo_app(total, nullptr, table, "helper");
    double cpu = (72350 + 100 + 1000 + 500 + 10 + 0 + 5 + 5) * tick;
    EXPECT_NEAR(cpu, total.user_time + total.kernel_time, 1e-9);
    // The process's own memory plus the largest single descendant.
    EXPECT_DOUBLE_EQ(1073741824.0, total.virtual_size);
    EXPECT_DOUBLE_EQ(2000 * page, total.resident_size);
    EXPECT_TRUE(table[203].is_client_process);
    EXPECT_TRUE(table[201].counted);
    EXPECT_FALSE(table[100].counted);
}

TEST(ProcinfoApp, ProcessReachedTwiceIsCountedOnce) {
    PROC_MAP table = fixture_table();
    PROCINFO total;
    total.pid = 200;
    // 201 is listed and also a child of 200: its tree must not count twice, and 200's other
    // child (202) must still count.
    std::vector<int> others = {201};
    procinfo_app(total, &others, table, nullptr);
    double cpu = (72350 + 100 + 1000 + 500 + 10 + 0 + 5 + 5) * tick;
    EXPECT_NEAR(cpu, total.user_time + total.kernel_time, 1e-9);
}

TEST(ProcinfoApp, CycleOfParentsEnds) {
    PROC_MAP table = fixture_table();
    PROCINFO total;
    total.pid = 600;
    procinfo_app(total, nullptr, table, nullptr);
    EXPECT_NEAR(3 * tick, total.user_time, 1e-9);
}

TEST(ProcinfoNonZelto, LeavesOutClientLowPriorityAndVirtualBoxService) {
    PROC_MAP table = fixture_table();
    PROCINFO total;
    total.user_time = 99;
    procinfo_non_zelto(total, table);
    double user = 0;
    for (auto& e : table) {
        if (e.first != 100 && e.first != 202) user += e.second.user_time;
    }
    EXPECT_NEAR(user, total.user_time, 1e-9);
}

TEST(ProcessTreeCpuTime, FixtureAndUnknownProcess) {
    EXPECT_NEAR((1000 + 500 + 5 + 5) * tick, process_tree_cpu_time(201, fixture.c_str()), 1e-9);
    EXPECT_EQ(0, process_tree_cpu_time(4242, fixture.c_str()));
    EXPECT_EQ(0, process_tree_cpu_time(1, "/nonexistent/proc"));
}

// A /proc-like tree made for one test: stat files and, when `children` is set, the
// per-thread lists of children the kernel keeps.
class PROC_TREE {
public:
    TEMP_DIR dir;
    struct PROC {
        int pid, ppid;
        long utime, stime;
        std::vector<std::pair<int, std::string>> threads;  // thread id, its children file
    };
    void add(const PROC& p, bool children = true) {
        std::string base = dir.file(std::to_string(p.pid));
        mkdir(base.c_str(), 0755);
        long nthreads = p.threads.empty() ? 1 : static_cast<long>(p.threads.size());
        write_text(base + "/stat", std::to_string(p.pid) + " (proc " + std::to_string(p.pid) +
                                       ") S " + std::to_string(p.ppid) +
                                       " 1 1 0 -1 0 0 0 0 0 " + std::to_string(p.utime) + " " +
                                       std::to_string(p.stime) + " 0 0 20 0 " +
                                       std::to_string(nthreads) + " 0 1 1000 10 0\n");
        if (!children) return;
        mkdir((base + "/task").c_str(), 0755);
        auto threads = p.threads;
        if (threads.empty()) threads.push_back({p.pid, ""});
        for (auto& t : threads) {
            std::string task = base + "/task/" + std::to_string(t.first);
            mkdir(task.c_str(), 0755);
            write_text(task + "/children", t.second);
        }
    }
    const char* root() const { return dir.path().c_str(); }
};

// The VM process has three threads; its children hang off two of them, one child has
// children of its own, one listed child has ended, and the host has other processes.
void add_vm_tree(PROC_TREE& t, bool children) {
    t.add({1, 0, 7, 7, {}}, children);
    t.add({50, 1, 300, 30, {}}, children);  // unrelated
    t.add({200, 1, 1000, 500, {{200, "210 "}, {201, ""}, {202, "211 299 "}}}, children);
    t.add({210, 200, 20, 2, {{210, "220 221 "}}}, children);
    t.add({211, 200, 40, 4, {}}, children);
    t.add({220, 210, 3, 0, {}}, children);
    t.add({221, 210, 0, 1, {}}, children);
}
const double VM_TREE_TICKS = 1000 + 500 + 20 + 2 + 40 + 4 + 3 + 0 + 0 + 1;

TEST(ProcessSubtreeCpuTime, EqualsTheWholeTableSum) {
    PROC_TREE t;
    add_vm_tree(t, true);
    double subtree = -1;
    ASSERT_TRUE(process_subtree_cpu_time(200, t.root(), subtree));
    EXPECT_NEAR(VM_TREE_TICKS * tick, subtree, 1e-9);
    EXPECT_NEAR(process_table_cpu_time(200, t.root()), subtree, 1e-9);
    EXPECT_NEAR(subtree, process_tree_cpu_time(200, t.root()), 1e-9);
    // Part of the tree, and a process that is not running.
    ASSERT_TRUE(process_subtree_cpu_time(210, t.root(), subtree));
    EXPECT_NEAR((20 + 2 + 3 + 1) * tick, subtree, 1e-9);
    ASSERT_TRUE(process_subtree_cpu_time(4242, t.root(), subtree));
    EXPECT_EQ(0, subtree);
    EXPECT_EQ(0, process_tree_cpu_time(4242, t.root()));
}

TEST(ProcessSubtreeCpuTime, ReadsTheChildListsNotTheTable) {
    PROC_TREE t;
    add_vm_tree(t, true);
    // Claims the VM process as its parent, but the kernel's lists do not hold it: only the
    // table walk, which goes by the parent field, would count it.
    t.add({230, 200, 5000, 0, {}}, true);
    double subtree = 0;
    ASSERT_TRUE(process_subtree_cpu_time(200, t.root(), subtree));
    EXPECT_NEAR(VM_TREE_TICKS * tick, subtree, 1e-9);
    EXPECT_NEAR((VM_TREE_TICKS + 5000) * tick, process_table_cpu_time(200, t.root()), 1e-9);
}

TEST(ProcessSubtreeCpuTime, ChildNamedTwiceIsCountedOnce) {
    PROC_TREE t;
    t.add({200, 1, 100, 0, {{200, "210 "}, {201, "210 "}}});
    t.add({210, 200, 10, 0, {{210, "200 "}}});  // and a list that leads back to the top
    double subtree = 0;
    ASSERT_TRUE(process_subtree_cpu_time(200, t.root(), subtree));
    EXPECT_NEAR(110 * tick, subtree, 1e-9);
}

TEST(ProcessSubtreeCpuTime, KernelWithoutChildListsFallsBackToTheTable) {
    PROC_TREE t;
    add_vm_tree(t, false);
    double subtree = -1;
    EXPECT_FALSE(process_subtree_cpu_time(200, t.root(), subtree));
    EXPECT_EQ(0, subtree);
    EXPECT_NEAR(VM_TREE_TICKS * tick, process_tree_cpu_time(200, t.root()), 1e-9);
}

// ---------------------------------------------------------------- real processes

double process_cpu() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void burn(double seconds) {
    double until = process_cpu() + seconds;
    volatile double x = 1;
    while (process_cpu() < until) x = x * 1.0000001 + 1e-9;
}

// Burns CPU in itself and in a child of its own, then waits to be killed.
int child_burn_tree(int, char** argv) {
    double seconds = atof(argv[1]);
    pid_t grandchild = fork();
    if (grandchild == 0) {
        burn(seconds);
        write_text("grandchild_done", std::to_string(getpid()));
        for (;;) pause();
    }
    burn(seconds);
    write_text("child_done", std::to_string(getpid()));
    for (;;) pause();
}
CHILD_MODE child_burn_tree_mode("burn_tree", child_burn_tree);

TEST(ProcessTreeCpuTime, SumsARealProcessAndItsChild) {
    TEMP_DIR dir;
    std::vector<std::string> argv = child_command("burn_tree", {"0.2"});
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    bool done = wait_until(
        [&] {
            return !read_text(dir.file("child_done")).empty() &&
                   !read_text(dir.file("grandchild_done")).empty();
        },
        20);
    int grandchild = done ? std::stoi(read_text(dir.file("grandchild_done"))) : 0;
    double tree = process_tree_cpu_time(child);
    // Both are idle now, so the two ways of summing see the same times.
    double subtree = -1;
    bool listed = process_subtree_cpu_time(child, "/proc", subtree);
    double table = process_table_cpu_time(child, "/proc");
    double own = linux_cpu_time(child);
    double other = linux_cpu_time(grandchild);
    if (grandchild > 0) kill(grandchild, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(done);
    EXPECT_GE(tree, 0.35);
    EXPECT_NEAR(own + other, tree, 0.05);
    EXPECT_GT(tree, own + 0.1);
    // A kernel without lists of children leaves the table alone to compare with.
    if (listed) {
        EXPECT_NEAR(table, subtree, 1e-9);
    }
    EXPECT_NEAR(table, tree, 1e-9);
}

TEST(ProcinfoSetup, RealTableHoldsThisProcessAsTheClientsOwn) {
    PROC_MAP table;
    ASSERT_EQ(0, procinfo_setup(table));
    auto self = table.find(getpid());
    ASSERT_NE(table.end(), self);
    EXPECT_TRUE(self->second.is_client_process);
    EXPECT_EQ(getppid(), self->second.parent_pid);
    EXPECT_GT(self->second.resident_size, 0);
    EXPECT_GT(self->second.virtual_size, self->second.resident_size);
}

}  // namespace
