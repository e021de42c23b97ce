// ctest-cost: 65
// The wrapper's use of VBoxManage itself: values full of shell metacharacters arrive as single
// arguments and are never interpreted, and a run that hangs is killed at its time limit, in
// start-up and in the supervision loop, where the VM's time still counts. The scenarios all
// run at once before the first test; each test checks one of them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

// Every name under `dir` (recursively) that begins with `prefix`.
void find_names(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(dir + "/" + name);
        if (e->d_type == DT_DIR) find_names(dir + "/" + name, prefix, out);
    }
    closedir(d);
}

// What a shell would run if it saw these texts; each would leave a file named PWNED...
const char* const SLOT_NAME = "slot $(touch PWNED1) `touch PWNED2`; touch PWNED3 | touch PWNED4 "
                              "& 'single' \"double\" \\back *?[x] <in >out";
const char* const RESULT_NAME = "wu_$(touch PWNED5)_`touch PWNED6`;touch PWNED7|& 'q' \"dq\" >x";

class VBoxManageTest : public SCENARIO_SUITE<VBoxManageTest> {};

// Files a shell would have made from the texts above, anywhere in the scenario's directory.
std::vector<std::string> pwned(const HAVREL_SCENARIO& job) {
    std::vector<std::string> found;
    find_names(job.dir(), "PWNED", found);
    return found;
}

const SCENARIO_PLAN<VBoxManageTest> METACHARACTERS("metacharacters", {[](HAVREL_SCENARIO& job) {
    job.result_name = RESULT_NAME;
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>2</job_duration>", "<enable_shared_directory/>",
                   "<enable_floppyio/>"});
    job.write_guest({"log metacharacters are only text", "repeat 100", "cpu 0.5 10", "end"});
}}, SLOT_NAME);

TEST_F(VBoxManageTest, SlotPathAndResultNameReachVBoxManageWholeAndUninterpreted) {
    HAVREL_SCENARIO& job = scenario(METACHARACTERS);
    const CLIENT_TRANSCRIPT& t = last_run(METACHARACTERS);
    EXPECT_TRUE(finished_with(job, t, 0));
    const std::string vm = job.vm_name();
    const std::string slot = job.slot();
    ASSERT_NE(slot.find("$(touch PWNED1)"), std::string::npos);
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_TRUE(runs_in_order(
        runs, {{"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"},
               {"modifyvm", vm, "--description", RESULT_NAME},
               {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
                "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                slot + "/vm_image.vdi"},
               {"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device",
                "0", "--medium", slot + "/vm_floppy_0.img"},
               {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"},
               {"startvm", vm, "--type", "headless"},
               {"unregistervm", vm, "--delete"},
               {"closemedium", "disk", slot + "/vm_image.vdi", "--delete"}}));
    int described = find_run(runs, {"modifyvm", vm, "--description"});
    ASSERT_GE(described, 0);
    EXPECT_EQ(runs[described].size(), 4u);
    EXPECT_TRUE(job.was_logged("main     metacharacters are only text"));
    EXPECT_TRUE(pwned(job).empty());
}

const char* const OS_NAME = "Linux26; touch PWNED8 $(touch PWNED9)";

const SCENARIO_PLAN<VBoxManageTest> JOB_VALUES("job_values", {[](HAVREL_SCENARIO& job) {
    // The memory size is checked to be a number when the job is read, so only the OS type
    // can carry shell syntax this far.
    job.write_job({std::string("<os_name>") + OS_NAME + "</os_name>",
                   "<memory_size_mb>128</memory_size_mb>"});
    job.write_guest({"log must not run"});
}});

TEST_F(VBoxManageTest, JobValuesWithMetacharactersAreRefusedByVBoxManageNotRunByAShell) {
    HAVREL_SCENARIO& job = scenario(JOB_VALUES);
    const CLIENT_TRANSCRIPT& t = last_run(JOB_VALUES);
    std::vector<VBM_RUN> runs = job.runs();
    int create = find_run(runs, {"createvm"});
    ASSERT_GE(create, 0);
    EXPECT_EQ(runs[create], (VBM_RUN{"createvm", "--name", job.vm_name(), "--basefolder", job.slot(),
                                     "--ostype", OS_NAME, "--register"}));
    // VirtualBox does not know such a guest type: creation fails and the job is given up with
    // VirtualBox's code.
    EXPECT_NE(t.exit_code, 0);
    EXPECT_TRUE(job.was_logged("Error in create for VM: "));
    EXPECT_TRUE(job.was_logged(std::string("VBoxManage: error: Guest OS type '") + OS_NAME + "' is invalid"));
    EXPECT_EQ(count_runs(runs, {"startvm"}), 0);
    EXPECT_TRUE(pwned(job).empty());
}

const SCENARIO_PLAN<VBoxManageTest> MISSPELT_OS_TYPE("misspelt_os_type", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Ubuntu64</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>5</job_duration>"});
    job.write_guest({"log must not run"});
}});

