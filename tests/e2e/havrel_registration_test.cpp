// How the wrapper finds or makes its VM: registration only, a VM folder left in the slot that
// VirtualBox has forgotten, and a job disk still attached to some other VM. The scenarios all
// run at once before the first test; each test checks one of them.
#include <gtest/gtest.h>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

class RegistrationTest : public SCENARIO_SUITE<RegistrationTest> {
public:
    static void prepare(HAVREL_SCENARIO& job) {
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<job_duration>3</job_duration>"});
        job.write_guest({"log guest is up", "repeat 100", "cpu 0.5 10", "end"});
    }
};

// The UUID of a VM VirtualBox knows, from its machine-readable description.
std::string uuid_of(const HAVREL_SCENARIO& job, const std::string& vm) {
    std::string out = job.vbm({"showvminfo", vm, "--machinereadable"}).output;
    size_t at = out.find("\nUUID=\"");
    if (at == std::string::npos) return "";
    at += 7;
    return out.substr(at, out.find('"', at) - at);
}

const SCENARIO_PLAN<RegistrationTest> REGISTER_ONLY("register_only", {[](HAVREL_SCENARIO& job) {
    job.args = {"--register_only"};
}});

TEST_F(RegistrationTest, RegisterOnlyCreatesTheVmAndLeavesItRegistered) {
    HAVREL_SCENARIO& job = scenario(REGISTER_ONLY);
    const CLIENT_TRANSCRIPT& t = last_run(REGISTER_ONLY);
    EXPECT_TRUE(finished_with(job, t, -108));
    EXPECT_TRUE(ended_as(job, "registered"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"createvm", "--name", job.vm_name()}), 1);
    EXPECT_TRUE(runs_in_order(runs, {{"createvm", "--name", job.vm_name()},
                                     {"bandwidthctl", job.vm_name(), "add"}}));
    EXPECT_EQ(count_runs(runs, {"startvm"}), 0);
    EXPECT_FALSE(job.was_logged("Starting VM."));
    // What the option is for: the project author finds the VM and its disk in VirtualBox.
    EXPECT_EQ(count_runs(runs, {"unregistervm"}), 0);
    EXPECT_EQ(count_runs(runs, {"closemedium"}), 0);
    EXPECT_EQ(count_runs(runs, {"controlvm"}), 0);
    EXPECT_TRUE(job.vm_registered());
    EXPECT_TRUE(file_present(job.slot_file("vm_image.vdi")));
    EXPECT_TRUE(job.was_logged("--register_only leaves it registered with its media."));
    EXPECT_FALSE(job.was_logged("    Hypervisor System Log:"));
}

const SCENARIO_PLAN<RegistrationTest> LEFT_BEHIND("left_behind", {
    [](HAVREL_SCENARIO& job) { job.script = {AWAIT_FIRST_PASS, "+0 quit"}; },
    // VirtualBox forgets the VM; its folder stays in the slot. Then the job starts again.
    [](HAVREL_SCENARIO& job) {
        job.vbm({"unregistervm", job.vm_name()});
        job.script.clear();
    }});

TEST_F(RegistrationTest, VmFolderLeftInTheSlotIsRegisteredAgainNotRecreated) {
    HAVREL_SCENARIO& job = scenario(LEFT_BEHIND);
    const std::string vm = job.vm_name();
    ASSERT_EQ(runs_of(LEFT_BEHIND).size(), 2u);
    ASSERT_TRUE(temporary_exit_with(runs_of(LEFT_BEHIND)[0], "86400\n"));
    EXPECT_TRUE(finished_with(job, runs_of(LEFT_BEHIND)[1], 0));
    const std::string settings = job.slot_file(vm + "/" + vm + ".vbox");
    std::vector<std::vector<VBM_RUN>> starts = runs_per_start(job.runs());
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(count_runs(starts[0], {"unregistervm", vm}), 1);
    const std::vector<VBM_RUN>& later = starts[1];
    EXPECT_EQ(count_runs(later, {"createvm"}), 0);
    EXPECT_TRUE(runs_in_order(later, {{"showvminfo", vm, "--machinereadable"},
                                      {"registervm", settings},
                                      {"startvm", vm, "--type", "headless"},
                                      {"unregistervm", vm, "--delete"}}));
    EXPECT_TRUE(job.was_logged("Register VM. (" + vm + ", slot#0)"));
    // The guest ran again (the VM log of this start; the wrapper's log also repeats the
    // previous start's lines).
    EXPECT_NE(read_text(job.slot_file("VBox.log")).find("main     guest is up"), std::string::npos);
}

const char* const OTHER_VM = "left_behind";

const SCENARIO_PLAN<RegistrationTest> STALE_DISK("stale_disk", {[](HAVREL_SCENARIO& job) {
    const std::string disk = job.slot_file("vm_image.vdi");
    ASSERT_EQ(job.vbm({"createvm", "--name", OTHER_VM, "--basefolder", job.dir() + "/elsewhere",
                       "--ostype", "Linux26", "--register"})
                  .status,
              0);
    job.vbm({"storagectl", OTHER_VM, "--name", "Hard Disk Controller", "--add", "ide"});
    VBM_RESULT attach = job.vbm({"storageattach", OTHER_VM, "--storagectl", "Hard Disk Controller",
                                 "--port", "0", "--device", "0", "--type", "hdd", "--medium", disk});
    ASSERT_EQ(attach.status, 0) << attach.output;
    // Kept for the test: the wrapper removes that VM.
    write_text(job.dir() + "/other_uuid", uuid_of(job, OTHER_VM));
}});

TEST_F(RegistrationTest, DiskStillAttachedToAnotherVmIsFreedBeforeTheVmIsCreated) {
    HAVREL_SCENARIO& job = scenario(STALE_DISK);
    const CLIENT_TRANSCRIPT& t = last_run(STALE_DISK);
    const std::string disk = job.slot_file("vm_image.vdi");
    const std::string uuid = read_text(job.dir() + "/other_uuid");
    ASSERT_FALSE(uuid.empty());
    EXPECT_TRUE(finished_with(job, t, 0));
    std::vector<VBM_RUN> runs = job.runs();
    // The other VM is taken apart by its UUID without deleting the disk, then the job's own VM
    // is created with it.
    EXPECT_TRUE(runs_in_order(runs, {{"showvminfo", job.vm_name(), "--machinereadable"},
                                     {"showhdinfo", disk},
                                     {"showhdinfo", disk},
                                     {"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"},
                                     {"unregistervm", uuid, "--delete"},
                                     {"closemedium", "disk", disk},
                                     {"createvm", "--name", job.vm_name()},
                                     {"storageattach", job.vm_name()},
                                     {"startvm", job.vm_name()}}));
    int closed = find_run(runs, {"closemedium", "disk", disk});
    ASSERT_GE(closed, 0);
    EXPECT_EQ(runs[closed], (VBM_RUN{"closemedium", "disk", disk}));
    EXPECT_TRUE(job.vbm({"showvminfo", OTHER_VM}).output.find("VBOX_E_OBJECT_NOT_FOUND") !=
                std::string::npos);
    // The guest ran from the disk that was freed.
    EXPECT_TRUE(job.was_logged("main     guest is up"));
}

}  // namespace
