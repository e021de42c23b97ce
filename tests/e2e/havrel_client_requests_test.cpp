// ctest-label: tsan
// What the client asks of a running job: suspend and resume, quit, abort, a preference change;
// and the client going silent. The simulated client sends each request once the wrapper's
// first supervision pass is logged, so the VM is running by then. The scenarios all run at
// once before the first test; each test checks one of them.
#include <gtest/gtest.h>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

class ClientRequestsTest : public SCENARIO_SUITE<ClientRequestsTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) {
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<job_duration>5</job_duration>"});
        job.write_guest({"log job started", "repeat 200", "cpu 0.5 20", "log tick", "end"});
    }
};

// The VM is left behind registered and powered off, as a job that will be resumed.
void expect_powered_off_for_later(const HAVREL_SCENARIO& job) {
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"controlvm", job.vm_name(), "poweroff"}), 1);
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
    EXPECT_TRUE(job.vm_registered());
    EXPECT_EQ(job.vm_state(), "poweroff");
    EXPECT_TRUE(job.was_logged("Successfully powered off VM."));
    EXPECT_FALSE(job.was_logged("called zelto_finish"));
}

const SCENARIO_PLAN<ClientRequestsTest> SUSPEND("suspend", {[](HAVREL_SCENARIO& job) {
    job.script = {AWAIT_FIRST_PASS, "+1.5 suspend",
                  "+0 await stderr VM state change detected. (old = 'running', new = 'paused')",
                  "+0 note paused", "+4 resume"};
}});

TEST_F(ClientRequestsTest, SuspendPausesTheVmAndStopsTheClockUntilResume) {
    HAVREL_SCENARIO& job = scenario(SUSPEND);
    const CLIENT_TRANSCRIPT& t = last_run(SUSPEND);
    EXPECT_TRUE(finished_with(job, t, 0));
    const std::string vm = job.vm_name();
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_TRUE(runs_in_order(runs, {{"controlvm", vm, "pause"},
                                     {"controlvm", vm, "resume"},
                                     {"unregistervm", vm, "--delete"}}));
    EXPECT_EQ(count_runs(runs, {"controlvm", vm, "pause"}), 1);
    EXPECT_EQ(count_runs(runs, {"controlvm", vm, "resume"}), 1);
    // Paused at normal priority, running again at the lowered one.
    int paused = job.log_line("new = 'paused'");
    ASSERT_GE(paused, 0);
    EXPECT_GE(job.log_line("Restoring VM Process priority."), 0);
    EXPECT_GE(job.log_line("VM state change detected. (old = 'paused', new = 'running')", paused), 0);
    EXPECT_GE(job.log_line("Lowering VM Process priority.", paused), 0);

    // No status while suspended; elapsed time (the progress of a job with a duration) goes on
    // from where it stood.
    const TRANSCRIPT_RECORD* suspend = t.first("sent", "control_request", "<suspend/>");
    const TRANSCRIPT_RECORD* resume = t.first("sent", "control_request", "<resume/>");
    ASSERT_TRUE(suspend && resume);
    double before = -1, after = -1;
    int during = 0;
    for (const TRANSCRIPT_RECORD& r : t.seen("app_status")) {
        double f;
        if (!message_number(r.text, "fraction_done", f)) continue;
        if (r.time < suspend->time) before = f;
        if (r.time > suspend->time + 1.5 && r.time < resume->time) during++;
        if (r.time > resume->time && after < 0) after = f;
    }
    EXPECT_EQ(during, 0);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    EXPECT_LE(after - before, 2.0 / 5 + 1e-9) << before << " then " << after;
    EXPECT_LT(before, 1);
    // The suspension added its length to the job.
    EXPECT_GE(t.first("exit", "")->time - t.first("start", "")->time, 5 + 4);
}

const SCENARIO_PLAN<ClientRequestsTest> QUIT("quit", {[](HAVREL_SCENARIO& job) {
    job.script = {AWAIT_FIRST_PASS, "+1 quit"};
}});

TEST_F(ClientRequestsTest, QuitPowersTheVmOffAndAsksToBeRestartedTomorrow) {
    HAVREL_SCENARIO& job = scenario(QUIT);
    const CLIENT_TRANSCRIPT& t = last_run(QUIT);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    EXPECT_TRUE(ended_as(job, "quit"));
    EXPECT_FALSE(t.marker("zelto_lockfile"));
    expect_powered_off_for_later(job);
}

const SCENARIO_PLAN<ClientRequestsTest> ABORT("abort", {[](HAVREL_SCENARIO& job) {
    job.script = {AWAIT_FIRST_PASS, "+1 abort"};
}});

