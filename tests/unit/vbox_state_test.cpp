// poll(): the state table, the remembered previous state, the log refresh; the VM's process
// id from its log and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"
#include "vbox_fixture.h"

// A test scripts a reply with answer(), runs poll() and compares flags(), which packs the VM's
// five booleans into one string. poll() returns what was written to stderr, so messages can be
// checked in the same step.
class VboxState : public VBOX_TEST {
protected:
    std::vector<std::string> query() { return {"showvminfo", name, "--machinereadable"}; }
    // The state line stands between two others, and VMStateChangeTime begins with the same letters
    // as VMState, so a loose match on the key would pick the wrong value. Each call scripts the
    // reply to one query.
    void answer(const std::string& state) {
        runner.expect(query(), "name=\"" + name + "\"\nVMState=\"" + state + "\"\nVMStateChangeTime=\"x\"\n");
    }
    std::string poll(bool log_state) {
        return stderr_of([&] { vm.poll(log_state); });
    }
    // The order is fixed and a dash stands for false: online and suspended together give "O--P-".
    std::string flags() {
        std::string f;
        f += vm.online ? "O" : "-";
        f += vm.saving ? "S" : "-";
        f += vm.restoring ? "R" : "-";
        f += vm.suspended ? "P" : "-";
        f += vm.crashed ? "C" : "-";
        return f;
    }
};

// The names are matched whole and with their case: "Running" and "aborted-" set no flag, although
// "running" and "aborted" do.
TEST_F(VboxState, StateTable) {
    struct CASE {
        const char* state;
        const char* flags;
    } cases[] = {
        {"running", "O----"},
        {"paused", "O--P-"},
        {"starting", "O----"},
        {"stopping", "O----"},
        {"saving", "OS---"},
        {"restoring", "O-R--"},
        {"livesnapshotting", "O----"},
        {"deletingsnapshotlive", "O----"},
        {"deletingsnapshotlivepaused", "O----"},
        {"onlinesnapshotting", "O----"},
        {"teleporting", "O----"},
        {"teleportingpausedvm", "O----"},
        {"aborted", "----C"},
        {"aborted-saved", "----C"},
        {"gurumeditation", "----C"},
        // Every other state of the tool's list is a VM without a running process.
        {"poweroff", "-----"},
        {"saved", "-----"},
        {"teleported", "-----"},
        {"teleportingin", "-----"},
        {"restoringsnapshot", "-----"},
        {"deletingsnapshot", "-----"},
        {"settingup", "-----"},
        {"snapshotting", "-----"},
        {"Running", "-----"},
        {"aborted-", "-----"},
    };
    for (auto& c : cases) {
        // With all flags set beforehand, a poll that only sets flags and forgets to clear the
        // others fails. For "running" the string must go from "OSRPC" to "O----".
        vm.online = vm.saving = vm.restoring = vm.suspended = vm.crashed = true;
        answer(c.state);
        poll(false);
        EXPECT_EQ(c.flags, flags()) << c.state;
    }
    // State polls are never traced.
    EXPECT_FALSE(file_present("vbox_replay.txt"));
}

// Full listings check that the state is found among the many other lines of real output.
TEST_F(VboxState, RealListingsOfRunningAndPoweredOffVms) {
    runner.expect(query(), vbox_sample("30-showvminfo-mr-running-5.0-mac.txt"));
    poll(false);
    EXPECT_EQ("O----", flags());
    runner.expect(query(), vbox_sample("32-showvminfo-mr-poweroff-6.1-linux-TRUNCATED.txt"));
    poll(false);
    EXPECT_EQ("-----", flags());
}

