// The VirtualBox stand-ins driven through VBoxManage alone: a VM's whole life, the guest
// continuing from a snapshot, registration of a folder left behind, media bookkeeping.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_home.h"
#include "test_support.h"

namespace {

// Leads simulated VMs through long chains of VBoxManage commands and checks exit status, message
// text, machine state, logs and files after the steps. The fixture builds a VM command by command
// in its temporary slot, with a guest script as the disk image and a shared folder through which
// the guest shows its progress. Steps within a test depend on each other: a command often needs
// the state, the lock or the attachment that the one before it left, so their order matters. As
// the guest runs in its own process, tests poll for its effects before they go on.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class SimLifecycle : public ::testing::Test {
protected:
    TEMP_DIR tmp;
    SIM_HOME home{tmp.path()};
    std::string slot = tmp.path();

    // The wrapper's creation sequence, trimmed to what a scenario needs.
    void create(const std::string& vm, const std::vector<std::string>& script) {
        // The disk image file carries the guest script. It and the shared folder are made first
        // because the commands below refer to them by path.
        write_guest_script(slot + "/" + vm + ".vdi", script);
        mkdir((slot + "/shared").c_str(), 0755);
        // With slot as the base folder, the VM's own folder is slot/vm for a VM named vm. It holds
        // the settings file and the Logs folder, while the disk image lies beside it and can
        // outlive it.
        ASSERT_EQ(0, vbm({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64", "--register"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--cpus", "1", "--memory", "256", "--acpi", "on", "--ioapic", "on"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4", "none"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "on"}).status);
        // The controller has to exist before storageattach can name it. One port is enough, as the
        // disk sits on port 0.
        ASSERT_EQ(0, vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
                          "--hostiocache", "off", "--portcount", "1"})
                         .status);
        ASSERT_EQ(0, vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                          "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + vm + ".vdi"})
                         .status);
        ASSERT_EQ(0, vbm({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"}).status);
    }

    std::string shared(const std::string& name) { return read_text(slot + "/shared/" + name); }
    std::string vm_log(const std::string& vm) { return sim_vm_log(slot, vm); }
};

// Takes the text of a log rather than a VM name, so that a test can go on using one reading of it.
// Gives 0 when the line is missing.
long log_pid(const std::string& log) {
    size_t p = log.find("Process ID: ");
    return p == std::string::npos ? 0 : atol(log.c_str() + p + 12);
}

TEST_F(SimLifecycle, GuestContinuesFromTheSnapshotAfterRestore) {
    // The two appends on either side of the sleep show how far the guest came: "one" alone means
    // it is still in the sleep, "two" that it got past it. The last line lets the guest end its
    // own VM.
    create("vm", {"log started", "append progress.txt one", "sleep 1.5", "append progress.txt two", "poweroff"});
    VBM_RESULT start = vbm({"startvm", "vm", "--type", "headless"});
    ASSERT_EQ(0, start.status) << start.output;
    EXPECT_EQ("Waiting for VM \"vm\" to power on...\nVM \"vm\" has been successfully started.\n", start.output);
    // Once "one" is there, the guest has entered its 1.5 s sleep, so the pause and the snapshot
    // below catch it in the middle of the script.
    ASSERT_TRUE(wait_until([&] { return shared("progress.txt") == "one\n"; }, 5));
    EXPECT_EQ("running", vm_state_of("vm"));

    ASSERT_EQ(0, vbm({"controlvm", "vm", "pause"}).status);
    EXPECT_EQ("paused", vm_state_of("vm"));
    VBM_RESULT take = vbm({"snapshot", "vm", "take", "zelto_7"});
    ASSERT_EQ(0, take.status) << take.output;
    EXPECT_TRUE(contains(take.output, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\nSnapshot taken. UUID: "));
    // Taking a snapshot leaves a paused VM paused; it must be resumed by its own command.
    EXPECT_EQ("paused", vm_state_of("vm"));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "resume"}).status);
    EXPECT_EQ("running", vm_state_of("vm"));
    VBM_RESULT off = vbm({"controlvm", "vm", "poweroff"});
    ASSERT_EQ(0, off.status) << off.output;
    EXPECT_EQ("poweroff", vm_state_of("vm"));
    // The power off came before the sleep was over, so the second append never ran in this first
    // run.
    EXPECT_EQ("one\n", shared("progress.txt"));

    VBM_RESULT list = vbm({"snapshot", "vm", "list"});
    EXPECT_TRUE(contains(list.output, "   Name: zelto_7 (UUID: ")) << list.output;
    // The asterisk marks the current snapshot, the one that restorecurrent goes back to.
    EXPECT_TRUE(contains(list.output, ") *\n")) << list.output;
    VBM_RESULT restore = vbm({"snapshot", "vm", "restorecurrent"});
    ASSERT_EQ(0, restore.status) << restore.output;
    EXPECT_TRUE(contains(restore.output, "Restoring snapshot 'zelto_7' (")) << restore.output;
    // The snapshot was taken of a live VM, so restoring it brings back the guest's progress too
    // and gives "saved" instead of "poweroff". The next startvm therefore continues the guest.
    EXPECT_EQ("saved", vm_state_of("vm"));

    // Started again, the guest goes on inside its sleep instead of booting from line 1.
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_TRUE(wait_vm_state("vm", "poweroff", 5));
    // The shared folder is on the host and is not rolled back with the snapshot. A guest booting
    // from the top would have appended "one" a second time.
    EXPECT_EQ("one\ntwo\n", shared("progress.txt"));
    std::string log = vm_log("vm");
    EXPECT_TRUE(contains(log, "Console: Machine state changed to 'Restoring'")) << log;
    // This log belongs to the second run alone. The first script line must be missing from it,
    // while the first run's log has been moved to VBox.log.1.
    EXPECT_FALSE(contains(log, "main     started")) << log;
    EXPECT_TRUE(contains(read_text(slot + "/vm/Logs/VBox.log.1"), "VMMDev: Guest Log: "));

    // Teardown as the wrapper does it, deleting the disk image through VirtualBox.
    VBM_RESULT del = vbm({"snapshot", "vm", "delete", "zelto_7"});
    EXPECT_EQ(0, del.status) << del.output;
    EXPECT_EQ("This machine does not have any snapshots\n", vbm({"snapshot", "vm", "list"}).output);
    // Removing the controller detaches the disk. That is why unregistervm --delete below removes
    // the VM folder but leaves vm.vdi, which then goes with closemedium --delete.
    EXPECT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status);
    EXPECT_EQ(0, vbm({"unregistervm", "vm", "--delete"}).status);
    EXPECT_TRUE(file_present(slot + "/vm.vdi"));
    VBM_RESULT close = vbm({"closemedium", "disk", slot + "/vm.vdi", "--delete"});
    EXPECT_EQ(0, close.status) << close.output;
    EXPECT_FALSE(file_present(slot + "/vm.vdi"));
    EXPECT_FALSE(file_present(slot + "/vm"));
    VBM_RESULT gone = vbm({"showvminfo", "vm", "--machinereadable"});
    EXPECT_EQ(1, gone.status);
    // The whole output is compared, so the detail and context lines count as much as the first
    // one.
    EXPECT_EQ("VBoxManage: error: Could not find a registered machine named 'vm'\n"
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface "
              "IVirtualBox, callee nsISupports\n"
              "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())\" at line 2834 of "
              "file VBoxManageInfo.cpp\n",
              gone.output);
}

TEST_F(SimLifecycle, LogHeaderNamesTheVmProcessAndStampsGuestLines) {
    create("vm", {"log hello guest", "sleep 30"});
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_TRUE(wait_until([&] { return contains(vm_log("vm"), "hello guest"); }, 5));
    // All format checks below work on this one reading, whatever the running VM adds to its log
    // later.
    std::string log = vm_log("vm");
    long pid = log_pid(log);
    // The check must come before kill, because kill with pid 0 addresses the caller's own process
    // group and would succeed for the wrong reason.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, kill(static_cast<pid_t>(pid), 0));
    EXPECT_TRUE(contains(log, " VirtualBox VM 7.2.4 r170995 linux.amd64 (Oct 17 2025 09:04:29) release log\n")) << log;
    EXPECT_TRUE(contains(log, " Log opened ")) << log;
    EXPECT_TRUE(contains(log, " Package type: LINUX_64BITS_GENERIC\n")) << log;
    // Every line begins with the elapsed time, HH:MM:SS.uuuuuu and a blank.
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // The time takes 15 characters, positions 0 to 14, with a colon at 2 and the point at 8,
        // and the blank is at 15. The size is asserted first so that these positions exist.
        ASSERT_GE(line.size(), 16u) << line;
        EXPECT_EQ(':', line[2]) << line;
        EXPECT_EQ('.', line[8]) << line;
        EXPECT_EQ(' ', line[15]) << line;
    }
    // A guest line: host time, the VMMDev prefix, the guest's own time and thread.
    size_t g = log.find("hello guest");
    ASSERT_NE(std::string::npos, g);
    // Finds the start of the line that holds the match. If it were the first line, rfind would
    // give npos, and adding 1 wraps round to 0, which is right as well.
    size_t start = log.rfind('\n', g) + 1;
    std::string guest_line = log.substr(start, log.find('\n', g) - start);
    // The length is the sum of the parts: 15 for the host time, 20 for " VMMDev: Guest Log: ", 15
    // for the guest time and 21 for " main     hello guest". So the guest time starts at 35, its
    // first colon is at 37 and the thread name follows at 50.
    ASSERT_EQ(71u, guest_line.size()) << guest_line;
    EXPECT_EQ(" VMMDev: Guest Log: ", guest_line.substr(15, 20)) << guest_line;
    EXPECT_EQ(':', guest_line[37]) << guest_line;
    EXPECT_EQ(" main     hello guest", guest_line.substr(50)) << guest_line;
    // The machine-readable listing while it runs.
    VBM_RESULT info = vbm({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(contains(info.output, "name=\"vm\"\n")) << info.output;
    EXPECT_TRUE(contains(info.output, "VMState=\"running\"\n")) << info.output;
    EXPECT_TRUE(contains(info.output, "SessionName=\"headless\"\n")) << info.output;
    // The key is made of controller name, port and device, and its value is the path of the
    // attached image.
    EXPECT_TRUE(contains(info.output, "\"Hard Disk Controller-0-0\"=\"" + slot + "/vm.vdi\"\n")) << info.output;
    EXPECT_TRUE(contains(info.output, "SharedFolderPathMachineMapping1=\"" + slot + "/shared\"\n")) << info.output;
    // The VM holds its session: a second start and offline changes meet the lock.
    VBM_RESULT again = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(1, again.status);
    EXPECT_TRUE(contains(again.output, "VBoxManage: error: The machine 'vm' is already locked by a session (or being locked "
                                       "or unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
                                       "(0x80bb0007), component MachineWrap, interface IMachine, callee nsISupports\n"))
        << again.output;
    VBM_RESULT modify = vbm({"modifyvm", "vm", "--cableconnected1", "off"});
    EXPECT_TRUE(contains(modify.output, "is already locked for a session (or being unlocked)")) << modify.output;
    EXPECT_TRUE(contains(modify.output, "(0x80bb0007)")) << modify.output;
    // Deleting is refused as well while the VM runs, so the poweroff below still finds a
    // registered VM.
    EXPECT_TRUE(contains(vbm({"unregistervm", "vm", "--delete"}).output, "(0x80bb0007)"));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "poweroff"}).status);
    // Either sign of the end will do: kill fails once the process is gone, and the state may
    // already read "poweroff" while the process is still being cleaned up.
    EXPECT_TRUE(wait_until([&] { return kill(static_cast<pid_t>(pid), 0) != 0 || vm_state_of("vm") == "poweroff"; }, 5));
    EXPECT_EQ("VBoxManage: error: Machine 'vm' is not currently running.\n", vbm({"controlvm", "vm", "pause"}).output);
}

