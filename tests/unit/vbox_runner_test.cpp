// The real runner, proved on this test binary re-run in child modes instead of VBoxManage.
#include "vbox_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capped_output.h"
#include "error_numbers.h"
#include "test_support.h"

namespace {

// Goes straight to descriptor 1 with no stdio buffer in between. Text is therefore in the pipe
// before a child kills itself or forks; buffered text would be lost on SIGKILL and could be copied
// into a forked process.
void say(const std::string& s) {
    ssize_t unused = write(1, s.data(), s.size());
    (void)unused;
}

// pause() returns after each handled signal, so the loop goes back to waiting. A mode that gets
// here ends by a signal that kills it.
void hang() {
    for (;;) pause();
}

// Each argument after "-q" as "<length>:<text>\n".
CHILD_MODE child_echo("echo", [](int argc, char** argv) {
    // Index 0 is skipped, and index 1 is the "-q" itself, which is why the echo test expects
    // "2:-q" as its first line. The length in front makes an empty argument visible as "0:" and
    // shows where an argument with a line break ends.
    for (int i = 1; i < argc; ++i) {
        say(std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n");
    }
    return 0;
});

// Writes to both output descriptors and ends with a status other than 0 or 1, so the test can tell
// a kept exit status from a general failure.
CHILD_MODE child_both("both", [](int, char**) {
    say("to stdout\n");
    ssize_t unused = write(2, "to stderr\n", 10);
    (void)unused;
    return 3;
});

// Dies by a signal half-way through its progress line.
CHILD_MODE child_killed("killed", [](int, char**) {
    say("0%...10%...");
    // SIGKILL cannot be caught or ignored, so the normal return below is not reached and the
    // parent sees a death by signal.
    kill(getpid(), SIGKILL);
    hang();
    return 0;
});

// Lists the descriptors that are open in the child itself. opendir() adds one of its own, which is
// left out by number; whatever else is listed came through the spawn.
CHILD_MODE child_fds("fds", [](int, char**) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 1;
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (atoi(e->d_name) == own) continue;
        say(std::string(e->d_name) + "\n");
    }
    closedir(d);
    return 0;
});

// Shows three things the runner decides for the tool: the locale, whether other variables pass
// through, and what standard input is. A read result of 0 means end of file, while -1 would mean a
// closed or unreadable descriptor.
CHILD_MODE child_env("env", [](int, char**) {
    const char* v = getenv("LC_ALL");
    say(std::string("LC_ALL=") + (v ? v : "(unset)") + "\n");
    const char* keep = getenv("HAVREL_RUNNER_TEST_KEEP");
    say(std::string("KEEP=") + (keep ? keep : "(unset)") + "\n");
    char c;
    ssize_t n = read(0, &c, 1);
    say("stdin read " + std::to_string(n) + "\n");
    return 0;
});

// 1000 blocks of 1000 bytes are more than a Linux pipe holds by default, so this child can finish
// only if the runner reads while it is still running.
CHILD_MODE child_big("big", [](int, char**) {
    std::string block(1000, 'x');
    block.back() = '\n';
    for (int i = 0; i < 1000; ++i) say(block);
    return 0;
});