// A poll that learns no state must keep the last known flags, or one failed query would make a
// running VM look stopped.
TEST_F(VboxState, FailedQueryOrMissingStateLeavesTheFlags) {
    vm.online = vm.suspended = true;
    write_vm_log("00:00:00.1 Process ID: 1\n");
    runner.expect(query(), "name=\"" + name + "\"\nmemory=2048\n");
    // The error text is followed by a state line on purpose. If the output of a failed query were
    // still read, "poweroff" would clear the flags.
    runner.expect(query(), vbox_sample("80-session-locked-modifyvm-old-wording.txt") + "VMState=\"poweroff\"\n", -1);
    EXPECT_EQ("", poll(true));
    EXPECT_EQ("O--P-", flags());
    poll(true);
    EXPECT_EQ("O--P-", flags());
    // The reply without a state costs one call, and the locked one costs six, the first attempt
    // and five retries.
    EXPECT_EQ(1u + 6u, runner.calls.size());  // the locked answer is retried as always
}

TEST_F(VboxState, LoggedPollsReportChangesAgainstTheRememberedState) {
    // Already powered off: nothing to report against the initial "poweroff".
    answer("poweroff");
    std::string log = poll(true);
    EXPECT_NE(std::string::npos, log.find(" VM is no longer is a running state. It is in 'poweroff'.\n"));
    EXPECT_EQ(std::string::npos, log.find("state change"));

    // The change is measured against "poweroff", which the first logged poll left in place.
    answer("running");
    log = poll(true);
    EXPECT_NE(std::string::npos, log.find(" VM state change detected. (old = 'poweroff', new = 'running')\n"));

    // Unlogged polls neither print nor move the remembered state.
    answer("paused");
    EXPECT_EQ(std::string::npos, poll(false).find("VM state"));
    answer("saving");
    poll(false);
    // The paused and saving states were seen only by unlogged polls, so the old state in the
    // message is still "running".
    answer("aborted");
    log = poll(true);
    EXPECT_NE(std::string::npos, log.find(" VM state change detected. (old = 'running', new = 'aborted')\n"));
    // The sentence with "It is in" appears for "poweroff" but not for "aborted".
    EXPECT_EQ(std::string::npos, log.find("It is in"));
    // The remembered state is a static member, so it belongs to the class and not to one VM
    // object.
    EXPECT_EQ("aborted", VBOX_VM::previous_vm_state);
}

// The poll copies the slot's VBox.log into vm_log and prints the guest's lines. The echo drops the
// host's time stamp and the "VMMDev:" prefix but keeps the guest's own time.
TEST_F(VboxState, PollRefreshesTheLogAndEchoesGuestLines) {
    write_vm_log("00:00:01.000100 VMMDev: Guest Log: 00:00:00.1 main     hello\n");
    answer("running");
    std::string log = poll(true);
    EXPECT_NE(std::string::npos, vm.vm_log.find("hello"));
    EXPECT_NE(std::string::npos, log.find(" Guest Log: 00:00:00.1 main     hello\n"));
    EXPECT_EQ(read_text(slot.file("VBox.log")), vm.vm_log);
}

