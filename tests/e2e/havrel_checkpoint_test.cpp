// Checkpoints across runs: a snapshot taken while the job runs, the job quit, and the next run
// restoring that snapshot, with elapsed time and the guest's own progress carried on.
//
// The checkpoint rule waits for the minimum interval plus a random stagger of up to 599
// seconds of elapsed time; the slot starts with a checkpoint file whose elapsed time is past
// any stagger (and whose CPU time of 0 still means "no snapshot"), so the first checkpoint
// comes as soon as the client's period allows it. The scenarios all run at once before the
// first test; each test checks one of them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "guest_steps.h"
#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

class CheckpointTest : public SCENARIO_SUITE<CheckpointTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) {
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"});
        job.write_guest(stepping_guest());
        job.write_checkpoint("7000.000000 0.000000 0 0");
        // The runtime lets the first checkpoint happen 18 seconds into the run, once the
        // wrapper has measured the VM's CPU time (every tenth pass), also on a slow sanitized
        // build whose passes take longer than a second.
        job.settings = {"checkpoint_period=18"};
        job.timeout = 60;
    }
};

// What the first run left, kept before the second run replaces it.
const char* const FIRST_VM_LOG = "/first_run_vm_log";
const char* const FIRST_CHECKPOINT = "/first_run_checkpoint";
const char* const FIRST_SNAPSHOTS = "/first_run_snapshots";

const SCENARIO_PLAN<CheckpointTest> RESTART("restart", {
    [](HAVREL_SCENARIO& job) { job.script = {"0 await stderr Checkpoint completed.", "+2 quit"}; },
    [](HAVREL_SCENARIO& job) {
        write_text(job.dir() + FIRST_VM_LOG, read_text(job.slot_file("VBox.log")));
        write_text(job.dir() + FIRST_CHECKPOINT, read_text(job.slot_file("vbox_checkpoint.txt")));
        write_text(job.dir() + FIRST_SNAPSHOTS, job.vbm({"snapshot", job.vm_name(), "list"}).output);
        job.script = {"0 await stderr Checkpoint Interval is now", "+3 quit"};
    }});

