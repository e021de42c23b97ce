// ctest-cost: 85
// Set-ups the wrapper refuses at start-up, before it touches a VM: an incompatible VirtualBox,
// a VirtualBox that does not answer or is not ready, a sandbox with a visible window, a
// missing or malformed job description, a job whose duration is already used up, and a slot
// whose lock another instance holds (also one that took the lock while this one waited): that
// slot is left to the holder.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "filesys.h"
#include "havrel_endings.h"
#include "havrel_scenario.h"

extern char** environ;

namespace {

const std::vector<std::string> PLAIN_JOB = {"<os_name>Linux26</os_name>",
                                            "<memory_size_mb>128</memory_size_mb>",
                                            "<job_duration>10</job_duration>"};

class StartupRefusalsTest : public HAVREL_TEST {
protected:
    void SetUp() override {
        job.write_job(PLAIN_JOB);
        job.write_guest({"log should not run", "poweroff"});
    }
    // Nothing beyond detection reached VirtualBox.
    void expect_no_vm_work() {
        for (const VBM_RUN& r : job.runs()) {
            EXPECT_TRUE(r[0] == "--version" || r[0] == "list") << describe_run(r);
        }
        EXPECT_FALSE(job.vm_registered());
    }
};

struct VERSION_CASE {
    const char* version;
};

class RefusedVersionTest : public StartupRefusalsTest,
                           public ::testing::WithParamInterface<VERSION_CASE> {};

TEST_P(RefusedVersionTest, IsRefusedWithANoticeForTheUser) {
    job.add_fault(std::string("version ") + GetParam().version);
    CLIENT_TRANSCRIPT t = job.run();
    EXPECT_TRUE(temporary_exit_with(
        t, "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n"));
    EXPECT_TRUE(ended_as(job, "incompatible-version"));
    EXPECT_TRUE(job.was_logged(std::string("Detected: VirtualBox ") + GetParam().version));
    EXPECT_TRUE(job.was_logged(
        "Incompatible version of VirtualBox detected. Please upgrade to a later version."));
    // Refused before the host is even asked about.
    EXPECT_EQ(job.runs(), (std::vector<VBM_RUN>{{"--version"}}));
}

INSTANTIATE_TEST_SUITE_P(Versions, RefusedVersionTest,
                         ::testing::Values(VERSION_CASE{"4.3.0r91033"}, VERSION_CASE{"4.2.18r88780"},
                                           VERSION_CASE{"4.2.6r82870"}));

struct NOT_READY_CASE {
    const char* fault;
    const char* reason;
    std::vector<const char*> warnings;
};

class NotReadyTest : public StartupRefusalsTest,
                     public ::testing::WithParamInterface<NOT_READY_CASE> {};

TEST_P(NotReadyTest, HypervisorThatIsNotReadyMakesTheJobRetryTomorrow) {
    job.add_fault(GetParam().fault);
    CLIENT_TRANSCRIPT t = job.run();
    EXPECT_TRUE(temporary_exit_with(t, std::string("86400\n") + GetParam().reason + "\n"));
    const bool driver =
        std::string(GetParam().reason) == "Please update/recompile VirtualBox kernel drivers.";
    EXPECT_TRUE(ended_as(job, driver ? "driver-not-loaded" : "hypervisor-unreachable"));
    EXPECT_TRUE(job.was_logged(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."));
    for (const char* w : GetParam().warnings) EXPECT_TRUE(job.was_logged(w)) << w;
    // The version is read from its own line even behind a driver warning.
    EXPECT_TRUE(job.was_logged("Detected: VirtualBox 7.2.4r170995"));
    expect_no_vm_work();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NotReadyTest,
    ::testing::Values(
        NOT_READY_CASE{"hostinfo no-processor-count", "Communication with VM Hypervisor failed.",
                       {"WARNING: Communication with VM Hypervisor failed."}},
        NOT_READY_CASE{"fail list/hostinfo * silent", "Communication with VM Hypervisor failed.",
                       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
                        "WARNING: Communication with VM Hypervisor failed."}},
        NOT_READY_CASE{"driver-warning vendor", "Please update/recompile VirtualBox kernel drivers.",
                       {"WARNING: The vboxdrv kernel module is not loaded.",
                        "WARNING: Please update/recompile VirtualBox kernel drivers."}}));

TEST_F(StartupRefusalsTest, VirtualBoxThatCannotBeReachedIsNotDetected) {
    // Any failure of the version query is retried, at one-second intervals.
    job.add_fault("fail --version * rpc");
    CLIENT_TRANSCRIPT t = job.run();
    EXPECT_TRUE(temporary_exit_with(t, "86400\nDetection of VM Hypervisor failed.\n"));
    EXPECT_TRUE(ended_as(job, "hypervisor-not-detected"));
    EXPECT_TRUE(job.was_logged(
        "Could not detect VM Hypervisor. Rescheduling execution for a later date."));
    EXPECT_EQ(count_runs(job.runs(), {"--version"}), 6);
    EXPECT_EQ(job.logged("Error in version check for VM:").size(), 1u);
    EXPECT_FALSE(job.was_logged("Detected: VirtualBox"));
    EXPECT_EQ(count_runs(job.runs(), {"list"}), 0);
}

TEST_F(StartupRefusalsTest, SandboxWithAVisibleWindowIsRefused) {
    std::string project = job.dir() + "/projects/example";
    mkdir((job.dir() + "/projects").c_str(), 0755);
    mkdir(project.c_str(), 0755);
    job.settings = {"using_sandbox=1", "vbox_window=1", "project_dir=" + project};
    CLIENT_TRANSCRIPT t = job.run();
    EXPECT_TRUE(temporary_exit_with(t, "86400\nIncompatible configuration detected.\n"));
    EXPECT_TRUE(ended_as(job, "incompatible-configuration"));
    EXPECT_TRUE(job.was_logged("Detected: Sandbox Configuration Enabled"));
    EXPECT_TRUE(job.was_logged("Detected: Headless Mode Disabled"));
    int invalid = job.log_line("Invalid configuration detected.");
    ASSERT_GE(invalid, 0);
    EXPECT_EQ(job.log_line("NOTE: ZELTO cannot be installed as a service and run VirtualBox in "
                           "headfull mode at the same time.",
                           invalid),
              invalid + 1);
    // A sandboxed client keeps VirtualBox's home beside the projects; the test's home is
    // left untouched.
    std::vector<VBM_RUN> sandboxed = vbm_runs_in(job.dir() + "/projects/virtualbox");
    EXPECT_EQ(sandboxed, (std::vector<VBM_RUN>{{"--version"}}));
    EXPECT_TRUE(job.runs().empty());
}

struct JOB_FILE_CASE {
    const char* name;
    const char* content;  // null: no job file
    int code;
    const char* line;     // the line that says why, or null
};

class JobFileTest : public StartupRefusalsTest,
                    public ::testing::WithParamInterface<JOB_FILE_CASE> {};

TEST_P(JobFileTest, UnusableJobFileFinishesTheJobWithItsCode) {
    if (GetParam().content) {
        write_text(job.slot_file("vbox_job.xml"), GetParam().content);
    } else {
        unlink(job.slot_file("vbox_job.xml").c_str());
    }
    CLIENT_TRANSCRIPT t = job.run();
    int code = GetParam().code;
    EXPECT_TRUE(finished_with(job, t, code));
    EXPECT_TRUE(ended_as(job, "bad-job-description"));
    EXPECT_TRUE(job.was_logged("can't parse job file: " + std::to_string(code)));
    if (!GetParam().content) {
        EXPECT_TRUE(job.was_logged("can't open job file "));
    }
    if (GetParam().line) {
        EXPECT_EQ(job.logged(GetParam().line).size(), 1u) << job.stderr_text();
        EXPECT_EQ(job.log_line(GetParam().line) + 1, job.log_line("can't parse job file: "));
    }
    expect_no_vm_work();
}

INSTANTIATE_TEST_SUITE_P(
    Files, JobFileTest,
    ::testing::Values(
        JOB_FILE_CASE{"Missing", nullptr, -108, nullptr},
        JOB_FILE_CASE{"WrongRoot", "<job>\n<job_duration>10</job_duration>\n</job>\n", -112,
                      nullptr},
        JOB_FILE_CASE{"Truncated", "<vbox_job>\n  <job_duration>10</job_duration>\n", -112,
                      nullptr},
        // VirtualBox cannot create a VM without an OS type and a memory size.
        JOB_FILE_CASE{"NoOsName",
                      "<vbox_job>\n<memory_size_mb>128</memory_size_mb>\n</vbox_job>\n", -112,
                      "vbox_job.xml: required tag <os_name> is missing or empty"},
        JOB_FILE_CASE{"NoMemorySize", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n",
                      -112, "vbox_job.xml: required tag <memory_size_mb> is missing or empty"},
        JOB_FILE_CASE{"DurationNotANumber",
                      "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>"
                      "\n<job_duration>1h</job_duration>\n</vbox_job>\n",
                      -112, "vbox_job.xml: <job_duration> must be a number"}),
    [](const ::testing::TestParamInfo<JOB_FILE_CASE>& info) { return info.param.name; });

TEST_F(StartupRefusalsTest, JobWhoseDurationIsUsedUpEndsWith197BeforeAnyVmWork) {
    job.write_checkpoint("10.500000 8.000000 0 0");
    CLIENT_TRANSCRIPT t = job.run();
    EXPECT_EQ(t.exit_code, 197);
    EXPECT_FALSE(t.marker("zelto_finish_called"));
    EXPECT_FALSE(t.marker("zelto_temporary_exit"));
    EXPECT_FALSE(job.was_logged("called zelto_finish"));
    EXPECT_EQ(job.runs(), (std::vector<VBM_RUN>{{"--version"}, {"list", "hostinfo"}}));
    // Nothing happens after the checkpoint interval but the run's summary line; the
    // checkpoint file is left as it was.
    EXPECT_TRUE(ended_as(job, "duration-used-up"));
    EXPECT_EQ(job.last_summary(),
              "Ending: duration-used-up (status 197, elapsed 10 s, CPU 8 s, checkpoints 0)");
    std::string log = job.stderr_text();
    ASSERT_FALSE(log.empty());
    size_t last_start = log.rfind('\n', log.size() - 2) + 1;
    std::string last = log.substr(last_start);
    EXPECT_NE(last.find("): Ending: duration-used-up"), std::string::npos) << last;
    std::string before = log.substr(0, last_start - 1);
    before = before.substr(before.rfind('\n') + 1);
    EXPECT_NE(before.find("Detected: Minimum checkpoint interval"), std::string::npos) << before;
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), "10.500000 8.000000 0 0\n");
}

