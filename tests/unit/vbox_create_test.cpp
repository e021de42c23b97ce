// create_vm: every step of the creation sequence, its conditions and its stop/go-on rules,
// checked on the exact argument vectors (scripted runner) and on the recorded command text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "error_numbers.h"
#include "floppyio.h"
#include "vbox_fixture.h"

// Fixture that gives the VM a small default job, runs create_vm with stderr captured, and builds
// the argument vectors the tests look for. The runner records calls across several create() runs,
// so a test that counts or locates calls clears runner.calls before the next run. Settings changed
// on vm also stay in force until the test sets them again.
class VboxCreate : public VBOX_TEST {
protected:
    // The base SetUp comes first, so that the job values below are laid over whatever it prepares.
    void SetUp() override {
        VBOX_TEST::SetUp();
        vm.vm_description = "result_1_0";
        vm.vm_cpu_count = "2";
        vm.memory_size_mb = "2048";
        vm.os_name = "Linux26";
    }

    // Runs the creation once and returns its result. log is replaced on each run, so it holds the
    // messages of the latest one only.
    int create() {
        int rc = 0;
        log = stderr_of([&] { rc = vm.create_vm(); });
        return rc;
    }

    // Matches whole vectors: a call with one argument more, less or in another place does not
    // count. Tests use this to show that an option was left out as well as that it was given.
    bool called(const std::vector<std::string>& args) const { return runner.count(args) > 0; }

    // Position of the first call with exactly these arguments, or -1.
    int position(const std::vector<std::string>& args) const {
        // Positions count from 0, so the first controller call of a default job, after thirteen
        // others, is at 13.
        auto it = std::find(runner.calls.begin(), runner.calls.end(), args);
        return it == runner.calls.end() ? -1 : static_cast<int>(it - runner.calls.begin());
    }

    // Builds the controller command without a port count. The SATA test appends that option and
    // its number where they are expected.
    std::vector<std::string> hdd_controller(const std::string& type, const std::string& model) {
        return {"storagectl", name, "--name", "Hard Disk Controller", "--add", type,
                "--controller", model, "--hostiocache", "off"};
    }

    // Builds the command that attaches one medium to the hard disk controller. The port and the
    // file tell the media apart, and setuuid adds its two arguments before --medium, since the
    // comparison depends on the order.
    std::vector<std::string> attach(const char* port, const char* type, const std::string& file,
                                    bool setuuid) {
        std::vector<std::string> a = {"storageattach", name, "--storagectl", "Hard Disk Controller",
                                      "--port", port, "--device", "0", "--type", type};
        if (setuuid) {
            a.push_back("--setuuid");
            a.push_back("");
        }
        a.push_back("--medium");
        a.push_back(in_slot(file));
        return a;
    }

    // Puts the command and the VM name in front of the given options, so that a test lists only
    // what differs.
    std::vector<std::string> modifyvm(std::vector<std::string> options) {
        std::vector<std::string> a = {"modifyvm", name};
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }

};

