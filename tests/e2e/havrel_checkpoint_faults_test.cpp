// Checkpoints under the faults a volunteer's machine really has: a checkpoint file that is
// there but cannot be read, a checkpoint taken before the wrapper's first measurement of the
// VM's CPU time, a checkpoint file that cannot be written (with no minimum interval, and with
// VirtualBox's listing still marking the older snapshot current, the wrapper killed while
// VirtualBox discards the new one), and older snapshots that cannot be deleted.
//
// As in the checkpoint suite, the slot mostly starts with a checkpoint whose elapsed time is
// past any stagger and whose CPU time of 0 means "no snapshot", so the first checkpoint comes
// as soon as the client's period (3 s here) allows it. The scenarios all run at once before
// the first test; each test checks one of them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "guest_steps.h"
#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

const char* const NO_SNAPSHOT = "7000.000000 0.000000 0 0";

// Elapsed and CPU time of a checkpoint line; false when it is not one.
bool checkpoint_times(const std::string& line, double& elapsed, double& cpu) {
    int pf = 0, rd = 0;
    return sscanf(line.c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf, &rd) == 4;
}

// "zelto_<whole seconds>" of a checkpoint line's elapsed time.
std::string snapshot_of(const std::string& line) {
    double elapsed = -1, cpu = -1;
    if (!checkpoint_times(line, elapsed, cpu)) return "";
    return "zelto_" + std::to_string(static_cast<int>(elapsed));
}

// What is under a path: "directory", "link to <target>", "file <content>" or "nothing".
std::string what_is_at(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return "file " + read_text(path);
}

class CheckpointFaultsTest : public SCENARIO_SUITE<CheckpointFaultsTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) {
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"});
        job.write_guest(stepping_guest());
        job.write_checkpoint(NO_SNAPSHOT);
        job.settings = {"checkpoint_period=3"};
        job.timeout = 40;
    }
};

// ---- a checkpoint file that is there but cannot be read

struct UNREADABLE_CASE {
    const char* name;
    const char* error;  // strerror's text
    int (*make)(const std::string& path);
};
const UNREADABLE_CASE UNREADABLE_CASES[] = {
    {"Directory", "Is a directory",
     [](const std::string& path) { return mkdir(path.c_str(), 0755); }},
    {"LinkToItself", "Too many levels of symbolic links",
     [](const std::string& path) { return symlink("vbox_checkpoint.txt", path.c_str()); }},
};

typedef std::vector<std::unique_ptr<SCENARIO_PLAN<CheckpointFaultsTest>>> PLANS;

const PLANS UNREADABLE_PLANS = [] {
    PLANS plans;
    for (const UNREADABLE_CASE& c : UNREADABLE_CASES) {
        plans.emplace_back(new SCENARIO_PLAN<CheckpointFaultsTest>(c.name, {[&c](HAVREL_SCENARIO& job) {
            // Short, so that a run that wrongly starts afresh ends soon on its own.
            job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                           "<job_duration>4</job_duration>"});
            unlink(job.slot_file("vbox_checkpoint.txt").c_str());
            ASSERT_EQ(0, c.make(job.slot_file("vbox_checkpoint.txt")));
        }}));
    }
    return plans;
}();

TEST_F(CheckpointFaultsTest, CheckpointThatCannotBeReadMakesTheJobRetryLaterWithoutTouchingIt) {
    for (size_t i = 0; i < UNREADABLE_PLANS.size(); i++) {
        const UNREADABLE_CASE& c = UNREADABLE_CASES[i];
        check(*UNREADABLE_PLANS[i], [&](HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
            EXPECT_TRUE(temporary_exit_with(t, "86400\nCheckpoint file could not be read.\n"));
            EXPECT_TRUE(ended_as(job, "checkpoint-unreadable"));
            EXPECT_EQ(job.logged(std::string("Can't read checkpoint file: open failed (") + c.error +
                                 "). The file is left as it is.")
                          .size(),
                      1u);
            // Neither the VM nor the file was touched.
            std::vector<VBM_RUN> on_the_vm;
            for (const VBM_RUN& run : job.runs()) {
                if (std::find(run.begin(), run.end(), job.vm_name()) != run.end()) on_the_vm.push_back(run);
            }
            EXPECT_TRUE(on_the_vm.empty()) << describe_runs(on_the_vm);
            EXPECT_EQ(count_runs(job.runs(), {"createvm"}), 0);
            std::string expected = i == 0 ? "directory" : "link to vbox_checkpoint.txt";
            EXPECT_EQ(what_is_at(job.slot_file("vbox_checkpoint.txt")), expected);
        });
    }
}

// ---- a checkpoint before the first measurement of the VM's CPU time

const char* const FIRST_CHECKPOINT = "/first_run_checkpoint";
const char* const FIRST_VM_LOG = "/first_run_vm_log";

