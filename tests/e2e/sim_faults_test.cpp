// Every fault the sim-faults file can inject, and the argument log.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <string>
#include <vector>

#include "sim_home.h"
#include "test_support.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Seconds on the monotonic clock, which a change of the wall clock does not move. Only the
// difference of two calls means anything.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string reference(const std::string& name) { return read_text(std::string(HAVREL_VBOX_REFERENCE_DIR) + "/" + name); }

// gtest builds a new fixture for each test, so faults, VMs and the argument log of one test do not
// reach the next.
class SimFaults : public ::testing::Test {
protected:
    // Must stay the first member: home and slot are initialized from its path, and members are
    // destroyed in reverse order, so the directory outlives both.
    TEMP_DIR tmp;
    SIM_HOME home{tmp.path()};
    std::string slot = tmp.path();

    // An empty string from create_sim_vm means success; anything else is shown as the failure. The
    // ASSERT leaves only this helper, so the calling test goes on after it.
    void create(const std::string& vm, const std::vector<std::string>& script) {
        ASSERT_EQ("", create_sim_vm(slot, vm, script));
    }
    std::string log(const std::string& vm) { return sim_vm_log(slot, vm); }
};

TEST_F(SimFaults, CountedFailuresPlayTheirOutputThenWearOff) {
    struct CASE {
        const char* kind;
        std::string expected;  // a part of the output, or all of it for silent
        int status;
    } cases[] = {
        {"locked", "(0x80bb0007)", 1},
        {"service", "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed", 1},
        {"rpc", "RPC_S_SERVER_UNAVAILABLE", 1},
        {"silent", "", 0},
        {"garbage", "#", 1},
    };
    for (const CASE& c : cases) {
        // The count of 2 covers both runs of the loop below. The "# test" line is there to show,
        // at the end, that counting down rewrites the number and leaves other lines alone.
        home.set_faults(std::string("# test\nfail --version 2 ") + c.kind + "\n");
        for (int run = 0; run < 2; run++) {
            VBM_RESULT r = vbm({"--version"});
            EXPECT_EQ(c.status, r.status) << c.kind;
            // Every string contains the empty string, so contains() would accept any output here.
            // The silent fault needs the exact comparison.
            if (std::string(c.kind) == "silent") {
                EXPECT_EQ("", r.output);
            } else {
                EXPECT_TRUE(contains(r.output, c.expected)) << c.kind << ": " << r.output;
            }
            EXPECT_FALSE(contains(r.output, "7.2.4r170995")) << c.kind;
            // Garbage must not carry anything that looks like an error code, or code that searches
            // the output for "(0x" would take it for an ordinary failure.
            if (std::string(c.kind) == "garbage") {
                EXPECT_FALSE(contains(r.output, "(0x")) << r.output;
            }
        }
        // The third run finds the count at 0 and gets the real answer.
        EXPECT_EQ("7.2.4r170995\n", vbm({"--version"}).output) << c.kind;
        // The count went 2, 1, 0. A used-up line stays in the file with 0, and the third run does
        // not take it below that.
        EXPECT_EQ(std::string("# test\nfail --version 0 ") + c.kind + "\n", home.faults());
    }
}

