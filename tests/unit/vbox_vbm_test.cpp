// The runner policy of VBOX_VM: result codes, retries and their waits on the virtual clock,
// the failure log, the trace files and the time limits.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "capped_output.h"
#include "error_numbers.h"
#include "stop_signal.h"
#include "vbox_fixture.h"

// The tests build a VBOX_COMMAND, pass it to vm.vbm_popen and check the result against the
// recorded runs, the slept time, stderr and the trace files. Of the three flags after the item
// text, the first is true wherever a failure report is expected, the second turns on retries of
// ordinary failures, and the third turns on the trace files. An optional last argument is a text
// that marks a non-zero exit as an answer.
class VboxVbm : public VBOX_TEST {};

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST_F(VboxVbm, SuccessRunsOnceAndPrefixesTheCommand) {
    runner.expect({"list", "hostinfo"}, vbox_sample("10-list-hostinfo-4.2-linux.txt"));
    VBOX_COMMAND c("list");
    c.word("hostinfo");
    std::string out;
    EXPECT_EQ(0, vm.vbm_popen(c, out, "host info", true, false, true));
    // Each word is followed by a blank, so the text ends in one unless no_trailing_space() is
    // called. The runner gets the words alone, without the "VBoxManage -q" prefix.
    EXPECT_EQ("VBoxManage -q list hostinfo ", c.text);
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_NE(std::string::npos, out.find("Processor count: 2"));
    EXPECT_EQ(0, clock.total_slept());
}

TEST_F(VboxVbm, SessionLockIsRetriedFiveTimesWithDoublingWaitsEvenWithoutRetry) {
    std::string locked = vbox_sample("80-session-locked-modifyvm-old-wording.txt");
    runner.expect({"controlvm", name, "pause"}, locked, -1);
    VBOX_COMMAND c = VBOX_COMMAND("controlvm");
    // value() puts its argument in quotes in the command text and word() leaves it bare, as the
    // log text checked below shows.
    c.value(name).word("pause").no_trailing_space();
    std::string out;
    std::string log = stderr_of([&] {
        // The retry flag is false here, yet six runs follow: a locked session is retried whatever
        // the caller asked for.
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
    // First and last match being the same place means the note was added once, after the final
    // run, and not once per retry.
    EXPECT_EQ(out.find("Another VirtualBox"), out.rfind("Another VirtualBox"));
    // The report prints the code as a signed decimal: 0x80BB0007 is -2135228409.
    EXPECT_NE(std::string::npos,
              log.find(" Error in pause VM for VM: -2135228409\nCommand:\nVBoxManage -q controlvm \"" +
                       name + "\" pause\nOutput:\n"));
}

TEST_F(VboxVbm, ServiceFailureNoteAndLadder) {
    // An answer that never runs out forces the full ladder, so both the number of runs and the sum
    // of the waits can be checked.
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
    // Two locked answers and then an empty one give three runs with waits of 1 and 2 seconds
    // between them, hence the 3.0 below.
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
    // The copy is made before the first run, so both calls start from the same command.
    VBOX_COMMAND retried = once;
    std::string out;
    EXPECT_EQ(static_cast<int>(0x80070057u), vm.vbm_popen(once, out, "modifymem", false, false, true));
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_EQ(0, clock.total_slept());
    EXPECT_EQ(static_cast<int>(0x80070057u), vm.vbm_popen(retried, out, "modifymem", false, true, true));
    // The count goes on from the first call: 1 run without retry plus 6 with it.
    EXPECT_EQ(7u, runner.calls.size());
    // Five waits of one second each. The doubling ladder would have taken 31 seconds, so the two
    // kinds of retry are told apart here.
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
    // The name with a blank is quoted in the text, while the runner was given it as one unquoted
    // word.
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
    // One line per run, so two lines show that the second run was added after the first.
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
    // Any failure to start the tool is retried like a failed command ...
    auto& e = runner.expect({"--version"}, "", -1);
    // The status tells that the tool did not start at all, and error carries the errno that
    // separates this case from a missing tool.
    e.result.status = ERR_FOPEN;
    e.result.error = EACCES;
    VBOX_COMMAND c("--version");
    std::string out;
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_FOPEN, vm.vbm_popen(c, out, "version check", true, true, true)); });
    EXPECT_EQ(6u, runner.calls.size());
    // 13 is EACCES, the value set above; the message must pass it on unchanged.
    EXPECT_NE(std::string::npos, log.find(" vbm_popen popen failed! errno = 13\n"));
    EXPECT_NE(std::string::npos, log.find(" Error in version check for VM: -108\n"));
}

