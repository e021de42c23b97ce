// start, poweroff (with the kill fallback), pause, resume, cleanup and priorities.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"
#include "vbox_fixture.h"

namespace {

// A stand-in for the hypervisor process: a child that waits to be killed.
pid_t start_stand_in() {
    pid_t pid = fork();
    // The child must stay in this loop: if it returned, a second copy of the test program would go
    // on running the tests. The loop is there because pause() returns after a caught signal.
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// Reaps the stand-in if it was killed; true when it died of SIGKILL.
bool was_killed(pid_t pid) {
    int status = 0;
    bool reaped = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5);
    // Not reaped in time: kill and reap it here so that no child outlives the test, and report
    // false.
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    // WTERMSIG has a meaning only after a death by signal, so WIFSIGNALED is asked first.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

class VboxPower : public VBOX_TEST {
protected:
    std::vector<std::string> state_query() { return {"showvminfo", name, "--machinereadable"}; }
    std::string state(const char* s) { return std::string("VMState=\"") + s + "\"\n"; }
};

TEST_F(VboxPower, StartWaitsForTheProcessIdInTheLog) {
    // An expectation answers once unless a count follows, and -1 means without limit. A command
    // with no expectation succeeds, which is why several tests here script just the calls they
    // care about.
    runner.expect({"startvm", name, "--type", "headless"}, vbox_sample("74-startvm-headless-windows-2023.txt"));
    // The hypervisor writes its id 3.5 seconds after the start.
    clock.at(3.5, [this] { write_vm_log(vbox_sample("91-vboxlog-header-6.1.16-windows.txt")); });
    EXPECT_EQ(0, logged([&] { return vm.start(); }));
    EXPECT_GT(vm.vm_pid, 0);
    // The log is looked at a second apart, so an id written at 3.5 seconds is found at 4.0.
    EXPECT_NEAR(4.0, clock.total_slept(), 0.05);
    EXPECT_NE(std::string::npos, log.find(" Starting VM.\n"));
    EXPECT_NE(std::string::npos, log.find(" Successfully started VM. (PID = '" + std::to_string(vm.vm_pid) + "')\n"));
    EXPECT_NE(std::string::npos, read_text("vbox_replay.txt").find("startvm \"" + name + "\" --type headless\n"));
}

TEST_F(VboxPower, StartReadsTheSlotCopyWhenTheVmLogIsMissing) {
    // Only the slot's copy exists here, so id 777 comes from it and the warning is logged. The id
    // is there from the start, hence a single one-second wait.
    write_text(slot.file("VBox.log"), "00:00:00.1 Process ID: 777\n");
    EXPECT_EQ(0, logged([&] { return vm.start(); }));
    EXPECT_EQ(777, vm.vm_pid);
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox VM Log used.\n"));
    EXPECT_NEAR(1.0, clock.total_slept(), 0.02);
}

TEST_F(VboxPower, StartWithoutProcessIdTimesOutAfter46Attempts) {
    EXPECT_EQ(ERR_TIMEOUT, logged([&] { return vm.start(); }));
    // 46 attempts of one second each, counted on the scripted clock.
    EXPECT_NEAR(46.0, clock.total_slept(), 0.5);
    EXPECT_NE(std::string::npos, log.find(" VM failed to start.\n"));
}

TEST_F(VboxPower, StartFailureIsReturnedWithoutWaiting) {
    runner.expect({"startvm", name, "--type", "headless"}, vbox_sample("87-startvm-vtx-disabled-error-linux.txt"));
    // The code comes back as a signed int: 0x80004005 is 2147500037, and less 2^32 that is the
    // -2147467259 seen in the log. One call and no sleep show that this failure is neither retried
    // nor followed by the wait for an id.
    EXPECT_EQ(static_cast<int>(0x80004005u), logged([&] { return vm.start(); }));
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_EQ(0, clock.total_slept());
    EXPECT_NE(std::string::npos, log.find(" Error in start VM for VM: -2147467259\n"));
    EXPECT_NE(std::string::npos, log.find(" VM failed to start.\n"));
}

TEST_F(VboxPower, VisibleVmHasNoTypeArgument) {
    vm.headless = false;
    // Without an id in the log start() would go through its whole wait.
    write_vm_log("Process ID: 5\n");
    logged([&] { return vm.start(); });
    EXPECT_EQ((std::vector<std::string>{"startvm", name}), runner.calls[0]);
    EXPECT_EQ("VBoxManage -q startvm \"" + name + "\"\n", read_text("vbox_replay.txt"));
}

TEST_F(VboxPower, PoweroffOfAnOfflineVmSendsNothing) {
    vm.online = false;
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_NE(std::string::npos, log.find(" Powering off VM.\n"));
    EXPECT_EQ(std::string::npos, log.find("Successfully"));
}

TEST_F(VboxPower, GuruMeditationVmWhoseProcessLivesOnIsPoweredOff) {
    pid_t stand_in = start_stand_in();
    vm.vm_pid = stand_in;
    // Offline alone would end poweroff() without a command. It is the crashed flag together with a
    // live vm_pid that makes it act; the next test clears the pid and gets no call.
    vm.online = false;
    vm.crashed = true;
    runner.expect({"controlvm", name, "poweroff"}, vbox_sample("75-controlvm-poweroff-progress-windows-2023.txt"));
    runner.expect(state_query(), state("gurumeditation"), 2);
    runner.expect(state_query(), state("poweroff"));
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    // One poweroff command, two polls that still say gurumeditation, and the poll that says
    // poweroff: a crashed state does not end the wait.
    EXPECT_EQ(4u, runner.calls.size());
    EXPECT_FALSE(vm.crashed);
    EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n"));
    kill(stand_in, SIGKILL);
    waitpid(stand_in, nullptr, 0);
}

TEST_F(VboxPower, CrashedVmWhoseProcessIsGoneSendsNothing) {
    vm.vm_pid = 0;
    vm.online = false;
    vm.crashed = true;
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(VboxPower, PoweroffWaitsForTheVmToStop) {
    vm.online = true;
    runner.expect({"controlvm", name, "poweroff"}, vbox_sample("75-controlvm-poweroff-progress-windows-2023.txt"));
    runner.expect(state_query(), state("stopping"), 2);
    runner.expect(state_query(), state("poweroff"));
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(4u, runner.calls.size());
    EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n"));
}

TEST_F(VboxPower, VmThatIgnoresPoweroffIsKilled) {
    pid_t stand_in = start_stand_in();
    vm.vm_pid = stand_in;
    vm.online = true;
    // The poweroff command itself is unscripted and succeeds, but the state stays running without
    // limit, so the wait can end only by its own time limit.
    runner.expect(state_query(), state("running"), -1);
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    // A real child is needed: this checks the signal that reached the process, where the return
    // value and the log give just poweroff()'s own account.
    EXPECT_TRUE(was_killed(stand_in));
    EXPECT_GE(clock.elapsed(), 300.0);
    EXPECT_LT(clock.elapsed(), 302.0);
    EXPECT_NE(std::string::npos, log.find(" VM did not power off when requested.\n"));
    EXPECT_NE(std::string::npos, log.find(" VM was successfully terminated.\n"));
}

TEST_F(VboxPower, VmStuckSavingIsKilledAfterTheWait) {
    pid_t stand_in = start_stand_in();
    vm.vm_pid = stand_in;
    vm.online = true;
    // Saving is an intermediate state: it does not count as stopped, so the VM gets the same 300
    // seconds and the same kill as a running one.
    runner.expect(state_query(), state("saving"), -1);
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    EXPECT_TRUE(was_killed(stand_in));
    EXPECT_GE(clock.elapsed(), 300.0);
}

TEST_F(VboxPower, RefusedPoweroffKillsAtOnceAndAnUndeliverableKillIsAnError) {
    vm.online = true;
    runner.expect({"controlvm", name, "poweroff"}, vbox_sample("89-controlvm-acpipowerbutton-paused-invalid-vm-state.txt"), -1);
    // With pid 0 there is no process to kill, so the kill fails and ERR_EXEC comes back. In the
    // two tests above the kill was delivered and the result was 0.
    vm.vm_pid = 0;
    EXPECT_EQ(ERR_EXEC, logged([&] { return vm.poweroff(); }));
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_NE(std::string::npos, log.find(" VM was NOT successfully terminated.\n"));
}

// The VM stopped between the last poll and the power-off: the tool says so without a code.
TEST_F(VboxPower, VmThatStoppedMeanwhileCountsAsPoweredOff) {
    vm.online = true;
    // Pid 0 makes the kill path visible: had it been taken, the result would be ERR_EXEC, not 0.
    vm.vm_pid = 0;
    runner.expect({"controlvm", name, "poweroff"}, vbox_sample("88-controlvm-not-running-5.0.txt"))
        .result.exit_status = 1;
    runner.expect(state_query(), state("poweroff"));
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(std::string::npos, log.find("Error in"));
    EXPECT_EQ(std::string::npos, log.find("did not power off"));
    EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n"));
}

// A tool that exits with an error status or dies of a signal without printing a code still counts
// as failed. start() and pause() then give ERR_COMMAND_FAILED; poweroff() moves on to the kill,
// which fails here because vm_pid is still 0 after the failed start, hence ERR_EXEC.
TEST_F(VboxPower, CodelessRefusalsOfStartPauseAndPoweroffAreFailures) {
    runner.expect({"startvm", name, "--type", "headless"}, "VBoxManage: error: Invalid machine name\n")
        .result.exit_status = 1;
    EXPECT_EQ(ERR_COMMAND_FAILED, logged([&] { return vm.start(); }));
    EXPECT_NE(std::string::npos, log.find(" VM failed to start.\n"));
    EXPECT_EQ(0, vm.vm_pid);

    runner.expect({"controlvm", name, "pause"}, "", -1).result.exit_signal = 9;
    EXPECT_EQ(ERR_COMMAND_FAILED, logged([&] { return vm.pause(); }));
    EXPECT_FALSE(vm.suspended);
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(ERR_COMMAND_FAILED));

    vm.online = true;
    runner.expect({"controlvm", name, "poweroff"}, "", -1).result.exit_signal = 9;
    EXPECT_EQ(ERR_EXEC, logged([&] { return vm.poweroff(); }));
    EXPECT_NE(std::string::npos, log.find(" VM did not power off when requested.\n"));
}

TEST_F(VboxPower, SaveStateIsPoweroffsTwin) {
    vm.online = true;
    // The state saved ends this wait, as poweroff does after a power-off.
    runner.expect(state_query(), state("saved"));
    EXPECT_EQ(0, logged([&] { return vm.stop(); }));
    EXPECT_EQ((std::vector<std::string>{"controlvm", name, "savestate"}), runner.calls[0]);
    EXPECT_NE(std::string::npos, log.find(" Stopping VM.\n"));
    EXPECT_NE(std::string::npos, log.find(" Successfully stopped VM.\n"));
}

TEST_F(VboxPower, PauseAndResumeSetTheFlagAndThePriority) {
    pid_t stand_in = start_stand_in();
    vm.vm_pid = stand_in;
    EXPECT_EQ(0, logged([&] { return vm.resume(); }));
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, stand_in));
    EXPECT_NE(std::string::npos, log.find(" Lowering VM Process priority.\n"));
    EXPECT_EQ(0, logged([&] { return vm.pause(); }));
    EXPECT_TRUE(vm.suspended);
    EXPECT_NE(std::string::npos, log.find(" Restoring VM Process priority.\n"));
    // Going from nice value 10 back to 0 raises the priority, which an ordinary user is normally
    // not allowed to do. The value is therefore checked for root alone, while the log message is
    // checked for everyone.
    if (geteuid() == 0) {
        EXPECT_EQ(0, getpriority(PRIO_PROCESS, stand_in));
    }
    EXPECT_EQ((std::vector<std::string>{"controlvm " + name + " resume", "controlvm " + name + " pause"}),
              joined_calls());
    kill(stand_in, SIGKILL);
    waitpid(stand_in, nullptr, 0);
}

