/*
 * Checks how descendants of a process are found, stopped, continued and ended, mostly on real
 * processes. A helper forks a child that forks its own child, and its destructor kills both, so
 * each test starts with a known two-level tree. Because signals take effect some time after they
 * are sent, results are polled with a time limit instead of being read once. Where the code under
 * test waits between signals, a virtual clock is installed so that the wait costs no real time.
 * Some lookups read a fixture tree or a path that does not exist in place of the real process
 * table.
 */
#include "proc_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "clock.h"
#include "test_support.h"
#include "util.h"

namespace {

// A child of this process that has a child of its own; both wait for signals. Ignoring
// SIGTERM, when asked, shows who was sent what.
class FAMILY {
public:
    // The pipe brings back the grandchild's id and also serves as a signal that the family is
    // ready: the constructor returns only after the child has forked and set its SIGTERM handling.
    explicit FAMILY(bool ignore_term = false) {
        if (pipe(fds) != 0) abort();
        child = fork();
        if (child == 0) {
            pid_t g = fork();
            if (g == 0) {
                for (;;) pause();
            }
            // Set after the fork, so the grandchild keeps the default action and still dies of
            // SIGTERM. Set before the write, so no test can send a signal too early.
            if (ignore_term) signal(SIGTERM, SIG_IGN);
            if (write(fds[1], &g, sizeof(g)) != sizeof(g)) _exit(1);
            for (;;) pause();
        }
        if (read(fds[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) grandchild = -1;
        close(fds[0]);
        close(fds[1]);
    }
    ~FAMILY() {
        // The id is -1 when the read failed, and kill with -1 would signal every process this user
        // may signal.
        if (grandchild > 0) kill(grandchild, SIGKILL);
        kill(child, SIGKILL);
        kill(child, SIGCONT);
        // Collects the child so that it does not stay behind as a zombie. The grandchild is not
        // ours to wait for.
        waitpid(child, nullptr, 0);
    }
    pid_t child = -1;
    pid_t grandchild = -1;

private:
    int fds[2];
};

TEST(GetDescendants, ListsChildrenBeforeTheirChildren) {
    FAMILY f;
    ASSERT_GT(f.grandchild, 0);
    // A leftover entry, to show that the list is emptied before it is filled.
    std::vector<int> pids = {12345};
    get_descendants(getpid(), pids);
    auto c = std::find(pids.begin(), pids.end(), f.child);
    auto g = std::find(pids.begin(), pids.end(), f.grandchild);
    ASSERT_NE(pids.end(), c);
    ASSERT_NE(pids.end(), g);
    EXPECT_LT(c, g);
    EXPECT_EQ(pids.end(), std::find(pids.begin(), pids.end(), getpid()));
    EXPECT_EQ(pids.end(), std::find(pids.begin(), pids.end(), 12345));
}

TEST(GetDescendants, FixtureTreeAndUnreadableTable) {
    std::vector<int> pids;
    get_descendants(200, pids, unit_data_path("proc").c_str());
    // Depth first: 203 is a child of 201 and comes before 202, the sibling of 201.
    EXPECT_EQ((std::vector<int>{201, 203, 202}), pids);
    // 600 and 601 name each other as parent. The walk still ends, and the starting process appears
    // in its own list.
    get_descendants(600, pids, unit_data_path("proc").c_str());
    EXPECT_EQ((std::vector<int>{601, 600}), pids);
    // The list still holds the previous result, so an unreadable table has to clear it too.
    get_descendants(1, pids, "/nonexistent");
    EXPECT_TRUE(pids.empty());
}

TEST(SuspendOrResume, StopsAndContinuesEveryDescendant) {
    FAMILY f;
    suspend_or_resume_descendants(false);
    // T is the state of a stopped process; S, checked after resuming, is that of one sleeping in
    // pause.
    EXPECT_TRUE(wait_until([&] { return process_state(f.child) == 'T' && process_state(f.grandchild) == 'T'; }, 5));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(wait_until([&] { return process_state(f.child) == 'S' && process_state(f.grandchild) == 'S'; }, 5));
    EXPECT_EQ(0, suspend_or_resume_process(f.child, false));
    EXPECT_TRUE(wait_until([&] { return process_state(f.child) == 'T'; }, 5));
    EXPECT_EQ(0, suspend_or_resume_process(f.child, true));
}

TEST(KillDescendants, ZeroSendsTermToEveryDescendantAtOnce) {
    FAMILY f;
    kill_descendants(0);
    EXPECT_TRUE(wait_until([&] { return process_gone(f.child) && process_gone(f.grandchild); }, 5));
}

TEST(KillDescendants, NamedChildGetsTermThenWhatIsLeftAfterTheWait) {
    FAMILY f(true);
    // Declared before the object that installs it, so it is destroyed after it.
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    kill_descendants(f.child);
    // The child ignores SIGTERM: the ten waits pass (on the virtual clock), the rest is sent
    // SIGTERM again; its own child is gone.
    EXPECT_GE(clock.total_slept(), 10.0);
    EXPECT_TRUE(wait_until([&] { return process_gone(f.grandchild); }, 5));
    EXPECT_FALSE(process_gone(f.child));
}

TEST(FindDescendantsRaw, ListsChildAndGrandchildWithTheirParents) {
    FAMILY f;
    PROC_LINK links[MAX_RAW_DESCENDANTS];
    int n = find_descendants_raw(getpid(), links, MAX_RAW_DESCENDANTS);
    // At least two, not exactly two, as the test process may have other descendants. For the same
    // reason the loop looks for each link at any position.
    ASSERT_GE(n, 2);
    bool child = false, grandchild = false;
    for (int i = 0; i < n; i++) {
        child |= links[i].pid == f.child && links[i].ppid == getpid();
        grandchild |= links[i].pid == f.grandchild && links[i].ppid == f.child;
        EXPECT_TRUE(link_alive(links[i]));
    }
    EXPECT_TRUE(child && grandchild);
    // The size of the array is a hard limit: with room for one, one is returned although more
    // exist.
    EXPECT_EQ(1, find_descendants_raw(getpid(), links, 1));
    // A table that cannot be read gives -1, which a caller can tell from 0 descendants.
    EXPECT_EQ(-1, find_descendants_raw(getpid(), links, MAX_RAW_DESCENDANTS, "/nonexistent"));
    // Another process that took over the id is not the listed one.
    PROC_LINK other = links[0];
    other.start_time += 1;
    EXPECT_FALSE(link_alive(other));
}

TEST(TerminateDescendants, StoppedDescendantsAreEndedNotLeftStopped) {
    struct CASE {
        bool ignore_term;
    } cases[] = {{false}, {true}};
    for (const CASE& c : cases) {
        FAMILY f(c.ignore_term);
        // A stopped process does not act on SIGTERM until it is continued, so sending that signal
        // alone would leave both in place.
        suspend_or_resume_descendants(false);
        auto stopped = [&] {
            return process_state(f.child) == 'T' && process_state(f.grandchild) == 'T';
        };
        ASSERT_TRUE(wait_until(stopped, 5));
        // The grace is waited on the process clock; a child that ignores SIGTERM gets SIGKILL.
        VIRTUAL_CLOCK clock;
        SCOPED_CLOCK installed(clock);
        terminate_descendants(2);
        EXPECT_TRUE(wait_until([&] { return process_gone(f.child) && process_gone(f.grandchild); }, 5))
            << c.ignore_term << " " << process_state(f.child) << process_state(f.grandchild);
        // The grace is 2 seconds, and the total slept may pass it by a tenth at most.
        EXPECT_LE(clock.total_slept(), 2.1);
    }
}

TEST(AnyProcessExists, OnlyDirectChildrenPass) {
    FAMILY f;
    std::vector<int> grandchild = {f.grandchild};
    // The grandchild is running, yet it does not count because it is not a direct child of this
    // process.
    EXPECT_FALSE(any_process_exists(grandchild));
    std::vector<int> child = {f.child};
    EXPECT_TRUE(any_process_exists(child));
    std::vector<int> none = {};
    EXPECT_FALSE(any_process_exists(none));
}

TEST(KillAll, SendsTermToEach) {
    FAMILY f;
    // kill takes 0 as the caller's own process group and -1 as every process it may signal. Either
    // would reach the child too, so the child still being there at the end shows that both were
    // skipped.
    std::vector<int> pids = {f.grandchild, 0, -1};
    kill_all(pids);
    EXPECT_TRUE(wait_until([&] { return process_gone(f.grandchild); }, 5));
    EXPECT_FALSE(process_gone(f.child));
}

}  // namespace
