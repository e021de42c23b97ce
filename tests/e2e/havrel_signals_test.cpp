// SIGTERM, SIGHUP and SIGINT: what a host shutting down, a service manager stopping the client
// and a closed terminal send. The wrapper ends the run as it does for a quit (the VM powered
// off, a temporary exit) with one line naming the signal, whether it comes while the job runs,
// while it starts (no VM left registered when none existed yet), or while a VBoxManage command
// hangs (the command is stopped, not left behind); a second signal does not cut the shutdown
// short. The scenarios all run at once before the first test; each test checks one of them.
#include <gtest/gtest.h>

#include <memory>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

class SignalsTest : public SCENARIO_SUITE<SignalsTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) {
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<job_duration>60</job_duration>"});
        job.write_guest({"log job started", "repeat 200", "cpu 0.5 20", "log tick", "end"});
        job.timeout = 45;
    }
};

// Nothing of the job is left running: the VM's process has ended, the VM is registered and
// powered off for the next run, and no VBoxManage of the run is still going.
void expect_nothing_left_running(const HAVREL_SCENARIO& job) {
    int pid = job.started_vm_pid();
    if (pid > 0) {
        EXPECT_FALSE(process_alive(pid)) << "VM process " << pid;
    }
    const std::string state = job.vm_state();
    EXPECT_TRUE(state == "poweroff" || state.empty()) << state;
    EXPECT_EQ(count_runs(job.runs(), {"unregistervm"}), 0);
    EXPECT_TRUE(job.vboxmanage_processes().empty());
}

// The run asked to be restarted later, naming the signal in one line and in its reason.
void expect_stopped_by(const HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t, const char* name) {
    EXPECT_EQ(t.exit_signal, 0) << "ended by signal " << t.exit_signal;
    EXPECT_TRUE(temporary_exit_with(t, std::string("86400\nStopped by ") + name + ".\n"));
    EXPECT_TRUE(ended_as(job, "signal"));
    EXPECT_EQ(job.logged(std::string("Received ") + name + ":").size(), 1u);
}

struct MID_RUN_CASE {
    const char* name;
    const char* number;
};
const MID_RUN_CASE MID_RUN_CASES[] = {{"SIGTERM", "15"}, {"SIGHUP", "1"}, {"SIGINT", "2"}};

typedef std::vector<std::unique_ptr<SCENARIO_PLAN<SignalsTest>>> PLANS;

const PLANS MID_RUN_PLANS = [] {
    PLANS plans;
    for (const MID_RUN_CASE& c : MID_RUN_CASES) {
        const std::string kill = std::string("+1 kill ") + c.number;
        plans.emplace_back(new SCENARIO_PLAN<SignalsTest>(
            c.name, {[kill](HAVREL_SCENARIO& job) { job.script = {AWAIT_FIRST_PASS, kill}; }}));
    }
    return plans;
}();

TEST_F(SignalsTest, SignalWhileTheJobRunsPowersTheVmOffAndAsksToBeRestartedLater) {
    for (size_t i = 0; i < MID_RUN_PLANS.size(); i++) {
        check(*MID_RUN_PLANS[i], [&](HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
            expect_stopped_by(job, t, MID_RUN_CASES[i].name);
            EXPECT_TRUE(job.was_logged(std::string("Received ") + MID_RUN_CASES[i].name +
                                       ": powering off the VM; the job will be restarted later."));
            EXPECT_EQ(count_runs(job.runs(), {"controlvm", job.vm_name(), "poweroff"}), 1);
            EXPECT_TRUE(job.was_logged("Successfully powered off VM."));
            EXPECT_TRUE(job.vm_registered());
            expect_nothing_left_running(job);
            // Handled within moments, as a quit is.
            const TRANSCRIPT_RECORD* sent = fired(t, "kill");
            ASSERT_TRUE(sent);
            EXPECT_LE(t.first("exit", "")->time - sent->time, 10);
        });
    }
}

