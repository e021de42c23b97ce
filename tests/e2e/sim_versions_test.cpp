// The stand-in behaves as the VirtualBox release it pretends to be: option sets, output shapes
// and error layouts of that release, checked against the real samples where there are some.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "sim_home.h"
#include "test_support.h"

namespace {

// The match is case-sensitive and needs no position, so an empty part is contained in every
// string.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
// compare clamps the length to what s has, so an s shorter than part compares unequal instead of
// reading past its end.
bool begins(const std::string& s, const std::string& part) { return s.compare(0, part.size(), part) == 0; }
bool ends(const std::string& s, const std::string& part) {
    // The size test has to come first: with a longer part the unsigned subtraction would wrap
    // round and compare would throw out_of_range.
    return s.size() >= part.size() && s.compare(s.size() - part.size(), part.size(), part) == 0;
}
// Samples are compared by exact text, so a change to a sample file changes what the tests below
// demand.
std::string reference(const std::string& name) { return read_text(std::string(HAVREL_VBOX_REFERENCE_DIR) + "/" + name); }

class SimVersions : public ::testing::Test {
protected:
    TEMP_DIR tmp;
    SIM_HOME home{tmp.path()};
    std::string slot = tmp.path();

    // The release holds for the tool calls that follow, until the next call of pretend. A test may
    // therefore create a VM under one release and question it under another.
    void pretend(const std::string& version) { home.set_faults("version " + version + "\n"); }
    void create(const std::string& vm, const std::vector<std::string>& script = {"sleep 30"}) {
        // create_sim_vm returns an error text, empty on success. An ASSERT in a helper leaves only
        // the helper, so after a failure here the calling test still runs on.
        ASSERT_EQ("", create_sim_vm(slot, vm, script));
    }
    void start(const std::string& vm) {
        ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
        // An exit status of 0 from startvm is not taken as proof that the VM runs. The tests that
        // provoke "session locked" errors or read the guest's log need the state itself.
        ASSERT_TRUE(wait_vm_state(vm, "running"));
    }
    std::string log(const std::string& vm) { return sim_vm_log(slot, vm); }
};

// The table pairs each release with both spellings. 4.2.0 knows only --sataportcount of the two,
// 4.3.0 and 7.2.4 only --portcount, so the change lies between 4.2.0 and 4.3.0.
TEST_F(SimVersions, SataPortCountOptionFollowsTheRelease) {
    struct CASE {
        const char* version;
        const char* option;
        bool known;
    } cases[] = {
        {"7.2.4r170995", "--sataportcount", false}, {"7.2.4r170995", "--portcount", true},
        {"4.3.0r91033", "--sataportcount", false},  {"4.3.0r91033", "--portcount", true},
        {"4.2.0r80737", "--sataportcount", true},   {"4.2.0r80737", "--portcount", false},
    };
    // VMs of earlier cases stay registered in the shared home, so each case takes a fresh name:
    // vm0 for the first, vm5 for the sixth.
    int n = 0;
    for (const CASE& c : cases) {
        pretend(c.version);
        std::string vm = "vm" + std::to_string(n++);
        ASSERT_EQ(0, vbm({"createvm", "--name", vm, "--basefolder", slot, "--register"}).status);
        VBM_RESULT r = vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
                            "--hostiocache", "off", c.option, "2"});
        if (c.known) {
            EXPECT_EQ(0, r.status) << c.version << " " << c.option << ": " << r.output;
            // Both spellings must end up in the same property. The index 0 is that of the first
            // controller, the only one this VM was given.
            EXPECT_TRUE(contains(vbm({"showvminfo", vm, "--machinereadable"}).output, "storagecontrollerportcount0=\"2\""));
        } else {
            EXPECT_EQ(2, r.status) << c.version << " " << c.option;
            EXPECT_TRUE(contains(r.output, std::string("VBoxManage: error: Unknown option: ") + c.option + "\n")) << r.output;
            // A syntax error changes nothing.
            EXPECT_FALSE(contains(vbm({"showvminfo", vm, "--machinereadable"}).output, "storagecontrollername0"));
        }
    }
}