// The message appears although the poll is unlogged. The online flag stays set, because it follows
// the reported state and not the process check.
TEST_F(VboxState, VanishedHypervisorIsReported) {
    pid_t child = fork();
    // _exit() ends the child without running the exit handlers or flushing the buffers it
    // inherited from the test program.
    if (child == 0) _exit(0);
    // Reaping the child matters: until then it remains as a zombie and its id still counts as an
    // existing process.
    waitpid(child, nullptr, 0);
    vm.vm_pid = child;
    answer("running");
    std::string log = poll(false);
    EXPECT_NE(std::string::npos, log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"));
    EXPECT_TRUE(vm.online);
}

// The number may be followed by text or by the end of the log. Without digits after the marker, or
// without the marker, the result is ERR_NOT_FOUND.
TEST_F(VboxState, ProcessIdFromTheVmLog) {
    write_vm_log(vbox_sample("90-vboxlog-header-7.2.4-linux.txt"));
    EXPECT_EQ(0, vm.get_vm_process_id());
    EXPECT_GT(vm.vm_pid, 0);

    write_vm_log("00:00:00.1 Process ID: 5678 (more text)\n");
    EXPECT_EQ(0, vm.get_vm_process_id());
    EXPECT_EQ(5678, vm.vm_pid);

    write_vm_log("00:00:00.1 Process ID: \nmore\n");
    EXPECT_EQ(ERR_NOT_FOUND, vm.get_vm_process_id());
    // A failed search must not overwrite the id found earlier.
    EXPECT_EQ(5678, vm.vm_pid);

    write_vm_log("00:00:00.1 Process ID: 91");
    EXPECT_EQ(0, vm.get_vm_process_id());
    EXPECT_EQ(91, vm.vm_pid);

    write_vm_log("no id yet\n");
    EXPECT_EQ(ERR_NOT_FOUND, vm.get_vm_process_id());
}

// For a process id of 0 or a process that is not a child, the call succeeds and reports 0. The
// value 99 beforehand proves that the 0 was really written.
TEST_F(VboxState, ExitCodeOnlyForOwnChildren) {
    unsigned long code = 99;
    vm.vm_pid = 0;
    EXPECT_EQ(0, vm.get_vm_exit_code(code));
    EXPECT_EQ(0u, code);

    vm.vm_pid = 1;  // not our child
    code = 99;
    EXPECT_EQ(0, vm.get_vm_exit_code(code));
    EXPECT_EQ(0u, code);

    pid_t child = fork();
    if (child == 0) _exit(3);
    vm.vm_pid = child;
    // The code is 0 from the check above and stays 0 while the child runs, so the loop ends only
    // with a real status. The child exits with 3 because an exit status of 0 could not be told
    // from a running process.
    ASSERT_TRUE(wait_until([&] {
        vm.get_vm_exit_code(code);
        return code != 0;
    }, 5));
    // The code is the raw wait status and not the exit number. An exit with 3 is stored as 768 on
    // Linux, and the macros take it apart.
    EXPECT_TRUE(WIFEXITED(static_cast<int>(code)));
    EXPECT_EQ(3, WEXITSTATUS(static_cast<int>(code)));
}

// The failure time runs from the start of the first failing poll, so the time spent waiting in the
// query counts too.
TEST_F(VboxState, FailingPollsCountTheirTimeWithoutABreak) {
    SCRIPTED_VBOX_RUNNER::ENTRY& failing = runner.expect(
        {"showvminfo", name, "--machinereadable"}, "", 3);
    failing.result.status = ERR_TIMEOUT;
    // Each scripted call moves the test clock by 60, so the three polls must show 60, 120 and 180.
    failing.duration = 60;
    EXPECT_EQ(0, vm.state_poll_failure_duration());
    for (int i = 1; i <= 3; i++) {
        poll(false);
        EXPECT_NEAR(60.0 * i, vm.state_poll_failure_duration(), 1e-6) << i;
    }
    answer("running");
    poll(false);
    // One good answer ends the failure period and sets the duration back to 0.
    EXPECT_EQ(0, vm.state_poll_failure_duration());
    // Output without the state line counts as a failure too.
    runner.expect({"showvminfo", name, "--machinereadable"}, "garbage\n");
    clock.advance(5);
    poll(false);
    clock.advance(5);
    // The 5 before the garbage reply do not count. Measuring from the last good answer would give
    // 10.
    EXPECT_NEAR(5, vm.state_poll_failure_duration(), 1e-6);
}

// Three polls see the same dead process, and only one of them may report it.
TEST_F(VboxState, VanishedHypervisorIsReportedOncePerProcess) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    vm.vm_pid = child;
    answer("running");
    // The language does not fix the order in which the three polls run. The check only counts the
    // message, so the order does not matter.
    std::string log = poll(false) + poll(false) + poll(true);
    size_t first = log.find("vboxheadless is no longer running");
    // If the message were missing, first + 1 would wrap to 0 and the next check would pass, so the
    // test has to stop here.
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find("vboxheadless is no longer running", first + 1)) << log;
}
