// ctest-label: tsan
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime_slot.h"
#include "runtime_state.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

// The test process itself is the supervisor here: it initialises the runtime, forks a worker that
// only pauses, and makes each supervising pass by hand. No timer runs between the steps, so a test
// decides what the supervisor sees and when.
class ForkSupervisor : public testing::Test {
protected:
    void SetUp() override {
        ZELTO_OPTIONS opt = wrapper_options();
        opt.is_main_program = 0;
        ASSERT_EQ(0, zelto_init_options_general(opt));
        worker = fork();
        if (worker == 0) {
            for (;;) pause();
        }
    }
    void TearDown() override {
        kill(worker, SIGKILL);
        waitpid(worker, nullptr, 0);
    }
    // Posts the control message, if there is one, before the pass, so that this same pass can read
    // it. With null the pass finds no new message from the test.
    MASTER_ACTION step_with(const char* control) {
        if (control) slot.send(slot.block->control_request, control);
        return parallel_master_step(worker);
    }
    RUNTIME_SLOT slot;
    pid_t worker = -1;
};

TEST_F(ForkSupervisor, SuspendAndResumeStopAndContinueTheWorker) {
    EXPECT_EQ(MASTER_ACTION::CONTINUE, step_with("<suspend/>").kind);
    // A stop signal takes effect some time after it is sent, so the state is polled for up to 5
    // seconds; 'T' is the kernel's letter for a stopped process.
    EXPECT_TRUE(wait_until([&] { return process_state(worker) == 'T'; }, 5));
    EXPECT_EQ(MASTER_ACTION::CONTINUE, step_with("<resume/>").kind);
    EXPECT_TRUE(wait_until([&] { return process_state(worker) != 'T'; }, 5));
}

TEST_F(ForkSupervisor, QuitAndAbortKillTheWorker) {
    MASTER_ACTION a = step_with("<quit/>");
    EXPECT_EQ(MASTER_ACTION::EXIT, a.kind);
    EXPECT_EQ(0, a.status);
    int status = 0;
    // The step kills the worker but does not reap it: this waitpid still gets its status, which
    // shows the signal that ended it.
    ASSERT_EQ(worker, waitpid(worker, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The first worker is gone and reaped, so the abort needs one of its own.
    worker = fork();
    if (worker == 0) {
        for (;;) pause();
    }
    a = step_with("<abort/>");
    EXPECT_EQ(MASTER_ACTION::EXIT, a.kind);
    EXPECT_EQ(194, a.status);
}

TEST_F(ForkSupervisor, EndedWorkerIsSeenOnATenthTick) {
    kill(worker, SIGKILL);
    MASTER_ACTION a{MASTER_ACTION::CONTINUE, 0};
    // A worker that has not ended yet keeps the supervisor going; only every tenth pass polls.
    ASSERT_TRUE(wait_until([&] { return (a = step_with(nullptr)).kind != MASTER_ACTION::CONTINUE; }, 5));
    EXPECT_EQ(0, interrupt_count % 10);
    EXPECT_EQ(MASTER_ACTION::FINISH, a.kind);
    // A worker ended by a signal gives the fixed status 193, while one that exits by itself passes
    // on its own code, 42 below.
    EXPECT_EQ(193, a.status);
    EXPECT_NE(std::string::npos, slot.stderr_text().find("worker process ended by signal 9"));
    worker = fork();
    if (worker == 0) _exit(42);
    ASSERT_TRUE(wait_until([&] { return (a = step_with(nullptr)).kind != MASTER_ACTION::CONTINUE; }, 5));
    EXPECT_EQ(MASTER_ACTION::FINISH, a.kind);
    EXPECT_EQ(42, a.status);
}

TEST_F(ForkSupervisor, LostClientKillsTheWorker) {
    // Starts the count just short of a tenth pass beyond the limit: with a limit of 300 it stands
    // at 309, and one step is enough instead of hundreds.
    interrupt_count = heartbeat_giveup_count + 9;
    MASTER_ACTION a = step_with(nullptr);
    EXPECT_EQ(MASTER_ACTION::EXIT, a.kind);
    EXPECT_EQ(0, a.status);
}

// zelto_init_parallel runs the job in a forked child; the parent only supervises.
int child_parallel(int, char**) {
    if (zelto_init_parallel()) return 2;
    // Only the worker gets here.
    write_text("worker_pid", std::to_string(getpid()));
    // About 20 seconds of sleep (400 times 0.05), longer than the waits of the tests, so a worker
    // that ends in time was ended from outside and did not run out.
    for (int i = 0; i < 400; i++) zelto_sleep(0.05);
    return 3;
}
CHILD_MODE child_parallel_mode("parallel", child_parallel);

TEST(ForkMode, InitParallelForksAndTheSupervisorObeysTheClient) {
    RUNTIME_SLOT slot;
    pid_t supervisor = spawn_in(slot.path(), child_command("parallel"));
    ASSERT_TRUE(wait_until([&] { return !read_text(slot.file("worker_pid")).empty(); }, 10));
    int worker = std::stoi(read_text(slot.file("worker_pid")));
    EXPECT_NE(supervisor, worker);
    ASSERT_TRUE(slot.send(slot.block->control_request, "<quit/>"));
    EXPECT_EQ(0, wait_child(supervisor, 10));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
    // The worker is the supervisor's child, not this process's, so it cannot be waited for here. A
    // zombie counts as ended, since its reaping is up to another process.
    EXPECT_TRUE(wait_until([&] { return !process_exists(worker) || process_state(worker) == 'Z'; }, 5));
}

TEST(ForkMode, WorkerEndsWhenItsSupervisorIsKilled) {
    RUNTIME_SLOT slot;
    pid_t supervisor = spawn_in(slot.path(), child_command("parallel"));
    ASSERT_TRUE(wait_until([&] { return !read_text(slot.file("worker_pid")).empty(); }, 10));
    int worker = std::stoi(read_text(slot.file("worker_pid")));
    // The client kills the job's process, as it does when it stops the heartbeats.
    kill(supervisor, SIGKILL);
    // wait_child reports death by a signal as 1000 plus its number, here 1009, which no exit code
    // can equal.
    EXPECT_EQ(1000 + SIGKILL, wait_child(supervisor, 10));
    auto ended = [&] { return !process_exists(worker) || process_state(worker) == 'Z'; };
    bool gone = wait_until(ended, 5);
    EXPECT_TRUE(gone);
    // A worker that outlived its supervisor has failed the test already; it is killed so that it
    // does not run on beside later tests.
    if (!gone) kill(worker, SIGKILL);
}

}  // namespace