TEST_F(SimVersions, UnknownOptionLayoutOfTheRelease) {
    pretend("7.2.4r170995");
    create("vm");
    VBM_RESULT r = vbm({"modifyvm", "vm", "--synthcpu", "off"});
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(begins(r.output, "Oracle VirtualBox Command Line Management Interface Version 7.2.4\n"
                                 "Copyright (C) 2005-2025 Oracle and/or its affiliates\n\n"
                                 "VBoxManage: error: Unknown option: --synthcpu\nUsage:\nVBoxManage modifyvm <uuid|vmname>"))
        << r.output;
    EXPECT_TRUE(ends(r.output, "\n\nVBoxManage: error: Unknown option: --synthcpu\n")) << r.output;

    // 6.1.0 to 6.1.3 did not know --clipboard; the sample shows the older layout.
    pretend("6.1.2r135662");
    VBM_RESULT old = vbm({"modifyvm", "vm", "--clipboard", "bidirectional"});
    EXPECT_EQ(2, old.status);
    std::string sample = reference("78-modifyvm-unknown-option-clipboard-6.1.2-TRUNCATED.txt");
    // The sample is cut off, so only its head can be compared. "Usage:\n" has 7 characters, and
    // the 8 takes in the first character after it as well, which pins how the usage text opens.
    EXPECT_TRUE(begins(old.output, sample.substr(0, sample.find("Usage:\n") + 8))) << old.output;
    EXPECT_TRUE(ends(old.output, "\n\nVBoxManage: error: Unknown option: --clipboard\n")) << old.output;
    pretend("6.1.4r136177");
    // The command refused under 6.1.2 passes under 6.1.4, on the same VM.
    EXPECT_EQ(0, vbm({"modifyvm", "vm", "--clipboard", "bidirectional"}).status);
    pretend("7.2.4r170995");
    // 7.2.4 takes the old and the new spelling, even side by side in one command.
    EXPECT_EQ(0, vbm({"modifyvm", "vm", "--clipboard", "disabled", "--clipboard-mode", "disabled"}).status);
}

TEST_F(SimVersions, SevenXAliasesAndTheAudioWarning) {
    create("vm");
    // One command covers several forms at once: a number attached to the option name, a value
    // joined with "=", and values given as separate arguments.
    VBM_RESULT r = vbm({"modifyvm", "vm", "--cable-connected1", "off", "--nat-pf1", "havrel,tcp,127.0.0.1,5555,,80",
                        "--vrde-port=3390", "--x86-hwvirtex", "off", "--audio", "none"});
    EXPECT_EQ(0, r.status) << r.output;
    // Equality, not a search: the deprecation warning must be the whole output, while the command
    // still succeeds and the setting takes effect, as audio="none" below shows.
    EXPECT_EQ("Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n", r.output);
    std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).output;
    for (const char* line : {"cableconnected1=\"off\"\n", "Forwarding(0)=\"havrel,tcp,127.0.0.1,5555,,80\"\n",
                             "hwvirtex=\"off\"\n", "audio=\"none\"\n"})
        EXPECT_TRUE(contains(info, line)) << line;
    // The host port differs, 5556 instead of 5555, but the rule name "havrel" is already taken.
    // The name alone decides that a rule is a duplicate.
    EXPECT_TRUE(contains(vbm({"modifyvm", "vm", "--nat-pf1", "havrel,tcp,127.0.0.1,5556,,80"}).output,
                         "A NAT rule of this name already exists"));

    pretend("6.1.26r145957");
    // 6.1.26 takes --audio without the warning, so the output has to be empty.
    EXPECT_EQ("", vbm({"modifyvm", "vm", "--audio", "none", "--vrde", "on", "--vrdeport", "5000", "--vrdeaddress",
                       "127.0.0.1"})
                      .output);
    // The hyphenated spelling accepted above is refused here, so a caller has to choose the
    // spelling by release.
    EXPECT_TRUE(contains(vbm({"modifyvm", "vm", "--cable-connected1", "on"}).output, "Unknown option: --cable-connected1"));
}