TEST_F(VboxVbm, ToolMissingFromThePathIsOnePlainLineAndNoRetry) {
    // ... except a tool that is not there at all: one line saying what to do.
    auto& e = runner.expect({"--version"}, "", -1);
    e.result.status = ERR_FOPEN;
    // ENOENT is the only difference from the test above, and it alone turns six runs into one.
    e.result.error = ENOENT;
    VBOX_COMMAND c("--version");
    std::string out;
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_FOPEN, vm.vbm_popen(c, out, "version check", true, true, true)); });
    EXPECT_EQ(1u, runner.calls.size());
    // A single newline in the whole log means that neither the errno line nor the usual failure
    // report was printed beside the advice.
    EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_NE(std::string::npos,
              log.find(" VirtualBox is missing, or its VBoxManage is not on the search path "
                       "(PATH). Install VirtualBox, or add the directory that holds VBoxManage "
                       "to PATH.\n"))
        << log;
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
    // The limits stand in the order of the runs: 60 for debugvm, 600 for the snapshot, then 60 for
    // each of the four queries in the loop.
    EXPECT_EQ((std::vector<double>{60, 600, 60, 60, 60, 60}), runner.limits);

    // A limit set on the VM replaces the built-in one, and the message below must name it: 5
    // seconds.
    vm.command_time_limit = 5;
    auto& hung = runner.expect({"startvm", name}, "Waiting for VM...\n");
    hung.result.status = ERR_TIMEOUT;
    VBOX_COMMAND start("startvm");
    start.value(name).no_trailing_space();
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_TIMEOUT, vm.vbm_popen(start, out, "start VM", true, false, true)); });
    EXPECT_EQ(5, runner.limits.back());
    EXPECT_NE(std::string::npos, log.find(" VBoxManage did not finish within 5 seconds and was stopped.\n"));
    EXPECT_NE(std::string::npos, log.find(" Error in start VM for VM: -182\n"));
    // A run that was stopped has no exit status of its own, so the trace shows the error number
    // -182 instead.
    EXPECT_NE(std::string::npos, read_text("vbox_trace.txt").find("Exit Code: -182\n"));
}

// A run stopped at its limit is not tried again, even for a command that retries its
// failures: each retry would add the whole limit (six version queries of 60 s each).
TEST_F(VboxVbm, RunStoppedAtItsLimitIsNotRetried) {
    // The answer would repeat and the call below asks for retries, so the timeout status alone
    // must end the loop after one run.
    runner.expect({"--version"}, "", -1).result.status = ERR_TIMEOUT;
    VBOX_COMMAND c("--version");
    std::string out;
    stderr_of([&] { EXPECT_EQ(ERR_TIMEOUT, vm.vbm_popen(c, out, "version check", true, true, true)); });
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_EQ(0, clock.total_slept());
}

// A stop signal during a command ends its retries (also one that comes during a retry's wait);
// the shutdown's own commands, begun after the signal, retry as usual.
TEST_F(VboxVbm, StopSignalEndsTheRetriesOfTheCommandUnderWay) {
    std::string locked = vbox_sample("80-session-locked-modifyvm-old-wording.txt");
    // The effect happens during the first run, so the signal arrives while the command is under
    // way. The answer is a locked session, which would otherwise lead to six runs.
    runner.expect({"controlvm", name, "pause"}, locked, 1).effect = [] { stop_signal_handler(SIGINT); };
    runner.expect({"controlvm", name, "pause"}, locked, -1);
    VBOX_COMMAND c = VBOX_COMMAND("controlvm");
    c.value(name).word("pause").no_trailing_space();
    std::string out;
    stderr_of([&] { vm.vbm_popen(c, out, "pause VM", true, true, true); });
    EXPECT_EQ(1u, runner.calls.size());

    // The second signal is set for 4 seconds from now on the virtual clock, so it falls inside a
    // wait and not inside a run.
    clock.at(clock.elapsed() + 4, [] { stop_signal_handler(SIGTERM); });
    // The first signal has to be cleared, or the next command would begin with a stop already
    // requested and the test would not show the effect of a signal arriving during a wait.
    reset_stop_signal_for_test();
    runner.calls.clear();
    VBOX_COMMAND waiting = VBOX_COMMAND("controlvm");
    waiting.value(name).word("pause").no_trailing_space();
    double start = clock.elapsed();
    stderr_of([&] { vm.vbm_popen(waiting, out, "pause VM", true, true, true); });
    // Runs after 0, 1 and 3 s; the signal comes a second into the 4-second wait.
    EXPECT_EQ(3u, runner.calls.size());
    // The third wait would last until second 7. Ending by 4.6 shows that the wait itself is cut
    // short soon after the signal, not just the run after it.
    EXPECT_LE(clock.elapsed() - start, 4.6);

    runner.calls.clear();
    // The signal is left set on purpose here: one that came before the command began must not
    // shorten its retries, so six runs are expected.
    VBOX_COMMAND after = VBOX_COMMAND("controlvm");
    after.value(name).word("pause").no_trailing_space();
    stderr_of([&] { vm.vbm_popen(after, out, "pause VM", true, true, true); });
    EXPECT_EQ(6u, runner.calls.size());
    // The stop state does not belong to the fixture's VM, so it is cleared for the tests that
    // follow.
    reset_stop_signal_for_test();
}