// Holds a write lock on argv[1] and creates argv[2] once it has it; lives until killed (at
// most two minutes).
int hold_lock(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = open(argv[1], O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 3;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 4;
    write_text(argv[2], "locked\n");
    process_clock().sleep(120);
    return 0;
}
CHILD_MODE hold_lock_mode("hold_lock", hold_lock);

// The slot is the lock holder's: the instance that waited in vain writes nothing there.
TEST_F(StartupRefusalsTest, SlotLockedByAnotherProcessIsWaitedForOnceThenLeftToIt) {
    std::string ready = job.dir() + "/lock_held";
    std::vector<std::string> args = child_command("hold_lock", {job.slot_file("zelto_lockfile"), ready});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t holder;
    ASSERT_EQ(posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(wait_until([&] { return file_present(ready); }, 10));

    job.timeout = 80;
    CLIENT_TRANSCRIPT t = job.run();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_TRUE(left_no_marker(t));
    EXPECT_TRUE(ended_as(job, "lock-busy"));
    std::vector<std::string> waiting = job.logged("Can't acquire lockfile (");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_NE(waiting[0].find(") - waiting 35s"), std::string::npos) << waiting[0];
    EXPECT_NE(waiting[1].find(") - exiting"), std::string::npos) << waiting[1];
    const TRANSCRIPT_RECORD* exit = t.first("exit", "");
    ASSERT_TRUE(exit);
    EXPECT_GE(exit->time, 35);
    EXPECT_LE(exit->time, 45);
    // The wrapper's own start-up never began.
    EXPECT_FALSE(job.was_logged("starting"));
    EXPECT_TRUE(job.runs().empty());
}

// Another instance of the job: takes the slot's lock as the runtime does (argv[1]), creates
// argv[2] once it has it, and lets go as the runtime's exit does (deleting the file) when
// argv[3] appears; with no argv[3], lives until killed (at most two minutes).
int other_instance(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE_LOCK lock;
    if (lock.lock(argv[1])) return 3;
    write_text(argv[2], "locked\n");
    if (argc < 4) {
        process_clock().sleep(120);
        return 0;
    }
    if (!wait_until([&] { return file_present(argv[3]); }, 120)) return 4;
    lock.unlock(argv[1]);
    return 0;
}
CHILD_MODE other_instance_mode("other_instance", other_instance);

pid_t spawn_child(const std::vector<std::string>& command) {
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

TEST_F(StartupRefusalsTest, InstanceThatWaitedNeverRunsBesideTheOneThatCameAfter) {
    std::string lockfile = job.slot_file("zelto_lockfile");
    std::string first_ready = job.dir() + "/first_locked", first_go = job.dir() + "/first_go";
    std::string third_ready = job.dir() + "/third_locked";
    pid_t first = spawn_child(child_command("other_instance", {lockfile, first_ready, first_go}));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until([&] { return file_present(first_ready); }, 10));

    // The second instance, the wrapper, finds the slot locked and waits.
    job.timeout = 80;
    job.start();
    ASSERT_TRUE(wait_for_stderr_line(job.slot(), "- waiting 35s", 15)) << job.stderr_text();
    // The first ends (its lock file goes with it) and a third starts meanwhile.
    write_text(first_go, "");
    EXPECT_EQ(0, wait_exit_status(first));
    pid_t third = spawn_child(child_command("other_instance", {lockfile, third_ready}));
    ASSERT_GT(third, 0);
    EXPECT_TRUE(wait_until([&] { return file_present(third_ready); }, 10));

    CLIENT_TRANSCRIPT t = job.finish_started(70);
    kill(third, SIGKILL);
    waitpid(third, nullptr, 0);
    // The wrapper's retry found the lock held by the third: it never ran.
    EXPECT_TRUE(left_no_marker(t));
    EXPECT_EQ(job.logged("Can't acquire lockfile (").size(), 2u);
    EXPECT_FALSE(job.was_logged("starting"));
    EXPECT_TRUE(job.runs().empty());
}

}  // namespace

namespace {

TEST_F(StartupRefusalsTest, VirtualBoxMissingFromThePathIsSaidInOnePlainLine) {
    CLIENT_SIM_SETUP s = job.setup();
    // A search path that holds no VBoxManage at all.
    std::string empty = job.dir() + "/empty-bin";
    mkdir(empty.c_str(), 0755);
    for (std::string& e : s.env) {
        if (e.compare(0, 5, "PATH=") == 0) e = "PATH=" + empty;
    }
    CLIENT_TRANSCRIPT t;
    std::string error;
    ASSERT_TRUE(run_client_sim(s, t, &error)) << error;
    EXPECT_TRUE(temporary_exit_with(t, "86400\nDetection of VM Hypervisor failed.\n"))
        << job.explain(t);
    EXPECT_EQ(job.logged("VirtualBox is missing, or its VBoxManage is not on the search path "
                         "(PATH). Install VirtualBox, or add the directory that holds VBoxManage "
                         "to PATH.").size(),
              1u)
        << job.stderr_text();
    EXPECT_FALSE(job.was_logged("popen failed")) << job.stderr_text();
    EXPECT_FALSE(job.was_logged("Error in version check")) << job.stderr_text();
    EXPECT_TRUE(job.was_logged(
        "Could not detect VM Hypervisor. Rescheduling execution for a later date."));
}

TEST_F(StartupRefusalsTest, LogFileThatCannotBeOpenedIsReportedOnTheInheritedStandardError) {
    // A directory where the log file should be: opening it fails whoever runs the test.
    ASSERT_EQ(0, mkdir(job.slot_file("stderr.txt").c_str(), 0755));
    std::string inherited = job.dir() + "/inherited_stderr.txt";
    job.client_options = {"--child-output", inherited};
    // Without the runtime's log there is no runtime either; a job without a description
    // ends at once instead of running to the bound.
    unlink(job.slot_file("vbox_job.xml").c_str());
    job.expect_summary = false;
    job.run();
    std::string text = read_text(inherited);
    EXPECT_NE(std::string::npos,
              text.find("Cannot open the log file " + job.slot_file("stderr.txt") +
                        " (Is a directory): the job's directory must be writable. Log lines go "
                        "to standard error instead.\n"))
        << text;
    // And so they do.
    EXPECT_NE(std::string::npos, text.find("havrel (7.5.26096): starting")) << text;
    EXPECT_NE(std::string::npos, text.find("can't parse job file: -108")) << text;
    EXPECT_NE(std::string::npos, text.find(": Ending: bad-job-description (status -108, ")) << text;
}

}  // namespace
