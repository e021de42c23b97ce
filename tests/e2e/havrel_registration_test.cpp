// How the wrapper finds or makes its VM: registration only, a VM folder left in the slot that
// VirtualBox has forgotten, and a job disk still attached to some other VM.
#include <gtest/gtest.h>

#include "havrel_endings.h"
#include "havrel_scenario.h"

namespace {

const char* const FIRST_PASS = "0 await stderr Checkpoint Interval is now";

class RegistrationTest : public HAVREL_TEST {
protected:
    void SetUp() override {
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<job_duration>3</job_duration>"});
        job.write_guest({"log guest is up", "repeat 100", "cpu 0.5 10", "end"});
    }
    // The UUID of a VM VirtualBox knows, from its machine-readable description.
    std::string uuid_of(const std::string& vm) {
        std::string out = job.vbm({"showvminfo", vm, "--machinereadable"}).output;
        size_t at = out.find("\nUUID=\"");
        if (at == std::string::npos) return "";
        at += 7;
        return out.substr(at, out.find('"', at) - at);
    }
};

TEST_F(RegistrationTest, RegisterOnlyCreatesTheVmAndNeverStartsIt) {
    job.args = {"--register_only"};
    CLIENT_TRANSCRIPT t = job.run();
    // Stopping after registration counts as a failed start: the VM is removed again.
    EXPECT_TRUE(finished_with(job, t, -108));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"createvm", "--name", job.vm_name()}), 1);
    EXPECT_EQ(count_runs(runs, {"startvm"}), 0);
    EXPECT_TRUE(runs_in_order(runs, {{"createvm", "--name", job.vm_name()},
                                     {"bandwidthctl", job.vm_name(), "add"},
                                     {"unregistervm", job.vm_name(), "--delete"}}));
    EXPECT_FALSE(job.was_logged("Starting VM."));
    EXPECT_FALSE(job.vm_registered());
}

TEST_F(RegistrationTest, VmFolderLeftInTheSlotIsRegisteredAgainNotRecreated) {
    const std::string vm = job.vm_name();
    job.script = {FIRST_PASS, "+0 quit"};
    CLIENT_TRANSCRIPT first = job.run();
    ASSERT_TRUE(temporary_exit_with(first, "86400\n"));
    // VirtualBox forgets the VM; its folder stays in the slot.
    job.vbm({"unregistervm", vm});
    ASSERT_FALSE(job.vm_registered());
    const std::string settings = job.slot_file(vm + "/" + vm + ".vbox");
    ASSERT_TRUE(file_present(settings));

    size_t before = job.runs().size();
    job.script.clear();
    CLIENT_TRANSCRIPT second = job.run();
    EXPECT_TRUE(finished_with(job, second, 0));
    std::vector<VBM_RUN> runs = job.runs();
    std::vector<VBM_RUN> later(runs.begin() + before, runs.end());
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

TEST_F(RegistrationTest, DiskStillAttachedToAnotherVmIsFreedBeforeTheVmIsCreated) {
    const std::string disk = job.slot_file("vm_image.vdi");
    const std::string other = "left_behind";
    ASSERT_EQ(job.vbm({"createvm", "--name", other, "--basefolder", job.dir() + "/elsewhere",
                   "--ostype", "Linux26", "--register"})
                  .status,
              0);
    job.vbm({"storagectl", other, "--name", "Hard Disk Controller", "--add", "ide"});
    VBM_RESULT attach = job.vbm({"storageattach", other, "--storagectl", "Hard Disk Controller", "--port",
                             "0", "--device", "0", "--type", "hdd", "--medium", disk});
    ASSERT_EQ(attach.status, 0) << attach.output;
    std::string uuid = uuid_of(other);
    ASSERT_FALSE(uuid.empty());

    CLIENT_TRANSCRIPT t = job.run();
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
    EXPECT_TRUE(job.vbm({"showvminfo", other}).output.find("VBOX_E_OBJECT_NOT_FOUND") !=
                std::string::npos);
    // The guest ran from the disk that was freed.
    EXPECT_TRUE(job.was_logged("main     guest is up"));
}

}  // namespace
