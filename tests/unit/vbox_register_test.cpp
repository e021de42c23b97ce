// run(): re-use a registered VM, register a left-behind VM folder, clear a stale disk
// registration, create a VM; then power off a running one, restore, start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "error_numbers.h"
#include "vbox_fixture.h"

class VboxRegister : public VBOX_TEST {
protected:
    // not_found says that the slot's VM is unknown, info that it exists and is powered off. Tests
    // queue them in the order run() should meet them; one without a count is used up by a single
    // query and the next takes over.
    std::string not_found;
    std::string info;
    const std::string stale_uuid = "3338da73-9c7d-415d-b91d-a2046810f79b";

    void SetUp() override {
        VBOX_TEST::SetUp();
        not_found = vbox_sample("40-showvminfo-unknown-vm-5.2-linux.txt");
        // The sample names another VM. The 6 is the length of "Mojave", so the slot's own name
        // takes its place.
        not_found.replace(not_found.find("Mojave"), 6, name);
        // One text serves both questions: the name line answers the registration query and the
        // VMState line the state poll.
        info = "name=\"" + name + "\"\nVMState=\"poweroff\"\n";
        // Starts empty because run() has to fill it in, which two tests check.
        vm.vm_name = "";
        vm.os_name = "Linux26";
        vm.vm_cpu_count = "2";
        vm.memory_size_mb = "512";
        // Starting the VM makes its log appear with the hypervisor's process id.
        runner.expect({"startvm", name, "--type", "headless"}, vbox_sample("74-startvm-headless-windows-2023.txt"), -1)
            .effect = [this] { write_vm_log("00:00:00.1 Process ID: 4242\n"); };
    }

    std::vector<std::string> registration() { return {"showvminfo", name, "--machinereadable"}; }
    std::vector<std::string> disk_info() { return {"showhdinfo", in_slot("vm_image.vdi")}; }

    int run(bool restore = false) {
        int rc = 0;
        log = stderr_of([&] { rc = vm.run(restore); });
        return rc;
    }
};

TEST_F(VboxRegister, KnownVmIsNeitherCreatedNorRegisteredAgain) {
    runner.expect(registration(), info, -1);
    EXPECT_EQ(0, run());
    // The same command appears twice with different purposes: first to ask whether the VM is
    // registered, then to poll its state before the start.
    EXPECT_EQ((std::vector<std::string>{"showvminfo " + name + " --machinereadable",
                                        "showvminfo " + name + " --machinereadable",
                                        "startvm " + name + " --type headless"}),
              joined_calls());
    EXPECT_EQ(name, vm.vm_name);
    EXPECT_EQ(4242, vm.vm_pid);
    // Only the registration query is traced; the state poll is not.
    EXPECT_EQ("VBoxManage -q showvminfo \"" + name + "\" --machinereadable \nVBoxManage -q startvm \"" +
                  name + "\" --type headless\n",
              read_text("vbox_replay.txt"));
}

TEST_F(VboxRegister, LeftBehindVmFolderIsRegisteredFromItsSettingsFile) {
    runner.expect(registration(), not_found);
    runner.expect(registration(), info, -1);
    mkdir(slot.file(name).c_str(), 0755);
    // The settings file in the folder named after the VM is what selects registervm over createvm;
    // no disk query is made either.
    write_text(slot.file(name + "/" + name + ".vbox"), "<VirtualBox/>\n");
    EXPECT_EQ(0, run());
    std::vector<std::string> calls = joined_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"registervm", in_slot(name + "/" + name + ".vbox")}), runner.calls[1]);
    EXPECT_TRUE(runner.calls_of("createvm").empty());
    EXPECT_TRUE(runner.calls_of("showhdinfo").empty());
    EXPECT_NE(std::string::npos, log.find(" Register VM. (" + name + ", slot#7) \n"));
}