// As real VirtualBox does (IDs are case-sensitive, and Ubuntu64 is no ID): the VM is not
// created and the job is given up, never run to its end.
TEST_F(VBoxManageTest, OsTypeVirtualBoxDoesNotKnowFailsTheCreation) {
    HAVREL_SCENARIO& job = scenario(MISSPELT_OS_TYPE);
    const CLIENT_TRANSCRIPT& t = last_run(MISSPELT_OS_TYPE);
    EXPECT_NE(t.exit_code, 0);
    EXPECT_TRUE(job.was_logged("VBoxManage: error: Guest OS type 'Ubuntu64' is invalid"));
    EXPECT_EQ(0u, job.last_summary().find("Ending: vm-start-failed (status -2135228415")) << job.last_summary();
    EXPECT_EQ(count_runs(job.runs(), {"startvm"}), 0);
    EXPECT_FALSE(job.vm_registered());
}

const SCENARIO_PLAN<VBoxManageTest> HANG("hang", {[](HAVREL_SCENARIO& job) {
    // The registration check hangs far longer than a query may take (60 s).
    job.add_fault("fail showvminfo 1 hang 100");
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.write_guest({"log must not run"});
    job.timeout = 100;
}});

TEST_F(VBoxManageTest, HangingQueryIsKilledAtItsLimitAndTheJobRetriesLater) {
    HAVREL_SCENARIO& job = scenario(HANG);
    const CLIENT_TRANSCRIPT& t = last_run(HANG);
    const TRANSCRIPT_RECORD* exit = t.first("exit", "");
    ASSERT_TRUE(exit);
    EXPECT_GE(exit->time, 60);
    EXPECT_LE(exit->time, 60 + 4 + 5 + 5);
    EXPECT_TRUE(temporary_exit_with(t, "86400\nVM environment needed to be cleaned up.\n"));
    EXPECT_TRUE(ended_as(job, "cleanup-needed"));
    EXPECT_EQ(job.logged("VBoxManage did not finish within 60 seconds and was stopped.").size(), 1u);
    EXPECT_TRUE(job.was_logged("    ZELTO will be notified that it needs to clean up the environment."));
    // The timed-out run is in the trace with its code, and nothing of it is left running.
    std::string trace = read_text(job.slot_file("vbox_trace.txt"));
    EXPECT_NE(trace.find("Command: VBoxManage -q showvminfo \"" + job.vm_name() +
                         "\" --machinereadable \nExit Code: -182\n"),
              std::string::npos)
        << trace;
    EXPECT_TRUE(job.vboxmanage_processes().empty());
    EXPECT_EQ(count_runs(job.runs(), {"createvm"}), 0);
    EXPECT_EQ(count_runs(job.runs(), {"startvm"}), 0);
}

// Waits (at most two minutes) until the slot argv[1]'s stderr.txt holds argv[2], then adds
// the line argv[4] to the sim-faults of the VirtualBox home argv[3], under the home's lock as
// the simulator takes it.
int fault_after_line(int argc, char** argv) {
    if (argc < 5) return 120;
    if (!wait_for_stderr_line(argv[1], argv[2], 120)) return 121;
    std::string home = argv[3];
    int fd = open((home + "/sim-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 122;
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) return 123;
    }
    std::string faults = home + "/sim-faults";
    write_text(faults, read_text(faults) + argv[4] + "\n");
    close(fd);
    return 0;
}
CHILD_MODE fault_after_line_mode("fault_after_line", fault_after_line);

// A state query of the supervision loop hangs past its limit: the pass takes a minute, the VM
// computed all along, and the job's elapsed time counts that minute (the monotonic clock the
// passes are paced on does not advance while the host sleeps, so a long pass is no sleep).
const SCENARIO_PLAN<VBoxManageTest> SLOW_POLL("slow_poll", {[](HAVREL_SCENARIO& job) {
    // One of the loop's first polls hangs: the fault is set once start-up has ended, however
    // many polls the start and the wait for the VM took.
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>20</job_duration>"});
    job.write_guest({"cpu 200 10"});
    job.timeout = 150;
    EXPECT_GT(spawn_command(child_command("fault_after_line",
                                          {job.slot(), "Preference change detected", job.home(),
                                           "fail showvminfo 1 hang 70"})),
              0);
}});

TEST_F(VBoxManageTest, StateQueryThatHangsInTheLoopCountsTheVmsTime) {
    HAVREL_SCENARIO& job = scenario(SLOW_POLL);
    const CLIENT_TRANSCRIPT& t = last_run(SLOW_POLL);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(ended_as(job, "finished"));
    int stopped = job.log_line("VBoxManage did not finish within 60 seconds and was stopped.");
    ASSERT_GE(stopped, 0);
    // Stopped in the loop, not before it.
    EXPECT_GT(stopped, job.log_line("Preference change detected"));
    // The 20-second job was done by the first pass after the hung one.
    int elapsed = -1;
    ASSERT_EQ(sscanf(job.last_summary().c_str(), "Ending: finished (status 0, elapsed %d s", &elapsed), 1)
        << job.last_summary();
    EXPECT_GE(elapsed, 60);
    EXPECT_LE(elapsed, 60 + 20);
    const TRANSCRIPT_RECORD* exit = t.first("exit", "");
    ASSERT_TRUE(exit);
    EXPECT_LT(exit->time, 60 + 20 + 30);
}

}  // namespace