// The client allows a checkpoint 3 s into the run: the loop's first pass takes it, long before
// its tenth pass measures the VM's CPU time.
const SCENARIO_PLAN<CheckpointFaultsTest> EARLY("early_checkpoint", {
    [](HAVREL_SCENARIO& job) { job.script = {"0 await stderr Checkpoint completed.", "+1 quit"}; },
    [](HAVREL_SCENARIO& job) {
        write_text(job.dir() + FIRST_CHECKPOINT, read_text(job.slot_file("vbox_checkpoint.txt")));
        write_text(job.dir() + FIRST_VM_LOG, read_text(job.slot_file("VBox.log")));
        job.script = {"0 await stderr Checkpoint Interval is now", "+2 quit"};
    }});

TEST_F(CheckpointFaultsTest, EarlyCheckpointIsRestoredByTheNextRun) {
    HAVREL_SCENARIO& job = scenario(EARLY);
    ASSERT_EQ(runs_of(EARLY).size(), 2u);
    EXPECT_TRUE(temporary_exit_with(runs_of(EARLY)[0], "86400\n"));
    EXPECT_TRUE(temporary_exit_with(runs_of(EARLY)[1], "86400\n"));
    std::string first = read_text(job.dir() + FIRST_CHECKPOINT);
    double elapsed = -1, cpu = -1;
    ASSERT_TRUE(checkpoint_times(first, elapsed, cpu)) << first;
    EXPECT_GE(elapsed, 7000);
    // A CPU time above 0 is what tells the next run that there is a snapshot to restore.
    EXPECT_GT(cpu, 0) << first;

    std::vector<std::vector<VBM_RUN>> starts = runs_per_start(job.runs());
    ASSERT_EQ(starts.size(), 2u);
    const std::string vm = job.vm_name();
    EXPECT_TRUE(runs_in_order(starts[1], {{"snapshot", vm, "restorecurrent"}, {"startvm", vm}}));
    int second_start = job.log_line("havrel (7.5.26096): starting", 1);
    ASSERT_GT(second_start, 0);
    EXPECT_GT(job.log_line("Restore completed.", second_start), second_start);
    // The guest goes on from where the snapshot left it, not from its first step.
    EXPECT_TRUE(goes_on_from(read_text(job.dir() + FIRST_VM_LOG), read_text(job.slot_file("VBox.log"))));
}

// ---- a checkpoint file that cannot be written, with no minimum interval

const SCENARIO_PLAN<CheckpointFaultsTest> RETRY("retry_without_interval", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<minimum_checkpoint_interval>0</minimum_checkpoint_interval>"});
    // A directory where the temporary file must go makes every write fail.
    mkdir(job.slot_file("vbox_checkpoint.txt.tmp").c_str(), 0755);
    // Several passes after the failed try, each of which the client would allow a checkpoint.
    job.script = {"0 await stderr Checkpoint not recorded", "+6 quit"};
}});

TEST_F(CheckpointFaultsTest, FailedCheckpointIsNotTriedAgainAtEveryPass) {
    HAVREL_SCENARIO& job = scenario(RETRY);
    EXPECT_TRUE(temporary_exit_with(last_run(RETRY), "86400\n"));
    const std::string vm = job.vm_name();
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"snapshot", vm, "take"}), 1) << describe_runs(runs);
    EXPECT_EQ(count_runs(runs, {"snapshot", vm, "delete"}), 1);
    EXPECT_EQ(job.logged("Trying again in 60 seconds.").size(), 1u);
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), std::string(NO_SNAPSHOT) + "\n");
    EXPECT_NE(job.vbm({"snapshot", vm, "list"}).output.find("does not have any snapshots"),
              std::string::npos);
}

// ---- older snapshots that cannot be deleted

const SCENARIO_PLAN<CheckpointFaultsTest> UNDELETED("older_snapshot_stays", {[](HAVREL_SCENARIO& job) {
    // The first checkpoint has nothing older to delete; the second fails to.
    job.add_fault("fail snapshot/delete 1 garbage");
}});

TEST_F(CheckpointFaultsTest, CheckpointWhoseOlderSnapshotCannotBeDeletedIsCounted) {
    HAVREL_SCENARIO& job = scenario(UNDELETED);
    EXPECT_TRUE(temporary_exit_with(last_run(UNDELETED), "86400\nVM job unmanageable, restarting later.\n"));
    EXPECT_TRUE(ended_as(job, "checkpoint-failed"));
    const std::string vm = job.vm_name();
    std::vector<VBM_RUN> runs = job.runs();
    ASSERT_EQ(count_runs(runs, {"snapshot", vm, "take"}), 2) << describe_runs(runs);
    EXPECT_NE(job.last_summary().find(", checkpoints 2)"), std::string::npos) << job.last_summary();
    // The second checkpoint was recorded: its snapshot is the one the file describes.
    int second = find_run(runs, {"snapshot", vm, "take"}, find_run(runs, {"snapshot", vm, "take"}) + 1);
    ASSERT_GE(second, 0);
    ASSERT_EQ(runs[second].size(), 4u);
    EXPECT_EQ(snapshot_of(read_text(job.slot_file("vbox_checkpoint.txt"))), runs[second][3]);
}