TEST_F(SimLifecycle, TransitionsShowTheirStatesForATenthOfASecondOrMore) {
    // Stretches the passing states so that the polls below can catch them.
    home.set_faults("transition 0.4\n");
    create("vm", {"sleep 30"});
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    // The startvm command returns while the VM is still on its way up, so a caller that needs a
    // running VM has to wait for that state.
    EXPECT_EQ("starting", vm_state_of("vm"));
    ASSERT_TRUE(wait_vm_state("vm", "running"));
    // The rows form a chain and cannot be reordered: s1 has to be taken before it is deleted, and
    // only the saved state left by the third row makes the following startvm pass through
    // "restoring". Every row needs at least four arguments, because the failure message reads
    // args[3].
    struct STEP {
        std::vector<std::string> args;
        std::string during, after;
    } steps[] = {
        {{"-q", "snapshot", "vm", "take", "s1"}, "livesnapshotting", "running"},
        {{"-q", "snapshot", "vm", "delete", "s1"}, "deletingsnapshotlive", "running"},
        {{"-q", "controlvm", "vm", "savestate"}, "saving", "saved"},
        {{"-q", "startvm", "vm", "--type", "headless"}, "restoring", "running"},
        {{"-q", "controlvm", "vm", "poweroff"}, "stopping", "poweroff"},
    };
    for (const STEP& s : steps) {
        // The command is started without waiting for it, so the state during the change can be
        // seen from here while it is still at work. Its exit status is collected afterwards.
        int pid = spawn_vboxmanage(s.args);
        EXPECT_TRUE(wait_vm_state("vm", s.during, 3)) << s.args[1] << " " << s.args[3];
        EXPECT_EQ(0, finish_vboxmanage(pid)) << s.args[1];
        EXPECT_TRUE(wait_vm_state("vm", s.after, 3)) << s.args[1] << " " << s.after;
    }
}