TEST_F(ClientRequestsTest, AbortRemovesTheVmAndFinishesWith194) {
    HAVREL_SCENARIO& job = scenario(ABORT);
    const CLIENT_TRANSCRIPT& t = last_run(ABORT);
    EXPECT_TRUE(finished_with(job, t, 194));
    EXPECT_TRUE(ended_as(job, "aborted"));
    EXPECT_TRUE(job.was_logged("Hypervisor System Log:"));
    EXPECT_TRUE(job.was_logged("VM Execution Log:"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_TRUE(runs_in_order(runs, {{"controlvm", job.vm_name(), "poweroff"},
                                     {"unregistervm", job.vm_name(), "--delete"},
                                     {"closemedium", "disk", job.slot_file("vm_image.vdi"),
                                      "--delete"}}));
    EXPECT_FALSE(job.vm_registered());
}

const SCENARIO_PLAN<ClientRequestsTest> SILENT_CLIENT("silent_client", {[](HAVREL_SCENARIO& job) {
    // A checkpoint period far away: nothing but the lost client ends this job.
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.settings = {"checkpoint_period=3600"};
    job.script = {AWAIT_FIRST_PASS, "+0 stop_heartbeats",
                  "+0 await stderr No heartbeat from client for 30 sec - exiting", "+0 note noticed"};
    job.timeout = 90;
}});

TEST_F(ClientRequestsTest, ClientWhoseHeartbeatStopsIsGivenUpAfterThirtySeconds) {
    HAVREL_SCENARIO& job = scenario(SILENT_CLIENT);
    const CLIENT_TRANSCRIPT& t = last_run(SILENT_CLIENT);
    EXPECT_TRUE(client_loss_noticed_in_time(t));
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    EXPECT_TRUE(ended_as(job, "client-lost"));
    const TRANSCRIPT_RECORD* noticed = fired(t, "note noticed");
    ASSERT_TRUE(noticed);
    EXPECT_LE(t.first("exit", "")->time - noticed->time, 5);
    expect_powered_off_for_later(job);
}

const SCENARIO_PLAN<ClientRequestsTest> PREFERENCES("preferences", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.script = {AWAIT_FIRST_PASS,
                  "+0 set cpu_usage_limit=50",
                  "+0 set max_bytes_sec_down=102400",
                  "+0 set max_bytes_sec_up=51200",
                  "+0 set checkpoint_period=120",
                  "+0 reread_app_info",
                  "+0 await stderr Checkpoint Interval is now 120 seconds.",
                  "+0 set cpu_usage_limit=0.5",
                  "+0 set max_bytes_sec_up=0",
                  "+0 reread_app_info",
                  "+0 await stderr Setting CPU throttle for VM. (1%)",
                  "+1 quit"};
}});

TEST_F(ClientRequestsTest, PreferenceChangeReappliesTheCpuAndNetworkThrottles) {
    HAVREL_SCENARIO& job = scenario(PREFERENCES);
    const CLIENT_TRANSCRIPT& t = last_run(PREFERENCES);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    const std::string vm = job.vm_name();
    std::vector<VBM_RUN> runs = job.runs();
    // The first pass: the full CPU share and, without limits in the preferences, no change to
    // the network group.
    int first = find_run(runs, {"controlvm", vm, "cpuexecutioncap", "100"});
    int second = find_run(runs, {"controlvm", vm, "cpuexecutioncap", "50"});
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    EXPECT_GT(find_run(runs, {"bandwidthctl", vm, "set"}), second);
    // Then the smaller of the two rates in kilobytes per second, and with only the download
    // limit left, that one.
    EXPECT_TRUE(runs_in_order(runs, {{"controlvm", vm, "cpuexecutioncap", "50"},
                                     {"bandwidthctl", vm, "set", vm + "_net", "--limit", "50K"},
                                     {"controlvm", vm, "cpuexecutioncap", "1"},
                                     {"bandwidthctl", vm, "set", vm + "_net", "--limit", "100K"}}));
    EXPECT_EQ(job.logged("Preference change detected").size(), 3u);
    EXPECT_TRUE(job.was_logged("Setting network throttle for VM. (50KB)"));
    EXPECT_TRUE(job.was_logged("Setting network throttle for VM. (100KB)"));
    EXPECT_TRUE(job.was_logged("Checkpoint Interval is now 60 seconds."));
}

const SCENARIO_PLAN<ClientRequestsTest> LOCKED_PAUSE("locked_pause", {[](HAVREL_SCENARIO& job) {
    job.add_fault("fail controlvm/pause * locked");
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.script = {AWAIT_FIRST_PASS, "+1 suspend"};
    job.timeout = 90;
}});

TEST_F(ClientRequestsTest, PauseRefusedWithTheSessionLockMakesTheJobRestartLater) {
    HAVREL_SCENARIO& job = scenario(LOCKED_PAUSE);
    const CLIENT_TRANSCRIPT& t = last_run(LOCKED_PAUSE);
    EXPECT_TRUE(temporary_exit_with(t, "86400\nVM job unmanageable, restarting later.\n"));
    EXPECT_TRUE(ended_as(job, "unmanageable"));
    // The session lock is retried five times (1, 2, 4, 8 and 16 seconds apart) and logged once.
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"controlvm", job.vm_name(), "pause"}), 6);
    EXPECT_EQ(job.logged("Error in pause VM for VM: -2135228409").size(), 1u);
    EXPECT_EQ(job.logged("Another VirtualBox management application has locked the session for")
                  .size(),
              1u);
    EXPECT_TRUE(job.was_logged("ERROR: VM task failed to pause, rescheduling task for a later time."));
    EXPECT_GE(job.log_line("Powering off VM.",
                           job.log_line("ERROR: VM task failed to pause")),
              0);
    EXPECT_EQ(count_runs(runs, {"controlvm", job.vm_name(), "poweroff"}), 1);
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
}

}  // namespace