TEST_F(SimFaults, FailuresMatchTheActionAndChangeNothing) {
    // Three kinds of match in one file: an action with its subcommand and no limit ("*"), one that
    // only delays, and an action without a subcommand.
    home.set_faults("fail controlvm/pause * locked\nfail list/hostinfo 1 hang 0.4\nfail createvm 1 locked\n");
    double t0 = now();
    VBM_RESULT vms = vbm({"list", "vms"});
    // "list vms" shares its action with the hostinfo line but not its subcommand. The bound lies
    // below the 0.4 seconds of the hang, so a line matched by the action alone would show here.
    EXPECT_LT(now() - t0, 0.35);
    t0 = now();
    VBM_RESULT info = vbm({"list", "hostinfo"});
    // A hang with a duration delays the run and then lets the normal answer through, unlike the
    // failures that replace it.
    EXPECT_GE(now() - t0, 0.4);
    EXPECT_TRUE(contains(info.output, "Processor count: ")) << info.output;
    VBM_RESULT created = vbm({"createvm", "--name", "vm", "--basefolder", slot, "--register"});
    EXPECT_TRUE(contains(created.output, "The machine 'vm' is already locked for a session")) << created.output;
    // The refused createvm must have registered nothing; the same name is used for a real VM next.
    EXPECT_EQ("", vbm({"list", "vms"}).output);
    create("vm", {"sleep 30"});
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_TRUE(wait_vm_state("vm", "running"));
    // Two runs, because one failure would not tell "*" from a count of 1. The line is checked
    // below to be still unchanged.
    for (int i = 0; i < 2; i++) EXPECT_TRUE(contains(vbm({"controlvm", "vm", "pause"}).output, "(0x80bb0007)"));
    EXPECT_EQ("running", vm_state_of("vm"));
    EXPECT_TRUE(contains(home.faults(), "fail controlvm/pause * locked\n"));
    // Another controlvm subcommand, so the pause fault does not apply. The simulator's own refusal
    // also confirms that the failed pauses did not pause the VM.
    EXPECT_TRUE(contains(vbm({"controlvm", "vm", "resume"}).output, "Cannot resume the machine as it is not paused"));
}

// "pass" lets runs through, so that the line after it meets a later run.
TEST_F(SimFaults, PassLetsTheFirstRunsThroughToALaterLine) {
    home.set_faults("fail list/hostinfo 2 pass\nfail list/hostinfo 1 hang 0.4\n");
    // Which line each run met, from the counts it left.
    const char* const left[] = {
        "fail list/hostinfo 1 pass\nfail list/hostinfo 1 hang 0.4\n",
        "fail list/hostinfo 0 pass\nfail list/hostinfo 1 hang 0.4\n",
        "fail list/hostinfo 0 pass\nfail list/hostinfo 0 hang 0.4\n",
    };
    for (int run = 0; run < 3; run++) {
        double t0 = now();
        VBM_RESULT info = vbm({"list", "hostinfo"});
        EXPECT_EQ(0, info.status) << run;
        EXPECT_TRUE(contains(info.output, "Processor count: ")) << info.output;
        EXPECT_EQ(left[run], home.faults()) << run;
        // Only the last run is timed. For the first two the counts already show that the hang line
        // was not used: it still reads 1.
        if (run == 2) {
            EXPECT_GE(now() - t0, 0.4);
        }
    }
}

// The program that ran the tool dies, and the tool's work is done all the same.
TEST_F(SimFaults, KillCallerKillsTheProgramThatRanTheCommandAfterItsWork) {
    home.set_faults("fail createvm 1 kill-caller\n");
    // The fault kills the parent of the tool, so the command runs from a forked child; run
    // directly, it would take the test program down.
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        vbm({"createvm", "--name", "vm", "--basefolder", slot, "--register"});
        // Reached only if the kill did not come, and then the WIFSIGNALED check fails. _exit keeps
        // the child from going on with the parent's tests or removing the shared temporary
        // directory.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(caller, waitpid(caller, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The tool is not a child of this process, so waitpid says nothing about its progress. The
    // result is polled for up to 10 seconds instead.
    EXPECT_TRUE(wait_until([&] { return contains(vbm({"list", "vms"}).output, "\"vm\""); }, 10));
}

