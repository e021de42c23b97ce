// The runner policy of VBOX_VM: result codes, retries and their waits on the virtual clock,
// the failure log, the trace files and the time limits.
#include <gtest/gtest.h>

#include <algorithm>

#include "error_numbers.h"
#include "vbox_fixture.h"

class VboxVbm : public VBOX_TEST {};

TEST_F(VboxVbm, SuccessRunsOnceAndPrefixesTheCommand) {
    runner.expect({"list", "hostinfo"}, vbox_sample("10-list-hostinfo-4.2-linux.txt"));
    VBOX_COMMAND c("list");
    c.word("hostinfo");
    std::string out;
    EXPECT_EQ(0, vm.vbm_popen(c, out, "host info", true, false, true));
    EXPECT_EQ("VBoxManage -q list hostinfo ", c.text);
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_NE(std::string::npos, out.find("Processor count: 2"));
    EXPECT_EQ(0, clock.total_slept());
}

TEST_F(VboxVbm, SessionLockIsRetriedFiveTimesWithDoublingWaitsEvenWithoutRetry) {
    std::string locked = vbox_sample("80-session-locked-modifyvm-old-wording.txt");
    runner.expect({"controlvm", name, "pause"}, locked, -1);
    VBOX_COMMAND c = VBOX_COMMAND("controlvm");
    c.value(name).word("pause").no_trailing_space();
    std::string out;
    std::string log = stderr_of([&] {
        EXPECT_EQ(static_cast<int>(0x80BB0007u), vm.vbm_popen(c, out, "pause VM", true, false, true));
    });
    EXPECT_EQ(6u, runner.calls.size());
    // 1 + 2 + 4 + 8 + 16 seconds, each sleep ending 10 ms early.
    EXPECT_NEAR(31.0, clock.total_slept(), 0.06);
    const std::string note =
        "\nNotes:\n\nAnother VirtualBox management application has locked the session for\n"
        "this VM. ZELTO cannot properly monitor this VM\nand so this job will be aborted.\n\n";
    ASSERT_GE(out.size(), note.size());
    EXPECT_EQ(note, out.substr(out.size() - note.size()));
    EXPECT_EQ(out.find("Another VirtualBox"), out.rfind("Another VirtualBox"));
    EXPECT_NE(std::string::npos,
              log.find(" Error in pause VM for VM: -2135228409\nCommand:\nVBoxManage -q controlvm \"" +
                       name + "\" pause\nOutput:\n"));
}

TEST_F(VboxVbm, ServiceFailureNoteAndLadder) {
    runner.expect({"list", "hostinfo"}, vbox_sample("83-com-server-exec-failure-4.2.12-win.txt"), -1);
    VBOX_COMMAND c("list");
    c.word("hostinfo");
    std::string out;
    stderr_of([&] { EXPECT_EQ(static_cast<int>(0x80080005u), vm.vbm_popen(c, out, "host info", true, true, true)); });
    EXPECT_EQ(6u, runner.calls.size());
    EXPECT_NEAR(31.0, clock.total_slept(), 0.06);
    EXPECT_NE(std::string::npos, out.find("\nNotes:\n\nUnable to communicate with VirtualBox.  "
                                          "VirtualBox may need to\nbe reinstalled.\n\n"));
}

TEST_F(VboxVbm, TransientFailureThatClearsStopsRetrying) {
    std::string locked = vbox_sample("82-session-locked-startvm-new-wording.txt");
    runner.expect({"controlvm", name, "resume"}, locked, 2);
    runner.expect({"controlvm", name, "resume"}, "");
    VBOX_COMMAND c("controlvm");
    c.value(name).word("resume");
    std::string out;
    EXPECT_EQ(0, vm.vbm_popen(c, out, "resume VM", true, false, true));
    EXPECT_EQ(3u, runner.calls.size());
    EXPECT_NEAR(3.0, clock.total_slept(), 0.03);
}

TEST_F(VboxVbm, OrdinaryFailureRetriedOnlyWhenAskedWithOneSecondWaits) {
    std::string bad = vbox_sample("70-modifyvm-memory-out-of-range-error.txt");
    runner.expect({"modifyvm", name, "--memory", "6041"}, bad, -1);
    VBOX_COMMAND once("modifyvm");
    once.value(name).word("--memory").word("6041");
    VBOX_COMMAND retried = once;
    std::string out;
    EXPECT_EQ(static_cast<int>(0x80070057u), vm.vbm_popen(once, out, "modifymem", false, false, true));
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_EQ(0, clock.total_slept());
    EXPECT_EQ(static_cast<int>(0x80070057u), vm.vbm_popen(retried, out, "modifymem", false, true, true));
    EXPECT_EQ(7u, runner.calls.size());
    EXPECT_NEAR(5.0, clock.total_slept(), 0.06);
    // No notes for an ordinary failure.
    EXPECT_EQ(std::string::npos, out.find("Notes:"));
}

