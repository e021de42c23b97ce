// ctest-cost: 35
// scripts/try-job.sh as a project author uses it: their own job description and guest script,
// a trickle period, a fault of the simulated VirtualBox, and a restart that shows a checkpoint
// taken in one run and restored in the next. The script runs this build's havrel and
// simulators; its slots go to a temporary directory of the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

struct RUN {
    int status = -1;
    std::string output;
};

class TryJob : public ::testing::Test {
protected:
    // scripts/try-job.sh args... BUILD_DIR, output joined, with TMPDIR in our directory.
    RUN try_job(std::vector<std::string> args, bool with_build = true) {
        args.insert(args.begin(), std::string(HAVREL_SOURCE_DIR) + "/scripts/try-job.sh");
        if (with_build) args.push_back(HAVREL_BINARY_DIR);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::string tmpdir = "TMPDIR=" + dir.path();
        std::vector<char*> envp = {&tmpdir[0]};
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        RUN r;
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            r.status = wait_exit_status(pid);
            r.output = read_text(dir.file("out.txt"));
        }
        posix_spawn_file_actions_destroy(&actions);
        return r;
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
                   "  <trickle_trigger_file>note.xml</trickle_trigger_file>\n"
                   "</vbox_job>\n");
        // Powers off by itself after 24 s of running time: a job without a duration ends then.
        // The first run's checkpoint comes about 17 s into it.
        write_text(guest,
                   "log an author's own guest\n"
                   "write note.xml <note>from the author's guest</note>\n"
                   "cpu 24 20\n"
                   "log the guest goes on\n"
                   "poweroff\n");
    }
};

}  // namespace

TEST_F(TryJob, HelpNamesEveryOptionAndUsageErrorsAreTold) {
    RUN help = try_job({"--help"}, false);
    EXPECT_EQ(0, help.status);
    for (const char* option : {"--guest FILE", "--trickle SECONDS", "--duration SECONDS",
                               "--fault RULE", "--restart", "--timeout SECONDS", "-h, --help"}) {
        EXPECT_NE(std::string::npos, help.output.find(option)) << option;
    }
    EXPECT_NE(std::string::npos, help.output.find("600 s had been done")) << help.output;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--trickle", "often", job}, {"--bogus", job}, {job, "--guest"},
          {"--guest", dir.file("none.txt"), job}, {"--restart", "--duration", "10", job}}) {
        RUN r = try_job(bad);
        EXPECT_EQ(2, r.status) << bad[0] << "\n" << r.output;
    }
    EXPECT_EQ(2, try_job({}, false).status);
}

// A fault rule reaches the simulated VirtualBox; the try ends when havrel ends the run, and
// the settings given on the command line are the job's.
TEST_F(TryJob, FaultAndSettingsReachTheRun) {
    RUN r = try_job({"--fault", "fail list/hostinfo 1 silent", "--duration", "30", "--trickle", "3",
                     job});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Ending: hypervisor-unreachable")) << r.output;
    std::string slot = slot_of(r.output);
    ASSERT_FALSE(slot.empty()) << r.output;
    std::string written = read_text(slot + "/vbox_job.xml");
    EXPECT_NE(std::string::npos, written.find("<job_duration>30</job_duration></vbox_job>")) << written;
    EXPECT_NE(std::string::npos, read_text(slot + "/stderr.txt").find("Enabling trickle-ups (Interval: 3"));
}

// The author's own guest, checkpointed in the first run and restored in the second.
TEST_F(TryJob, RestartShowsACheckpointAndItsRestoreWithTheAuthorsGuest) {
    RUN r = try_job({"--restart", "--guest", guest, "--trickle", "7", job});
    EXPECT_EQ(0, r.status) << r.output;
    for (const char* line :
         {"Run 1 exit status: 0", "Run 2 exit status: 0", "Checkpoint completed.",
          "Ending: quit (status 0", "Restore from previously saved snapshot.", "Restore completed.",
          "Ending: vm-exited (status 0", "an author's own guest",
          "<variety>note.xml</variety> <note>from the author's guest</note>",
          "<variety>cpu_time</variety>"}) {
        EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;
    }
    // The restored guest went on from where the snapshot held it: it did not boot again.
    std::string log = read_text(slot_of(r.output) + "/stderr.txt");
    size_t second_run = log.find("Restore completed.");
    ASSERT_NE(std::string::npos, second_run) << log;
    EXPECT_NE(std::string::npos, log.find("the guest goes on", second_run)) << log;
    EXPECT_EQ(std::string::npos, log.find("Guest Log: 00:00:00", second_run)) << log;
}