TEST_F(VboxPower, SessionLockedPauseIsRetried) {
    std::string locked = vbox_sample("80-session-locked-modifyvm-old-wording.txt");
    // Three locked answers, then the unscripted fourth call succeeds. The pauses double: 1 + 2 + 4
    // = 7 seconds.
    runner.expect({"controlvm", name, "pause"}, locked, 3);
    EXPECT_EQ(0, logged([&] { return vm.pause(); }));
    EXPECT_EQ(4u, runner.calls.size());
    EXPECT_TRUE(vm.suspended);
    EXPECT_NEAR(1.0 + 2.0 + 4.0, clock.total_slept(), 0.05);

    // Forget the four pause calls so that the 6 below counts the resume attempts alone: the first
    // and five retries.
    runner.calls.clear();
    runner.expect({"controlvm", name, "resume"}, locked, -1);
    int rc = logged([&] { return vm.resume(); });
    EXPECT_EQ(static_cast<int>(0x80BB0007u), rc);
    EXPECT_TRUE(vm.is_virtualbox_error_recoverable(rc));
    EXPECT_TRUE(vm.suspended);  // unchanged by a failure
    EXPECT_EQ(6u, runner.calls.size());
}

TEST_F(VboxPower, PauseWithoutProcessChangesNoPriority) {
    vm.vm_pid = 0;
    EXPECT_EQ(0, logged([&] { return vm.pause(); }));
    EXPECT_EQ(std::string::npos, log.find("priority"));
    EXPECT_EQ(1u, runner.calls.size());
}

