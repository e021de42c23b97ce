#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "clock.h"
#include "error_numbers.h"
#include "runtime_slot.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

// Runs the runtime as the wrapper does, but without the thread: the virtual clock lets the
// finish's two-second pause pass at once and runs the tick the timer thread would run in it.
void init_in_child(bool send_status, bool has_subprocesses) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.send_status = send_status;
    opt.has_subprocesses = has_subprocesses;
    // Exit code 2 is expected by no test, so a failed start cannot pass for a result.
    if (zelto_init_options_general(opt)) _exit(2);
}

int child_finish(int, char** argv) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    init_in_child(true, false);
    // Both ticks fall within the two-second pause of zelto_finish, where the last status is sent.
    clock.at(0.5, [] { zelto_timer_tick(); });
    clock.at(1.0, [] { zelto_timer_tick(); });
    // Does not return, so no exit code follows it.
    zelto_finish(atoi(argv[1]));
}
CHILD_MODE child_finish_mode("finish", child_finish);

TEST(ZeltoFinish, SuccessLeavesTheMarkerAndReleasesTheLock) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(0, run_child(slot.path(), "finish", {"0"}));
    EXPECT_TRUE(file_present(slot.file("zelto_finish_called")));
    EXPECT_EQ("", read_text(slot.file("zelto_finish_called")));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
    EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
    EXPECT_NE(std::string::npos, read_text(slot.file("stderr.txt")).find(" called zelto_finish(0)\n"));
    // Exactly one last status went out during the pause, with the whole fraction done.
    std::string status = slot.take(slot.block->app_status);
    EXPECT_NE(std::string::npos, status.find("<fraction_done>1.000000e+00</fraction_done>")) << status;
}

// The channel still holds the application's own status when the finish begins; the client
// takes it a second later, and the next tick's offer of the last status gets through.
int child_finish_channel_full(int, char**) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    init_in_child(true, false);
    if (zelto_report_app_status(1, 0, 0.21)) _exit(3);
    clock.at(0.5, [] { zelto_timer_tick(); });
    clock.at(1.0, [] {
        char taken[MSG_CHANNEL_TEXT_SIZE];
        if (app_client_shm.load()->block->app_status.get_msg(taken)) write_text("taken", taken);
    });
    clock.at(1.5, [] { zelto_timer_tick(); });
    zelto_finish(0);
}
CHILD_MODE child_finish_channel_full_mode("finish_channel_full", child_finish_channel_full);

TEST(ZeltoFinish, LastStatusIsOfferedUntilTheClientHasTakenTheOneBefore) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(0, run_child(slot.path(), "finish_channel_full"));
    EXPECT_NE(std::string::npos, read_text(slot.file("taken")).find("2.100000e-01"));
    std::string last = slot.take(slot.block->app_status);
    EXPECT_NE(std::string::npos, last.find("<fraction_done>1.000000e+00</fraction_done>")) << last;
}

// A finish with status 5 begins; another thread's temporary exit comes during its pause.
int child_finish_then_temporary_exit(int, char**) {
    init_in_child(false, false);
    std::thread([] { zelto_finish(5); }).detach();
    while (!finishing) usleep(1000);
    zelto_temporary_exit(600, "late", false);
    return 9;
}
CHILD_MODE child_finish_then_temporary_exit_mode("finish_then_temporary_exit",
                                                 child_finish_then_temporary_exit);

TEST(ZeltoFinish, AnEndingAskedForDuringAFinishWaitsForIt) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(5, run_child(slot.path(), "finish_then_temporary_exit"));
    EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
    EXPECT_FALSE(file_present(slot.file("zelto_finish_called")));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

// The exit's flush of a stream on a pipe nobody reads never completes.
int child_exit_stuck_flush(int, char** argv) {
    if (std::string(argv[1]) == "timer") {
        ZELTO_OPTIONS opt = wrapper_options();
        if (zelto_init_options(&opt)) _exit(2);
    } else {
        init_in_child(false, false);
    }
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    FILE* f = fdopen(fds[1], "w");
    static char buffer[1 << 20];
    setvbuf(f, buffer, _IOFBF, sizeof(buffer));
    for (int i = 0; i < 256 * 1024; i++) fputc('x', f);
    // The bound itself, not its length, is what is tested.
    exit_bound_ms = 500;
    zelto_exit(7);
}
CHILD_MODE child_exit_stuck_flush_mode("exit_stuck_flush", child_exit_stuck_flush);