TEST_F(CheckpointTest, SnapshotTakenThenQuitAndTheNextRunRestoresItAndCarriesOn) {
    HAVREL_SCENARIO& job = scenario(RESTART);
    ASSERT_EQ(runs_of(RESTART).size(), 2u);
    const CLIENT_TRANSCRIPT& first = runs_of(RESTART)[0];
    const CLIENT_TRANSCRIPT& second = runs_of(RESTART)[1];
    const std::string vm = job.vm_name();
    std::vector<std::vector<VBM_RUN>> starts = runs_per_start(job.runs());
    ASSERT_EQ(starts.size(), 2u);

    ASSERT_TRUE(temporary_exit_with(first, "86400\n"));
    EXPECT_TRUE(job.was_logged("Detected: Minimum checkpoint interval (1.000000 seconds)"));
    EXPECT_TRUE(job.was_logged("Status Report: Elapsed Time: '7000.000000'"));
    const std::vector<VBM_RUN>& runs = starts[0];
    int take = find_run(runs, {"snapshot", vm, "take"});
    ASSERT_GE(take, 0);
    ASSERT_EQ(runs[take].size(), 4u);
    const std::string snapshot = runs[take][3];
    ASSERT_EQ(snapshot.compare(0, 6, "zelto_"), 0) << snapshot;
    // Each run's summary line counts the snapshots it took.
    std::vector<std::string> summaries = job.logged("): Ending: ");
    ASSERT_EQ(summaries.size(), 2u);
    std::string taken = std::to_string(count_runs(runs, {"snapshot", vm, "take"}));
    EXPECT_NE(summaries[0].find("Ending: quit (status 0, elapsed "), std::string::npos)
        << summaries[0];
    EXPECT_NE(summaries[0].find(", checkpoints " + taken + ")"), std::string::npos)
        << summaries[0];
    int snapshot_elapsed = atoi(snapshot.c_str() + 6);
    // The runtime's period runs on real time, elapsed time one second a pass; on a loaded or
    // sanitized build a pass may overrun its second, so elapsed time lags a little.
    EXPECT_GE(snapshot_elapsed, 7005);
    EXPECT_LE(snapshot_elapsed, 7030);
    // Paused for the snapshot, resumed, older snapshots looked for.
    EXPECT_TRUE(runs_in_order(runs, {{"controlvm", vm, "pause"},
                                     {"snapshot", vm, "take", snapshot},
                                     {"controlvm", vm, "resume"},
                                     {"snapshot", vm, "list"},
                                     {"controlvm", vm, "poweroff"}}));
    EXPECT_EQ(count_runs(runs, {"snapshot", vm, "take"}), 1);
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
    EXPECT_TRUE(job.was_logged("Creating new snapshot for VM."));
    // The client hears of the checkpoint through the status messages.
    bool reported = false;
    for (const TRANSCRIPT_RECORD& r : first.seen("app_status")) {
        double cp;
        if (message_number(r.text, "checkpoint_cpu_time", cp) && cp >= snapshot_elapsed) {
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
    // The checkpoint file holds the snapshot's elapsed time and a CPU time that asks for the
    // snapshot to be restored.
    double elapsed = 0, cpu = 0;
    int pf = -1, rd = -1;
    std::string checkpoint = read_text(job.dir() + FIRST_CHECKPOINT);
    ASSERT_EQ(sscanf(checkpoint.c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf, &rd), 4) << checkpoint;
    EXPECT_EQ(static_cast<int>(elapsed), snapshot_elapsed);
    EXPECT_GT(cpu, 0);
    EXPECT_EQ(pf, 0);
    EXPECT_EQ(rd, 0);
    EXPECT_NE(read_text(job.dir() + FIRST_SNAPSHOTS).find(snapshot), std::string::npos);

    // The second run: restored, not created, and it goes on from the checkpoint.
    ASSERT_TRUE(temporary_exit_with(second, "86400\n"));
    const std::vector<VBM_RUN>& later = starts[1];
    EXPECT_EQ(count_runs(later, {"createvm"}), 0);
    EXPECT_TRUE(runs_in_order(later, {{"snapshot", vm, "restorecurrent"}, {"startvm", vm}}));
    int second_start = job.log_line("havrel (7.5.26096): starting", 1);
    ASSERT_GT(second_start, 0);
    EXPECT_GT(job.log_line("Restore from previously saved snapshot.", second_start), second_start);
    EXPECT_GT(job.log_line("Restore completed.", second_start), second_start);
    // Elapsed time goes on from the checkpoint's (which has a fraction when a pass overran
    // its second: the file's value, as the report prints it).
    char from_checkpoint[64];
    snprintf(from_checkpoint, sizeof(from_checkpoint), "Status Report: Elapsed Time: '%f'", elapsed);
    EXPECT_GT(job.log_line(from_checkpoint, second_start), second_start) << checkpoint;
    // And the guest from where the snapshot left it, not from its first step: the VM log of
    // this start (the slot's copy; the wrapper's own echo skips guest times it has shown).
    EXPECT_TRUE(goes_on_from(read_text(job.dir() + FIRST_VM_LOG), read_text(job.slot_file("VBox.log"))));
}

const SCENARIO_PLAN<CheckpointTest> FAILED_SNAPSHOT("failed_snapshot", {[](HAVREL_SCENARIO& job) {
    // The service goes away at every try: retried once a second, then given up.
    job.add_fault("fail snapshot/take * rpc");
}});

TEST_F(CheckpointTest, SnapshotThatCannotBeTakenMakesTheJobRestartLater) {
    HAVREL_SCENARIO& job = scenario(FAILED_SNAPSHOT);
    const CLIENT_TRANSCRIPT& t = last_run(FAILED_SNAPSHOT);
    EXPECT_TRUE(temporary_exit_with(t, "86400\nVM job unmanageable, restarting later.\n"));
    EXPECT_TRUE(ended_as(job, "checkpoint-failed"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"snapshot", job.vm_name(), "take"}), 6);
    int error = job.log_line("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                             "time. (-2147023174)");
    ASSERT_GE(error, 0);
    EXPECT_GT(job.log_line("Successfully powered off VM.", error), error);
    EXPECT_TRUE(runs_in_order(runs, {{"snapshot", job.vm_name(), "take"},
                                     {"controlvm", job.vm_name(), "poweroff"}}));
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
    // The checkpoint file still holds what it held before the failed snapshot.
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), "7000.000000 0.000000 0 0\n");
}

// A checkpoint file that holds no sane time is no checkpoint: the job starts afresh, its
// duration counts from 0, and the progress the client gets stays a number within [0, 1].
struct INSANE_CASE {
    const char* name;
    const char* line;
};
const INSANE_CASE INSANE_CASES[] = {{"NotANumber", "nan 0 0 0"},
                                    {"Infinite", "inf 0 0 0"},
                                    {"Negative", "-5e9 0 0 0"}};

