// deregister_vm sequences (with and without ISO and floppy, with and without deleting media)
// and both branches of deregister_stale_vm.
#include <gtest/gtest.h>

#include "vbox_fixture.h"

// Each test runs a teardown against scripted answers and compares the full list of commands, since
// their order is part of what is tested.
class VboxTeardown : public VBOX_TEST {
protected:
    // An override replaces the base version, so that one must be called, and first, before its
    // members are changed.
    void SetUp() override {
        VBOX_TEST::SetUp();
        // The names of all optional media are set for every test, but only the enable_ flags
        // decide which are used. The plain job closes neither ISO, cache disk nor floppy.
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.cache_disk_filename = "vm_cache.vdi";
        vm.floppy_image_filename = "vm_floppy_7.img";
        // The one snapshot is the current one, so its deletion shows that a teardown spares
        // nothing.
        runner.expect({"snapshot", name, "list"}, "   Name: zelto_60 (UUID: 1234) *\n", -1);
    }
    // The steps every teardown of this VM begins with.
    std::vector<std::string> first_steps(const std::string& vm_name) {
        // The bandwidth group is named after the VM with "_net" added, so it changes with vm_name.
        // Joining with blanks hides that "Hard Disk Controller" is one argument.
        return {"snapshot " + vm_name + " list", "snapshot " + vm_name + " delete 1234",
                "bandwidthctl " + vm_name + " remove " + vm_name + "_net",
                "storagectl " + vm_name + " --name Hard Disk Controller --remove"};
    }
    // The first list is taken by value, so the append changes only a copy.
    std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // This runs the teardown, requires a result of 0 and keeps the stderr text in log, so a test
    // can check commands and messages from one run.
    std::vector<std::string> teardown(bool delete_media) {
        log = stderr_of([&] { EXPECT_EQ(0, vm.deregister_vm(delete_media)); });
        return joined_calls();
    }
};

// The VM is unregistered before its disk is closed, because VirtualBox refuses to close a medium
// that is still attached to a registered VM.
TEST_F(VboxTeardown, PlainJobWithMediaDeleted) {
    std::string s = slot_dir + "/";
    EXPECT_EQ(then(first_steps(name), {"unregistervm " + name + " --delete",
                                       "closemedium disk " + s + "vm_image.vdi --delete"}),
              teardown(true));
    for (const char* line : {" Deregistering VM.\n", " Removing network bandwidth throttle group from VM.\n",
                             " Removing storage controller(s) from VM.\n", " Removing VM from VirtualBox.\n",
                             " Removing virtual disk drive from VirtualBox.\n"}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    }
    // Traced with their quoting and trailing blank, never logged as errors.
    std::string replay = read_text("vbox_replay.txt");
    EXPECT_NE(std::string::npos,
              replay.find("VBoxManage -q storagectl \"" + name + "\" --name \"Hard Disk Controller\" --remove \n"));
    EXPECT_NE(std::string::npos, replay.find("VBoxManage -q closemedium disk \"" + s + "vm_image.vdi\" --delete \n"));
}

// With false the media are closed without --delete and their files stay, while unregistervm keeps
// its --delete in both cases. The floppy controller is removed before the VM, and the media are
// closed after it.
TEST_F(VboxTeardown, IsoCacheAndFloppyKeepingTheFiles) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.enable_floppyio = true;
    std::string s = slot_dir + "/";
    EXPECT_EQ(then(first_steps(name), {
                  "storagectl " + name + " --name Floppy Controller --remove",
                  "unregistervm " + name + " --delete",
                  "closemedium dvd " + s + "vm_isocontext.iso",
                  "closemedium disk " + s + "vm_cache.vdi",
                  "closemedium floppy " + s + "vm_floppy_7.img",
              }),
              teardown(false));
    EXPECT_NE(std::string::npos, log.find(" Removing virtual ISO 9660 disk from VirtualBox.\n"));
    EXPECT_NE(std::string::npos, log.find(" Removing virtual cache disk from VirtualBox.\n"));
    EXPECT_NE(std::string::npos, log.find(" Removing virtual floppy disk from VirtualBox.\n"));
    // With the ISO and the cache disk enabled, vm_image.vdi is not part of the VM, so there must
    // be neither a message nor a close for it.
    EXPECT_EQ(std::string::npos, log.find("virtual disk drive"));
}

// An ISO job without a cache disk has no hard disk medium to close, so the DVD is the only one,
// here with --delete because media are to be deleted.
TEST_F(VboxTeardown, IsoWithoutCacheOnOldVirtualBox) {
    vm.enable_isocontextualization = true;
    // For this version the teardown leaves out the bandwidthctl step.
    vm.virtualbox_version = "4.2.0r80737";
    std::vector<std::string> calls = teardown(true);
    EXPECT_TRUE(runner.calls_of("bandwidthctl").empty());
    EXPECT_EQ("closemedium dvd " + slot_dir + "/vm_isocontext.iso --delete", calls.back());
    EXPECT_EQ(1u, runner.calls_of("closemedium").size());
    // Only the hard disk controller is removed, as the floppy is not enabled.
    EXPECT_TRUE(runner.calls_of("storagectl").size() == 1);
}

