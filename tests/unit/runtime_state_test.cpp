// ctest-label: tsan
#include "runtime_state.h"

#include <gtest/gtest.h>
#include <limits.h>

#include "app_ipc.h"
#include "filesys.h"
#include "runtime_slot.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

// The flags are std::atomic<int>, which cannot be copied, so the struct needs its own copy
// constructor and assignment, and a field left out of either is silently lost.
TEST(ZeltoStatus, CopiesFieldByField) {
    ZELTO_STATUS a;
    EXPECT_EQ(0, a.suspended);
    EXPECT_EQ(0, a.wss);
    a.heartbeat_lost = 1;
    a.abort_requested = 1;
    a.max_wss = 2e9;
    ZELTO_STATUS b(a);
    EXPECT_EQ(1, b.heartbeat_lost);
    EXPECT_EQ(1, b.abort_requested);
    EXPECT_EQ(2e9, b.max_wss);
    // Assignment is a separate path from the copy constructor used for b, so it gets its own
    // check.
    ZELTO_STATUS c;
    c = b;
    EXPECT_EQ(2e9, c.max_wss);
}

// The period is cut to whole seconds and the larger of it and the minimum wins; a result of zero
// or less becomes 300. So 59.9 gives 59, 0.5 gives 300, and -1e12 with minimum 60 gives 60.
// Periods too big for an int, such as 3e9, end at INT_MAX.
TEST(RuntimeState, CheckpointIntervalTakesTheLargerWholeSeconds) {
    RUNTIME_SLOT slot(false);
    struct CASE {
        double period;
        int minimum;
        int expected;
    } cases[] = {{0, 0, 300},          {59.9, 0, 59},          {0, 120, 120},
                 {600, 120, 600},      {0.5, 0, 300},          {3e9, 0, INT_MAX},
                 {1e12, 120, INT_MAX}, {2147483647.0, 0, INT_MAX}, {-5, 0, 300},
                 {-1e12, 60, 60}};
    for (const CASE& c : cases) {
        aid().checkpoint_period = c.period;
        app_min_checkpoint_period = c.minimum;
        EXPECT_EQ(c.expected, checkpoint_interval()) << c.period << " " << c.minimum;
    }
}

TEST(RuntimeState, JobCpuTimeAddsEarlierRuns) {
    RUNTIME_SLOT slot(false);
    initial_wu_cpu_time = 1000;
    double t = job_cpu_time();
    EXPECT_GE(t, 1000.0);
    // The thread's clock is read again after t was taken, so it has not fallen behind; the extra
    // second is slack.
    EXPECT_LT(t, 1000.0 + zelto_worker_thread_cpu_time() + 1);
}

TEST(RuntimeState, ResetBringsBackTheStartingValues) {
    {
        RUNTIME_SLOT slot;
        ZELTO_OPTIONS opt = wrapper_options();
        opt.send_status = 1;
        ASSERT_EQ(0, zelto_init_options(&opt));
        EXPECT_TRUE(timer_thread_running);
        EXPECT_TRUE(worker_handler_installed);
        zelto_status.suspended = 1;
        zelto_fraction_done(0.5);
        zelto_send_trickle_up("v", "");
        // Called while the slot directory still exists, so the lock file can be tried below; the
        // slot's destructor then resets a second time.
        reset_for_test();
        EXPECT_FALSE(timer_thread_running);
        EXPECT_FALSE(worker_handler_installed);
        // The lock is released: another holder can take it.
        FILE_LOCK other;
        EXPECT_EQ(0, other.lock(slot.file("zelto_lockfile").c_str()));
    }
    EXPECT_EQ(0, zelto_status.suspended);
    EXPECT_EQ(0, fraction_done);
    EXPECT_FALSE(have_new_trickle_up);
    EXPECT_TRUE(have_trickle_down);
    EXPECT_TRUE(have_network);
    EXPECT_EQ(0, options.is_main_program);
    EXPECT_EQ(nullptr, app_client_shm.load());
    EXPECT_FALSE(standalone);
}

}  // namespace
