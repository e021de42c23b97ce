// ctest-cost: 55
// Start-up's waits and what comes before them, where a wrong ending leaves a VM running with
// nobody to supervise it or tells the client something untrue: a VirtualBox that never
// answers the version query or the start; a VM that crashes, or that the client quits, aborts
// or leaves, while it still restores its saved state; a slot the job cannot write; a log file
// that cannot be opened; and a second instance that waits for the slot's lock in vain while
// the first one finishes.
//
// The scenarios all run at once before the first test (the longest waits for the runtime's
// 30 seconds without a heartbeat and 35 seconds of lock wait); each test checks one of them.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "havrel.h"
#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

extern char** environ;

namespace {

const std::vector<std::string> JOB = {"<os_name>Linux26</os_name>",
                                      "<memory_size_mb>128</memory_size_mb>"};

class StartupWaitTest : public SCENARIO_SUITE<StartupWaitTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) {
        job.write_job(JOB);
        job.write_guest({"log job started", "repeat 200", "sleep 1", "log tick", "end"});
        job.timeout = 80;
    }
};

typedef std::vector<std::unique_ptr<SCENARIO_PLAN<StartupWaitTest>>> PLANS;

// Fault rules for one run, in place of the previous run's.
void set_faults(HAVREL_SCENARIO& job, const std::string& rules) {
    write_text(job.home() + "/sim-faults", rules);
}

// ---------------------------------------------------------------- VirtualBox does not answer