TEST_F(SimLifecycle, FolderLeftBehindRegistersAgainWithItsMedia) {
    create("vm", {"sleep 1"});
    VBM_RESULT hd = vbm({"showhdinfo", slot + "/vm.vdi"});
    ASSERT_EQ(0, hd.status) << hd.output;
    std::string uuid = vbm({"showvminfo", "vm", "--machinereadable"}).output;
    // Skips the 6 characters of UUID=" and takes the 36 characters of a UUID in its usual form
    // with hyphens. The value is kept to compare with after the VM is registered again.
    uuid = uuid.substr(uuid.find("UUID=\"") + 6, 36);
    EXPECT_TRUE(contains(hd.output, "In use by VMs:  vm (UUID: " + uuid + ")\n")) << hd.output;
    EXPECT_TRUE(contains(hd.output, "Location:       " + slot + "/vm.vdi\n")) << hd.output;

    // Attached media cannot be closed; an unregistered VM leaves its folder and media behind.
    EXPECT_TRUE(contains(vbm({"closemedium", "disk", slot + "/vm.vdi"}).output, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"));
    // Without --delete only the registration goes; the settings file stays and is what registervm
    // reads below.
    ASSERT_EQ(0, vbm({"unregistervm", "vm"}).status);
    EXPECT_TRUE(file_present(slot + "/vm/vm.vbox"));
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    VBM_RESULT stale = vbm({"showhdinfo", slot + "/vm.vdi"});
    // With the VM unregistered, the disk must no longer name any user.
    EXPECT_FALSE(contains(stale.output, "(UUID: ")) << stale.output;

    VBM_RESULT reg = vbm({"registervm", slot + "/vm/vm.vbox"});
    ASSERT_EQ(0, reg.status) << reg.output;
    EXPECT_EQ("", reg.output);
    // The UUID comes from the settings file, so the VM returns with its old identity and its disk
    // counts as in use by it again. Registering the same file a second time is refused.
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).output, "UUID=\"" + uuid + "\""));
    EXPECT_TRUE(contains(vbm({"showhdinfo", slot + "/vm.vdi"}).output, "vm (UUID: " + uuid + ")"));
    EXPECT_TRUE(contains(vbm({"list", "vms"}).output, "\"vm\" {" + uuid + "}\n"));
    EXPECT_TRUE(contains(vbm({"registervm", slot + "/vm/vm.vbox"}).output, "VBOX_E_OBJECT_IN_USE"));

    // By UUID the not-found error quotes the UUID in braces.
    ASSERT_EQ(0, vbm({"unregistervm", uuid}).status);
    EXPECT_TRUE(contains(vbm({"showvminfo", uuid}).output,
                         "VBoxManage: error: Could not find a registered machine with UUID {" + uuid + "}\n"));
    // A medium no VM uses closes; a file that does not exist is a file error.
    EXPECT_EQ(0, vbm({"closemedium", "disk", slot + "/vm.vdi"}).status);
    // Closing without --delete only makes VirtualBox forget the medium; the file stays.
    EXPECT_TRUE(file_present(slot + "/vm.vdi"));
    VBM_RESULT missing = vbm({"showhdinfo", slot + "/missing.vdi"});
    EXPECT_TRUE(contains(missing.output, "Could not find file for the medium '" + slot + "/missing.vdi' (VERR_FILE_NOT_FOUND)"))
        << missing.output;
    EXPECT_TRUE(contains(missing.output, "VBOX_E_FILE_ERROR (0x80bb0004)")) << missing.output;
}