TEST_F(VboxTeardown, FailuresDoNotStopTheTeardown) {
    std::string gone = vbox_sample("42-unregistervm-unknown-vm-windows-5.2.txt");
    // Without the snapshot entry from SetUp() each command gets the error text from
    // default_output. The five calls are the listing, the bandwidth group, the controller, the VM
    // and the disk. No snapshot deletion is among them, as no listing came back.
    runner.entries.clear();
    runner.default_output = gone;
    std::vector<std::string> calls = teardown(true);
    EXPECT_EQ(5u, calls.size());  // the listing failed, every other step still ran once
    EXPECT_EQ(std::string::npos, log.find("Error in"));
}

// The disk query names the VM that holds the file. Its UUID replaces vm_name, so the normal
// teardown steps then act on that VM, down to the "_net" group name. The disk is closed without
// --delete, so the slot's file survives.
TEST_F(VboxTeardown, StaleVmHoldingTheDiskIsRemovedByUuid) {
    runner.expect({"showhdinfo", in_slot("vm_image.vdi")}, vbox_sample("60-showmediuminfo-attached-with-snapshot-5.1-win.txt"));
    runner.expect({"snapshot", "3338da73-9c7d-415d-b91d-a2046810f79b", "list"}, vbox_sample("50-snapshot-list-none-6.0.12-win.txt"));
    log = stderr_of([&] { EXPECT_EQ(0, vm.deregister_stale_vm()); });
    std::string uuid = "3338da73-9c7d-415d-b91d-a2046810f79b";
    // The UUID remains in vm_name after the call.
    EXPECT_EQ(uuid, vm.vm_name);
    EXPECT_EQ((std::vector<std::string>{
                  "showhdinfo " + slot_dir + "/vm_image.vdi",
                  "snapshot " + uuid + " list",
                  "bandwidthctl " + uuid + " remove " + uuid + "_net",
                  "storagectl " + uuid + " --name Hard Disk Controller --remove",
                  "unregistervm " + uuid + " --delete",
                  "closemedium disk " + slot_dir + "/vm_image.vdi",
              }),
              joined_calls());
}

// The reply has a UUID but names no VM, so the steps for a VM are skipped and only the media are
// closed. Failed closes change neither the result nor the log.
TEST_F(VboxTeardown, RegisteredMediumWithoutVmIsClosedQuietly) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.enable_floppyio = true;
    // This entry answers the query with a medium that is registered but not in use.
    runner.expect({"showhdinfo", in_slot("vm_image.vdi")}, "UUID:           08b51f97-43b2-4b3b-964d-89c829988f19\n");
    // A locked DVD close is retried; the others are not.
    runner.expect({"closemedium", "dvd", in_slot("vm_isocontext.iso")}, "error (0x80004005)\n", 2);
    // The floppy close would fail every time, yet it appears once in the list below. The DVD fails
    // twice and succeeds on the third call.
    runner.expect({"closemedium", "floppy", in_slot("vm_floppy_7.img")}, "error (0x80004005)\n", -1);
    log = stderr_of([&] { EXPECT_EQ(0, vm.deregister_stale_vm()); });
    EXPECT_EQ((std::vector<std::string>{
                  "showhdinfo " + slot_dir + "/vm_image.vdi",
                  "closemedium disk " + slot_dir + "/vm_image.vdi",
                  "closemedium floppy " + slot_dir + "/vm_floppy_7.img",
                  "closemedium dvd " + slot_dir + "/vm_isocontext.iso",
                  "closemedium dvd " + slot_dir + "/vm_isocontext.iso",
                  "closemedium dvd " + slot_dir + "/vm_isocontext.iso",
                  "closemedium disk " + slot_dir + "/vm_cache.vdi",
              }),
              joined_calls());
    EXPECT_EQ("", log);
    // No holder was found, so the VM keeps its own name.
    EXPECT_EQ(name, vm.vm_name);
}

// If the query fails, nothing is known about the disk, so no medium is closed. The error is logged
// and returned, unlike the failures inside a teardown.
TEST_F(VboxTeardown, FailedDiskQueryIsReturned) {
    runner.expect({"showhdinfo", in_slot("vm_image.vdi")},
                  vbox_sample("63-medium-file-not-found-VBOX_E_FILE_ERROR-4.1.txt"), -1);
    // stderr_of() returns the captured text, so the result has to leave the lambda through this
    // variable.
    int rc = 0;
    log = stderr_of([&] { rc = vm.deregister_stale_vm(); });
    EXPECT_EQ(static_cast<int>(0x80BB0004u), rc);
    // All six calls are the query, the first attempt and five retries.
    EXPECT_EQ(6u, runner.calls.size());
    EXPECT_NE(std::string::npos, log.find(" Error in get HDD info for VM: "));
}
