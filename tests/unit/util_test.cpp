/*
 * Checks the time, file, process and averaging helpers against a virtual clock, temporary files
 * and real child processes. SCOPED_CLOCK puts a VIRTUAL_CLOCK in place of the process clock for
 * one scope, so long sleeps are measured by what the clock recorded instead of being waited out.
 * The CHILD_MODE handlers are what the started children run: a test builds the command with
 * child_command, turns it into pointers with argv_of, starts it with run_program and collects it
 * with get_exit_status. Parent and child signal each other through marker files in a TEMP_DIR.
 */
#include "util.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "filesys.h"
#include "test_support.h"

namespace {

// The handler finds its first argument at argv[1], although the full command has two entries
// before it. That is why run_program is given a count of 3 for one argument and 5 for three.
CHILD_MODE child_exit("exit", [](int, char** argv) { return atoi(argv[1]); });

CHILD_MODE child_pwd("pwd", [](int, char** argv) {
    char buf[1024];
    if (!getcwd(buf, sizeof(buf))) return 2;
    write_text(argv[1], buf);
    return 0;
});

// Holds the lock on a file until told to let go: "<lock file> <ready marker> <release marker>".
CHILD_MODE child_hold_lock("hold-lock", [](int, char** argv) {
    // The lock object lives until the handler returns, so the file stays locked during the wait.
    // Exit codes 3 and 4 tell a failed lock from a release marker that did not appear within 20
    // seconds, and that limit also keeps a failed test from leaving the child behind.
    FILE_LOCK lock;
    if (lock.lock(argv[1])) return 3;
    write_text(argv[2], "locked");
    return wait_until([&] { return file_present(argv[3]); }, 20) ? 0 : 4;
});

// The pointers refer to the strings inside args, so args has to outlive the result, and argv must
// be built again after args is reassigned. The closing null pointer is what execv needs to find
// the end.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

// A signal handler writes this while the test reads it, hence the volatile sig_atomic_t.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

}  // namespace

TEST(Dtime, IsTheWallTimeOfTheProcessClock) {
    VIRTUAL_CLOCK clock(1700000000.25);
    SCOPED_CLOCK installed(clock);
    EXPECT_DOUBLE_EQ(1700000000.25, dtime());
    clock.advance(90000);
    EXPECT_DOUBLE_EQ(1700090000.25, dtime());
    // 1700090000 s = 19676 days and 83600 s.
    EXPECT_DOUBLE_EQ(19676.0 * 86400, dday());
}

TEST(Dtime, RealClockAgreesWithTheSystemTime) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // No virtual clock is installed here. The one-second tolerance covers the time between the two
    // readings.
    EXPECT_NEAR(tv.tv_sec + tv.tv_usec / 1e6, dtime(), 1.0);
}

TEST(ZeltoSleep, SleepsWholeSecondsThenTheFractionAndEndsTenMillisecondsEarly) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    zelto_sleep(2.5);
    ASSERT_EQ(2u, clock.naps().size());
    EXPECT_DOUBLE_EQ(2, clock.naps()[0]);
    EXPECT_NEAR(0.49, clock.naps()[1], 1e-6);
    EXPECT_NEAR(2.49, clock.elapsed(), 1e-6);
}

TEST(ZeltoSleep, KeepsSleepingWhenSignalsCutEveryNapShort) {
    VIRTUAL_CLOCK clock;
    // With naps cut off after 0.1 s, reaching 0.99 s takes at least ten of them, because nine give
    // only 0.9 s. The 1e-9 margins absorb the rounding of the summed naps.
    clock.interrupt_every(0.1);
    SCOPED_CLOCK installed(clock);
    zelto_sleep(1.0);
    EXPECT_GE(clock.elapsed(), 0.99 - 1e-9);
    EXPECT_LT(clock.elapsed(), 1.0 + 1e-9);
    EXPECT_GE(clock.naps().size(), 10u);
}

TEST(ZeltoSleep, ZeroNegativeAndNanReturnAtOnce) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    zelto_sleep(0);
    zelto_sleep(-3);
    // A comparison with NaN is false, so a loop that waits for the remaining time to fall to zero
    // would not end on its own.
    zelto_sleep(std::nan(""));
    EXPECT_EQ(0, clock.elapsed());
}