const SCENARIO_PLAN<SignalsTest> SECOND_SIGNAL("second_signal", {[](HAVREL_SCENARIO& job) {
    // The power-off takes a few seconds: time for the second signal to arrive during it.
    job.add_fault("fail controlvm/poweroff 1 hang 10");
    job.script = {AWAIT_FIRST_PASS, "+1 kill TERM", "+0 await stderr Powering off VM.",
                  "+1 kill 2", "+2 kill TERM"};
}});

TEST_F(SignalsTest, SecondSignalDoesNotCutTheShutdownShort) {
    HAVREL_SCENARIO& job = scenario(SECOND_SIGNAL);
    const CLIENT_TRANSCRIPT& t = last_run(SECOND_SIGNAL);
    expect_stopped_by(job, t, "SIGTERM");
    EXPECT_FALSE(job.was_logged("Received SIGINT"));
    // Both later signals came while the power-off command still ran, and it ran to its end.
    const TRANSCRIPT_RECORD* last = fired(t, "+2 kill TERM");
    ASSERT_TRUE(last);
    EXPECT_LT(last->time, t.first("exit", "")->time);
    EXPECT_TRUE(job.was_logged("Successfully powered off VM."));
    EXPECT_FALSE(job.was_logged("VM was successfully terminated."));
    expect_nothing_left_running(job);
}

const SCENARIO_PLAN<SignalsTest> BEFORE_THE_VM("before_the_vm", {[](HAVREL_SCENARIO& job) {
    // The registration check hangs, so the signal comes before any VM exists.
    job.add_fault("fail showvminfo 1 hang 60");
    job.script = {"0 await stderr Detected: Minimum checkpoint interval", "+2 kill TERM"};
}});

TEST_F(SignalsTest, SignalDuringStartUpEndsTheRunWithNoVmAndNoVBoxManageLeft) {
    HAVREL_SCENARIO& job = scenario(BEFORE_THE_VM);
    const CLIENT_TRANSCRIPT& t = last_run(BEFORE_THE_VM);
    expect_stopped_by(job, t, "SIGTERM");
    EXPECT_TRUE(job.was_logged("Received SIGTERM: the job will be restarted later."));
    EXPECT_TRUE(
        job.was_logged("VBoxManage was still running when havrel was asked to stop, and was stopped."));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"createvm"}), 0);
    EXPECT_EQ(count_runs(runs, {"startvm"}), 0);
    EXPECT_FALSE(job.vm_registered());
    EXPECT_TRUE(job.vboxmanage_processes().empty());
    // Stopped a few seconds after the signal, not when the command would have ended.
    const TRANSCRIPT_RECORD* sent = fired(t, "kill TERM");
    ASSERT_TRUE(sent);
    EXPECT_LE(t.first("exit", "")->time - sent->time, 15);
}

const SCENARIO_PLAN<SignalsTest> HUNG_START("hung_start", {[](HAVREL_SCENARIO& job) {
    job.add_fault("fail startvm 1 hang 60");
    job.script = {"0 await stderr Starting VM.", "+2 kill TERM"};
}});

TEST_F(SignalsTest, SignalDuringAHungStartStopsTheCommandAndLeavesTheVmOff) {
    HAVREL_SCENARIO& job = scenario(HUNG_START);
    const CLIENT_TRANSCRIPT& t = last_run(HUNG_START);
    expect_stopped_by(job, t, "SIGTERM");
    EXPECT_TRUE(
        job.was_logged("VBoxManage was still running when havrel was asked to stop, and was stopped."));
    // The VM was made whole before the start: it stays for the next run, powered off.
    EXPECT_TRUE(job.vm_registered());
    EXPECT_FALSE(job.was_logged("Removing VM from VirtualBox."));
    expect_nothing_left_running(job);
    const TRANSCRIPT_RECORD* sent = fired(t, "kill TERM");
    ASSERT_TRUE(sent);
    EXPECT_LE(t.first("exit", "")->time - sent->time, 15);
}

}  // namespace