TEST_F(VboxRegister, DiskStillAttachedToAVanishedVmIsClearedBeforeCreation) {
    runner.expect(registration(), not_found);
    runner.expect(registration(), info, -1);
    runner.expect(disk_info(), vbox_sample("60-showmediuminfo-attached-with-snapshot-5.1-win.txt"), -1);
    EXPECT_EQ(0, run());
    // The stale VM is removed by its UUID, its media closed but not deleted.
    EXPECT_EQ(1, runner.count({"unregistervm", stale_uuid, "--delete"}));
    EXPECT_EQ(1, runner.count({"storagectl", stale_uuid, "--name", "Hard Disk Controller", "--remove"}));
    EXPECT_EQ(1, runner.count({"closemedium", "disk", in_slot("vm_image.vdi")}));
    EXPECT_EQ(1u, runner.calls_of("createvm").size());
    // The stale VM was addressed by its UUID; afterwards vm_name must hold the slot's own name,
    // not that UUID.
    EXPECT_EQ(name, vm.vm_name);
    // Counts alone do not show order. The old registration still holds the disk path, so it has to
    // go before createvm.
    size_t unregister = 0, create = 0;
    for (size_t i = 0; i < runner.calls.size(); ++i) {
        if (runner.calls[i][0] == "unregistervm") unregister = i;
        if (runner.calls[i][0] == "createvm") create = i;
    }
    EXPECT_LT(unregister, create);
}

TEST_F(VboxRegister, UnattachedRegisteredDiskIsClosedBeforeCreation) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_7.img";
    runner.expect(registration(), not_found);
    runner.expect(registration(), info, -1);
    // No VM is named in this answer, so closing the media is enough and nothing is unregistered.
    // With floppy I/O on, the floppy image is closed too.
    runner.expect(disk_info(), "UUID:           08b51f97-43b2-4b3b-964d-89c829988f19\nState:          created\n", -1);
    EXPECT_EQ(0, run());
    EXPECT_EQ(1, runner.count({"closemedium", "disk", in_slot("vm_image.vdi")}));
    EXPECT_EQ(1, runner.count({"closemedium", "floppy", in_slot("vm_floppy_7.img")}));
    EXPECT_TRUE(runner.calls_of("unregistervm").empty());
    EXPECT_EQ(1u, runner.calls_of("createvm").size());
}

TEST_F(VboxRegister, FailedStaleClearingPreventsCreation) {
    runner.expect(registration(), not_found);
    // Two answers are needed: the first tells run() that the disk is registered, the second fails
    // the query made while clearing. Had the file error come first, it would count as an unknown
    // disk, as in the next test.
    runner.expect(disk_info(), "UUID:           08b51f97-43b2-4b3b-964d-89c829988f19\n");
    runner.expect(disk_info(), vbox_sample("63-medium-file-not-found-VBOX_E_FILE_ERROR-4.1.txt"), -1);
    EXPECT_EQ(static_cast<int>(0x80BB0004u), run());
    EXPECT_TRUE(runner.calls_of("createvm").empty());
    EXPECT_TRUE(runner.calls_of("startvm").empty());
}

TEST_F(VboxRegister, UnknownDiskMeansStraightCreation) {
    runner.expect(registration(), not_found);
    runner.expect(registration(), info, -1);
    runner.expect(disk_info(), vbox_sample("63-medium-file-not-found-VBOX_E_FILE_ERROR-4.1.txt"));
    EXPECT_EQ(0, run());
    // One query is enough: with an unknown disk there is nothing to clear, so no second showhdinfo
    // follows.
    EXPECT_EQ(1u, runner.calls_of("showhdinfo").size());
    EXPECT_EQ(1u, runner.calls_of("createvm").size());
}

TEST_F(VboxRegister, DiskKnownUnderAnotherIdentityCountsAsUnknown) {
    runner.expect(registration(), not_found);
    runner.expect(registration(), info, -1);
    runner.expect(disk_info(), vbox_sample("61-uuid-mismatch-clonemedium-5.2.18.txt").substr(0, 250));
    EXPECT_EQ(0, run());
    EXPECT_EQ(1u, runner.calls_of("showhdinfo").size());
}