TEST(ZeltoSleep, RealSleepOutlastsSigalrmEveryTenthOfASecond) {
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count_alarm;  // no SA_RESTART: every tick interrupts the system sleep
    sigemptyset(&sa.sa_mask);
    // The handler must be in place before the timer starts, because the default action of SIGALRM
    // ends the process. For the same reason the timer is switched off below before the old handler
    // comes back.
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old_sa));
    struct itimerval tick = {{0, 100000}, {0, 100000}}, old_tick;
    alarms = 0;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &tick, &old_tick));
    REAL_CLOCK real;
    double start = real.now();
    zelto_sleep(0.3);
    double slept = real.now() - start;
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    // Ticks at 0.1 s and 0.2 s both fall inside a sleep of at least 0.29 s.
    EXPECT_GE(alarms, 2);
    EXPECT_GE(slept, 0.29);
    EXPECT_LT(slept, 0.5);
}

TEST(ReadFile, HeadOrTailWithinTheLimit) {
    TEMP_DIR dir;
    write_text(dir.file("f"), "0123456789abcdefghijklmno");  // 25 bytes
    std::string out;
    // The last argument picks the end of the file: with 25 bytes and a limit of 10, the tail
    // starts at offset 15, the letter f.
    EXPECT_EQ(0, read_file_string(dir.file("f").c_str(), out, 10, true));
    EXPECT_EQ("fghijklmno", out);
    EXPECT_EQ(0, read_file_string(dir.file("f").c_str(), out, 10, false));
    EXPECT_EQ("0123456789", out);
    EXPECT_EQ(0, read_file_string(dir.file("f").c_str(), out, 100, true));
    EXPECT_EQ("0123456789abcdefghijklmno", out);
    EXPECT_EQ(0, read_file_string(dir.file("f").c_str(), out));
    EXPECT_EQ(25u, out.size());

    char* buf = nullptr;
    ASSERT_EQ(0, read_file_malloc(dir.file("f").c_str(), buf, 10, true));
    EXPECT_EQ(0, memcmp(buf, "fghijklmno", 11));  // NUL included
    // The buffer belongs to the caller and is released with free.
    free(buf);
}

TEST(ReadFile, StringStopsAtTheFirstNulAndEmptyFileGivesEmptyText) {
    TEMP_DIR dir;
    // The explicit length keeps the NUL and the bytes after it, where a plain literal would end at
    // "abc".
    write_text(dir.file("nul"), std::string("abc\0def", 7));
    write_text(dir.file("empty"), "");
    std::string out = "old";
    EXPECT_EQ(0, read_file_string(dir.file("nul").c_str(), out));
    EXPECT_EQ("abc", out);
    EXPECT_EQ(0, read_file_string(dir.file("empty").c_str(), out));
    EXPECT_EQ("", out);
}

TEST(ReadFile, MissingFileGivesTheFileSizeErrorAndAnEmptyString) {
    TEMP_DIR dir;
    std::string out = "stale";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_string(dir.file("missing").c_str(), out));
    EXPECT_EQ("", out);
    // A recognizable non-null pointer that is never dereferenced. Finding it unchanged afterwards
    // proves that a failed read leaves the caller's pointer alone.
    char* buf = reinterpret_cast<char*>(&out);
    EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc(dir.file("missing").c_str(), buf));
    EXPECT_EQ(reinterpret_cast<char*>(&out), buf);
}

