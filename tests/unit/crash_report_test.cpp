// ctest-label: tsan
#include "crash_report.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "runtime_slot.h"
#include "test_support.h"

namespace {

// Counts the sleepers that have entered their body. child_crash waits for 2 before it crashes, so
// both stacks are there to be reported.
std::atomic<int> sleepers_ready{0};

// Kept out of line so that each sleeper has a frame with this name, which the segfault test
// counts. The loop is needed because pause() returns whenever a signal handler has run.
__attribute__((noinline)) void sleeper_thread_body() {
    ++sleepers_ready;
    for (;;) pause();
}

// The name has to survive as a frame of its own, since tests search the report for it. The address
// 16 comes back there as cr2 0x10.
__attribute__((noinline)) void crash_in_named_function() {
    // Not null, so that no sanitizer claims the fault first: a plain wild write.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// argv[1] picks the variant, and a name with no branch of its own, such as "segv", goes straight
// to the wild write. The returns 2 and 0 differ from the 193 and 77 the tests expect, so a failed
// set-up or a write that did not fault cannot pass for a reported crash.
int child_crash(int argc, char** argv) {
    if (diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr")) return 2;
    std::string how = argc > 1 ? argv[1] : "segv";
    if (how == "code") set_signal_exit_code(77);
    // Detached because the body never returns: a join would hang, and destroying a joinable
    // std::thread calls std::terminate.
    std::thread(sleeper_thread_body).detach();
    std::thread(sleeper_thread_body).detach();
    while (sleepers_ready < 2) usleep(1000);
    if (how == "abort") abort();
    if (how == "held") {
        // As the client runtime does to hold the worker for a suspend: SIGALRM sent to the
        // thread again and again, also while its crash report is being written.
        signal(SIGALRM, [](int) {});
        // Taken here, not inside the lambda, where pthread_self() would name the sending thread.
        pthread_t worker = pthread_self();
        std::thread([worker] {
            for (;;) {
                pthread_kill(worker, SIGALRM);
                usleep(50);
            }
        }).detach();
        // Gives the sender time to start, so that signals are already arriving when the crash
        // happens.
        usleep(10000);
    }
    crash_in_named_function();
    return 0;
}
CHILD_MODE child_crash_mode("crash", child_crash);

TEST(CrashReport, SegmentationFaultPrintsTheReportAndExitsWith193) {
    TEMP_DIR dir;
    EXPECT_EQ(193, run_child(dir.path(), "crash", {"segv"}));
    std::string log = read_text(dir.file("stderr.txt"));
    // Position 0: the signal line must be the very first text in the log.
    EXPECT_EQ(0u, log.find("SIGSEGV: segmentation violation\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\nCrashed executable name: " + self_exe() + "\n"));
    EXPECT_NE(std::string::npos, log.find("built using ZELTO library version 7.5.0\n"));
    EXPECT_TRUE(std::regex_search(log, std::regex("Machine type [a-z0-9_]+ \\(64-bit executable\\)\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex("System version: .+ build .+\n")));
    // Every thread, the crashed one marked and holding the faulting function.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Thread [0-9]+ \\(LWP [0-9]+\\)[^\n]* Crashed:\n")));
    // Searching only the 2000 characters from the "Crashed:" heading ties the function to that
    // thread, not to some other place in the report.
    std::string after_crashed = log.substr(m.position(0));
    EXPECT_NE(std::string::npos, after_crashed.substr(0, 2000).find("crash_in_named_function"));
    int threads = 0;
    std::regex heading("\nThread [0-9]+ \\(LWP");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), heading);
         it != std::sregex_iterator(); ++it) {
        threads++;
    }
    // The main thread and the two sleepers (a sanitizer may run a thread of its own).
    EXPECT_GE(threads, 3);
    size_t sleepers = 0;
    for (size_t p = log.find("sleeper_thread_body"); p != std::string::npos;
         p = log.find("sleeper_thread_body", p + 1)) {
        sleepers++;
    }
    // Exactly one mention per sleeper, so printing the name anywhere else in the report would also
    // fail this.
    EXPECT_EQ(2u, sleepers);
#if defined(__x86_64__)
    EXPECT_TRUE(std::regex_search(log, std::regex("Thread [0-9]+ crashed with X86 Thread State \\(64-bit\\):\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex(" rip: 0x[0-9a-f]{16}")));
    // On x86-64, cr2 holds the address that faulted: 16, written as 16 hex digits.
    EXPECT_TRUE(std::regex_search(log, std::regex(" cr2: 0x0000000000000010")));
#endif
    EXPECT_NE(std::string::npos, log.find("\nBinary Images Description:\n0x"));
    EXPECT_TRUE(std::regex_search(log, std::regex("0x[0-9a-f]{16} - 0x[0-9a-f]{16} [^\n]*libc[^\n]*\n")));
    // The closing text is 12 characters long. With a shorter log, size() - 12 would wrap round and
    // substr would throw.
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ("\nExiting...\n", log.substr(log.size() - 12));
}

TEST(CrashReport, AbortIsReportedToo) {
    TEMP_DIR dir;
    EXPECT_EQ(193, run_child(dir.path(), "crash", {"abort"}));
    std::string log = read_text(dir.file("stderr.txt"));
    EXPECT_EQ(0u, log.find("SIGABRT: abort called\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\nExiting...\n"));
}

TEST(CrashReport, SignalsThatHoldTheWorkerDoNotCutTheReportShort) {
    TEMP_DIR dir;
    EXPECT_EQ(193, run_child(dir.path(), "crash", {"held"}));
    std::string log = read_text(dir.file("stderr.txt"));
    EXPECT_NE(std::string::npos, log.find("crash_in_named_function")) << log;
    EXPECT_NE(std::string::npos, log.find("\nBinary Images Description:\n0x")) << log;
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ("\nExiting...\n", log.substr(log.size() - 12));
}

TEST(CrashReport, ExitCodeCanBeChanged) {
    TEMP_DIR dir;
    EXPECT_EQ(77, run_child(dir.path(), "crash", {"code"}));
}

TEST(CrashReport, SignalLines) {
    struct CASE {
        int sig;
        const char* line;
    } cases[] = {{SIGHUP, "SIGHUP: terminal line hangup\n"},
                 {SIGINT, "SIGINT: interrupt program\n"},
                 {SIGILL, "SIGILL: illegal instruction\n"},
                 {SIGABRT, "SIGABRT: abort called\n"},
                 {SIGBUS, "SIGBUS: bus error\n"},
                 {SIGSEGV, "SIGSEGV: segmentation violation\n"},
                 {SIGSYS, "SIGSYS: system call given invalid argument\n"},
                 {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n"},
                 {40, "unknown signal 40\n"}};
    for (const CASE& c : cases) {
        char buf[64];
        EXPECT_STREQ(c.line, crash_signal_line(c.sig, buf, sizeof(buf)));
    }
    // Room for five characters and the terminating null, so the line is cut to "SIGHU".
    char tiny[6];
    EXPECT_STREQ("SIGHU", crash_signal_line(SIGHUP, tiny, sizeof(tiny)));
}

TEST(CrashReport, HangupOnlyPrintsItsLine) {
    RUNTIME_SLOT slot(false);
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    // Called directly, with no signal raised. It has to return for the comparison below to run,
    // and the exact match rules out a backtrace.
    zelto_catch_signal(SIGHUP);
    EXPECT_EQ("SIGHUP: terminal line hangup\n", slot.stderr_text());
}

TEST(CrashReport, ReportOfAllThreadsWithoutACrash) {
    RUNTIME_SLOT slot(false);
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread other([&] {
        running = true;
        while (!stop) usleep(1000);
    });
    while (!running) usleep(1000);
    zelto_print_backtrace_all_threads();
    stop = true;
    other.join();
    std::string log = slot.stderr_text();
    EXPECT_TRUE(std::regex_search(log, std::regex("Thread [0-9]+ \\(LWP [0-9]+\\)[^\n]* Reporting:\n")));
    // Both the reporting thread and the other one (its lambda is named after the test).
    int frames = 0;
    for (size_t p = log.find("ReportOfAllThreadsWithoutACrash"); p != std::string::npos;
         p = log.find("ReportOfAllThreadsWithoutACrash", p + 1)) {
        frames++;
    }
    // At least 2, not exactly 2, because one stack may mention the test's name more than once.
    EXPECT_GE(frames, 2) << log;
    // Registers belong to a crash report, and here nothing has crashed.
    EXPECT_EQ(std::string::npos, log.find("Thread State"));
}

}  // namespace