TEST_F(VboxRegister, RegisterOnlyStopsAfterRegistration) {
    vm.register_only = true;
    runner.expect(registration(), not_found);
    // run() does not return 0 although createvm was sent once; the caller sees ERR_FOPEN and
    // startvm is not reached.
    EXPECT_EQ(ERR_FOPEN, run());
    EXPECT_EQ(1u, runner.calls_of("createvm").size());
    EXPECT_TRUE(runner.calls_of("startvm").empty());
}

TEST_F(VboxRegister, VmFoundRunningIsPoweredOffFirst) {
    // Three answers in order: registered, running at the state poll, powered off at the poll after
    // the command.
    runner.expect(registration(), info);
    runner.expect(registration(), "name=\"" + name + "\"\nVMState=\"running\"\n");
    runner.expect(registration(), info, -1);
    EXPECT_EQ(0, run());
    EXPECT_EQ((std::vector<std::string>{"showvminfo " + name + " --machinereadable",
                                        "showvminfo " + name + " --machinereadable",
                                        "controlvm " + name + " poweroff",
                                        "showvminfo " + name + " --machinereadable",
                                        "startvm " + name + " --type headless"}),
              joined_calls());
}

TEST_F(VboxRegister, RunningVmThatCannotBeStoppedIsNotStarted) {
    runner.expect(registration(), info);
    runner.expect(registration(), "VMState=\"running\"\n", -1);
    auto& refused = runner.expect({"controlvm", name, "poweroff"}, vbox_sample("88-controlvm-not-running-5.0.txt"));
    // The sample's wording would count as a VM that has already stopped. Replacing it with a bare
    // error code makes it a real refusal, which leads to the kill.
    refused.output = "error (0x80004005)\n";
    EXPECT_EQ(ERR_NOT_EXITED, run());  // vm_pid 0: the kill cannot be delivered
    EXPECT_TRUE(runner.calls_of("startvm").empty());
}

TEST_F(VboxRegister, RestoreBeforeStartAndAFailedRestoreStops) {
    runner.expect(registration(), info, -1);
    EXPECT_EQ(0, run(true));
    std::vector<std::string> calls = joined_calls();
    // Registration query, state poll, restore, start: the restore has index 2.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("snapshot " + name + " restorecurrent", calls[2]);

    runner.calls.clear();
    runner.expect({"snapshot", name, "restorecurrent"}, "error (0x80bb0007)\n", -1);
    EXPECT_EQ(static_cast<int>(0x80BB0007u), run(true));
    EXPECT_TRUE(runner.calls_of("startvm").empty());
}

TEST_F(VboxRegister, RegistrationQueryTimeOutAsksForCleanUp) {
    // A timed-out query says nothing about the VM, so run() stops after it and asks for clean-up
    // rather than creating or starting.
    runner.expect(registration()).result.status = ERR_TIMEOUT;
    EXPECT_EQ(VBOX_CLEANUP_NEEDED, run());
    EXPECT_EQ(1u, runner.calls.size());
}

TEST_F(VboxRegister, UnexpectedRegistrationAnswerIsLoggedAndCountsAsRegistered) {
    // No error and not the slot's name either. Such an answer is logged with code 0, and run()
    // goes on without creating the VM.
    runner.expect(registration(), "name=\"someone-else\"\n");
    runner.expect(registration(), info, -1);
    EXPECT_EQ(0, run());
    EXPECT_NE(std::string::npos,
              log.find(" Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo \"" + name +
                       "\" --machinereadable \nOutput:\nname=\"someone-else\"\n\n"));
    EXPECT_TRUE(runner.calls_of("createvm").empty());
    EXPECT_EQ(1u, runner.calls_of("startvm").size());
}

TEST_F(VboxRegister, StartFailureIsReturned) {
    // SetUp's startvm expectation has no limit and was queued first, so it would answer in place
    // of the failure below.
    runner.entries.clear();
    runner.expect(registration(), info, -1);
    runner.expect({"startvm", name, "--type", "headless"}, vbox_sample("87-startvm-vtx-disabled-error-linux.txt"));
    EXPECT_EQ(static_cast<int>(0x80004005u), run());
    EXPECT_NE(std::string::npos, log.find(" VM failed to start.\n"));
}