// A listing that still marks the older snapshot current, as after a settings file that could
// not be saved.
TEST_F(SimFaults, StaleCurrentSnapshotIsTheParentInTheListing) {
    create("vm", {"sleep 30"});
    ASSERT_EQ(0, vbm({"snapshot", "vm", "take", "old"}).status);
    ASSERT_EQ(0, vbm({"snapshot", "vm", "take", "new"}).status);
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).output, "Name: new (UUID: "));
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).output, ") *\n"));
    home.set_faults("snapshot stale-current\n");
    std::string listing = vbm({"snapshot", "vm", "list"}).output;
    // The parent snapshot is listed before its child. The marker "*" ends the line of the current
    // one, so it must come after the start of old's line, before new's, and not again after that.
    size_t old_line = listing.find("Name: old (UUID: "), new_line = listing.find("Name: new (UUID: ");
    ASSERT_NE(std::string::npos, old_line) << listing;
    ASSERT_NE(std::string::npos, new_line) << listing;
    EXPECT_NE(std::string::npos, listing.find(") *\n", old_line));
    EXPECT_LT(listing.find(") *\n", old_line), new_line) << listing;
    EXPECT_EQ(std::string::npos, listing.find(") *\n", new_line)) << listing;
    std::string readable = vbm({"snapshot", "vm", "list", "--machinereadable"}).output;
    EXPECT_TRUE(contains(readable, "CurrentSnapshotName=\"old\"")) << readable;
    // The restore still takes the real current snapshot.
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "restorecurrent"}).output, "'new'"));
}

TEST_F(SimFaults, VersionTextChangesWhatIsPrinted) {
    for (const char* v : {"unknown", "4.3.0r91033", "4.2.0r80737", "6.1.26_Ubuntur145957"}) {
        home.set_faults(std::string("version ") + v + "\n");
        EXPECT_EQ(std::string(v) + "\n", vbm({"--version"}).output);
    }
    // The last version of the loop, 6.1.26_Ubuntur145957, is still in force. The VM's log splits
    // it into "6.1.26_Ubuntu r145957".
    create("vm", {"log hi", "sleep 30"});
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_TRUE(wait_until([&] { return contains(log("vm"), "hi"); }, 5));
    EXPECT_TRUE(contains(log("vm"), " VirtualBox VM 6.1.26_Ubuntu r145957 linux.amd64 ("));
    EXPECT_TRUE(contains(log("vm"), " Package type: LINUX_64BITS_GENERIC (OSE)\n"));
}

TEST_F(SimFaults, HostInfoWithoutProcessorCount) {
    EXPECT_TRUE(contains(vbm({"list", "hostinfo"}).output, "\nProcessor count: "));
    home.set_faults("hostinfo no-processor-count\n");
    VBM_RESULT r = vbm({"list", "hostinfo"});
    EXPECT_EQ(0u, r.output.find("Host Information:\n\nHost time: ")) << r.output;
    EXPECT_TRUE(contains(r.output, "\nProcessor online count: "));
    EXPECT_FALSE(contains(r.output, "\nProcessor count: "));
}

TEST_F(SimFaults, DriverWarningsPrecedeEveryOutputAndStopVmsStarting) {
    home.set_faults("version 6.0.12r133076\ndriver-warning vendor\n");
    VBM_RESULT v = vbm({"--version"});
    std::string sample = reference("13-version-with-vboxdrv-warning-oracle-6.0.12.txt");
    // The sample's kernel release is that of its host; ours names this host's.
    std::string release = sample.substr(sample.find("kernel (") + 8);
    release = release.substr(0, release.find(')'));
    std::string ours = v.output.substr(v.output.find("kernel (") + 8);
    ours = ours.substr(0, ours.find(')'));
    std::string expected = sample;
    // Only the release is exchanged; everything else in the sample, the version line included, has
    // to match exactly.
    expected.replace(expected.find(release), release.size(), ours);
    EXPECT_EQ(expected, v.output);

    home.set_faults("version 5.2.34_Ubuntur133883\ndriver-warning distro\n");
    EXPECT_EQ(reference("15-version-with-dev-vboxdrv-warning-ubuntu-pkg-5.2.34.txt"), vbm({"--version"}).output);
    VBM_RESULT hostinfo = vbm({"list", "hostinfo"});
    EXPECT_EQ(0u, hostinfo.output.find("WARNING: The character device /dev/vboxdrv does not exist.\n\t Please install"));

    home.set_faults("driver-warning vendor\n");
    VBM_RESULT info = vbm({"list", "hostinfo"});
    EXPECT_EQ(0u, info.output.find("WARNING: The vboxdrv kernel module is not loaded."));
    EXPECT_TRUE(contains(info.output, "sudo /sbin/vboxconfig"));
    create("vm", {"sleep 30"});
    VBM_RESULT start = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(1, start.status);
    EXPECT_TRUE(contains(start.output, "has terminated unexpectedly during startup with exit code 1 (0x1)")) << start.output;
    // The refused start leaves the VM registered and powered off.
    EXPECT_EQ("poweroff", vm_state_of("vm"));
}