TEST_F(SimLifecycle, DiskOfAVanishedVmIsClearedThroughTheVmUuid) {
    // The file exists but was never attached to a VM, so showhdinfo does not know it. That gives
    // "not found", unlike a path with no file behind it, which gives a file error.
    write_guest_script(slot + "/fresh.vdi", {"sleep 1"});
    VBM_RESULT fresh = vbm({"showhdinfo", slot + "/fresh.vdi"});
    EXPECT_EQ(1, fresh.status);
    EXPECT_TRUE(contains(fresh.output, "Could not find an open hard disk with location '" + slot + "/fresh.vdi'")) << fresh.output;
    EXPECT_TRUE(contains(fresh.output, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << fresh.output;

    create("vm", {"sleep 1"});
    std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).output;
    // The UUID has to be read before the folder is removed, since afterwards the VM can no longer
    // be looked up by name.
    std::string uuid = info.substr(info.find("UUID=\"") + 6, 36);
    // Deletes the VM folder behind VirtualBox's back. The registration and the disk attachment
    // remain, which is the state the rest of the test clears up.
    remove_tree(slot + "/vm");
    // Without its settings file the VM has no name any more; the disk still names its UUID.
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_TRUE(contains(vbm({"showvminfo", uuid, "--machinereadable"}).output, "name=\"<inaccessible>\""));
    EXPECT_TRUE(contains(vbm({"list", "vms"}).output, "\"<inaccessible>\" {" + uuid + "}"));
    EXPECT_TRUE(contains(vbm({"showhdinfo", slot + "/vm.vdi"}).output, "(UUID: " + uuid + ")"));
    // An inaccessible VM cannot be changed, so its disk cannot be freed by removing the
    // controller. Unregistering by UUID does free it, and only then does closemedium succeed.
    EXPECT_EQ(1, vbm({"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"}).status);
    EXPECT_EQ(0, vbm({"unregistervm", uuid, "--delete"}).status);
    EXPECT_EQ(0, vbm({"closemedium", "disk", slot + "/vm.vdi"}).status);
    EXPECT_TRUE(file_present(slot + "/vm.vdi"));
    // The image file is still on disk, but once closed the medium is unknown again, just like the
    // fresh one at the top.
    EXPECT_TRUE(contains(vbm({"showhdinfo", slot + "/vm.vdi"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_EQ("", vbm({"list", "vms"}).output);
}

}  // namespace