TEST_F(VboxCreate, DefaultJobGetsTheFixedProfileInOrder) {
    EXPECT_EQ(0, create());
    // The sixteen commands of a job with nothing optional enabled. Other tests lean on this list:
    // 16 is their count for "nothing added", and the first 13 entries are the part that is
    // finished before the acceleration decision and the storage controller.
    std::vector<std::vector<std::string>> expected = {
        {"createvm", "--name", name, "--basefolder", slot_dir, "--ostype", "Linux26", "--register"},
        modifyvm({"--description", "result_1_0"}),
        modifyvm({"--cpus", "2"}),
        modifyvm({"--memory", "2048"}),
        modifyvm({"--acpi", "on", "--ioapic", "on"}),
        modifyvm({"--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4", "none"}),
        modifyvm({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
        modifyvm({"--usb", "off"}),
        modifyvm({"--uart1", "off", "--uart2", "off"}),
        modifyvm({"--lpt1", "off", "--lpt2", "off"}),
        modifyvm({"--audio", "none"}),
        modifyvm({"--clipboard", "disabled"}),
        modifyvm({"--draganddrop", "disabled"}),
        hdd_controller("ide", "PIIX4"),
        attach("0", "hdd", "vm_image.vdi", true),
        {"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"},
    };
    // Comparing the complete lists makes an extra, missing or moved command fail, not just a wrong
    // one.
    EXPECT_EQ(expected, runner.calls);
    EXPECT_EQ(name, vm.vm_name);
    // No floppy was asked for, so no channel object exists.
    EXPECT_EQ(nullptr, vm.floppy_channel);
    EXPECT_NE(std::string::npos, log.find(" Create VM. (" + name + ", slot#7) \n"));
    EXPECT_NE(std::string::npos, log.find(" Setting CPU Count for VM. (2)\n"));
    EXPECT_NE(std::string::npos, log.find(" Setting Memory Size for VM. (2048MB)\n"));
    EXPECT_NE(std::string::npos,
              log.find(" Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n"));

    // The text the replay file records, with its quoting and trailing blanks.
    std::string q = "\"" + name + "\"";
    // The trailing blanks are part of the expected text: the createvm line ends without one, while
    // the other lines keep theirs. Numbers and fixed words stand bare, and names, paths and the
    // description are in quotes.
    std::string replay =
        "VBoxManage -q createvm --name " + q + " --basefolder \"" + slot_dir +
        "\" --ostype \"Linux26\" --register\n"
        "VBoxManage -q modifyvm " + q + " --description \"result_1_0\" \n"
        "VBoxManage -q modifyvm " + q + " --cpus 2 \n"
        "VBoxManage -q modifyvm " + q + " --memory 2048 \n"
        "VBoxManage -q modifyvm " + q + " --acpi on --ioapic on \n"
        "VBoxManage -q modifyvm " + q + " --boot1 disk --boot2 none --boot3 none --boot4 none \n"
        "VBoxManage -q modifyvm " + q + " --nic1 nat --natdnsproxy1 on --cableconnected1 off \n"
        "VBoxManage -q modifyvm " + q + " --usb off \n"
        "VBoxManage -q modifyvm " + q + " --uart1 off --uart2 off \n"
        "VBoxManage -q modifyvm " + q + " --lpt1 off --lpt2 off \n"
        "VBoxManage -q modifyvm " + q + " --audio none \n"
        "VBoxManage -q modifyvm " + q + " --clipboard disabled \n"
        "VBoxManage -q modifyvm " + q + " --draganddrop disabled \n"
        "VBoxManage -q storagectl " + q + " --name \"Hard Disk Controller\" --add \"ide\" "
        "--controller \"PIIX4\" --hostiocache off \n"
        "VBoxManage -q storageattach " + q + " --storagectl \"Hard Disk Controller\" --port 0 "
        "--device 0 --type hdd --setuuid \"\" --medium \"" + slot_dir + "/vm_image.vdi\" \n"
        "VBoxManage -q bandwidthctl " + q + " add \"" + name + "_net\" --type network --limit 1024G \n";
    EXPECT_EQ(replay, read_text("vbox_replay.txt"));
}

TEST_F(VboxCreate, SataPortCountByMediaAndVersion) {
    // The port count is one for the disk plus one each for the ISO and the cache disk, so both
    // together give 3. The option is --portcount in the 4.3.0 row and --sataportcount in the
    // 4.2.18 row. The spellings "sata" and "SATA" are recognized, but "Sata" gets no port count.
    struct CASE {
        const char* type;
        const char* version;
        bool iso, cache;
        const char* option;  // nullptr: no port count
        const char* ports;
    } cases[] = {
        {"sata", "7.2.4r170995", false, false, "--portcount", "1"},
        {"SATA", "7.0.6r155176", true, false, "--portcount", "2"},
        {"sata", "5.2.34r133883", true, true, "--portcount", "3"},
        {"sata", "4.3.0r91033", false, false, "--portcount", "1"},
        {"sata", "4.2.18r88780", true, true, "--sataportcount", "3"},
        {"Sata", "7.2.4r170995", false, false, nullptr, nullptr},
        {"ide", "7.2.4r170995", true, true, nullptr, nullptr},
    };
    for (auto& c : cases) {
        runner.calls.clear();
        vm.vm_disk_controller_type = c.type;
        vm.vm_disk_controller_model = "IntelAhci";
        vm.virtualbox_version = c.version;
        vm.enable_isocontextualization = c.iso;
        vm.enable_cache_disk = c.cache;
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.cache_disk_filename = "vm_cache.vdi";
        EXPECT_EQ(0, create());
        // In the rows without an option this bare vector has to match exactly, which proves that
        // no port count was added.
        std::vector<std::string> expected = hdd_controller(c.type, "IntelAhci");
        if (c.option) {
            expected.push_back(c.option);
            expected.push_back(c.ports);
        }
        EXPECT_TRUE(called(expected)) << c.type << " " << c.version;
    }
    // With a port count the text ends right after it.
    EXPECT_NE(std::string::npos,
              read_text("vbox_replay.txt").find("--hostiocache off --sataportcount 3\n"));
}

TEST_F(VboxCreate, MediaLayoutWithAndWithoutIsoAndCache) {
    vm.iso_image_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    // With the ISO but no cache disk, the DVD drive at port 1 is the only medium, and vm_image.vdi
    // is not attached as a disk.
    vm.enable_isocontextualization = true;
    EXPECT_EQ(0, create());
    EXPECT_TRUE(called(attach("1", "dvddrive", "vm_isocontext.iso", false)));
    // Exactly one attachment makes the difference 0. With none, the unsigned subtraction would
    // wrap to a huge value and the check would fail as well.
    EXPECT_EQ(0u, runner.calls_of("storageattach").size() - 1);  // nothing at port 0
    EXPECT_NE(std::string::npos, log.find(" Adding virtual ISO 9660 disk drive to VM. (vm_isocontext.iso)\n"));

    runner.calls.clear();
    // Adding the cache disk fills port 0. The list also fixes the order, with the ISO before the
    // disk.
    vm.enable_cache_disk = true;
    EXPECT_EQ(0, create());
    EXPECT_EQ((std::vector<std::vector<std::string>>{attach("1", "dvddrive", "vm_isocontext.iso", false),
                                                     attach("0", "hdd", "vm_cache.vdi", true)}),
              runner.calls_of("storageattach"));

    runner.calls.clear();
    // enable_cache_disk is still true from the step above, yet the result is the plain layout with
    // vm_image.vdi at port 0.
    vm.enable_isocontextualization = false;  // a cache disk alone is not attached
    EXPECT_EQ(0, create());
    EXPECT_EQ((std::vector<std::vector<std::string>>{attach("0", "hdd", "vm_image.vdi", true)}),
              runner.calls_of("storageattach"));
}

TEST_F(VboxCreate, FloppyChannelIsCreatedAndAttached) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_7.img";
    EXPECT_EQ(0, create());
    std::vector<std::string> controller = {"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"};
    std::vector<std::string> medium = {"storageattach", name, "--storagectl", "Floppy Controller", "--port",
                                       "0", "--device", "0", "--medium", in_slot("vm_floppy_7.img")};
    // A missing call gives -1. Stopping here keeps the comparison of neighbouring positions below
    // from being made with that value.
    ASSERT_GE(position(controller), 0);
    EXPECT_EQ(position(hdd_controller("ide", "PIIX4")) + 1, position(controller));
    // Attached after the bandwidth group, before anything optional.
    EXPECT_EQ(position({"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"}) + 1,
              position(medium));
    // The checks after this one use the pointer, so a null channel has to end the test.
    ASSERT_NE(nullptr, vm.floppy_channel);
    EXPECT_TRUE(vm.floppy_channel->ready());
    struct stat st;
    ASSERT_EQ(0, stat(slot.file("vm_floppy_7.img").c_str(), &st));
    EXPECT_EQ(28672, st.st_size);
    EXPECT_NE(std::string::npos, log.find(" Adding virtual floppy disk drive to VM.\n"));
}

TEST_F(VboxCreate, FloppyImageThatCannotBeCreatedStopsWithErrFwrite) {
    vm.enable_floppyio = true;
    // The parent directory does not exist, so the image file cannot be created whichever user runs
    // the test.
    vm.floppy_image_filename = "missing-dir/vm_floppy_7.img";
    EXPECT_EQ(ERR_FWRITE, create());
    EXPECT_NE(std::string::npos, log.find(" Creating virtual floppy image failed.\n"));
    EXPECT_NE(std::string::npos, log.find(" Error Code '-3' Error Message 'Error while creating floppy I/O file!'\n"));
    // The failure comes after the disk was attached and before the floppy medium would be, so a
    // single storageattach remains. Commands issued earlier are not undone.
    EXPECT_TRUE(runner.calls_of("storageattach").size() == 1);  // only the disk
}

TEST_F(VboxCreate, NetworkAndPortForwarding) {
    vm.enable_network = true;
    // Only the guest port is given, so create_vm has to choose the host port itself and store it
    // in pf_host_port.
    vm.pf_guest_port = 80;
    EXPECT_EQ(0, create());
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_TRUE(called(modifyvm({"--cableconnected1", "on"})));
    // Built after the run because the host port is known only then. The fields are rule name,
    // protocol, host address, host port, guest address and guest port. The guest address stays
    // blank, which leaves two commas in a row, and the host side is bound to loopback.
    std::string rule = "havrel,tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80";
    EXPECT_TRUE(called(modifyvm({"--natpf1", rule})));
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_NE(std::string::npos, log.find(" Enabling VM firewall rules.\n"));

    // A port already set is used as it is.
    runner.calls.clear();
    // Binding port 1 normally needs privileges, so a check for a free port would tend to pick
    // another number. The rule has to carry the 1 all the same.
    vm.pf_host_port = 1;
    EXPECT_EQ(0, create());
    EXPECT_TRUE(called(modifyvm({"--natpf1", "havrel,tcp,127.0.0.1,1,,80"})));

    // No guest port: the cable is connected, no rule.
    runner.calls.clear();
    // pf_host_port is still 1 from the step above, so it is the missing guest port alone that
    // suppresses the rule.
    vm.pf_guest_port = 0;
    EXPECT_EQ(0, create());
    EXPECT_TRUE(called(modifyvm({"--cableconnected1", "on"})));
    EXPECT_EQ(0, runner.count(modifyvm({"--natpf1", "havrel,tcp,127.0.0.1,1,,80"})));

    // No network: nothing, whatever the ports say.
    runner.calls.clear();
    // Both ports are now set, 1 on the host and 80 in the guest, so the count of 16 below shows
    // that enable_network decides before they are looked at.
    vm.enable_network = false;
    vm.pf_guest_port = 80;
    EXPECT_EQ(0, create());
    EXPECT_FALSE(called(modifyvm({"--cableconnected1", "on"})));
    EXPECT_EQ(16u, runner.calls.size());
}

TEST_F(VboxCreate, RemoteDesktopListensOnLoopbackOnlyWhenThePackIsThere) {
    vm.enable_remotedesktop = true;
    // The runner answers the pack query with recorded output, so the result does not depend on
    // what is installed on the machine.
    runner.expect({"list", "extpacks"}, vbox_sample("20-list-extpacks-installed-6.0.4.txt"));
    EXPECT_EQ(0, create());
    // The host port is chosen during the run, and the expected command is put together from the
    // stored value afterwards.
    ASSERT_GT(vm.rd_host_port, 0);
    EXPECT_TRUE(called(modifyvm({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                                 "--vrdeauthtype", "null", "--vrdeport", std::to_string(vm.rd_host_port),
                                 "--vrdeaddress", "127.0.0.1"})));
    EXPECT_NE(std::string::npos, log.find(" Enabling remote desktop for VM.\n"));

    runner.calls.clear();
    runner.expect({"list", "extpacks"}, vbox_sample("21-list-extpacks-vnc-only-6.1.8.txt"));
    EXPECT_EQ(0, create());
    EXPECT_EQ(17u, runner.calls.size());  // the 16 of a default job and the pack query
    EXPECT_NE(std::string::npos, log.find(" Required extension pack not installed, remote desktop not enabled.\n"));
}

TEST_F(VboxCreate, SharedDirectoryIsTheLastStep) {
    // The share comes after the commands of the default job, so it must be the last recorded call.
    // Its line in the replay file ends without a trailing blank.
    vm.enable_shared_directory = true;
    EXPECT_EQ(0, create());
    EXPECT_EQ((std::vector<std::string>{"sharedfolder", "add", name, "--name", "shared", "--hostpath",
                                        in_slot("shared")}),
              runner.calls.back());
    EXPECT_NE(std::string::npos,
              read_text("vbox_replay.txt").find("--name \"shared\" --hostpath \"" + in_slot("shared") + "\"\n"));
}

TEST_F(VboxCreate, HardwareAccelerationDecision) {
    const std::vector<std::string> hwvirtex_off = modifyvm({"--hwvirtex", "off"});
    // Where acceleration cannot be used, the outcome depends on the guest: a 32-bit one goes on
    // with hwvirtex switched off, and one whose type ends in _64 stops with ERR_INVALID_PARAM.
    // That is why no row has both an error and disabled set.
    struct CASE {
        const char* what;
        const char* features;
        // The rows at 7.2.16 and 7.2.17 mark the boundary between old and new clients. The 6.9.99
        // row is old although its minor and release numbers are larger, so the major number has to
        // be compared first.
        int major, minor, release;
        // A failure in an earlier run counts for new clients only; the old-client row with this
        // flag set keeps acceleration on.
        bool extensions_disabled;
        // The count is compared as text: on an old client "1" switches acceleration off, while
        // "01" does not.
        const char* cpus;
        const char* os;
        int result;
        bool disabled;
        // A null message means that the log text is not checked for that row.
        const char* message;
    } cases[] = {
        {"capable host", "fpu vmx", 8, 0, 2, false, "1", "Linux26", 0, false, nullptr},
        {"AMD host", "fpu svm", 8, 0, 2, false, "2", "Linux26", 0, false, nullptr},
        {"no extensions, 32-bit", "fpu sse2", 8, 0, 2, false, "2", "Linux26", 0, true,
         " Hardware acceleration CPU extensions not detected."},
        {"no extensions, 64-bit", "fpu sse2", 8, 0, 2, false, "2", "Ubuntu_64", ERR_INVALID_PARAM, false,
         " ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.\n"},
        {"under a hypervisor", "vmx hypervisor", 8, 0, 2, false, "2", "Linux26", 0, true,
         " Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n"},
        {"hypervisor, 64-bit", "vmx hypervisor", 8, 0, 2, false, "2", "Ubuntu_64", ERR_INVALID_PARAM, false, nullptr},
        {"failed before, new client", "vmx", 7, 2, 17, true, "2", "Linux26", 0, true,
         " Hardware acceleration failed with previous execution."},
        {"failed before, new client, 64-bit", "vmx", 7, 3, 0, true, "4", "Windows7_64", ERR_INVALID_PARAM, false, nullptr},
        {"failed before, old client ignores it", "vmx", 7, 2, 16, true, "2", "Linux26", 0, false, nullptr},
        {"old client, one CPU", "vmx", 7, 2, 16, false, "1", "Linux26", 0, true,
         " NOTE: Upgrading to ZELTO 7.2.16 or better may re-enable hardware acceleration.\n"},
        {"old client, one CPU, 64-bit", "vmx", 6, 9, 99, false, "1", "Ubuntu_64", ERR_INVALID_PARAM, false, nullptr},
        {"old client, CPU text 01", "vmx", 7, 2, 16, false, "01", "Linux26", 0, false, nullptr},
        {"new client, one CPU", "vmx", 7, 2, 17, false, "1", "Linux26", 0, false, nullptr},
        {"64-bit on a capable host", "vmx", 8, 0, 0, false, "2", "Ubuntu_64", 0, false, nullptr},
    };
    for (auto& c : cases) {
        runner.calls.clear();
        // The feature list is a fixed-size field, so the copy is bounded by its size. Either vmx
        // or svm in it marks a capable host, unless hypervisor is listed too.
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", c.features);
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        aid.vm_extensions_disabled = c.extensions_disabled;
        vm.vm_cpu_count = c.cpus;
        vm.os_name = c.os;
        EXPECT_EQ(c.result, create()) << c.what;
        // Checks both directions: the command must be there when expected and absent otherwise,
        // including in the rows that end with an error.
        EXPECT_EQ(c.disabled, called(hwvirtex_off)) << c.what;
        // The createvm call and twelve modifyvm calls take positions 0 to 12, so the extra command
        // lands at 13 and moves the controller to 14.
        if (c.disabled) {
            // Issued between the fixed profile and the storage controller.
            EXPECT_EQ(13, position(hwvirtex_off)) << c.what;
            EXPECT_NE(std::string::npos, log.find(" Disabling hardware acceleration support for virtualization.\n"));
        }
        if (c.result) {
            EXPECT_EQ(13u, runner.calls.size()) << c.what;  // steps 1 to 13 stay applied
        }
        if (c.message) {
            EXPECT_NE(std::string::npos, log.find(c.message)) << c.what << "\n" << log;
        }
    }
}

TEST_F(VboxCreate, BandwidthGroupOnlyAfter420) {
    // The comparison is strict: 4.2.0 gets no bandwidth group, and 4.2.1 is the first shown here
    // that does.
    vm.virtualbox_version = "4.2.0r80737";
    EXPECT_EQ(0, create());
    EXPECT_TRUE(runner.calls_of("bandwidthctl").empty());
    runner.calls.clear();
    vm.virtualbox_version = "4.2.1r80871";
    EXPECT_EQ(0, create());
    EXPECT_EQ(1u, runner.calls_of("bandwidthctl").size());
}

TEST_F(VboxCreate, RequiredStepFailureStopsAndOptionalOnesGoOn) {
    std::string bad = vbox_sample("70-modifyvm-memory-out-of-range-error.txt");
    // The USB and description steps are optional, so their failures must not keep creation from
    // reaching the memory step. That one is required and, with -1, goes on failing however often
    // it is tried.
    runner.expect(modifyvm({"--usb", "off"}), bad);
    runner.expect(modifyvm({"--description", "result_1_0"}), bad);
    runner.expect(modifyvm({"--memory", "2048"}), bad, -1);
    // As a signed int, 0x80070057 is -2147024809, the number that the log line below shows.
    EXPECT_EQ(static_cast<int>(0x80070057u), create());
    // Retried five times, then nothing more is done.
    EXPECT_EQ(6, runner.count(modifyvm({"--memory", "2048"})));
    EXPECT_EQ(modifyvm({"--memory", "2048"}), runner.calls.back());
    EXPECT_NE(std::string::npos, log.find(" Error in modifymem for VM: -2147024809\n"));

    runner.calls.clear();
    // Clearing the calls alone would leave the scripted memory failure in place, and the second
    // run would stop at the same step again.
    runner.entries.clear();
    runner.expect(modifyvm({"--usb", "off"}), bad);
    runner.expect(modifyvm({"--description", "result_1_0"}), bad);
    EXPECT_EQ(0, create());
    // An optional step is tried once, unlike the six attempts of a required one, and its failure
    // is not logged as an error.
    EXPECT_EQ(1, runner.count(modifyvm({"--usb", "off"})));
    EXPECT_EQ(std::string::npos, log.find("Error in modifyusb"));
    EXPECT_EQ(16u, runner.calls.size());
}

// Real refusals that carry no result code, only a non-zero exit status (or a signal).
TEST_F(VboxCreate, CodelessRefusalOfARequiredStepStopsCreation) {
    // Each case names the step that fails and the output it gives. configure changes the job so
    // that this step is issued, and an empty step stands for the createvm command, which is filled
    // in inside the loop.
    struct CASE {
        const char* what;
        std::function<void()> configure;
        std::vector<std::string> step;
        std::string output;
        int exit_status;
        int exit_signal;
    };
    std::vector<CASE> cases = {
        {"controller type", [this] { vm.vm_disk_controller_type = "virtio-scsi"; },
         hdd_controller("virtio-scsi", "PIIX4"), "VBoxManage: error: Invalid --add argument 'virtio-scsi'\n", 2, 0},
        {"disk attach", [] {}, attach("0", "hdd", "vm_image.vdi", true),
         vbox_sample("46-storageattach-controller-not-found-mac.txt"), 1, 0},
        {"empty memory", [this] { vm.memory_size_mb = ""; }, modifyvm({"--memory", ""}),
         "VBoxManage: error: Invalid --memory argument ''\n", 2, 0},
        {"createvm killed", [] {}, {}, "", 0, 9},
    };
    for (CASE& c : cases) {
        runner.calls.clear();
        runner.entries.clear();
        // Undoes what the configure call of an earlier case may have changed, because vm is kept
        // from case to case.
        vm.vm_disk_controller_type = "ide";
        vm.memory_size_mb = "2048";
        c.configure();
        std::vector<std::string> step = c.step;
        if (step.empty()) {
            step = {"createvm", "--name", name, "--basefolder", slot_dir, "--ostype", "Linux26", "--register"};
        }
        // The reference points to the stored entry, so the status and signal set after this line
        // still apply when create() runs the command.
        auto& e = runner.expect(step, c.output, -1);
        e.result.exit_status = c.exit_status;
        // In the killed case the exit status is 0 and the signal is 9, so the signal alone has to
        // count as a failure.
        e.result.exit_signal = c.exit_signal;
        // The output holds no result code, so the exit status or signal is turned into
        // ERR_COMMAND_FAILED, which the log shows as -240. The step is still tried six times, and
        // nothing follows it.
        EXPECT_EQ(ERR_COMMAND_FAILED, create()) << c.what;
        EXPECT_EQ(6, runner.count(step)) << c.what;
        EXPECT_EQ(step, runner.calls.back()) << c.what;
        EXPECT_NE(std::string::npos, log.find(" for VM: -240\n")) << c.what;
    }
}

TEST_F(VboxCreate, CodelessRefusalOfAnOptionalStepIsPassedOver) {
    // --clipboard was an unknown option in 6.1.0 to 6.1.3.
    runner.expect(modifyvm({"--clipboard", "disabled"}),
                  vbox_sample("78-modifyvm-unknown-option-clipboard-6.1.2-TRUNCATED.txt"))
        .result.exit_status = 2;
    EXPECT_EQ(0, create());
    // The full count of 16 shows that the refused clipboard step was not repeated and that the
    // later steps were still carried out.
    EXPECT_EQ(16u, runner.calls.size());
}

TEST_F(VboxCreate, RemoteDesktopIsBuiltInFrom726) {
    vm.enable_remotedesktop = true;
    vm.virtualbox_version = "7.2.6r172322";
    // The pack of 7.2.6 lists no VRDE module; it is not asked for at all.
    runner.expect({"list", "extpacks"}, vbox_sample("23-list-extpacks-installed-7.2.6-no-vrde.txt"));
    EXPECT_EQ(0, create());
    // From this version on the answer to the query would not matter, so the scripted reply above
    // must stay unused.
    EXPECT_EQ(0, runner.count({"list", "extpacks"}));
    ASSERT_GT(vm.rd_host_port, 0);
    EXPECT_TRUE(called(modifyvm({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                                 "--vrdeauthtype", "null", "--vrdeport", std::to_string(vm.rd_host_port),
                                 "--vrdeaddress", "127.0.0.1"})));
    EXPECT_NE(std::string::npos,
              log.find(" VirtualBox 7.2.6r172322 has a built-in remote desktop server; no extension pack is needed.\n"));

    // Just before it, the pack is still required.
    runner.calls.clear();
    // One release lower, the pack is asked for again, and with none installed creation succeeds
    // without remote desktop. rd_host_port still holds the port of the first run, so the log
    // message is what tells the two outcomes apart.
    vm.virtualbox_version = "7.2.5r170000";
    runner.expect({"list", "extpacks"}, "Extension Packs: 0\n");
    EXPECT_EQ(0, create());
    EXPECT_NE(std::string::npos, log.find(" Required extension pack not installed, remote desktop not enabled.\n"));
}