TEST_F(SimVersions, GuestLinesHaveThePrefixOfTheRelease) {
    pretend("5.1.38r122592");
    create("old", {"log from the old guest", "sleep 30"});
    start("old");
    // The release changes while "old" is still running. Its log is read only after this switch and
    // must still say 5.1.38, so a running VM keeps the release it was started under.
    pretend("5.2.0r118431");
    create("new", {"log from the new guest", "sleep 30"});
    start("new");
    // Both guests write their lines some time after the start, so the log is polled. The search is
    // case-sensitive: "Guest Log:" does not satisfy it, but the word "guest" at the end of each
    // script line does.
    ASSERT_TRUE(wait_until([&] { return contains(log("old"), "guest") && contains(log("new"), "guest"); }, 5));
    // The script's leading "log" is the command and is not printed: "log from the old guest" shows
    // up as "from the old guest".
    EXPECT_TRUE(contains(log("old"), " Guest Log: from the old guest\n")) << log("old");
    EXPECT_TRUE(contains(log("old"), " Guest Log: BIOS: VirtualBox 5.1.38\n")) << log("old");
    EXPECT_FALSE(contains(log("old"), "VMMDev:"));
    // From here on the two kinds of line differ. The BIOS line gains "VMMDev:" before "Guest
    // Log:", while the script's own line comes under "main" without "Guest Log:".
    EXPECT_TRUE(contains(log("new"), " VMMDev: Guest Log: BIOS: VirtualBox 5.2.0\n")) << log("new");
    EXPECT_TRUE(contains(log("new"), " main     from the new guest\n")) << log("new");
    // Counter names of the release.
    pretend("5.2.0r118431");
    EXPECT_TRUE(contains(vbm({"debugvm", "new", "statistics"}).output, "name=\"/Devices/E1k0/ReceiveBytes\""));
}

// Whole outputs are compared, so one extra or missing line fails. The messages quote the VM's
// name, which is why the VMs here must carry exactly the names found in the samples.
TEST_F(SimVersions, ErrorBlocksMatchTheSamples) {
    pretend("5.2.0r118431");
    // No VM called Mojave, or IE7 below, is ever created, which is what makes the lookup fail.
    EXPECT_EQ(reference("40-showvminfo-unknown-vm-5.2-linux.txt"), vbm({"showvminfo", "Mojave", "--machinereadable"}).output);
    pretend("4.0.12r72916");
    EXPECT_EQ(reference("41-showvminfo-unknown-vm-4.0.12-mac.txt"), vbm({"showvminfo", "IE7"}).output);

    pretend("4.2.18r88780");
    create("packer-centos-6_4-64-hdp");
    // The VM has to be running before modifyvm is tried, because it is the running VM that holds
    // the session lock.
    start("packer-centos-6_4-64-hdp");
    EXPECT_EQ(reference("80-session-locked-modifyvm-old-wording.txt"),
              vbm({"modifyvm", "packer-centos-6_4-64-hdp", "--natpf1", "delete", "packerssh"}).output);

    pretend("7.2.4r170995");
    create("packer-virtualbox-iso-1663686568");
    start("packer-virtualbox-iso-1663686568");
    // The second startvm meets the lock taken by the first, so the error comes from a VM that is
    // already up.
    EXPECT_EQ(reference("82-session-locked-startvm-new-wording.txt"),
              vbm({"startvm", "packer-virtualbox-iso-1663686568", "--type", "headless"}).output);

    pretend("5.0.14r105127");
    create("default");
    start("default");
    // The sample was taken from a paused VM. Without the pause the power button would meet a
    // running guest and the error would not arise.
    ASSERT_EQ(0, vbm({"controlvm", "default", "pause"}).status);
    EXPECT_EQ(reference("89-controlvm-acpipowerbutton-paused-invalid-vm-state.txt"),
              vbm({"controlvm", "default", "acpipowerbutton"}).output);
    // Created but deliberately not started, because the sample shows controlvm on a VM that does
    // not run.
    create("Ubuntu_14.04-owncloud-8.2.2-1.1-201601260932");
    EXPECT_EQ(reference("88-controlvm-not-running-5.0.txt"),
              vbm({"controlvm", "Ubuntu_14.04-owncloud-8.2.2-1.1-201601260932", "poweroff"}).output);
}

