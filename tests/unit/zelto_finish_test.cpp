#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "runtime_slot.h"
#include "runtime_state.h"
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
    if (zelto_init_options_general(opt)) _exit(2);
}

int child_finish(int, char** argv) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    init_in_child(true, false);
    clock.at(0.5, [] { zelto_timer_tick(); });
    clock.at(1.0, [] { zelto_timer_tick(); });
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

TEST(ZeltoFinish, FailureLeavesNoMarker) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(194, run_child(slot.path(), "finish", {"194"}));
    EXPECT_FALSE(file_present(slot.file("zelto_finish_called")));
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
    EXPECT_EQ(ERR_FOPEN & 0xff, run_child(slot.path(), "finish", {std::to_string(ERR_FOPEN)}));
}

int child_temporary_exit(int argc, char** argv) {
    init_in_child(false, false);
    const char* reason = argc > 2 ? argv[2] : nullptr;
    bool notice = argc > 3;
    zelto_temporary_exit(atoi(argv[1]), reason, notice);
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
    ASSERT_EQ(0, mkdir(slot.file("zelto_temporary_exit").c_str(), 0755));
    EXPECT_EQ(ERR_FOPEN, zelto_temporary_exit(60, "x", false));
}

int child_finish_with_subprocess(int, char**) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    init_in_child(false, true);
    pid_t worker = fork();
    if (worker == 0) {
        for (;;) pause();
    }
    write_text("worker_pid", std::to_string(worker));
    zelto_finish(0);
}
CHILD_MODE child_finish_with_subprocess_mode("finish_subprocess", child_finish_with_subprocess);

bool gone_or_zombie(int pid) {
    if (!process_exists(pid)) return true;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || (p + 2 < stat.size() && stat[p + 2] == 'Z');
}

TEST(ZeltoFinish, ChildProcessesEndWithTheApplication) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(0, run_child(slot.path(), "finish_subprocess"));
    int worker = std::stoi(read_text(slot.file("worker_pid")));
    EXPECT_TRUE(wait_until([&] { return gone_or_zombie(worker); }, 5));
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
    EXPECT_EQ(0, copy.quit_requested);
}

}  // namespace