TEST(ZeltoExit, AnExitThatCannotCompleteEndsWithItsStatusWithinItsBound) {
    // With the timer thread running, and without it (as a fork-mode supervisor runs).
    RUNTIME_SLOT slot;
    pid_t with = spawn_in(slot.path(), child_command("exit_stuck_flush", {"timer"}));
    TEMP_DIR other;
    pid_t without = spawn_in(other.path(), child_command("exit_stuck_flush", {"none"}));
    EXPECT_EQ(7, wait_child(with, EXIT_BOUND_SECONDS + 10));
    EXPECT_EQ(7, wait_child(without, EXIT_BOUND_SECONDS + 10));
    // The exit released the lock before its flush.
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

TEST(ZeltoFinish, FailureLeavesNoMarker) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(194, run_child(slot.path(), "finish", {"194"}));
    EXPECT_FALSE(file_present(slot.file("zelto_finish_called")));
    // The lock is released after a failure too; only the marker depends on the exit code.
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

// A temporary-exit file the finishing instance never wrote (left by another instance that
// waited for the lock in vain) would have the client restart a job that is over.
TEST(ZeltoFinish, TemporaryExitFileThisRunDidNotWriteIsRemoved) {
    for (const char* status : {"0", "194"}) {
        SCOPED_TRACE(status);
        RUNTIME_SLOT slot;
        write_text(slot.file("zelto_temporary_exit"), "600\nWaiting to acquire lock\n");
        EXPECT_EQ(atoi(status), run_child(slot.path(), "finish", {status}));
        EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
        EXPECT_EQ(std::string(status) == "0", file_present(slot.file("zelto_finish_called")));
        EXPECT_NE(std::string::npos, read_text(slot.file("stderr.txt"))
                                         .find(" Removed a zelto_temporary_exit this run did not write\n"));
    }
}

TEST(ZeltoFinish, OnlyTheLowEightBitsReachTheClient) {
    RUNTIME_SLOT slot;
    // ERR_FOPEN is -108, and its low byte is 256 - 108 = 148.
    EXPECT_EQ(ERR_FOPEN & 0xff, run_child(slot.path(), "finish", {std::to_string(ERR_FOPEN)}));
}

int child_temporary_exit(int argc, char** argv) {
    init_in_child(false, false);
    const char* reason = argc > 2 ? argv[2] : nullptr;
    // The mere presence of a third argument asks for a notice; its text is not used.
    bool notice = argc > 3;
    zelto_temporary_exit(atoi(argv[1]), reason, notice);
    // Reached only if zelto_temporary_exit returns, so the 0 expected by the test proves that it
    // ended the process.
    return 5;
}
CHILD_MODE child_temporary_exit_mode("temporary_exit", child_temporary_exit);

TEST(ZeltoTemporaryExit, WritesDelayReasonAndNoticeThenExitsWithZero) {
    struct CASE {
        std::vector<std::string> args;
        const char* content;
    } cases[] = {
        {{"86400"}, "86400\n"},
        {{"86400", "VM job unmanageable, restarting later."},
         "86400\nVM job unmanageable, restarting later.\n"},
        {{"600", "Waiting", "notice"}, "600\nWaiting\nnotice\n"},
    };
    for (const CASE& c : cases) {
        RUNTIME_SLOT slot;
        EXPECT_EQ(0, run_child(slot.path(), "temporary_exit", c.args));
        EXPECT_EQ(c.content, read_text(slot.file("zelto_temporary_exit")));
        EXPECT_FALSE(file_present(slot.file("zelto_finish_called")));
        EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
    }
}

TEST(ZeltoTemporaryExit, UnwritableFileIsReportedAndTheProcessGoesOn) {
    RUNTIME_SLOT slot;
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    // A directory of that name makes opening the file fail, whatever rights the user has. The call
    // is then expected to return, so it can run in the test process itself.
    ASSERT_EQ(0, mkdir(slot.file("zelto_temporary_exit").c_str(), 0755));
    EXPECT_EQ(ERR_FOPEN, zelto_temporary_exit(60, "x", false));
}

int child_finish_with_subprocess(int, char**) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    init_in_child(false, true);
    pid_t worker = fork();
    if (worker == 0) {
        // Never ends by itself, so only a signal can remove it.
        for (;;) pause();
    }
    // Written before zelto_finish, which does not return.
    write_text("worker_pid", std::to_string(worker));
    zelto_finish(0);
}
CHILD_MODE child_finish_with_subprocess_mode("finish_subprocess", child_finish_with_subprocess);

TEST(ZeltoFinish, ChildProcessesEndWithTheApplication) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(0, run_child(slot.path(), "finish_subprocess"));
    int worker = std::stoi(read_text(slot.file("worker_pid")));
    EXPECT_TRUE(wait_until([&] { return process_gone(worker); }, 5));
}

TEST(ZeltoGetStatus, CopiesEveryField) {
    RUNTIME_SLOT slot;
    zelto_status.suspended = 1;
    zelto_status.wss = 123;
    zelto_status.suspend_network = 1;
    ZELTO_STATUS copy;
    EXPECT_EQ(0, zelto_get_status(&copy));
    EXPECT_EQ(1, copy.suspended);
    EXPECT_EQ(123, copy.wss);
    EXPECT_EQ(1, copy.suspend_network);
    // Not set above, so it must arrive with its initial value.
    EXPECT_EQ(0, copy.quit_requested);
}

}  // namespace