TEST_F(SimVersions, OsTypeListingHasTheLayoutOfTheRelease) {
    // Up to 7.0: five-line entries; the 5.2 listing is the sample's entries, byte for byte.
    pretend("5.2.34r133883");
    VBM_RESULT old = vbm({"list", "ostypes"});
    EXPECT_EQ(0, old.status);
    EXPECT_EQ(reference("26-list-ostypes-5.2-windows-TRUNCATED.txt"), old.output);
    pretend("7.0.6r155176");
    VBM_RESULT seven = vbm({"list", "ostypes"});
    EXPECT_TRUE(contains(seven.output, "ID:          Ubuntu_64\nDescription: Ubuntu (64-bit)\n")) << seven.output;
    EXPECT_TRUE(contains(seven.output, "ID:          Ubuntu22_LTS_64\n")) << seven.output;
    // The layouts exclude each other, so each release is also checked for the absence of the
    // other's heading.
    EXPECT_FALSE(contains(seven.output, "ID / Description:"));
    // From 7.1: one "ID / Description:" line per entry, then its family and architecture.
    pretend("7.1.8r168469");
    VBM_RESULT later = vbm({"list", "ostypes"});
    EXPECT_TRUE(begins(later.output, "ID / Description: Other -- Other/Unknown\n"
                                     "Family:           Other (Other)\n"
                                     "Architecture:     x86 (32-bit)\n\n"))
        << later.output;
    // The leading newline ties the heading to the start of a line. The first entry has none before
    // it, which is why that one is checked with begins instead.
    EXPECT_TRUE(contains(later.output, "\nID / Description: Ubuntu_64 -- Ubuntu (64-bit)\n"
                                       "Family:           Linux / Ubuntu (Linux)\n"
                                       "Architecture:     x86 (64-bit)\n"))
        << later.output;
    // This cannot hit "ID / Description:", where a space follows ID rather than a colon, so it
    // finds only headings of the older layout.
    EXPECT_FALSE(contains(later.output, "\nID:"));
}

TEST_F(SimVersions, CreateVmRefusesAnOsTypeTheReleaseDoesNotList) {
    pretend("5.2.34r133883");
    // No base folder is given, unlike in the calls below: the type is refused and the sample's
    // error must be the complete output.
    VBM_RESULT sample = vbm({"createvm", "--name", "osx", "--ostype", "MacOS109_64", "--register"});
    EXPECT_EQ(1, sample.status);
    EXPECT_EQ(reference("66-createvm-invalid-ostype-5.x.txt"), sample.output);
    pretend("7.2.4r170995");
    // IDs are case-sensitive, and a 7.x ID is unknown to older releases.
    for (const char* id : {"Ubuntu64", "ubuntu_64", "UBUNTU_64"}) {
        VBM_RESULT r = vbm({"createvm", "--name", "bad", "--basefolder", slot, "--ostype", id, "--register"});
        EXPECT_EQ(1, r.status) << id;
        // Only the first two lines are pinned here, the second up to the result code, since the
        // sample above already covers the full block for 5.2.34.
        EXPECT_TRUE(begins(r.output, std::string("VBoxManage: error: Guest OS type '") + id + "' is invalid\n"
                                     "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"))
            << r.output;
        // A refused createvm must leave nothing registered, although --register was given.
        EXPECT_FALSE(contains(vbm({"list", "vms"}).output, "\"bad\""));
    }
    EXPECT_EQ(0, vbm({"createvm", "--name", "good", "--basefolder", slot, "--ostype", "Ubuntu22_LTS_64"}).status);
    pretend("6.1.26r145957");
    EXPECT_EQ(1, vbm({"createvm", "--name", "old", "--basefolder", slot, "--ostype", "Ubuntu22_LTS_64"}).status);
    // The same command with an ID that 6.1.26 does list passes, so the failure above is due to the
    // type alone.
    EXPECT_EQ(0, vbm({"createvm", "--name", "plain", "--basefolder", slot, "--ostype", "Ubuntu_64"}).status);
    // Without --ostype the VM is of type Other, which every release knows.
    EXPECT_EQ(0, vbm({"createvm", "--name", "other", "--basefolder", slot}).status);
}