TEST_F(VboxPower, CleanupPowersOffRemovesAndWaits) {
    vm.online = false;
    logged([&] {
        vm.cleanup();
        return 0;
    });
    EXPECT_EQ((std::vector<std::string>{"unregistervm", name, "--delete"}), runner.calls_of("unregistervm")[0]);
    EXPECT_EQ(1, runner.count({"closemedium", "disk", in_slot("vm_image.vdi"), "--delete"}));
    // The five seconds are cleanup()'s own wait; the VM is offline, so none of it comes from a
    // power-off.
    EXPECT_NEAR(5.0, clock.total_slept(), 0.02);
}

// The job's end while VirtualBox no longer answers and the hypervisor process has already gone:
// the wait ends with the process, and its end is reported once, not once a second.
TEST_F(VboxPower, PoweroffWaitEndsWhenTheProcessIsGoneAndStateQueriesFail) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Reaping is what makes the pid vanish. An unreaped child would remain as a zombie, and
    // signals to its pid would still succeed.
    waitpid(child, nullptr, 0);
    vm.vm_pid = child;
    vm.online = true;
    runner.expect({"controlvm", name, "poweroff"}, vbox_sample("75-controlvm-poweroff-progress-windows-2023.txt"));
    // A query times out after one second of scripted time, without limit, so the state is never
    // learned and the missing process has to end the wait, long before the 300 seconds given to a
    // live one.
    SCRIPTED_VBOX_RUNNER::ENTRY& hung = runner.expect(state_query(), "", -1);
    hung.result.status = ERR_TIMEOUT;
    hung.duration = 1;
    EXPECT_EQ(0, logged([&] { return vm.poweroff(); }));
    EXPECT_LT(clock.elapsed(), 10.0);
    size_t first = log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n");
    ASSERT_NE(std::string::npos, first) << log;
    // The search resumes at the end of the first report's line, so a hit would be a second report.
    EXPECT_EQ(std::string::npos, log.find("vboxheadless is no longer running", log.find("\n", first))) << log;
    EXPECT_EQ(std::string::npos, log.find("NOT successfully terminated")) << log;
    EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n")) << log;
}