void expect_unmanageable_and_kept(const HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t) {
    EXPECT_TRUE(temporary_exit_with(t, "86400\nVM job unmanageable, restarting later.\n"));
    EXPECT_TRUE(ended_as(job, "unmanageable"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
    EXPECT_EQ(count_runs(runs, {"closemedium"}), 0);
    EXPECT_TRUE(file_present(job.slot_file("vm_image.vdi")));
    EXPECT_FALSE(job.was_logged("called zelto_finish"));
    EXPECT_TRUE(job.vboxmanage_processes().empty());
}

const SCENARIO_PLAN<StartupWaitTest> HUNG_START("hung_start", {[](HAVREL_SCENARIO& job) {
    job.add_fault("fail startvm 1 hang 120");
    job.env = {std::string(TIME_LIMITS_VARIABLE) + "=60,4"};
}});

TEST_F(StartupWaitTest, StartThatNeverAnswersIsRetriedLaterWithTheVmAndImageKept) {
    HAVREL_SCENARIO& job = scenario(HUNG_START);
    const CLIENT_TRANSCRIPT& t = last_run(HUNG_START);
    expect_unmanageable_and_kept(job, t);
    EXPECT_EQ(count_runs(job.runs(), {"startvm"}), 1);
    EXPECT_TRUE(job.was_logged("VBoxManage did not finish within 4 seconds and was stopped."));
    EXPECT_TRUE(job.was_logged("ERROR: VirtualBox did not answer in time while the VM was being "
                               "started, rescheduling task for a later time."));
    EXPECT_TRUE(job.vm_registered());
    EXPECT_EQ(job.vm_state(), "poweroff");
}

const SCENARIO_PLAN<StartupWaitTest> HUNG_VERSION("hung_version", {[](HAVREL_SCENARIO& job) {
    job.add_fault("fail --version * hang 120");
    job.env = {std::string(TIME_LIMITS_VARIABLE) + "=3,600"};
}});

TEST_F(StartupWaitTest, VersionQueryThatNeverAnswersIsStoppedOnceAndRetriedLater) {
    HAVREL_SCENARIO& job = scenario(HUNG_VERSION);
    const CLIENT_TRANSCRIPT& t = last_run(HUNG_VERSION);
    expect_unmanageable_and_kept(job, t);
    EXPECT_EQ(job.runs(), (std::vector<VBM_RUN>{{"--version"}}));
    EXPECT_TRUE(job.was_logged("ERROR: VirtualBox did not answer in time to the version query"));
    EXPECT_FALSE(job.was_logged("Could not detect VM Hypervisor"));
    // One time limit, not six.
    EXPECT_LE(t.first("exit", "")->time, 3 + 10);
}

// ---------------------------------------------------------------- while the VM restores

// Between two runs: gives the VM a snapshot with a saved state and a checkpoint file that
// names it, so that the next run restores it; `faults` then apply to that run.
SCENARIO_STEP restorable_then(const std::string& faults, const std::vector<std::string>& script) {
    return [faults, script](HAVREL_SCENARIO& job) {
        const std::string vm = job.vm_name();
        job.vbm({"startvm", vm, "--type", "headless"});
        EXPECT_TRUE(wait_until([&] { return job.vm_state() == "running"; }, 20)) << job.vm_state();
        VBM_RESULT take = job.vbm({"snapshot", vm, "take", "zelto_5"});
        EXPECT_EQ(0, take.status) << take.output;
        job.vbm({"controlvm", vm, "poweroff"});
        EXPECT_TRUE(wait_until([&] { return job.vm_state() == "poweroff"; }, 20)) << job.vm_state();
        job.write_checkpoint("5.000000 3.000000 0 0");
        set_faults(job, faults);
        job.script = script;
    };
}

// The first run makes the VM and quits; the second restores it under `faults`.
std::vector<SCENARIO_STEP> restoring_plan(const std::string& faults,
                                          const std::vector<std::string>& script) {
    return {[](HAVREL_SCENARIO& job) { job.script = {AWAIT_FIRST_PASS, "+0 quit"}; },
            restorable_then(faults, script)};
}

// The run that restored ended during start-up's wait for the VM: its loop never began.
void expect_ended_in_the_wait(const HAVREL_SCENARIO& job) {
    int restore = job.log_line("Restore from previously saved snapshot.");
    ASSERT_GE(restore, 0);
    EXPECT_GT(job.log_line("Reporting VM Process ID to ZELTO.", restore), restore);
    EXPECT_EQ(job.log_line("Checkpoint Interval is now", restore), -1);
}

// The VM's process dies while it loads its saved state.
const SCENARIO_PLAN<StartupWaitTest> CRASH_RESTORING(
    "crash_restoring",
    restoring_plan("fail startvm 1 crash-restoring\n", {}));

TEST_F(StartupWaitTest, VmThatCrashesWhileRestoringIsAPrematureShutdownAtOnce) {
    HAVREL_SCENARIO& job = scenario(CRASH_RESTORING);
    ASSERT_EQ(runs_of(CRASH_RESTORING).size(), 2u);
    const CLIENT_TRANSCRIPT& t = last_run(CRASH_RESTORING);
    EXPECT_TRUE(finished_with(job, t, 194));
    EXPECT_TRUE(ended_as(job, "premature-shutdown"));
    EXPECT_TRUE(job.was_logged("Restore completed."));
    int premature = job.log_line("VM Premature Shutdown Detected.");
    ASSERT_GE(premature, 0);
    // The VM's log is kept in the slot and shown, the VM removed.
    EXPECT_GT(job.log_line("    VM Execution Log:", premature), premature);
    EXPECT_TRUE(file_present(job.slot_file("VBox.log")));
    EXPECT_FALSE(job.vm_registered());
    EXPECT_FALSE(job.was_logged("failed to enter an online state"));
    // Seen at the first polls, not after the five minutes of the wait.
    EXPECT_LE(t.first("exit", "")->time, 30);
    expect_ended_in_the_wait(job);
}

// A large saved state: the VM stays "restoring" for two minutes.
const char* const SLOW_RESTORE = "restore 120\n";

const SCENARIO_PLAN<StartupWaitTest> QUIT_RESTORING(
    "quit_restoring",
    restoring_plan(SLOW_RESTORE, {"0 await stderr Reporting VM Process ID to ZELTO.", "+1 quit"}));
const SCENARIO_PLAN<StartupWaitTest> ABORT_RESTORING(
    "abort_restoring",
    restoring_plan(SLOW_RESTORE, {"0 await stderr Reporting VM Process ID to ZELTO.", "+1 abort"}));
const SCENARIO_PLAN<StartupWaitTest> SILENT_RESTORING(
    "silent_restoring",
    restoring_plan(SLOW_RESTORE, {"0 await stderr Reporting VM Process ID to ZELTO.",
                                  "+1 stop_heartbeats",
                                  "+0 await stderr No heartbeat from client for 30 sec - exiting",
                                  "+0 note noticed"}));

// How long after `what` fired the run ended.
double ended_after(const CLIENT_TRANSCRIPT& t, const std::string& what) {
    const TRANSCRIPT_RECORD* r = fired(t, what);
    const TRANSCRIPT_RECORD* exit = t.first("exit", "");
    if (!r || !exit) return 1e9;
    return exit->time - r->time;
}

TEST_F(StartupWaitTest, QuitWhileTheVmRestoresPowersItOffWithinSeconds) {
    HAVREL_SCENARIO& job = scenario(QUIT_RESTORING);
    const CLIENT_TRANSCRIPT& t = last_run(QUIT_RESTORING);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    EXPECT_TRUE(ended_as(job, "quit"));
    EXPECT_LE(ended_after(t, "+1 quit"), 10);
    EXPECT_TRUE(job.was_logged("Successfully powered off VM."));
    EXPECT_TRUE(job.vm_registered());
    EXPECT_EQ(job.vm_state(), "poweroff");
    EXPECT_FALSE(job.was_logged("failed to enter an online state"));
    expect_ended_in_the_wait(job);
}

TEST_F(StartupWaitTest, AbortWhileTheVmRestoresRemovesItAndFinishesWith194) {
    HAVREL_SCENARIO& job = scenario(ABORT_RESTORING);
    const CLIENT_TRANSCRIPT& t = last_run(ABORT_RESTORING);
    EXPECT_TRUE(finished_with(job, t, 194));
    EXPECT_TRUE(ended_as(job, "aborted"));
    EXPECT_LE(ended_after(t, "+1 abort"), 20);
    EXPECT_TRUE(job.was_logged("VM Execution Log:"));
    EXPECT_FALSE(job.vm_registered());
    expect_ended_in_the_wait(job);
}

TEST_F(StartupWaitTest, ClientThatFallsSilentWhileTheVmRestoresIsGivenUpInTime) {
    HAVREL_SCENARIO& job = scenario(SILENT_RESTORING);
    const CLIENT_TRANSCRIPT& t = last_run(SILENT_RESTORING);
    EXPECT_TRUE(client_loss_noticed_in_time(t));
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    EXPECT_TRUE(ended_as(job, "client-lost"));
    EXPECT_LE(ended_after(t, "note noticed"), 10);
    EXPECT_EQ(job.vm_state(), "poweroff");
    expect_ended_in_the_wait(job);
}

// ---------------------------------------------------------------- the slot

// Run as the launcher of a job (argv: program and its arguments): prepares what the test asks
// for from the environment, then runs the program as a user that cannot write the slot (when
// root: "nobody", the slot belonging to root) or, when not root, with the slot made
// read-only. HAVREL_TEST_LOCKFILE=1 leaves a lock file anyone may lock, so that the
// runtime's lock succeeds and the wrapper's own check is what meets the slot.
int run_without_slot_write(int argc, char** argv) {
    if (argc < 2) return 120;
    int program = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (program < 0) return 121;
    const char* lockfile = getenv("HAVREL_TEST_LOCKFILE");
    if (lockfile && !strcmp(lockfile, "1")) {
        int fd = open("zelto_lockfile", O_WRONLY | O_CREAT, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            close(fd);
        }
    }
    // The client's message block stays usable by the job, as the client would have it.
    chmod("zelto_mmap_file", 0666);
    if (geteuid() == 0) {
        struct passwd* pw = getpwnam("nobody");
        uid_t uid = pw ? pw->pw_uid : 65534;
        gid_t gid = pw ? pw->pw_gid : 65534;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 122;
        // Changing the user clears it; the sanitizers and the crash report read /proc/self.
        prctl(PR_SET_DUMPABLE, 1);
    } else if (chmod(".", 0555) != 0) {
        return 123;
    }
    fexecve(program, argv + 1, environ);
    return 124;
}
CHILD_MODE run_without_slot_write_mode("without-slot-write", run_without_slot_write);

// Whether this host lets the test take away the job's write access to its slot; why not.
bool slot_write_can_be_denied(std::string& why) {
    if (geteuid() != 0) return true;
    if (!getpwnam("nobody")) {
        why = "running as root, and there is no user 'nobody' to run havrel as";
        return false;
    }
    return true;
}

SCENARIO_STEP without_slot_write(bool lockfile) {
    return [lockfile](HAVREL_SCENARIO& job) {
        job.launcher = child_command("without-slot-write");
        if (lockfile) job.env = {"HAVREL_TEST_LOCKFILE=1"};
        // No stderr.txt can be made: the run's lines go to the inherited standard error.
        job.expect_summary = false;
        job.timeout = 60;
        std::string why;
        if (!slot_write_can_be_denied(why)) job.launcher = {"/bin/true"};
    };
}

const SCENARIO_PLAN<StartupWaitTest> NO_SLOT_WRITE("no_slot_write", {without_slot_write(false)});
const SCENARIO_PLAN<StartupWaitTest> NO_SLOT_WRITE_LOCKABLE("no_slot_write_lockable",
                                                           {without_slot_write(true)});

// The slot back to writable, for the test's own clean-up.
void restore_slot(HAVREL_SCENARIO& job) { chmod(job.slot().c_str(), 0755); }

#define SKIP_UNLESS_SLOT_WRITE_CAN_BE_DENIED()        \
    do {                                              \
        std::string why;                              \
        if (!slot_write_can_be_denied(why)) {         \
            GTEST_SKIP() << why;                      \
        }                                             \
    } while (0)

// VirtualBox untouched, nothing told to the project: one plain line, and the client restarts
// the job later (the temporary-exit file cannot be written either).
void expect_refused_without_virtualbox(HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t,
                                       const std::string& line) {
    EXPECT_EQ(t.exit_signal, 0);
    EXPECT_TRUE(left_no_marker(t));
    EXPECT_TRUE(job.runs().empty()) << describe_runs(job.runs());
    std::string out = job.client_output();
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    EXPECT_NE(out.find("): Ending: slot-not-writable (status 0, "), std::string::npos) << out;
    EXPECT_EQ(out.find("vm-start-failed"), std::string::npos) << out;
}

TEST_F(StartupWaitTest, SlotTheJobCannotWriteIsRetriedLaterWithoutTouchingVirtualBox) {
    SKIP_UNLESS_SLOT_WRITE_CAN_BE_DENIED();
    HAVREL_SCENARIO& job = scenario(NO_SLOT_WRITE);
    restore_slot(job);
    // The runtime cannot even make its lock file: it says so at once, without the wait for a
    // holder that does not exist.
    expect_refused_without_virtualbox(
        job, last_run(NO_SLOT_WRITE),
        "Can't open lockfile " + job.slot() +
            "/zelto_lockfile (Permission denied): the slot directory must be writable - exiting");
    EXPECT_EQ(job.client_output().find("waiting 35s"), std::string::npos);
    EXPECT_LE(last_run(NO_SLOT_WRITE).first("exit", "")->time, 10);
}

TEST_F(StartupWaitTest, SlotTheJobCannotWriteIsFoundBeforeVirtualBoxEvenWithALockFile) {
    SKIP_UNLESS_SLOT_WRITE_CAN_BE_DENIED();
    HAVREL_SCENARIO& job = scenario(NO_SLOT_WRITE_LOCKABLE);
    restore_slot(job);
    expect_refused_without_virtualbox(
        job, last_run(NO_SLOT_WRITE_LOCKABLE),
        "Cannot create files in the slot directory " + job.slot() +
            " (Permission denied): the account that runs the job must be able to write there.");
}

TEST_F(StartupWaitTest, HostCheckOfSuchASlotFails) {
    SKIP_UNLESS_SLOT_WRITE_CAN_BE_DENIED();
    HAVREL_SCENARIO& job = scenario(NO_SLOT_WRITE);
    std::vector<std::string> args = child_command("without-slot-write", {HAVREL_BIN, "--check",
                                                                         "--slot", "."});
    std::string out = job.dir() + "/check_output";
    // The check looks at the slot by its full path: the way there must be open to the user.
    chmod(job.dir().c_str(), 0711);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(job.slot().c_str()) != 0) _exit(125);
        setenv("TMPDIR", "/tmp", 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        dup2(fd, STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    restore_slot(job);
    chmod(job.dir().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::string report = read_text(out);
    EXPECT_NE(report.find("FAIL  slot directory: can't create files in "), std::string::npos)
        << report;
    EXPECT_NE(report.find(": Permission denied. To do: "), std::string::npos) << report;
    EXPECT_NE(report.find("Verdict: VM jobs cannot run here"), std::string::npos) << report;
}

// ---------------------------------------------------------------- the log file

// stderr.txt is a directory: the job must still be supervised, with its lines on the inherited
// standard error.
SCENARIO_STEP unopenable_log(const std::vector<std::string>& script) {
    return [script](HAVREL_SCENARIO& job) {
        mkdir(job.slot_file("stderr.txt").c_str(), 0755);
        job.expect_summary = false;
        job.script = script;
    };
}

const SCENARIO_PLAN<StartupWaitTest> NO_LOG_QUIT(
    "no_log_quit", {unopenable_log({"0 await app_status <fraction_done>", "+1 quit"})});
const SCENARIO_PLAN<StartupWaitTest> NO_LOG_SILENT(
    "no_log_silent", {unopenable_log({"0 await app_status <fraction_done>", "+0 stop_heartbeats"})});

void expect_supervised_without_log(const HAVREL_SCENARIO& job) {
    std::string out = job.client_output();
    EXPECT_NE(out.find("Cannot open the log file " + job.slot() + "/stderr.txt"),
              std::string::npos)
        << out;
    // The VM is the job's own, named from the init data.
    EXPECT_EQ(count_runs(job.runs(), {"createvm", "--name", job.vm_name()}), 1);
    EXPECT_EQ(out.find("running in standalone mode"), std::string::npos) << out;
    EXPECT_EQ(job.vm_state(), "poweroff");
}

TEST_F(StartupWaitTest, LogThatCannotBeOpenedLeavesTheQuitObeyed) {
    HAVREL_SCENARIO& job = scenario(NO_LOG_QUIT);
    const CLIENT_TRANSCRIPT& t = last_run(NO_LOG_QUIT);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    EXPECT_LE(ended_after(t, "+1 quit"), 10);
    EXPECT_NE(job.client_output().find("): Ending: quit (status 0, "), std::string::npos);
    expect_supervised_without_log(job);
}

TEST_F(StartupWaitTest, LogThatCannotBeOpenedLeavesTheLostClientNoticed) {
    HAVREL_SCENARIO& job = scenario(NO_LOG_SILENT);
    const CLIENT_TRANSCRIPT& t = last_run(NO_LOG_SILENT);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    // 30 seconds without a heartbeat, then the power-off.
    double after = ended_after(t, "stop_heartbeats");
    EXPECT_GE(after, 28);
    EXPECT_LE(after, 40);
    EXPECT_NE(job.client_output().find("No heartbeat from client for 30 sec - exiting"),
              std::string::npos);
    EXPECT_NE(job.client_output().find("): Ending: client-lost (status 0, "), std::string::npos);
    expect_supervised_without_log(job);
}

// ---------------------------------------------------------------- two instances, one slot

// Waits (at most a minute) until the slot's stderr.txt holds argv[2], then runs argv[3] (a
// second instance of the job) in the slot argv[1] with the environment entries argv[5...], and
// writes its exit status to argv[4].
int second_instance(int argc, char** argv) {
    if (argc < 5) return 120;
    std::string slot = argv[1], line = argv[2];
    if (!wait_for_stderr_line(slot, line, 60)) return 121;
    for (int i = 5; i < argc; i++) putenv(argv[i]);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.c_str()) != 0) _exit(125);
        char* args[] = {argv[3], nullptr};
        execv(argv[3], args);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    write_text(argv[4], std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return 0;
}
CHILD_MODE second_instance_mode("second_instance", second_instance);

const char* const SECOND_STATUS = "/second_instance_status";

const SCENARIO_PLAN<StartupWaitTest> TWO_INSTANCES("two_instances", {[](HAVREL_SCENARIO& job) {
    // The first instance runs past the second's 35 seconds of waiting for the lock.
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>42</job_duration>"});
    std::vector<std::string> args = {job.slot(), "havrel (", HAVREL_BIN, job.dir() + SECOND_STATUS};
    for (const std::string& e : job.setup().env) args.push_back(e);
    EXPECT_GT(spawn_command(child_command("second_instance", args)), 0);
}});

TEST_F(StartupWaitTest, InstanceThatWaitsForTheLockInVainLeavesTheFinishedSlotAlone) {
    HAVREL_SCENARIO& job = scenario(TWO_INSTANCES);
    const CLIENT_TRANSCRIPT& t = last_run(TWO_INSTANCES);
    // The second gave up while the first still ran.
    ASSERT_TRUE(wait_until([&] { return file_present(job.dir() + SECOND_STATUS); }, 10));
    EXPECT_EQ("0", read_text(job.dir() + SECOND_STATUS));
    EXPECT_EQ(job.logged("Can't acquire lockfile (-154) - exiting").size(), 1u);
    EXPECT_LT(job.log_line("Can't acquire lockfile (-154) - exiting"),
              job.log_line("called zelto_finish(0)"));
    // The first finished, and the slot says only that.
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(ended_as(job, "finished"));
    EXPECT_FALSE(job.was_logged("Removed a zelto_temporary_exit"));
}

}  // namespace
