// A job's whole life under the simulated client and VirtualBox: a fresh job created, started,
// supervised and completed by its duration, a job that ends when its guest shuts down, and the
// storage controller's options by VirtualBox release. The scenarios all run at once before the
// first test; each test checks one of them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

// The scenarios run under the creation mask 000, so that only the modes the wrapper itself
// chooses keep other users from writing its files.
class LifecycleTest : public SCENARIO_SUITE<LifecycleTest> {
public:
    static void SetUpTestSuite() {
        saved_mask = umask(0);
        SCENARIO_SUITE<LifecycleTest>::SetUpTestSuite();
        umask(saved_mask);
    }
    static mode_t saved_mask;
};
mode_t LifecycleTest::saved_mask = 022;

// Regular files below `dir` (not below `skip`) that group or others may write.
void collect_writable(const std::string& dir, const std::string& skip,
                      std::vector<std::string>& found) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || path == skip) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_writable(path, skip, found);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 022)) {
            found.push_back(path);
        }
    }
    closedir(d);
}

const SCENARIO_PLAN<LifecycleTest> FRESH_JOB("fresh_job", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>256</memory_size_mb>",
                   "<job_duration>4</job_duration>", "<enable_floppyio/>",
                   "<enable_shared_directory/>"});
    job.write_guest({"log job started", "repeat 100", "cpu 0.5 20", "end"});
    job.settings = {"slot=3"};
}});

TEST_F(LifecycleTest, FreshJobIsCreatedSupervisedAndCleanedUpWhenItsDurationIsReached) {
    HAVREL_SCENARIO& job = scenario(FRESH_JOB);
    const CLIENT_TRANSCRIPT& t = last_run(FRESH_JOB);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(ended_as(job, "finished"));
    EXPECT_FALSE(t.marker("zelto_lockfile"));

    const std::string vm = job.vm_name();
    const std::string slot = job.slot();

    // Everything in the slot but what the client and the test wrote and VirtualBox's VM folder.
    std::vector<std::string> writable;
    collect_writable(slot, slot + "/" + vm, writable);
    for (const char* theirs : {"/zelto_mmap_file", "/init_data.xml", "/vbox_job.xml"}) {
        writable.erase(std::remove(writable.begin(), writable.end(), slot + theirs),
                       writable.end());
    }
    EXPECT_TRUE(writable.empty()) << ::testing::PrintToString(writable);
    const std::string disk = slot + "/vm_image.vdi";
    const std::string floppy = slot + "/vm_floppy_3.img";
    std::vector<VBM_RUN> runs = job.runs();

    // Detection, then the registration check and the stale-medium check of a fresh slot.
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0], (VBM_RUN{"--version"}));
    EXPECT_EQ(runs[1], (VBM_RUN{"list", "hostinfo"}));
    EXPECT_EQ(runs[2], (VBM_RUN{"showvminfo", vm, "--machinereadable"}));

    // The creation sequence, run by run, ending with the start.
    int create = find_run(runs, {"createvm"});
    ASSERT_GE(create, 0);
    std::vector<VBM_RUN> expected = {
        {"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"},
        {"modifyvm", vm, "--description", "sim_wu_0"},
        {"modifyvm", vm, "--cpus", "1"},
        {"modifyvm", vm, "--memory", "256"},
        {"modifyvm", vm, "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", vm, "--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4", "none"},
        {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", vm, "--usb", "off"},
        {"modifyvm", vm, "--uart1", "off", "--uart2", "off"},
        {"modifyvm", vm, "--lpt1", "off", "--lpt2", "off"},
        {"modifyvm", vm, "--audio", "none"},
        {"modifyvm", vm, "--clipboard", "disabled"},
        {"modifyvm", vm, "--draganddrop", "disabled"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
         "--hostiocache", "off"},
        {"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
         "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
        {"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
         "--medium", floppy},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"},
        // The state is looked at once before the start.
        {"showvminfo", vm, "--machinereadable"},
        {"startvm", vm, "--type", "headless"},
    };
    ASSERT_GE(runs.size(), create + expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(runs[create + i], expected[i]) << "run " << create + i << "\n";
    }
    // Before it, nothing was created or started.
    for (int i = 0; i < create; i++) {
        EXPECT_TRUE(runs[i][0] == "--version" || runs[i][0] == "list" ||
                    runs[i][0] == "showvminfo" || runs[i][0] == "showhdinfo" ||
                    runs[i][0] == "closemedium")
            << describe_run(runs[i]);
    }

    // The first pass applies the throttles; then the job is supervised until it is over and
    // the VM is removed with its media.
    EXPECT_TRUE(runs_in_order(runs, {{"startvm", vm},
                                     {"controlvm", vm, "cpuexecutioncap", "100"},
                                     {"controlvm", vm, "poweroff"},
                                     {"snapshot", vm, "list"},
                                     {"bandwidthctl", vm, "remove", vm + "_net"},
                                     {"storagectl", vm, "--name", "Hard Disk Controller", "--remove"},
                                     {"storagectl", vm, "--name", "Floppy Controller", "--remove"},
                                     {"unregistervm", vm, "--delete"},
                                     {"closemedium", "disk", disk, "--delete"},
                                     {"closemedium", "floppy", floppy, "--delete"}}));
    EXPECT_EQ(count_runs(runs, {"startvm"}), 1);
    EXPECT_EQ(count_runs(runs, {"snapshot", vm, "take"}), 0);
    EXPECT_FALSE(job.vm_registered());
    EXPECT_FALSE(file_present(disk)) << "the disk image is deleted with the VM";

    // The VM's process id goes to the client first; then one status a second, progress rising
    // with elapsed time to the end.
    std::vector<std::string> started = job.logged("Successfully started VM. (PID = '");
    ASSERT_EQ(started.size(), 1u);
    std::string pid = started[0].substr(started[0].find("PID = '") + 7);
    pid = pid.substr(0, pid.find('\''));
    std::vector<TRANSCRIPT_RECORD> status = t.seen("app_status");
    ASSERT_GE(status.size(), 5u);
    EXPECT_NE(status[0].text.find("<other_pid>" + pid + "</other_pid>"), std::string::npos)
        << status[0].text;
    std::vector<double> progress = message_numbers(t, "app_status", "fraction_done");
    ASSERT_GE(progress.size(), 5u);
    for (size_t i = 1; i < progress.size(); i++) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_DOUBLE_EQ(progress.front(), 0);
    EXPECT_DOUBLE_EQ(progress.back(), 1);
    int strictly_rising = 0;
    for (size_t i = 1; i < progress.size(); i++) strictly_rising += progress[i] > progress[i - 1];
    EXPECT_GE(strictly_rising, 3);

    // The wrapper's log tells the story in order.
    int at = 0;
    for (const char* line : {"havrel (7.5.26096): starting", "Detected: VirtualBox 7.2.4r170995",
                             "Detected: Minimum checkpoint interval (600.000000 seconds)",
                             "Create VM. (" , "Starting VM.", "Successfully started VM.",
                             "Reporting VM Process ID to ZELTO.", "Guest Log:",
                             "Preference change detected", "Setting CPU throttle for VM. (100%)",
                             "Checkpoint Interval is now 60 seconds.", "Powering off VM.",
                             "Successfully powered off VM.", "Deregistering VM.",
                             "Removing VM from VirtualBox.", "called zelto_finish(0)"}) {
        int found = job.log_line(line, at);
        EXPECT_GE(found, 0) << "\"" << line << "\" after line " << at << "\n";
        if (found >= 0) at = found;
    }
    EXPECT_TRUE(job.was_logged("Create VM. (" + vm + ", slot#3)"));
    EXPECT_FALSE(job.was_logged("Premature Shutdown"));
    // The checkpoint file written before the loop holds the ports (none here).
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), "0.000000 0.000000 0 0\n");
}

