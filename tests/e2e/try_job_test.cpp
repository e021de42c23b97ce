// ctest-cost: 31
// scripts/try-job.sh as a project author uses it: their own job description and guest script,
// a trickle period, a fault of the simulated VirtualBox, and a restart that shows a checkpoint
// taken in one run and restored in the next. The script runs this build's havrel and
// simulators; its slots go to a temporary directory of the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

class TryJob : public ::testing::Test {
protected:
    // scripts/try-job.sh args... BUILD_DIR, output joined, with TMPDIR in our directory.
    PROGRAM_RUN try_job(std::vector<std::string> args, bool with_build = true) {
        args.insert(args.begin(), std::string(HAVREL_SOURCE_DIR) + "/scripts/try-job.sh");
        if (with_build) args.push_back(HAVREL_BINARY_DIR);
        PROGRAM_OPTIONS options;
        options.env = {"TMPDIR=" + dir.path()};
        options.join_stderr = true;
        return run_program(args, options);
    }
    // The slot the script reported ("Slot directory: <path>").
    static std::string slot_of(const std::string& output) {
        const std::string label = "Slot directory:        ";
        size_t at = output.find(label);
        if (at == std::string::npos) return "";
        size_t end = output.find('\n', at);
        return output.substr(at + label.size(), end - at - label.size());
    }
    TEMP_DIR dir;
    std::string job = dir.file("author/vbox_job.xml");
    std::string guest = dir.file("author/guest.txt");

    void SetUp() override {
        ASSERT_EQ(0, mkdir(dir.file("author").c_str(), 0755));
        write_text(job,
                   "<vbox_job>\n"
                   "  <os_name>Linux26</os_name>\n"
                   "  <memory_size_mb>256</memory_size_mb>\n"
                   "  <enable_shared_directory/>\n"
                   "</vbox_job>\n");
        // Powers off by itself after 8 s of running time: a job without a duration ends then.
        // The first run's checkpoint comes about 3 s into it.
        write_text(guest,
                   "log an author's own guest\n"
                   "cpu 8 20\n"
                   "log the guest goes on\n"
                   "poweroff\n");
    }
};

}  // namespace

TEST_F(TryJob, HelpNamesEveryOptionAndUsageErrorsAreTold) {
    PROGRAM_RUN help = try_job({"--help"}, false);
    EXPECT_EQ(0, help.status);
    for (const char* option : {"--guest FILE", "--trickle SECONDS", "--duration SECONDS",
                               "--fault RULE", "--restart", "--timeout SECONDS", "-h, --help"}) {
        EXPECT_NE(std::string::npos, help.out.find(option)) << option;
    }
    EXPECT_NE(std::string::npos, help.out.find("600 s had been done")) << help.out;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--trickle", "often", job}, {"--bogus", job}, {job, "--guest"},
          {"--guest", dir.file("none.txt"), job}, {"--restart", "--duration", "9", job}}) {
        PROGRAM_RUN r = try_job(bad);
        EXPECT_EQ(2, r.status) << bad[0] << "\n" << r.out;
    }
    EXPECT_EQ(2, try_job({}, false).status);
}

// A fault rule reaches the simulated VirtualBox; the try ends when havrel ends the run, and
// the settings given on the command line are the job's.
TEST_F(TryJob, FaultAndSettingsReachTheRun) {
    PROGRAM_RUN r = try_job({"--fault", "fail list/hostinfo 1 silent", "--duration", "30", "--trickle", "3",
                     job});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Ending: hypervisor-unreachable")) << r.out;
    std::string slot = slot_of(r.out);
    ASSERT_FALSE(slot.empty()) << r.out;
    std::string written = read_text(slot + "/vbox_job.xml");
    EXPECT_NE(std::string::npos, written.find("<job_duration>30</job_duration></vbox_job>")) << written;
    EXPECT_NE(std::string::npos, read_text(slot + "/stderr.txt").find("Enabling trickle-ups (Interval: 3"));
}

// The author's own guest, checkpointed in the first run and restored in the second.
TEST_F(TryJob, RestartShowsACheckpointAndItsRestoreWithTheAuthorsGuest) {
    PROGRAM_RUN r = try_job({"--restart", "--guest", guest, "--trickle", "2", job});
    EXPECT_EQ(0, r.status) << r.out;
    for (const char* line :
         {"Run 1 exit status: 0", "Run 2 exit status: 0", "Checkpoint completed.",
          "Ending: quit (status 0", "Restore from previously saved snapshot.", "Restore completed.",
          "Ending: vm-exited (status 0", "an author's own guest", "the guest goes on",
          "<variety>cpu_time</variety>"}) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
    // The restored guest went on from where the snapshot held it: it did not boot again.
    std::string log = read_text(slot_of(r.out) + "/stderr.txt");
    size_t second_run = log.find("Restore completed.");
    ASSERT_NE(std::string::npos, second_run) << log;
    EXPECT_NE(std::string::npos, log.find("the guest goes on", second_run)) << log;
    EXPECT_EQ(std::string::npos, log.find("Guest Log: 00:00:00", second_run)) << log;
}

// A run that outlives its bound is killed; the VM it left running is powered off, so a try
// leaves nothing running on the author's machine.
TEST_F(TryJob, RunStoppedAtItsBoundLeavesNoVmRunning) {
    PROGRAM_RUN r = try_job({"--duration", "600", "--timeout", "12", job});
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Run 1 exit status: none (signal 9 KILL)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("demo: run 1 was stopped at its bound; powering off the VM"))
        << r.out;
    std::string slot = slot_of(r.out);
    ASSERT_FALSE(slot.empty()) << r.out;
    PROGRAM_OPTIONS options;
    options.env = {"VBOX_USER_HOME=" + slot.substr(0, slot.rfind('/')) + "/vbox-home"};
    PROGRAM_RUN running = run_program(
        {std::string(HAVREL_BINARY_DIR) + "/sim/bin/VBoxManage", "-q", "list", "runningvms"}, options);
    EXPECT_EQ(0, running.status);
    EXPECT_EQ("", running.out);
}