TEST_F(SimVersions, SnapshotListingsHaveTheSampleShapes) {
    create("vm");
    // Each snapshot is taken on top of the one before, which gives a chain three levels deep and
    // makes "third" the current one.
    for (const char* name : {"first", "second", "third"}) ASSERT_EQ(0, vbm({"snapshot", "vm", "take", name}).status);
    std::string mr = vbm({"snapshot", "vm", "list", "--machinereadable"}).output;
    std::vector<std::string> keys;
    // p stands at the start of a line and the key runs up to its "=". The loop ends when the
    // position after the last newline equals mr.size().
    for (size_t p = 0; p < mr.size(); p = mr.find('\n', p) + 1) keys.push_back(mr.substr(p, mr.find('=', p) - p));
    // The key suffix grows by "-1" with each level: none for first, "-1" for second, "-1-1" for
    // third. The three keys about the current snapshot come last.
    EXPECT_EQ((std::vector<std::string>{"SnapshotName", "SnapshotUUID", "SnapshotName-1", "SnapshotUUID-1", "SnapshotName-1-1",
                                        "SnapshotUUID-1-1", "CurrentSnapshotName", "CurrentSnapshotUUID",
                                        "CurrentSnapshotNode"}),
              keys)
        << mr;
    EXPECT_TRUE(ends(mr, "CurrentSnapshotNode=\"SnapshotName-1-1\"\n")) << mr;
    std::string human = vbm({"snapshot", "vm", "list"}).output;
    // The indent is three spaces per level, so the chain shows 3, 6 and 9 spaces.
    EXPECT_TRUE(begins(human, "   Name: first (UUID: ")) << human;
    EXPECT_TRUE(contains(human, "\n      Name: second (UUID: ")) << human;
    EXPECT_TRUE(contains(human, "\n         Name: third (UUID: ")) << human;
    // The asterisk marks the current snapshot, here the last one listed.
    EXPECT_TRUE(ends(human, ") *\n")) << human;
    // The middle one has a single child and can go; the chain closes up.
    VBM_RESULT del = vbm({"snapshot", "vm", "delete", "second"});
    EXPECT_EQ(0, del.status) << del.output;
    EXPECT_TRUE(begins(del.output, "Deleting snapshot 'second' (")) << del.output;
    // With second gone, third moves up one level, from 9 spaces of indent to 6.
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).output, "\n      Name: third (UUID: "));
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "delete", "nosuch"}).output, "Could not find a snapshot named 'nosuch'"));
}

TEST_F(SimVersions, OldReleasesPrintTheLogoUnlessQuiet) {
    pretend("4.2.0r80737");
    // run_vboxmanage is called directly because the same command through vbm shows no logo, as the
    // check below demands.
    VBM_RESULT loud = run_vboxmanage({"list", "vms"});
    EXPECT_TRUE(begins(loud.output, "Oracle VM VirtualBox Command Line Management Interface Version 4.2.0\n"
                                    "(C) 2005-2012 Oracle Corporation\nAll rights reserved.\n\n"))
        << loud.output;
    // No VM exists in this fresh home, so without the logo nothing at all is left to print.
    EXPECT_EQ("", vbm({"list", "vms"}).output);
    pretend("7.2.4r170995");
    EXPECT_EQ("", run_vboxmanage({"list", "vms"}).output);
}

}  // namespace