const SCENARIO_PLAN<LifecycleTest> NO_DURATION("no_duration", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.write_guest({"log working", "cpu 3 20", "log done", "poweroff"});
}});

TEST_F(LifecycleTest, JobWithoutDurationEndsWhenTheGuestShutsDown) {
    HAVREL_SCENARIO& job = scenario(NO_DURATION);
    const CLIENT_TRANSCRIPT& t = last_run(NO_DURATION);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(ended_as(job, "vm-exited"));
    EXPECT_TRUE(job.was_logged("Virtual machine exited."));
    EXPECT_FALSE(job.was_logged("VM Premature Shutdown Detected."));
    EXPECT_TRUE(job.was_logged("Guest Log:"));
    // The guest's own log lines are echoed, and the job is cleaned up; a clean end prints no
    // log dump.
    EXPECT_TRUE(job.was_logged("main     done"));
    EXPECT_FALSE(job.was_logged("Hypervisor System Log:"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_TRUE(runs_in_order(runs, {{"startvm", job.vm_name()},
                                     {"unregistervm", job.vm_name(), "--delete"}}));
    EXPECT_FALSE(job.vm_registered());
}

// A SATA controller's port count, on a release before and one after the option was renamed.
SCENARIO_STEP sata_job(const char* version) {
    return [version](HAVREL_SCENARIO& job) {
        job.add_fault(std::string("version ") + version);
        job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                       "<job_duration>1</job_duration>",
                       "<vm_disk_controller_type>sata</vm_disk_controller_type>",
                       "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>"});
        job.write_guest({"repeat 100", "cpu 0.5 10", "end"});
    };
}
const SCENARIO_PLAN<LifecycleTest> SATA_4_3("sata_4_3", {sata_job("4.3.12r93733")});
const SCENARIO_PLAN<LifecycleTest> SATA_4_2("sata_4_2", {sata_job("4.2.16r86992")});

TEST_F(LifecycleTest, SataPortCountUsesTheOptionOfTheVirtualBoxRelease) {
    const struct {
        const SCENARIO_PLAN<LifecycleTest>& plan;
        const char* port_option;
    } cases[] = {{SATA_4_3, "--portcount"}, {SATA_4_2, "--sataportcount"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan.name);
        HAVREL_SCENARIO& job = scenario(c.plan);
        EXPECT_TRUE(finished_with(job, last_run(c.plan), 0));
        EXPECT_EQ(count_runs(job.runs(), {"storagectl", job.vm_name(), "--name",
                                          "Hard Disk Controller", "--add", "sata", "--controller",
                                          "IntelAhci", "--hostiocache", "off", c.port_option, "1"}),
                  1);
        EXPECT_FALSE(job.was_logged("Error in add storage controller"));
    }
}

}  // namespace