TEST(ProcessExists, TrueForLiveFalseForReapedAndForGroupIds) {
    EXPECT_TRUE(process_exists(getpid()));
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    // Until it is reaped, an ended child is a zombie whose id still exists, so the wait has to
    // come before the check.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_FALSE(process_exists(child));
    // To kill(), 0 means the caller's own process group and -1 every process it may signal, so a
    // bare probe with these ids would succeed.
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

TEST(ProcessExists, TrueWhenTheProbeIsRefusedForLackOfPermission) {
    if (getuid() != 0) {
        EXPECT_TRUE(process_exists(1));
        return;
    }
    // As root, probe our own process from a child that gave up its privileges.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since giving up the root user also takes away the right to change
        // the group.
        if (setgid(65534) || setuid(65534)) _exit(2);
        // Confirms in the child that the probe really is refused with EPERM. Exit codes 2 and 3
        // mean the setup failed, and 1 means a wrong answer from process_exists.
        if (kill(parent, 0) == 0 || errno != EPERM) _exit(3);
        _exit(process_exists(parent) ? 0 : 1);
    }
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(KillProgram, KillsAndThenReportsNoSuchProcess) {
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    EXPECT_EQ(0, kill_program(child, 0));
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    // The two-argument form returns the error number itself, while the one-argument form returns
    // -1 and leaves the number in errno.
    EXPECT_EQ(ESRCH, kill_program(child, 0));
    EXPECT_EQ(-1, kill_program(child));
    EXPECT_EQ(ESRCH, errno);
}

TEST(KillProgram, RefusesIdsThatNameProcessGroups) {
    // kill(0) would take down this very test.
    EXPECT_EQ(EINVAL, kill_program(0, 0));
    EXPECT_EQ(EINVAL, kill_program(-1, 0));
    EXPECT_EQ(-1, kill_program(0));
    EXPECT_EQ(EINVAL, errno);
}

TEST(RunProgram, RunsInTheDirectoryAndGivesTheExitStatus) {
    TEMP_DIR dir;
    std::vector<std::string> args = child_command("pwd", {dir.file("cwd.txt")});
    std::vector<char*> argv = argv_of(args);
    int pid = 0;
    ASSERT_EQ(0, run_program(dir.path().c_str(), argv[0], int(args.size()), argv.data(), 0, pid));
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    char real[1024];
    // getcwd reports a path with symbolic links resolved, so the directory has to be resolved too
    // before the comparison.
    ASSERT_TRUE(realpath(dir.path().c_str(), real));
    EXPECT_EQ(real, read_text(dir.file("cwd.txt")));

    args = child_command("exit", {"7"});
    argv = argv_of(args);
    ASSERT_EQ(0, run_program(nullptr, argv[0], int(args.size()), argv.data(), 0, pid));
    EXPECT_EQ(7, WEXITSTATUS(get_exit_status(pid)));
}

TEST(RunProgram, FailedExecOrDirectoryEndsTheChildWithTheErrorNumber) {
    TEMP_DIR dir;
    std::string missing = dir.file("no-such-program");
    char* argv[] = {&missing[0], nullptr};
    int pid = 0;
    // Capturing must begin before the child is started, so that the child inherits the redirected
    // stderr. The text is read after the child has ended, when its message is complete.
    testing::internal::CaptureStderr();
    // Starting the child succeeds and exec fails later inside it, so the parent learns of ENOENT
    // only through the exit status.
    ASSERT_EQ(0, run_program(nullptr, missing.c_str(), 1, argv, 0, pid));
    EXPECT_EQ(ENOENT, WEXITSTATUS(get_exit_status(pid)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("execv: No such file or directory"));

    std::vector<std::string> args = child_command("exit", {"0"});
    std::vector<char*> av = argv_of(args);
    ASSERT_EQ(0, run_program(dir.file("no-dir").c_str(), av[0], 3, av.data(), 0, pid));
    EXPECT_EQ(ENOENT, WEXITSTATUS(get_exit_status(pid)));
}

TEST(RunProgram, WaitingReportsAChildThatEndedAtOnce) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    std::vector<std::string> args = child_command("exit", {"1"});
    std::vector<char*> argv = argv_of(args);
    // While the parent "sleeps", wait (without reaping) until the child has really ended.
    clock.at(1, [] {
        siginfo_t info;
        // Virtual seconds take no real time, so without this wait the parent could look before the
        // child has ended. WNOWAIT leaves the child's status for run_program to find.
        waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    });
    int pid = 0;
    EXPECT_EQ(-1, run_program(nullptr, argv[0], 3, argv.data(), 1, pid));
    EXPECT_EQ(0, pid);
    // The argument 1 turns the waiting on but is not its length in seconds: at least 2.99 s pass.
    EXPECT_GE(clock.elapsed(), 2.99);

    TEMP_DIR dir;
    args = child_command("hold-lock", {dir.file("l"), dir.file("ready"), dir.file("go")});
    argv = argv_of(args);
    // This child is still holding its lock when the wait ends, so the call succeeds and hands back
    // the pid.
    EXPECT_EQ(0, run_program(nullptr, argv[0], 5, argv.data(), 1, pid));
    EXPECT_GT(pid, 0);
    write_text(dir.file("go"), "");
    EXPECT_EQ(0, WEXITSTATUS(get_exit_status(pid)));
}

TEST(WaitClientMutex, GivesUpAfterTheTimeoutWhileAnotherProcessHoldsTheLock) {
    TEMP_DIR dir;
    std::vector<std::string> args =
        child_command("hold-lock", {dir.file("lockfile"), dir.file("ready"), dir.file("go")});
    std::vector<char*> argv = argv_of(args);
    int pid = 0;
    ASSERT_EQ(0, run_program(nullptr, argv[0], 5, argv.data(), 0, pid));
    // The marker proves that the child already has the lock. Without this step wait_client_mutex
    // could get there first and succeed.
    ASSERT_TRUE(wait_until([&] { return file_present(dir.file("ready")); }, 10));
    {
        VIRTUAL_CLOCK clock;
        SCOPED_CLOCK installed(clock);
        EXPECT_EQ(ERR_ALREADY_RUNNING, wait_client_mutex(dir.path().c_str(), 5));
        EXPECT_GT(clock.elapsed(), 5);
        EXPECT_LT(clock.elapsed(), 7);
    }
    write_text(dir.file("go"), "");
    EXPECT_EQ(0, WEXITSTATUS(get_exit_status(pid)));
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    // The child has been reaped, so the lock is free, and the first attempt must succeed without
    // any sleep.
    EXPECT_EQ(0, wait_client_mutex(dir.path().c_str(), 5));
    EXPECT_EQ(0, clock.elapsed());
}

TEST(CpuTime, ProcessTimesAreCountedAndReadFromProc) {
    double before;
    ASSERT_EQ(0, zelto_calling_thread_cpu_time(before));
    // volatile keeps the compiler from removing the loop, whose purpose is to use up measurable
    // CPU time.
    volatile double x = 0;
    for (int i = 0; i < 30000000; i++) x = x + i * 0.5;
    double after;
    ASSERT_EQ(0, zelto_calling_thread_cpu_time(after));
    EXPECT_GT(after, before);
    EXPECT_NEAR(after, linux_cpu_time(getpid()), 0.1);
    EXPECT_EQ(0, linux_cpu_time(-5));
}

TEST(CpuTime, CommandNamesWithBlanksDoNotShiftTheFields) {
    char old_name[17] = {0};
    prctl(PR_GET_NAME, old_name);
    volatile double x = 0;
    for (int i = 0; i < 30000000; i++) x = x + i * 0.5;
    // The stat file in /proc holds the command name in parentheses among blank-separated fields,
    // so splitting at each blank would read the wrong columns for this name.
    prctl(PR_SET_NAME, "a b c d e f");
    double with_blanks = linux_cpu_time(getpid());
    prctl(PR_SET_NAME, old_name);
    double cpu;
    ASSERT_EQ(0, zelto_calling_thread_cpu_time(cpu));
    EXPECT_GT(with_blanks, 0);
    EXPECT_NEAR(cpu, with_blanks, 0.1);
}

TEST(UpdateAverage, StartsFromTheWorkRateThenDecaysByTheHalfLife) {
    double avg = 0, avg_time = 0;
    double t0 = 1e9;
    // With no earlier average time, the average becomes the plain rate: 10 units over one day give
    // 10.
    update_average(t0, t0 - 86400, 10, 86400, avg, avg_time);
    EXPECT_DOUBLE_EQ(10, avg);
    EXPECT_EQ(t0, avg_time);
    // One half-life later with 4 units of work over that day: half the old rate plus half
    // of the new one.
    update_average(t0 + 86400, t0, 4, 86400, avg, avg_time);
    EXPECT_NEAR(10 * 0.5 + 0.5 * 4, avg, 1e-9);
    // No time passed: the work is added at its limit rate.
    double before = avg;
    // The limit is ln 2 times the work divided by the half-life in days, here 0.693 * 1 / 1.
    update_average(t0 + 86400, t0, 1, 86400, avg, avg_time);
    EXPECT_NEAR(before + 0.6931471805599453, avg, 1e-9);
    // No history and no work leaves the average alone.
    double a = 3, at = 0;
    update_average(t0, t0 - 10, 0, 86400, a, at);
    EXPECT_EQ(3, a);
    EXPECT_EQ(t0, at);
}

TEST(RandNormal, ValuesAreFiniteWithMeanZeroAndUnitDeviation) {
    // The fixed seed makes the run repeatable. For 20000 values the standard error of the mean is
    // about 0.007, so the tolerance of 0.05 is about seven times that.
    srand(12345);
    double sum = 0, sum2 = 0;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        double v = rand_normal();
        ASSERT_TRUE(zelto_is_finite(v));
        sum += v;
        sum2 += v * v;
    }
    double mean = sum / n;
    EXPECT_NEAR(0, mean, 0.05);
    EXPECT_NEAR(1, sum2 / n - mean * mean, 0.05);
}

TEST(SmallHelpers, IsFiniteAndPushUnique) {
    EXPECT_TRUE(zelto_is_finite(1.5));
    EXPECT_FALSE(zelto_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(zelto_is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(zelto_is_finite(std::nan("")));
    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), v);
}

// The statement runs in a child process, so the abort does not end the test run. Googletest runs
// suites whose names end in DeathTest before the others.
TEST(ZeltoCrashDeathTest, Aborts) { EXPECT_DEATH(zelto_crash(), ""); }

TEST(ZeltoSleep, ATargetLessThanAMicrosecondAwayStillEnds) {
    // 1.5 s leaves 0.49 s after the whole second, and rounding can leave a fraction of a
    // microsecond after that.
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    // The lengths run from 1 s to about 3.73 s to try many different roundings. The point is that
    // the loop finishes at all; the sum is only a loose check.
    for (int i = 0; i < 200; i++) zelto_sleep(1 + i * 0.0137);
    EXPECT_GT(clock.elapsed(), 200);
}