TEST_F(VboxVbm, RunStoppedForTheShutdownSaysSo) {
    auto& cut = runner.expect({"startvm", name}, "Waiting for VM...\n");
    cut.result.status = ERR_TIMEOUT;
    // The status is the same as for an exceeded limit; this flag alone selects the other message.
    cut.result.stopped_early = true;
    VBOX_COMMAND start("startvm");
    start.value(name).no_trailing_space();
    std::string out;
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_TIMEOUT, vm.vbm_popen(start, out, "start VM", true, false, true)); });
    EXPECT_NE(std::string::npos,
              log.find(" VBoxManage was still running when havrel was asked to stop, and was "
                       "stopped.\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("did not finish within"));
}

// A refusal is often told only by the exit status: many real refusals print no result code.
TEST_F(VboxVbm, ExitStatusDecidesWhenTheOutputHasNoResultCode) {
    // A result code in the output decides first, even with exit status 0. Without one, a non-zero
    // status or a signal gives ERR_COMMAND_FAILED. A service error may be printed by name only, as
    // RPC_S_SERVER_UNAVAILABLE, and still gives its number 0x800706BA.
    struct CASE {
        const char* what;
        std::string output;
        int exit_status;
        // A killed tool can leave exit_status at 0, as in the two killed cases, so the signal has
        // to be looked at separately.
        int exit_signal;
        int result;
    } cases[] = {
        {"controller not found", vbox_sample("46-storageattach-controller-not-found-mac.txt"), 1, 0,
         ERR_COMMAND_FAILED},
        {"unknown option", vbox_sample("78-modifyvm-unknown-option-clipboard-6.1.2-TRUNCATED.txt"), 2, 0,
         ERR_COMMAND_FAILED},
        {"bad argument", "VBoxManage: error: Invalid --add argument 'virtio-scsi'\n", 2, 0, ERR_COMMAND_FAILED},
        {"killed, no output", "", 0, 9, ERR_COMMAND_FAILED},
        {"killed mid-progress", "0%...10%...", 0, 15, ERR_COMMAND_FAILED},
        {"code wins over status", vbox_sample("70-modifyvm-memory-out-of-range-error.txt"), 1, 0,
         static_cast<int>(0x80070057u)},
        {"code with exit 0 still fails", vbox_sample("65-closemedium-delete-file-missing-exit0-linux.txt"), 0, 0,
         static_cast<int>(0x80004005u)},
        {"service gone", "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n", 1, 0, static_cast<int>(0x800706BAu)},
        {"plain success", vbox_sample("72-createvm-register-7.0.6-linux.txt"), 0, 0, 0},
    };
    for (const CASE& c : cases) {
        // A fresh runner and VM for each case keep scripted answers and failure counts from
        // reaching the next one.
        SCRIPTED_VBOX_RUNNER r;
        VBOX_VM v(&r);
        auto& e = r.expect({"modifyvm", name}, c.output);
        e.result.exit_status = c.exit_status;
        e.result.exit_signal = c.exit_signal;
        VBOX_COMMAND cmd("modifyvm");
        cmd.value(name);
        std::string out;
        EXPECT_EQ(c.result, v.vbm_popen(cmd, out, "x", false, false, false)) << c.what;
    }
}

TEST_F(VboxVbm, CodelessRefusalIsRetriedLoggedAndTracedLikeAnyFailure) {
    auto& e = runner.expect({"storagectl", name, "--add", "virtio-scsi"},
                            "VBoxManage: error: Invalid --add argument 'virtio-scsi'\n", -1);
    e.result.exit_status = 2;
    VBOX_COMMAND once("storagectl");
    once.value(name).word("--add").value("virtio-scsi");
    VBOX_COMMAND retried = once;
    std::string out;
    EXPECT_EQ(ERR_COMMAND_FAILED, vm.vbm_popen(once, out, "add", false, false, true));
    EXPECT_EQ(1u, runner.calls.size());
    std::string log = stderr_of([&] {
        EXPECT_EQ(ERR_COMMAND_FAILED, vm.vbm_popen(retried, out, "add storage controller (fixed disk)", true, true, true));
    });
    EXPECT_EQ(7u, runner.calls.size());
    // A failure without a code gets the one-second waits of an ordinary failure: five waits
    // between the six runs of the second call.
    EXPECT_NEAR(5.0, clock.total_slept(), 0.06);
    EXPECT_NE(std::string::npos, log.find(" Error in add storage controller (fixed disk) for VM: -240\n"));
    // The note gives the caller the exit status, since the result itself is only the general -240.
    EXPECT_NE(std::string::npos,
              out.find("\nNotes:\n\nVBoxManage exited with status 2 and gave no result code.\n\n"));
    std::string trace = read_text("vbox_trace.txt");
    // The trace shows the tool's own status 2, not the -240 that vbm_popen made of it.
    EXPECT_NE(std::string::npos, trace.find("\nExit Code: 2\nOutput:\nVBoxManage: error: Invalid --add"));
    EXPECT_EQ(std::string::npos, trace.find("Exit Code: 0"));
    EXPECT_EQ(std::string("command failed without an error code"), zeltoerror(ERR_COMMAND_FAILED));
}

TEST_F(VboxVbm, SignalIsTracedAndNoted) {
    auto& e = runner.expect({"snapshot", name, "take", "zelto_1"}, "0%...10%...");
    // Only the signal is set, so the failure cannot come from an exit status or a code in the
    // text.
    e.result.exit_signal = 9;
    VBOX_COMMAND c("snapshot");
    c.value(name).word("take").word("zelto_1");
    std::string out;
    stderr_of([&] { EXPECT_EQ(ERR_COMMAND_FAILED, vm.vbm_popen(c, out, "create new snapshot", true, false, true)); });
    // The trace writes "signal 9" where a number would otherwise stand, so a killed run cannot be
    // mistaken for an exit status of 9.
    EXPECT_NE(std::string::npos, read_text("vbox_trace.txt").find("\nExit Code: signal 9\nOutput:\n0%...10%..."));
    EXPECT_NE(std::string::npos, out.find("VBoxManage was ended by signal 9 and gave no result code.\n"));
}

TEST_F(VboxVbm, AnswerTextTurnsAnExpectedNonZeroExitIntoAnAnswer) {
    std::string none = vbox_sample("50-snapshot-list-none-6.0.12-win.txt");
    // Two answers are scripted: one for the run with the answer text and one for the plain run
    // without it.
    auto& e = runner.expect({"snapshot", name, "list"}, none, 2);
    e.result.exit_status = 1;
    VBOX_COMMAND c("snapshot");
    c.value(name).word("list");
    VBOX_COMMAND plain = c;
    std::string out;
    std::string log = stderr_of([&] {
        EXPECT_EQ(0, vm.vbm_popen(c, out, "enumerate snapshot(s)", true, true, true, "does not have any snapshots"));
    });
    EXPECT_EQ("", log);
    EXPECT_EQ(1u, runner.calls.size());
    // The output must equal the sample exactly, which also shows that no note was added to it.
    EXPECT_EQ(none, out);
    // The trace still shows how the tool ended.
    EXPECT_NE(std::string::npos, read_text("vbox_trace.txt").find("Exit Code: 1\n"));
    // Without the answer text the same run is a failure.
    EXPECT_EQ(ERR_COMMAND_FAILED, vm.vbm_popen(plain, out, "x", false, false, false));
    // An answer text does not excuse a result code.
    auto& coded = runner.expect({"snapshot", name, "list"}, none + "(0x80bb0001)\n");
    coded.result.exit_status = 1;
    VBOX_COMMAND again("snapshot");
    again.value(name).word("list");
    // The text is present here as well, but the code 0x80bb0001 wins, so a real error cannot hide
    // behind an expected phrase.
    EXPECT_EQ(static_cast<int>(0x80bb0001u),
              vm.vbm_popen(again, out, "x", false, false, false, "does not have any snapshots"));
}

// A 10 MB answer whose result code comes last: the code is still found, and the trace, the
// replay line and the failure log carry the capped text, once per run, not the 10 MB.
TEST_F(VboxVbm, HugeOutputIsCappedEverywhereAndItsCodeStillCounts) {
    std::string huge(10 * 1024 * 1024, 'z');
    // The code stands at the very end, so cutting the output to its first part would lose it; the
    // end has to survive the cap.
    huge += "\nVBoxManage: error: Details: code E_FAIL (0x80004005), component MachineWrap\n";
    runner.expect({"modifyvm", name, "--memory", "2048"}, huge, -1);
    VBOX_COMMAND c("modifyvm");
    c.value(name).word("--memory").word("2048");
    std::string out;
    std::string log = stderr_of([&] {
        EXPECT_EQ(static_cast<int>(0x80004005u), vm.vbm_popen(c, out, "modifymem", true, true, true));
    });
    EXPECT_EQ(6u, runner.calls.size());
    // The limit covers the whole returned text, including the line that tells how much was cut.
    EXPECT_LE(out.size(), VBOX_OUTPUT_LIMIT);
    EXPECT_NE(std::string::npos, out.find(" bytes of output cut ...]\n"));
    std::string trace = read_text("vbox_trace.txt");
    // Six runs, each allowed the capped output plus 512 bytes for the lines around it.
    EXPECT_LE(trace.size(), 6 * (VBOX_OUTPUT_LIMIT + 512));
    EXPECT_EQ(6, count_of(trace, "(0x80004005), component MachineWrap\n"));
    EXPECT_EQ(6, count_of(trace, " bytes of output cut ...]\n"));
    EXPECT_EQ(6, count_of(read_text("vbox_replay.txt"), "\n"));
    // The log has room for one capped output only, so a report for each of the six runs would
    // exceed it.
    EXPECT_LE(log.size(), VBOX_OUTPUT_LIMIT + 1024);
    EXPECT_NE(std::string::npos, log.find(" Error in modifymem for VM: -2147467259\n"));
    EXPECT_NE(std::string::npos, log.find("(0x80004005), component MachineWrap\n"));
}

// A command the loop repeats every pass keeps failing: ten reports, then silence, then one line
// with the count when it works again; another item is counted on its own.
TEST_F(VboxVbm, RepeatedFailuresOfOneItemAreReportedTenTimesThenCounted) {
    std::string bad = vbox_sample("70-modifyvm-memory-out-of-range-error.txt");
    // Fifteen failures are five more than the ten that get reported; the success scripted next is
    // what brings out the count.
    runner.expect({"controlvm", name, "pause"}, bad, 15);
    runner.expect({"controlvm", name, "pause"}, "");
    runner.expect({"controlvm", name, "resume"}, bad, 1);
    // The item text is what failures are counted by, so it must be the same in each call for one
    // action. Retries are off, so one call is one run and uses up one scripted answer.
    auto run = [&](const char* action, const char* item) {
        VBOX_COMMAND c("controlvm");
        c.value(name).word(action);
        std::string out;
        return vm.vbm_popen(c, out, item, true, false, false);
    };
    std::string log = stderr_of([&] {
        for (int i = 0; i < 15; i++) EXPECT_NE(0, run("pause", "pause VM"));
        // A failure of another item in between must be reported at once and must not disturb the
        // count for the pause.
        EXPECT_NE(0, run("resume", "resume VM"));
        EXPECT_EQ(0, run("pause", "pause VM"));
    });
    int reports = 0;
    for (size_t at = log.find("Error in pause VM"); at != std::string::npos;
         at = log.find("Error in pause VM", at + 1)) {
        reports++;
    }
    // Failures 11 to 15 are silent, and the success that follows reports them as 15 - 10 = 5.
    EXPECT_EQ(10, reports) << log;
    EXPECT_NE(std::string::npos, log.find("Error in resume VM")) << log;
    EXPECT_NE(std::string::npos, log.find(" 5 more failures of pause VM were not shown\n")) << log;
}