// ---- killed while VirtualBox discards an unrecorded snapshot

const char* const AFTER_KILL_CHECKPOINT = "/after_kill_checkpoint";
const char* const AFTER_KILL_SNAPSHOTS = "/after_kill_snapshots";

// Run 1 records a checkpoint. Run 2 restores it, cannot write the file for its own checkpoint,
// finds VirtualBox's listing still marking the older snapshot current, and is killed while
// VirtualBox deletes the snapshot it discards. Run 3 must find the snapshot its file
// describes.
const SCENARIO_PLAN<CheckpointFaultsTest> KILLED("killed_in_discard", {
    [](HAVREL_SCENARIO& job) { job.script = {"0 await stderr Checkpoint completed.", "+1 quit"}; },
    [](HAVREL_SCENARIO& job) {
        write_text(job.dir() + FIRST_CHECKPOINT, read_text(job.slot_file("vbox_checkpoint.txt")));
        mkdir(job.slot_file("vbox_checkpoint.txt.tmp").c_str(), 0755);
        job.add_fault("snapshot stale-current");
        job.add_fault("fail snapshot/delete 1 kill-caller");
        job.script = {};
    },
    [](HAVREL_SCENARIO& job) {
        // The faults go first: one left over would kill this process, not the wrapper.
        write_text(job.home() + "/sim-faults", "");
        write_text(job.dir() + AFTER_KILL_CHECKPOINT, read_text(job.slot_file("vbox_checkpoint.txt")));
        write_text(job.dir() + AFTER_KILL_SNAPSHOTS,
                   job.vbm({"snapshot", job.vm_name(), "list"}).output);
        rmdir(job.slot_file("vbox_checkpoint.txt.tmp").c_str());
        job.script = {"0 await stderr Checkpoint Interval is now", "+2 quit"};
    }});

TEST_F(CheckpointFaultsTest, KillWhileDiscardingLeavesTheRecordedSnapshotForTheNextRun) {
    HAVREL_SCENARIO& job = scenario(KILLED);
    ASSERT_EQ(runs_of(KILLED).size(), 3u);
    const CLIENT_TRANSCRIPT& killed = runs_of(KILLED)[1];
    EXPECT_EQ(killed.exit_signal, 9);
    const std::string vm = job.vm_name();
    std::string recorded = read_text(job.dir() + FIRST_CHECKPOINT);
    std::string snapshot = snapshot_of(recorded);
    ASSERT_NE(snapshot, "") << recorded;
    double elapsed = -1, cpu = -1;
    ASSERT_TRUE(checkpoint_times(recorded, elapsed, cpu));
    ASSERT_GT(cpu, 0);

    // The kill came in the discard of run 2's own snapshot, whose file could not be written.
    std::vector<std::vector<VBM_RUN>> starts = runs_per_start(job.runs());
    ASSERT_EQ(starts.size(), 3u);
    int take = find_run(starts[1], {"snapshot", vm, "take"});
    ASSERT_GE(take, 0);
    EXPECT_NE(find_run(starts[1], {"snapshot", vm, "delete"}, take), -1);
    EXPECT_EQ(read_text(job.dir() + AFTER_KILL_CHECKPOINT), recorded);
    // What the file describes is still there.
    std::string listing = read_text(job.dir() + AFTER_KILL_SNAPSHOTS);
    EXPECT_NE(listing.find("Name: " + snapshot + " (UUID: "), std::string::npos) << listing;

    // Run 3 restores that snapshot and goes on from the file's elapsed time.
    EXPECT_TRUE(temporary_exit_with(runs_of(KILLED)[2], "86400\n"));
    EXPECT_TRUE(runs_in_order(starts[2], {{"snapshot", vm, "restorecurrent"}, {"startvm", vm}}));
    std::string trace = read_text(job.slot_file("vbox_trace.txt"));
    size_t restored = trace.rfind("Restoring snapshot '");
    ASSERT_NE(restored, std::string::npos) << trace;
    EXPECT_EQ(trace.compare(restored, 20 + snapshot.size() + 1, "Restoring snapshot '" + snapshot + "'"), 0)
        << trace.substr(restored, 80);
    int third_start = job.log_line("havrel (7.5.26096): starting", job.log_line("havrel (7.5.26096): starting", 1) + 1);
    ASSERT_GT(third_start, 0);
    EXPECT_GT(job.log_line("Restore completed.", third_start), third_start);
    char status[64];
    snprintf(status, sizeof(status), "Status Report: Elapsed Time: '%f'", elapsed);
    EXPECT_GT(job.log_line(status, third_start), third_start);
}

}  // namespace