typedef std::vector<std::unique_ptr<SCENARIO_PLAN<CheckpointTest>>> PLANS;

const PLANS INSANE_PLANS = [] {
    PLANS plans;
    for (const INSANE_CASE& c : INSANE_CASES) {
        plans.emplace_back(new SCENARIO_PLAN<CheckpointTest>(c.name, {[&c](HAVREL_SCENARIO& job) {
            job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                           "<job_duration>4</job_duration>"});
            job.write_checkpoint(c.line);
            job.timeout = 40;
        }}));
    }
    return plans;
}();

TEST_F(CheckpointTest, InsaneCheckpointIsIgnoredAndTheJobRunsItsDuration) {
    for (size_t i = 0; i < INSANE_PLANS.size(); i++) {
        check(*INSANE_PLANS[i], [&](HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
            EXPECT_TRUE(finished_with(job, t, 0));
            EXPECT_EQ(job.logged("Checkpoint file ignored (").size(), 1u);
            EXPECT_EQ(count_runs(job.runs(), {"snapshot", job.vm_name(), "restorecurrent"}), 0);
            std::vector<TRANSCRIPT_RECORD> statuses = t.seen("app_status");
            ASSERT_FALSE(statuses.empty());
            for (const TRANSCRIPT_RECORD& r : statuses) {
                double f = -1;
                ASSERT_TRUE(message_number(r.text, "fraction_done", f)) << r.text;
                EXPECT_TRUE(f >= 0 && f <= 1) << r.text;
            }
            // Started from zero: the file now holds the job's own time.
            double elapsed = -1, cpu = -1;
            int pf = -1, rd = -1;
            std::string line = read_text(job.slot_file("vbox_checkpoint.txt"));
            ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf, &rd), 4) << line;
            EXPECT_GE(elapsed, 0);
            EXPECT_LT(elapsed, 10);
        });
    }
}

// The checkpoint file cannot be replaced: the snapshot just taken is discarded again (by the
// UUID its take printed), the client is not told of a checkpoint, and the old file stays as
// it was.
const SCENARIO_PLAN<CheckpointTest> UNWRITABLE("unwritable_checkpoint", {[](HAVREL_SCENARIO& job) {
    // A directory where the temporary file must go makes every write fail.
    mkdir(job.slot_file("vbox_checkpoint.txt.tmp").c_str(), 0755);
    job.script = {"0 await stderr Checkpoint not recorded", "+2 quit"};
}});

TEST_F(CheckpointTest, CheckpointWhoseFileCannotBeWrittenIsNotReported) {
    HAVREL_SCENARIO& job = scenario(UNWRITABLE);
    const CLIENT_TRANSCRIPT& t = last_run(UNWRITABLE);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    const std::string vm = job.vm_name();
    std::vector<VBM_RUN> runs = job.runs();
    int take = find_run(runs, {"snapshot", vm, "take"});
    ASSERT_GE(take, 0);
    EXPECT_TRUE(runs_in_order(runs, {{"snapshot", vm, "take"}, {"snapshot", vm, "delete"},
                                     {"controlvm", vm, "poweroff"}}));
    // The snapshot deleted is the one the take named, not whichever the listing marks current.
    std::string trace = read_text(job.slot_file("vbox_trace.txt"));
    const std::string taken = "Snapshot taken. UUID: ";
    size_t at = trace.find(taken);
    ASSERT_NE(at, std::string::npos) << trace;
    int del = find_run(runs, {"snapshot", vm, "delete"}, take);
    ASSERT_GE(del, 0);
    ASSERT_EQ(runs[del].size(), 4u);
    EXPECT_EQ(trace.substr(at + taken.size(), runs[del][3].size()), runs[del][3]);
    EXPECT_FALSE(job.was_logged("Checkpoint completed."));
    EXPECT_TRUE(job.was_logged("Can't write checkpoint file: open failed"));
    EXPECT_NE(job.vbm({"snapshot", vm, "list"}).output.find("does not have any snapshots"), std::string::npos);
    for (const TRANSCRIPT_RECORD& r : t.seen("app_status")) {
        double cp = -1;
        if (message_number(r.text, "checkpoint_cpu_time", cp)) {
            EXPECT_EQ(cp, 0) << r.text;
        }
    }
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), "7000.000000 0.000000 0 0\n");
}

}  // namespace