// 20 MB as fast as the pipe takes it, then the line that carries the result code.
CHILD_MODE child_flood("flood", [](int, char**) {
    std::string block(65536, 'f');
    block.back() = '\n';
    // 320 blocks of 65536 bytes make 20,971,520 bytes before the final line.
    for (int i = 0; i < 320; ++i) say(block);
    say("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    return 0;
});

// Prints until it is killed.
CHILD_MODE child_endless("endless", [](int, char**) {
    std::string block(4096, 'e');
    block.back() = '\n';
    for (;;) say(block);
    return 0;
});

// The pid goes out before the wait, so the test can look the process up after the runner has ended
// it. SIGTERM keeps its default action here.
CHILD_MODE child_hang("hang", [](int, char**) {
    say(std::to_string(getpid()) + "\n");
    hang();
    return 0;
});

// SIGTERM is ignored before the pid is printed, so whoever has read the pid knows that SIGTERM no
// longer works on this process.
CHILD_MODE child_stubborn("stubborn", [](int, char**) {
    signal(SIGTERM, SIG_IGN);
    say(std::to_string(getpid()) + "\n");
    hang();
    return 0;
});

// A grandchild keeps the pipe open; the child itself ends at once or hangs.
int start_grandchild() {
    // The grandchild inherits the write end of the pipe, so the reader gets no end of file while
    // it lives. A failed fork prints -1, which the tests turn down with their check for a pid
    // above 0.
    pid_t g = fork();
    if (g == 0) {
        signal(SIGTERM, SIG_IGN);
        hang();
    }
    say("grandchild " + std::to_string(g) + "\n");
    return 0;
}
CHILD_MODE child_leaves_grandchild("leaves-grandchild", [](int, char**) {
    start_grandchild();
    say("done\n");
    return 0;
});
CHILD_MODE child_hangs_with_grandchild("hangs-with-grandchild", [](int, char**) {
    start_grandchild();
    hang();
    return 0;
});

// Stays silent for 150 ms, then prints. nanosleep() writes the remaining time back into ts when a
// signal interrupts it, so the loop completes the full delay.
CHILD_MODE child_slow("slow", [](int, char**) {
    struct timespec ts = {0, 150 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
    say("late line\n");
    return 0;
});

// Progress lines with pauses between them longer than the runner's wait slices, as snapshot
// commands print them, then more than a pipe holds at once.
CHILD_MODE child_progress("progress", [](int, char**) {
    for (const char* step : {"0%...", "50%...", "100%\n"}) {
        say(step);
        struct timespec ts = {0, 120 * 1000 * 1000};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    say(std::string(200000, 'p') + "\n");
    return 0;
});

// Builds a runner whose program is this test binary. The leading arguments select the child mode
// and come before the "-q" that the runner adds. Both graces are far below the two-second bounds
// of the tests, so a run that needs them still ends in time.
REAL_VBOX_RUNNER child_runner(const std::string& mode) {
    REAL_VBOX_RUNNER r(self_exe());
    r.leading_args = {"--child", mode};
    r.kill_grace = 0.1;
    r.drain_grace = 0.2;
    return r;
}

// Reads a fresh clock object, so start has to come from REAL_CLOCK as well and not from an
// accelerated clock.
double seconds_since(double start) { return REAL_CLOCK().now() - start; }

// Reads the number right behind the text `after`, or at the start if that is empty: "grandchild
// 4321" with "grandchild " gives 4321. Text that is not found gives 0, which the callers reject as
// a pid.
int first_number(const std::string& s, const std::string& after = "") {
    size_t at = after.empty() ? 0 : s.find(after);
    if (at == std::string::npos) return 0;
    return atoi(s.c_str() + at + after.size());
}

// Dead: no such process, or a zombie waiting for whoever inherited it to reap it.
bool dead(int pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists in
    // this sense, hence the second look through /proc.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain blanks or a ")", so the search
    // is for the last one. The state letter follows after one blank, as in "4321 (a) b) Z". Text
    // without a parenthesis counts as not dead, and a polling caller asks again.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Polls because a signalled process takes a moment to die, and an orphan is reaped by another
// process at a time the test does not control.
bool gone(int pid) {
    return wait_until([pid] { return dead(pid); }, 2.0);
}

// The cases that wait for the tool run twice: learning of its end from a process descriptor,
// and by looking now and then, as on kernels without one.
class VboxRunnerWait : public testing::TestWithParam<bool> {
protected:
    REAL_VBOX_RUNNER runner(const std::string& mode) {
        REAL_VBOX_RUNNER r = child_runner(mode);
        r.use_pidfd = GetParam();
        return r;
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(EndNotice, VboxRunnerWait, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ProcessDescriptor" : "Polling");
                         });

// The arguments hold quotes, a variable, backticks, a pipe sign, an empty string and a line break.
// A shell anywhere on the way would change them. "line\nbreak", for instance, has to come back
// with the length 10.
TEST(VboxRunner, EveryArgumentArrivesWholeAfterDashQ) {
    REAL_VBOX_RUNNER r = child_runner("echo");
    std::vector<std::string> args = {"showvminfo", "my vm \"quoted\" 'single' $HOME `x` ; |",
                                     "", "line\nbreak", "--machinereadable"};
    std::string out;
    VBOX_RUN_RESULT res = r.run(args, 5, out);
    EXPECT_EQ(0, res.status);
    std::string expected = "2:-q\n";
    for (auto& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
    EXPECT_EQ(expected, out);
}

TEST(VboxRunner, StandardErrorIsJoinedAndExitStatusKept) {
    REAL_VBOX_RUNNER r = child_runner("both");
    std::string out;
    VBOX_RUN_RESULT res = r.run({}, 5, out);
    // The run status tells whether the runner could do its work, not what the tool thought of it:
    // a tool that exits with 3 still gives status 0.
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(3, res.exit_status);
    EXPECT_EQ(0, res.exit_signal);
    EXPECT_NE(std::string::npos, out.find("to stdout\n"));
    EXPECT_NE(std::string::npos, out.find("to stderr\n"));

    REAL_VBOX_RUNNER ok = child_runner("echo");
    res = ok.run({"x"}, 5, out);
    EXPECT_EQ(0, res.exit_status);
    EXPECT_EQ(0, res.exit_signal);
}

TEST(VboxRunner, DeathBySignalIsKept) {
    REAL_VBOX_RUNNER r = child_runner("killed");
    std::string out;
    VBOX_RUN_RESULT res = r.run({}, 5, out);
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(SIGKILL, res.exit_signal);
    // The exit status is 0 here too, so a caller that looks only at that field would take a killed
    // tool for a successful one. exit_signal has to be checked as well.
    EXPECT_EQ(0, res.exit_status);
    EXPECT_EQ("0%...10%...", out);
}

TEST(VboxRunner, NoDescriptorLeaksIntoTheTool) {
    // A descriptor opened without close-on-exec, as a careless library would; both the
    // closefrom action and the one-by-one closing of older C libraries must stop it.
    int leaky = open("/dev/null", O_RDONLY);
    // Has to be above the three standard descriptors, otherwise the expected listing would include
    // it. A failed open, -1, stops the test here as well.
    ASSERT_GE(leaky, 3);
    for (bool use_closefrom : {true, false}) {
        REAL_VBOX_RUNNER r = child_runner("fds");
        r.use_closefrom = use_closefrom;
        std::string out;
        EXPECT_EQ(0, r.run({}, 5, out).status) << use_closefrom;
        EXPECT_EQ("0\n1\n2\n", out) << use_closefrom;
    }
    close(leaky);
}

// The spawn's descriptor set-up is kept from run to run; it must follow the pipe when the pipe
// lands on other descriptor numbers, and never let the extra descriptors through.
TEST(VboxRunner, OutputArrivesWhateverDescriptorsThePipeGets) {
    REAL_VBOX_RUNNER r = child_runner("fds");
    std::vector<int> extra;
    // One runner serves all rounds, because the kept set-up lives in it. Each round leaves one
    // more descriptor open, which moves the next pipe to higher numbers.
    for (int round = 0; round < 4; round++) {
        std::string out;
        EXPECT_EQ(0, r.run({}, 5, out).status) << round;
        EXPECT_EQ("0\n1\n2\n", out) << round;
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        extra.push_back(fd);
    }
    // Frees the low numbers again, so the last run tests the move in the other direction.
    for (int fd : extra) close(fd);
    std::string out;
    EXPECT_EQ(0, r.run({}, 5, out).status);
    EXPECT_EQ("0\n1\n2\n", out);
}

TEST(VboxRunner, UntranslatedLocaleAndNullInput) {
    // The German locale must be replaced by C.UTF-8 in the child, since tool messages are matched
    // as English text; the other variable must arrive unchanged.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("HAVREL_RUNNER_TEST_KEEP", "yes", 1);
    REAL_VBOX_RUNNER r = child_runner("env");
    std::string out;
    EXPECT_EQ(0, r.run({}, 5, out).status);
    unsetenv("LC_ALL");
    EXPECT_EQ("LC_ALL=C.UTF-8\nKEEP=yes\nstdin read 0\n", out);
}

TEST_P(VboxRunnerWait, LongOutputIsReadToTheEnd) {
    REAL_VBOX_RUNNER r = runner("big");
    std::string out;
    EXPECT_EQ(0, r.run({}, 5, out).status);
    EXPECT_EQ(1000u * 1000u, out.size());
}

TEST_P(VboxRunnerWait, SlowProgressAndALongEndArriveWhole) {
    REAL_VBOX_RUNNER r = runner("progress");
    std::string out;
    EXPECT_EQ(0, r.run({}, 10, out).status);
    EXPECT_EQ("0%...50%...100%\n" + std::string(200000, 'p') + "\n", out);
}

TEST_P(VboxRunnerWait, FloodOfOutputIsDrainedAndKeptWithinTheCapWithItsEnd) {
    REAL_VBOX_RUNNER r = runner("flood");
    std::string out;
    EXPECT_EQ(0, r.run({}, 30, out).status);
    EXPECT_LE(out.size(), VBOX_OUTPUT_LIMIT);
    EXPECT_EQ(std::string(100, 'f'), out.substr(0, 100));
    const std::string last =
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(last, out.substr(out.size() - last.size()));
    size_t total = 320 * 65536 + last.size();
    size_t kept_tail = VBOX_OUTPUT_LIMIT - 64 - VBOX_OUTPUT_HEAD;
    EXPECT_NE(std::string::npos,
              out.find("\n[... " + std::to_string(total - VBOX_OUTPUT_HEAD - kept_tail) +
                       " bytes of output cut ...]\n"));
}

TEST_P(VboxRunnerWait, EndlessOutputStaysBoundedUntilTheTimeLimit) {
    REAL_VBOX_RUNNER r = runner("endless");
    std::string out;
    VBOX_RUN_RESULT res = r.run({}, 0.5, out);
    EXPECT_EQ(ERR_TIMEOUT, res.status);
    EXPECT_LE(out.size(), VBOX_OUTPUT_LIMIT);
    size_t cut = out.find(" bytes of output cut ...]\n");
    ASSERT_NE(std::string::npos, cut);
    // After the cut line comes the tail: nothing but the endless lines.
    EXPECT_GT(out.size() - cut, 100000u);
    EXPECT_LT(out.find_last_not_of("e\n"), cut + 30);
}

TEST(VboxRunner, ProgramNotFoundCannotStart) {
    REAL_VBOX_RUNNER r("havrel-no-such-program-on-path");
    // Old text in the caller's string must be gone even if nothing was started, or it could pass
    // for output of this run.
    std::string out = "stale";
    VBOX_RUN_RESULT res = r.run({"--version"}, 5, out);
    EXPECT_EQ(ERR_FOPEN, res.status);
    EXPECT_EQ(ENOENT, res.error);
    EXPECT_EQ("", out);
}

TEST_P(VboxRunnerWait, HungToolIsKilledAtItsLimit) {
    // "stubborn" ignores SIGTERM and needs the SIGKILL after the grace.
    for (const char* mode : {"hang", "stubborn"}) {
        REAL_VBOX_RUNNER r = runner(mode);
        std::string out;
        double start = REAL_CLOCK().now();
        VBOX_RUN_RESULT res = r.run({}, 0.2, out);
        double took = seconds_since(start);
        EXPECT_EQ(ERR_TIMEOUT, res.status) << mode;
        EXPECT_GE(took, 0.2) << mode;
        EXPECT_LT(took, 2.0) << mode;
        int pid = first_number(out);
        ASSERT_GT(pid, 0) << mode;
        // Reaped, not left a zombie.
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << mode;
    }
}

TEST_P(VboxRunnerWait, GrandchildHoldingThePipeDoesNotKeepUsReading) {
    REAL_VBOX_RUNNER r = runner("leaves-grandchild");
    std::string out;
    double start = REAL_CLOCK().now();
    VBOX_RUN_RESULT res = r.run({}, 30, out);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(0, res.status);
    EXPECT_NE(std::string::npos, out.find("done\n"));
    int grandchild = first_number(out, "grandchild ");
    ASSERT_GT(grandchild, 0);
    kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone(grandchild));
}

TEST_P(VboxRunnerWait, TimeOutStopsTheWholeProcessGroup) {
    REAL_VBOX_RUNNER r = runner("hangs-with-grandchild");
    std::string out;
    double start = REAL_CLOCK().now();
    VBOX_RUN_RESULT res = r.run({}, 0.2, out);
    EXPECT_EQ(ERR_TIMEOUT, res.status);
    EXPECT_LT(seconds_since(start), 2.0);
    int grandchild = first_number(out, "grandchild ");
    ASSERT_GT(grandchild, 0);
    // It ignored SIGTERM; the group's SIGKILL still reached it.
    EXPECT_TRUE(gone(grandchild));
}

namespace {
// Changed in a signal handler and read by the test, hence the type that the language allows for
// that.
volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }
}  // namespace

TEST_P(VboxRunnerWait, SignalsDuringTheRunLoseNothing) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;  // no SA_RESTART: every wait is interrupted
    struct sigaction old;
    sigaction(SIGALRM, &sa, &old);
    struct itimerval every = {{0, 10000}, {0, 10000}};
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
    REAL_VBOX_RUNNER r = runner("slow");
    std::string out;
    VBOX_RUN_RESULT res = r.run({}, 5, out);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(0, res.status);
    EXPECT_EQ("late line\n", out);
    EXPECT_GT(alarms, 3);
}

namespace {
// The wrapper is asked to stop this long after the test began (monotonic seconds), and never
// before the run's first look, which a slow spawn could otherwise put after it: the stop then
// always comes while the tool is under way.
double stop_at = 0;
int stop_looks = 0;
int stop_after_a_while() { return stop_looks++ > 0 && REAL_CLOCK().now() >= stop_at ? SIGTERM : 0; }
int stopped_already() { return SIGTERM; }
}  // namespace

// A tool that hangs when the wrapper is asked to stop gets a short grace, not its whole limit,
// and is stopped and reaped: the shutdown neither waits for it nor leaves it behind.
TEST_P(VboxRunnerWait, ToolUnderWayWhenTheStopComesIsStoppedAfterAGrace) {
    for (const char* mode : {"hang", "stubborn"}) {
        REAL_VBOX_RUNNER r = runner(mode);
        r.stop_check = stop_after_a_while;
        r.stop_grace = 0.3;
        std::string out;
        double start = REAL_CLOCK().now();
        stop_at = start + 0.2;
        stop_looks = 0;
        VBOX_RUN_RESULT res = r.run({}, 60, out);
        double took = seconds_since(start);
        EXPECT_EQ(ERR_TIMEOUT, res.status) << mode;
        EXPECT_TRUE(res.stopped_early) << mode;
        EXPECT_GE(took, 0.5) << mode;
        EXPECT_LT(took, 3.0) << mode;
        int pid = first_number(out);
        ASSERT_GT(pid, 0) << mode;
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << mode;
    }
}

// The shutdown's own commands (a power-off) start after the stop and run as usual; a tool
// that ends within its grace is not stopped either.
TEST_P(VboxRunnerWait, ToolsAroundTheStopRunToTheirEnd) {
    REAL_VBOX_RUNNER r = runner("slow");
    r.stop_check = stopped_already;
    r.stop_grace = 0.01;
    std::string out;
    VBOX_RUN_RESULT res = r.run({}, 5, out);
    EXPECT_EQ(0, res.status);
    EXPECT_FALSE(res.stopped_early);
    EXPECT_EQ("late line\n", out);

    REAL_VBOX_RUNNER during = runner("slow");
    during.stop_check = stop_after_a_while;
    during.stop_grace = 5;
    stop_at = REAL_CLOCK().now() + 0.05;
    stop_looks = 0;
    out.clear();
    res = during.run({}, 5, out);
    EXPECT_EQ(0, res.status);
    EXPECT_EQ("late line\n", out);
}