TEST_F(VboxVbm, TraceAndReplayRecordEveryRunAsBuilt) {
    runner.expect({"showvminfo", "a b", "--machinereadable"}, "name=\"a b\"\n");
    VBOX_COMMAND c("showvminfo");
    c.value("a b").word("--machinereadable");
    std::string out;
    vm.vbm_popen(c, out, "x", false, false, true);
    EXPECT_EQ("VBoxManage -q showvminfo \"a b\" --machinereadable \n", read_text("vbox_replay.txt"));
    std::string trace = read_text("vbox_trace.txt");
    EXPECT_NE(std::string::npos,
              trace.find("):\nCommand: VBoxManage -q showvminfo \"a b\" --machinereadable \n"
                         "Exit Code: 0\nOutput:\nname=\"a b\"\n\n"));
    // Appended, never truncated.
    VBOX_COMMAND again("showvminfo");
    again.value("a b").word("--machinereadable");
    vm.vbm_popen(again, out, "x", false, false, true);
    std::string replay = read_text("vbox_replay.txt");
    EXPECT_EQ(2, std::count(replay.begin(), replay.end(), '\n'));
}

TEST_F(VboxVbm, NoTraceWritesNothing) {
    VBOX_COMMAND c("showvminfo");
    c.value(name).word("--machinereadable");
    std::string out;
    vm.vbm_popen(c, out, "VM state", false, false, false);
    EXPECT_FALSE(file_present("vbox_replay.txt"));
    EXPECT_FALSE(file_present("vbox_trace.txt"));
}

TEST_F(VboxVbm, ToolThatCannotStartGivesErrFopen) {
    auto& e = runner.expect({"--version"}, "", -1);
    e.result.status = ERR_FOPEN;
    e.result.error = 2;
    VBOX_COMMAND c("--version");
    std::string out;
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_FOPEN, vm.vbm_popen(c, out, "version check", true, true, true)); });
    EXPECT_EQ(6u, runner.calls.size());
    EXPECT_NE(std::string::npos, log.find(" vbm_popen popen failed! errno = 2\n"));
    EXPECT_NE(std::string::npos, log.find(" Error in version check for VM: -108\n"));
}

TEST_F(VboxVbm, TimeLimitsByKindOfCommandAndTimeOutIsAFailure) {
    VBOX_COMMAND q("debugvm");
    q.value(name).word("statistics");
    VBOX_COMMAND s("snapshot");
    s.value(name).word("take").word("zelto_1");
    std::string out;
    vm.vbm_popen(q, out, "q", false, false, true);
    vm.vbm_popen(s, out, "s", false, false, true);
    for (const char* query : {"--version", "list", "showvminfo", "showhdinfo"}) {
        VBOX_COMMAND c(query);
        vm.vbm_popen(c, out, "q", false, false, false);
    }
    EXPECT_EQ((std::vector<double>{60, 600, 60, 60, 60, 60}), runner.limits);

    vm.command_time_limit = 5;
    auto& hung = runner.expect({"startvm", name}, "Waiting for VM...\n");
    hung.result.status = ERR_TIMEOUT;
    VBOX_COMMAND start("startvm");
    start.value(name).no_trailing_space();
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_TIMEOUT, vm.vbm_popen(start, out, "start VM", true, false, true)); });
    EXPECT_EQ(5, runner.limits.back());
    EXPECT_NE(std::string::npos, log.find(" VBoxManage did not finish within 5 seconds and was stopped.\n"));
    EXPECT_NE(std::string::npos, log.find(" Error in start VM for VM: -182\n"));
    EXPECT_NE(std::string::npos, read_text("vbox_trace.txt").find("Exit Code: -182\n"));
}

// A command the loop repeats every pass keeps failing: ten reports, then silence, then one line
// with the count when it works again; another item is counted on its own.
TEST_F(VboxVbm, RepeatedFailuresOfOneItemAreReportedTenTimesThenCounted) {
    std::string bad = vbox_sample("70-modifyvm-memory-out-of-range-error.txt");
    runner.expect({"controlvm", name, "pause"}, bad, 15);
    runner.expect({"controlvm", name, "pause"}, "");
    runner.expect({"controlvm", name, "resume"}, bad, 1);
    auto run = [&](const char* action, const char* item) {
        VBOX_COMMAND c("controlvm");
        c.value(name).word(action);
        std::string out;
        return vm.vbm_popen(c, out, item, true, false, false);
    };
    std::string log = stderr_of([&] {
        for (int i = 0; i < 15; i++) EXPECT_NE(0, run("pause", "pause VM"));
        EXPECT_NE(0, run("resume", "resume VM"));
        EXPECT_EQ(0, run("pause", "pause VM"));
    });
    int reports = 0;
    for (size_t at = log.find("Error in pause VM"); at != std::string::npos;
         at = log.find("Error in pause VM", at + 1)) {
        reports++;
    }
    EXPECT_EQ(10, reports) << log;
    EXPECT_NE(std::string::npos, log.find("Error in resume VM")) << log;
    EXPECT_NE(std::string::npos, log.find(" 5 more failures of pause VM were not shown\n")) << log;
}