TEST_F(SimFaults, ExtensionPackPresentOrAbsent) {
    EXPECT_EQ("Extension Packs: 0\n", vbm({"list", "extpacks"}).output);
    home.set_faults("extpack present\nversion 6.0.4r128413\n");
    EXPECT_EQ(reference("20-list-extpacks-installed-6.0.4.txt"), vbm({"list", "extpacks"}).output);
    home.set_faults("extpack present\nversion 7.2.6r172322\n");
    EXPECT_EQ(reference("23-list-extpacks-installed-7.2.6-no-vrde.txt"), vbm({"list", "extpacks"}).output);
    // Without a version line the simulator is 7.2.4r170995, whose pack name lacks the "VM" that
    // 7.0.6 prints below.
    home.set_faults("extpack present\n");
    VBM_RESULT r = vbm({"list", "extpacks"});
    EXPECT_TRUE(contains(r.output, "Pack no. 0:   Oracle VirtualBox Extension Pack\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "VRDE Module:    VBoxVRDP\n")) << r.output;
    home.set_faults("extpack present\nversion 7.0.6r155176\n");
    EXPECT_TRUE(contains(vbm({"list", "extpacks"}).output, "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"));
    home.set_faults("extpack absent\nversion 7.0.6r155176\n");
    EXPECT_EQ("Extension Packs: 0\n", vbm({"list", "extpacks"}).output);
}

TEST_F(SimFaults, VmThatIgnoresPowerOffOrStaysSaving) {
    create("deaf", {"sleep 30"});
    create("saver", {"sleep 30"});
    ASSERT_EQ(0, vbm({"startvm", "deaf", "--type", "headless"}).status);
    ASSERT_EQ(0, vbm({"startvm", "saver", "--type", "headless"}).status);
    ASSERT_TRUE(wait_until([&] { return vm_state_of("deaf") == "running" && vm_state_of("saver") == "running"; }, 5));
    home.set_faults("vm ignore-poweroff\n");
    VBM_RESULT off = vbm({"controlvm", "deaf", "poweroff"});
    // The command reports success although the VM runs on, so only the state tells a caller that
    // the power-off had no effect.
    EXPECT_EQ(0, off.status) << off.output;
    EXPECT_EQ("running", vm_state_of("deaf"));
    home.set_faults("vm stuck-saving\n");
    EXPECT_EQ(0, vbm({"controlvm", "saver", "poweroff"}).status);
    EXPECT_EQ("saving", vm_state_of("saver"));
    // The wait is meant to run out: for half a second the state must not leave "saving".
    EXPECT_FALSE(wait_until([&] { return vm_state_of("saver") != "saving"; }, 0.5));
    // Killed, as the wrapper kills a VM that does not power off, both are aborted.
    home.kill_vms();
    EXPECT_TRUE(wait_until([&] { return vm_state_of("deaf") == "aborted" && vm_state_of("saver") == "aborted"; }, 5));
}

TEST_F(SimFaults, StartvmFailsAsOnHostsWithoutUsableHardwareVirtualization) {
    struct CASE {
        const char* kind;
        const char* version;
        const char* status;
        const char* message;
    } cases[] = {
        {"vtx-disabled", "7.2.4r170995", "VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
        {"vtx-disabled", "4.3.0r91033", "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR."},
        {"vtx-missing", "7.2.4r170995", "VERR_VMX_NO_VMX", "VT-x is not available"},
        {"vtx-in-use", "7.2.4r170995", "VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
        {"amdv-disabled", "7.2.4r170995", "VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS"},
        {"amdv-missing", "7.2.4r170995", "VERR_SVM_NO_SVM", "AMD-V is not available"},
        {"amdv-in-use", "7.2.4r170995", "VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
        {"no-memory", "7.2.4r170995", "VERR_NO_MEMORY", "(VERR_NO_MEMORY)"},
        {"no-low-memory", "7.2.4r170995", "VERR_NO_LOW_MEMORY", "Out of memory condition when allocating memory with low"},
    };
    // One VM serves all rows. Each refused start leaves it in "poweroff", which is checked, so the
    // next row can start it again.
    create("vm", {"sleep 30"});
    for (const CASE& c : cases) {
        home.set_faults(std::string("version ") + c.version + "\nfail startvm 1 " + c.kind + "\n");
        VBM_RESULT r = vbm({"startvm", "vm", "--type", "headless"});
        EXPECT_EQ(1, r.status) << c.kind;
        EXPECT_EQ(0u, r.output.find("Waiting for VM \"vm\" to power on...\nVBoxManage: error: ")) << r.output;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
        EXPECT_TRUE(contains(r.output, "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface "
                                       "IConsole\n"))
            << r.output;
        EXPECT_EQ("poweroff", vm_state_of("vm")) << c.kind;
        std::string l = log("vm");
        EXPECT_TRUE(contains(l, "Process ID: ")) << c.kind;
        // The status code is looked for in the VM's log, where the result code is written with a
        // capital "0X"; the tool's output above has "0x".
        EXPECT_TRUE(contains(l, std::string("Power up failed (vrc=") + c.status + ", rc=NS_ERROR_FAILURE (0X80004005))"))
            << l;
    }
    // The sample of a VT-x failure on Linux, byte for byte.
    home.set_faults("fail startvm 1 vtx-disabled\n");
    VBM_RESULT r = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ("Waiting for VM \"vm\" to power on...\n" + reference("87-startvm-vtx-disabled-error-linux.txt"), r.output);
    // The count of 1 was used up by the start before, so the same command now works.
    EXPECT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
}

TEST_F(SimFaults, EveryRunLogsItsExactArguments) {
    // Arguments that a log split at spaces, quotes or newlines would mangle, with an empty one and
    // non-ASCII text. "-q" is given by hand, since run_vboxmanage logs just these, while vbm puts
    // it in front itself.
    std::vector<std::string> odd = {"-q", "showvminfo", "name with \"quotes\" and \\ back", "", "tab\there\nnewline", "ünï"};
    run_vboxmanage(odd);
    vbm({"--version"});
    std::vector<std::vector<std::string>> runs = home.argv_log();
    // Fatal, because the entries are indexed below.
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(odd, runs[0]);
    EXPECT_EQ((std::vector<std::string>{"-q", "--version"}), runs[1]);
}

TEST_F(SimFaults, TransitionTimeFromTheEnvironment) {
    // Set before the VM starts, since processes take over the environment when they are started.
    setenv("SIM_TRANSITION_SECONDS", "0.6", 1);
    create("vm", {"sleep 30"});
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    double t0 = now();
    EXPECT_TRUE(wait_vm_state("vm", "running"));
    // The clock starts after startvm has returned, when part of the 0.6 seconds may be gone, so
    // only half is required.
    EXPECT_GT(now() - t0, 0.3);
    // The environment belongs to the whole test process; left set, it would slow the VMs of later
    // tests.
    unsetenv("SIM_TRANSITION_SECONDS");
}

}  // namespace
