/*
 * Checks what an application tells the runtime and asks of it: status reports, checkpoints,
 * critical sections and network use. The fixture's tests run in this process against a mapped
 * slot, take messages out of it as the client would, and set flags such as ready_to_checkpoint by
 * hand, because no timer thread is there to do it. Where the end of a section may end the process
 * or hold the worker, the code runs in a child instead, and the parent judges it by its exit code
 * and, for endings, the files it leaves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "error_numbers.h"
#include "runtime_slot.h"
#include "runtime_state.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

class Status : public testing::Test {
protected:
    void SetUp() override {
        ZELTO_OPTIONS opt = wrapper_options();
        ASSERT_EQ(0, zelto_init_options_general(opt));
    }
    // As a member the slot exists before SetUp runs, so the initialisation finds its init data.
    // The period of 0 selects the default of 300 seconds, and the 50 is CPU time the job had used
    // before this run.
    RUNTIME_SLOT slot{true, "<checkpoint_period>0</checkpoint_period>\n<wu_cpu_time>50</wu_cpu_time>\n"};
};

TEST_F(Status, AuxiliaryReportCarriesProcessIdAndNoEmptyByteCounts) {
    EXPECT_EQ(0, zelto_report_app_status_aux(10, 5, 0.5, 77, 0, 0));
    // The channel holds one message. Until the client takes the first, a second report is refused
    // and the first stays as it was.
    EXPECT_EQ(ERR_WRITE, zelto_report_app_status_aux(10, 5, 0.5, 77, 0, 0));
    EXPECT_EQ("<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>77</other_pid>\n",
              slot.take(slot.block->app_status));
    // Now the process id is zero and left out, while the byte counts are not zero and appear.
    EXPECT_EQ(0, zelto_report_app_status_aux(1, 1, 1, 0, 2048, 4096));
    EXPECT_EQ("<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>1.000000e+00</fraction_done>\n"
              "<bytes_sent>2048.000000</bytes_sent>\n"
              "<bytes_received>4096.000000</bytes_received>\n",
              slot.take(slot.block->app_status));
}

TEST_F(Status, PlainReportSendsTheFractionUnchanged) {
    // A start fraction of 0.5 is loaded to show that it does not rescale the report: 0.25 goes out
    // as 0.25.
    slot.write_init_data("<fraction_done_start>0.5</fraction_done_start>\n");
    ASSERT_EQ(0, zelto_parse_init_data_file());
    EXPECT_EQ(0, zelto_report_app_status(3, 2, 0.25));
    EXPECT_NE(std::string::npos,
              slot.take(slot.block->app_status).find("<fraction_done>2.500000e-01</fraction_done>\n"));
}

// Each yes opens a critical section, so three in a row give depth 3. One completion closes a
// single level, leaving 2, and also withdraws the readiness and restarts the countdown at 300; the
// next question is therefore answered with no.
TEST_F(Status, TimeToCheckpointOpensOneLevelPerYes) {
    EXPECT_EQ(0, zelto_time_to_checkpoint());
    EXPECT_EQ(0, zelto_critical_section_depth());
    ready_to_checkpoint = true;
    EXPECT_EQ(1, zelto_time_to_checkpoint());
    EXPECT_EQ(1, zelto_time_to_checkpoint());
    EXPECT_EQ(1, zelto_time_to_checkpoint());
    EXPECT_EQ(0, zelto_checkpoint_completed());
    EXPECT_EQ(2, zelto_critical_section_depth());
    EXPECT_EQ(0, zelto_time_to_checkpoint());
    EXPECT_EQ(300, time_until_checkpoint);
}

TEST_F(Status, CheckpointRecordsTheJobCpuTime) {
    ready_to_checkpoint = true;
    ASSERT_EQ(1, zelto_time_to_checkpoint());
    ASSERT_EQ(0, zelto_checkpoint_completed());
    double cpu = 0;
    EXPECT_EQ(0, zelto_wu_cpu_time(cpu));
    EXPECT_GE(cpu, 50.0);
    // The exact match needs the call to return the figure recorded at the checkpoint; a fresh
    // measurement would already differ.
    EXPECT_EQ(cpu, last_checkpoint_cpu_time);
    // The upper bound is the earlier 50 seconds plus this thread's own CPU time, with one second
    // of slack.
    EXPECT_LT(cpu, 50.0 + zelto_worker_thread_cpu_time() + 1);
    EXPECT_EQ(0, zelto_critical_section_depth());
}

TEST_F(Status, MoreEndsThanBeginsLeaveTheDepthAtZero) {
    zelto_begin_critical_section();
    zelto_end_critical_section();
    zelto_end_critical_section();
    EXPECT_EQ(0, zelto_critical_section_depth());
    // If the surplus end had taken the depth to -1, this begin would only bring it back to 0 and
    // its section would go unprotected.
    zelto_begin_critical_section();
    EXPECT_EQ(1, zelto_critical_section_depth());
}

TEST_F(Status, FractionAndNetwork) {
    // -1 stands for a fraction that has not been set yet.
    EXPECT_EQ(-1, zelto_get_fraction_done());
    EXPECT_EQ(0, zelto_fraction_done(0.25));
    EXPECT_EQ(0.25, zelto_get_fraction_done());
    EXPECT_EQ(0, zelto_network_poll());
    zelto_need_network();
    EXPECT_TRUE(want_network);
    // Zero means the network may be used, so the answer turns to 1 once the need is announced and
    // nobody has granted it.
    EXPECT_EQ(1, zelto_network_poll());
    zelto_network_done();
    EXPECT_FALSE(want_network);
    zelto_network_usage(10, 20);
    EXPECT_EQ(10, bytes_sent);
    EXPECT_EQ(20, bytes_received);
}

TEST(StatusStandalone, ReportsSendNothingAndSucceed) {
    RUNTIME_SLOT slot(false);
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_EQ(0, zelto_report_app_status(1, 1, 0.1));
    // With a client this second report would fail on the full channel; standalone there is no
    // channel to fill.
    EXPECT_EQ(0, zelto_report_app_status(1, 1, 0.1));
    EXPECT_EQ(0, zelto_report_app_status_aux(1, 1, 0.1, 5, 1, 1));
}

// ---------------------------------------------------------------- ends of sections, in children

// Leaves "hook <ending> <status>" in the slot for the runtime's own endings.
void note_own_ending(ZELTO_OWN_ENDING ending, int status) {
    write_text("own_ending", "hook " + std::to_string(ending) + " " + std::to_string(status));
}

// Exit codes 2 and 3 mean the set-up failed. 7 means zelto_checkpoint_completed returned, which a
// pending quit or abort must prevent.
int child_section_end(int, char** argv) {
    zelto_set_own_ending_hook(note_own_ending);
    ZELTO_OPTIONS opt = wrapper_options();
    if (zelto_init_options_general(opt)) return 2;
    ready_to_checkpoint = true;
    if (zelto_time_to_checkpoint() != 1) return 3;
    std::string request = argv[1];
    // The request is set while the section is open, so it has to wait for the completion below,
    // which closes the only level.
    if (request == "quit") zelto_status.quit_requested = 1;
    if (request == "abort") zelto_status.abort_requested = 1;
    zelto_checkpoint_completed();
    return 7;
}
CHILD_MODE child_section_end_mode("section_end", child_section_end);

TEST(StatusSectionEnd, PendingQuitOrAbortEndsTheProcessEvenWithoutActingDirectly) {
    struct CASE {
        const char* request;
        int exit_code;
        std::string hook;  // what the application's hook was told; "" for nothing
    } cases[] = {{"quit", 0, "hook " + std::to_string(ZELTO_ENDING_QUIT) + " 0"},
                 {"abort", 194, "hook " + std::to_string(ZELTO_ENDING_ABORT) + " 194"},
                 {"none", 7, ""}};
    for (const CASE& c : cases) {
        RUNTIME_SLOT slot;
        EXPECT_EQ(c.exit_code, run_child(slot.path(), "section_end", {c.request})) << c.request;
        // The exit releases the lock; a plain return leaves the file of the released lock.
        EXPECT_EQ(c.exit_code == 7, file_present(slot.file("zelto_lockfile"))) << c.request;
        // Without an ending of the runtime's own the hook never runs and writes no file, which is
        // compared as the empty text.
        EXPECT_EQ(c.hook, file_present(slot.file("own_ending")) ? read_text(slot.file("own_ending"))
                                                               : std::string())
            << c.request;
    }
}

int child_deferred_suspend(int, char**) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.act_directly = 1;
    if (zelto_init_options_general(opt)) return 2;
    zelto_begin_critical_section();
    // Set inside the section, the request stays pending until the end of the section acts on it.
    suspend_request = true;
    // The client's resume arrives, and a tick of the timer thread's takes it, while the end of
    // the section holds the worker (the parent bounds the wait).
    std::atomic<bool> held{false};
    // zelto_end_critical_section does not return while the worker is held, so a second thread has
    // to play both the client and the timer.
    std::thread client([&] {
        while (!worker_in_hold) usleep(1000);
        // Read before the resume is sent, since the tick that takes the resume clears the flag.
        held = zelto_status.suspended == 1;
        app_client_shm.load()->block->control_request.send_msg("<resume/>");
        zelto_timer_tick();
    });
    zelto_end_critical_section();
    // The worker may be let go while the tick is still running; the join makes sure the flags
    // below are final.
    client.join();
    // 5 needs both halves: the suspension was seen during the hold, and no trace of it is left
    // afterwards. Anything else gives 6.
    return held && !suspend_request && !zelto_status.suspended && !worker_in_hold ? 5 : 6;
}
CHILD_MODE child_deferred_suspend_mode("deferred_suspend", child_deferred_suspend);

TEST(StatusSectionEnd, DeferredSuspendHoldsTheWorkerUntilResumed) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(5, run_child(slot.path(), "deferred_suspend"));
}

}  // namespace
