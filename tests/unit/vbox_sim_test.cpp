// The VM controller against the VirtualBox simulator (sim/): real VBoxManage runs with argument
// vectors, the arguments the tool received (sim-argv.log), real VM processes.
//
// Waits inside the controller (start's one-second polls, poweroff's 300-second limit, retry
// ladders) run on a clock that goes faster than real time, so the simulated VM, a real process,
// keeps pace while the test stays short.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <memory>

#include "error_numbers.h"
#include "floppyio.h"
#include "sim_home.h"
#include "test_support.h"
#include "vbox.h"
#include "vbox_runner.h"

namespace {

// Real time multiplied by `factor`: naps sleep factor times less.
class FAST_CLOCK : public CLOCK {
public:
    // On this first call `started` is still false, so both bases come from the real clock and
    // virtual time begins equal to real time.
    explicit FAST_CLOCK(double factor) { set_factor(factor); }
    // Changes the speed without a jump in time: the moment reached under the old factor becomes
    // the base for the new one. At factor 20, three real seconds have moved the clock by 60; a
    // switch to 200 continues from +60. Must run after construction of `real`, which it reads.
    void set_factor(double f) {
        // `now()` and `wall()` still need the old `base_real` and the old `factor`, so both bases
        // are taken before either is overwritten. With the factor set first, those three seconds
        // would count as 600 instead of 60.
        base_virtual = started ? now() : real.now();
        base_wall = started ? wall() : real.wall();
        base_real = real.now();
        factor = f;
        started = true;
    }
    double now() override { return base_virtual + (real.now() - base_real) * factor; }
    // Advances by differences of `real.now()`, not of `real.wall()`, so both times run at the same
    // rate and share one `base_real`.
    double wall() override { return base_wall + (real.now() - base_real) * factor; }
    // Divides where `now()` multiplies, so a nap moves the virtual time by about the seconds asked
    // for: at factor 20 a one-second nap sleeps 0.05 real seconds.
    void nap(double seconds) override { real.nap(seconds / factor); }

private:
    REAL_CLOCK real;
    bool started = false;
    double factor = 1, base_virtual = 0, base_wall = 0, base_real = 0;
};

// Dead: no such process, or a zombie that whoever inherited it has not reaped yet.
bool dead(int pid) {
    // Signal 0 delivers nothing and only checks that the process exists. Another error such as
    // EPERM means there is a process, so only ESRCH counts as dead. The pid must be positive,
    // because 0 addresses the caller's own process group.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The second field of the stat line is the command name in parentheses, which may itself hold
    // blanks and parentheses, so the last ')' is the reliable mark. In "12 (a) Z 1" it is at index
    // 5 and the state letter at 7.
    size_t paren = stat.rfind(')');
    // A text without ')' or one that ends too early gives false, not dead; callers poll through
    // `wait_until` and look again.
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace

// Gives each test its own temporary slot directory, simulator home, fast clock and controller.
// `SetUp` makes the slot the working directory and fills the controller with a VM that can be
// created as it stands; tests then change options, put faults into the simulator, run controller
// calls through `quiet` and compare the argument log, the captured messages and the tool's own
// answers.
class VboxSim : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, which matters for the objects
    // below that refer to earlier ones. The slot comes first, so it is the last to go.
    TEMP_DIR slot;
    std::unique_ptr<SIM_HOME> sim;
    std::string old_cwd, slot_dir, home;
    // Has to stand before `scoped`, which takes it by reference. At 20 a one-second poll costs
    // 0.05 real seconds; tests with longer waits raise the factor.
    FAST_CLOCK clock{20};
    SCOPED_CLOCK scoped{clock};
    // Stands before `vm`, which keeps working through this address. Tests also call it directly to
    // reach the tool past the controller.
    REAL_VBOX_RUNNER runner;
    APP_INIT_DATA aid;
    VBOX_VM vm{&runner};
    const std::string name = "zelto_fedcba9876543210";

    void SetUp() override {
        // The skip returns before `home` is set, and `TearDown` takes the empty `home` as the sign
        // that there is nothing to undo.
        if (!file_present(sim_bin_dir() + "/VBoxManage")) GTEST_SKIP() << "VirtualBox simulator not built";
        char buf[4096];
        old_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
        ASSERT_EQ(0, chdir(slot.path().c_str()));
        // Read back with `getcwd` instead of copied from `slot.path()`: it has symbolic links
        // resolved, and the expected arguments are compared with it character by character.
        slot_dir = getcwd(buf, sizeof(buf));
        sim.reset(new SIM_HOME(slot_dir));
        home = sim->path();
        // Writes just the short transition time, so every test begins without faults.
        faults("");
        aid.slot = 3;
        aid.major_version = 8;
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", "fpu vmx sse2");
        // Copies `aid` at the time of the call, not now, so a test that changes `aid` later, as
        // the creation matrix does with the client release, gets its values into the next call.
        vm.init_data_source = [this](APP_INIT_DATA* out) {
            *out = aid;
            return 0;
        };
        vm.vm_registered_name = name;
        vm.vm_name = name;
        vm.vm_description = "result name with blanks";
        vm.vm_cpu_count = "2";
        vm.memory_size_mb = "256";
        vm.os_name = "Linux26";
        vm.image_filename = "vm_image.vdi";
        vm.virtualbox_version = "7.2.4r170995";
        // A static member, shared by all controllers in the process; without this reset a test
        // would begin with the state the previous test left.
        VBOX_VM::previous_vm_state = "poweroff";
        // The image is a text script for the simulated guest. The long sleep keeps the VM running
        // until the test ends it.
        disk("log guest up\nsleep 600\n");
    }

    // Runs before the members are destroyed, so the process has left the slot directory by the
    // time `slot` goes.
    void TearDown() override {
        if (home.empty()) return;
        sim.reset();  // also ends the VM processes still running
        if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
    }

    // The VM made and started, a snapshot taken, then powered off and its snapshot restored:
    // the next start restores the saved state.
    void make_restorable() {
        // A failing ASSERT returns only from this helper, not from the test, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, quiet([&] { return vm.run(false); })) << last_log;
        // A successful `run` does not yet mean that the controller has seen the VM running;
        // `online` is brought up to date by `poll`, so polling goes on until the state is right
        // for a snapshot.
        ASSERT_TRUE(wait_until([&] {
            vm.poll(false);
            return vm.online && !vm.restoring;
        }, 10));
        ASSERT_EQ(0, quiet([&] { return vm.create_snapshot(60); })) << last_log;
        ASSERT_EQ(0, quiet([&] { return vm.poweroff(); })) << last_log;
        // Comes after the power-off, and leaves the VM off with the saved state in place.
        ASSERT_EQ(0, quiet([&] { return vm.restore_snapshot(); })) << last_log;
    }

    // The sim's settings and faults; state transitions are kept short.
    void faults(const std::string& lines) { sim->set_faults("transition 0.02\n" + lines); }
    // Replaces the whole file. The name is relative to the slot, and the default is the image
    // `SetUp` gives the controller.
    void disk(const std::string& script, const std::string& file = "vm_image.vdi") {
        write_text(slot_dir + "/" + file, script);
    }
    // The runs the tool received, without the "-q" every run starts with.
    std::vector<std::vector<std::string>> received() {
        // Reads the log anew at each call, so the result includes runs made since the last one.
        std::vector<std::vector<std::string>> runs = sim->argv_log();
        for (auto& r : runs) {
            // Only one leading "-q" is dropped; the same word anywhere else stays and would show
            // in a comparison.
            if (!r.empty() && r[0] == "-q") r.erase(r.begin());
        }
        return runs;
    }
    // Empties the log so that counts and searches after it cover later runs only. Call it right
    // before the action under test.
    void forget_received() { write_text(home + "/sim-argv.log", ""); }
    // True only if one run equals `args` in full: same length, order and spelling. A run with one
    // more option does not match.
    bool received_run(const std::vector<std::string>& args) {
        auto r = received();
        return std::find(r.begin(), r.end(), args) != r.end();
    }
    // Selects by the subcommand alone, in the order received, for tests that count runs or need to
    // show there were none.
    std::vector<std::vector<std::string>> received_of(const std::string& sub) {
        std::vector<std::vector<std::string>> r;
        for (auto& a : received()) {
            if (!a.empty() && a[0] == sub) r.push_back(a);
        }
        return r;
    }
    // Tests that start a VM need this second program besides VBoxManage, and skip themselves
    // without it.
    bool vm_process_built() { return file_present(sim_bin_dir() + "/VBoxHeadless"); }

    // Runs `fn` with stderr captured and returns its result, leaving the text in `last_log`. Each
    // call replaces the previous text, so check it before the next one. Calls must not nest, since
    // GoogleTest allows one stderr capture at a time. `fn` must return something that converts to
    // int, which is why void calls are wrapped in lambdas that return 0.
    template <typename FN>
    int quiet(FN fn) {
        int rc = 0;
        ::testing::internal::CaptureStderr();
        rc = fn();
        last_log = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    // In `ASSERT_EQ(0, quiet(...)) << last_log` the text is streamed after the comparison has
    // failed, so it belongs to that very call.
    std::string last_log;
};

TEST_F(VboxSim, DefaultCreationReachesTheToolArgumentForArgument) {
    ASSERT_EQ(0, quiet([&] { return vm.create_vm(); })) << last_log;
    // Puts the common "modifyvm" and VM name in front of the options, one run per call.
    auto m = [&](std::vector<std::string> o) {
        std::vector<std::string> a = {"modifyvm", name};
        a.insert(a.end(), o.begin(), o.end());
        return a;
    };
    std::vector<std::vector<std::string>> expected = {
        {"createvm", "--name", name, "--basefolder", slot_dir, "--ostype", "Linux26", "--register"},
        m({"--description", "result name with blanks"}),
        m({"--cpus", "2"}),
        m({"--memory", "256"}),
        m({"--acpi", "on", "--ioapic", "on"}),
        m({"--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4", "none"}),
        m({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
        m({"--usb", "off"}),
        m({"--uart1", "off", "--uart2", "off"}),
        m({"--lpt1", "off", "--lpt2", "off"}),
        m({"--audio", "none"}),
        m({"--clipboard", "disabled"}),
        m({"--draganddrop", "disabled"}),
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
         "--hostiocache", "off"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
         "--type", "hdd", "--setuuid", "", "--medium", slot_dir + "/vm_image.vdi"},
        {"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"},
    };
    // Compares the whole log, so a changed order, an added run or a missing one fails as well as a
    // changed argument.
    EXPECT_EQ(expected, received());
    // Asked after the comparison, because the registration check runs the tool itself and would
    // add to the log.
    EXPECT_EQ(0, vm.is_registered());
}

TEST_F(VboxSim, CreationMatrixIsAcceptedByEachRelease) {
    struct JOB {
        const char* what;
        // Given both to the simulator and to the controller, so the options the controller chooses
        // meet a tool of the same release.
        const char* version;
        const char* controller;
        // `extpack` is a property of the simulated installation; the other flags are options of
        // the controller.
        bool iso, cache, floppy, network, remote_desktop, shared, extpack;
        int guest_port;
        const char* os;
        const char* cpus;
        int client_release;  // of client 7.2.x
        // Runs that must appear somewhere in the log; further runs are allowed here, unlike in the
        // default creation test.
        std::vector<std::vector<std::string>> present;
        std::vector<std::string> absent_subcommands;
    };
    std::string s = slot_dir + "/";
    // The SATA rows fix the port count as one per attached medium: the disk alone gives 1, disk
    // and ISO give 2, disk, ISO and cache give 3. The option is spelled `--sataportcount` in the
    // 4.2.18 row and `--portcount` in the 5.2 and 7.2 rows.
    std::vector<JOB> jobs = {
        {"SATA on 7.2", "7.2.4r170995", "sata", false, false, false, false, false, false, false, 0, "Linux26", "2", 99,
         {{"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAhci",
           "--hostiocache", "off", "--portcount", "1"}},
         {}},
        {"SATA with ISO and cache on 4.2.18", "4.2.18r88780", "sata", true, true, false, false, false, false, false, 0,
         "Linux26", "2", 99,
         {{"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAhci",
           "--hostiocache", "off", "--sataportcount", "3"},
          {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0", "--type",
           "dvddrive", "--medium", s + "vm_isocontext.iso"},
          {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
           "hdd", "--setuuid", "", "--medium", s + "vm_cache.vdi"}},
         {}},
        {"SATA with ISO on 5.2", "5.2.34r133883", "SATA", true, false, false, false, false, false, false, 0, "Linux26",
         "2", 99,
         {{"storagectl", name, "--name", "Hard Disk Controller", "--add", "SATA", "--controller", "IntelAhci",
           "--hostiocache", "off", "--portcount", "2"}},
         {}},
        {"floppy, network with forwarding, shared folder on 7.0", "7.0.6r155176", "ide", false, false, true, true, false,
         true, false, 8080, "Linux26", "2", 99,
         {{"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"},
          {"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0", "--medium",
           s + "vm_floppy_3.img"},
          {"modifyvm", name, "--cableconnected1", "on"},
          {"sharedfolder", "add", name, "--name", "shared", "--hostpath", s + "shared"}},
         {}},
        {"network without forwarding", "7.2.4r170995", "ide", false, false, false, true, false, false, false, 0,
         "Linux26", "2", 99, {{"modifyvm", name, "--cableconnected1", "on"}}, {}},
        {"remote desktop with the pack on 5.2", "5.2.34r133883", "ide", false, false, false, false, true, false, true, 0,
         "Linux26", "2", 99, {}, {}},
        {"remote desktop with the pack on 7.2.6 (no VRDE module listed)", "7.2.6r172322", "ide", false, false, false,
         false, true, false, true, 0, "Linux26", "2", 99, {}, {}},
        {"remote desktop without the pack", "7.2.4r170995", "ide", false, false, false, false, true, false, false, 0,
         "Linux26", "2", 99, {}, {}},
        {"64-bit guest on a capable host", "7.2.4r170995", "ide", false, false, false, false, false, false, false, 0,
         "Ubuntu_64", "2", 99, {}, {}},
        {"old client with one CPU", "7.2.4r170995", "ide", false, false, false, false, false, false, false, 0,
         "Linux26", "1", 16, {{"modifyvm", name, "--hwvirtex", "off"}}, {}},
        {"VirtualBox 4.2.0 has no bandwidth groups", "4.2.0r80737", "ide", false, false, false, false, false, false,
         false, 0, "Linux26", "2", 99, {}, {"bandwidthctl"}},
    };
    // All jobs share one controller, so each pass has to set every option a job can change, or the
    // previous job's value would carry over.
    for (auto& j : jobs) {
        SCOPED_TRACE(j.what);
        std::string out;
        // Clears the previous job's VM. In the first pass there is none to remove, so the result
        // is ignored.
        runner.run({"unregistervm", name, "--delete"}, 10, out);
        // A VM folder left in the slot would be registered again instead of created, and the
        // expected creation runs would be missing.
        remove_tree(slot_dir + "/" + name);
        std::string sim_settings = std::string("version ") + j.version + "\n";
        if (j.extpack) sim_settings += "extpack present\n";
        faults(sim_settings);
        // After the unregister run above, which would otherwise be in the log of this job.
        forget_received();
        vm.virtualbox_version = j.version;
        vm.vm_disk_controller_type = j.controller;
        // `strcmp` is non-zero for anything but "ide", so "sata" and "SATA" both get the AHCI
        // model.
        vm.vm_disk_controller_model = strcmp(j.controller, "ide") ? "IntelAhci" : "PIIX4";
        vm.enable_isocontextualization = j.iso;
        vm.enable_cache_disk = j.cache;
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.cache_disk_filename = "vm_cache.vdi";
        // Written again for each job, so none depends on what the `--delete` of the pass before
        // left in the slot.
        disk("log guest up\n");
        disk("log from the iso\n", "vm_isocontext.iso");
        disk("", "vm_cache.vdi");
        vm.enable_floppyio = j.floppy;
        vm.floppy_image_filename = "vm_floppy_3.img";
        vm.enable_network = j.network;
        vm.pf_guest_port = j.guest_port;
        // Reset so that this job's port is not the one of the job before; the expectation further
        // down reads back the port the controller settled on.
        vm.pf_host_port = 0;
        vm.enable_remotedesktop = j.remote_desktop;
        vm.enable_shared_directory = j.shared;
        mkdir((slot_dir + "/shared").c_str(), 0755);
        vm.os_name = j.os;
        vm.vm_cpu_count = j.cpus;
        // Replaces the major version 8 of `SetUp`. With release 16 and one CPU the job expects
        // `--hwvirtex off`.
        aid.major_version = 7;
        aid.minor_version = 2;
        aid.release = j.client_release;
        vm.rd_host_port = 0;
        ASSERT_EQ(0, quiet([&] { return vm.create_vm(); })) << last_log;
        for (auto& p : j.present) EXPECT_TRUE(received_run(p)) << p[0] << " " << p.back();
        for (auto& a : j.absent_subcommands) EXPECT_TRUE(received_of(a).empty()) << a;
        if (j.network && j.guest_port) {
            EXPECT_TRUE(received_run({"modifyvm", name, "--natpf1",
                                      "havrel,tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,8080"}));
        }
        // The remote desktop run is expected only when it is both asked for and supported by the
        // pack. EXPECT_EQ with `rd` checks both directions: in the other jobs the run must be
        // absent.
        bool rd = j.remote_desktop && j.extpack;
        EXPECT_EQ(rd, received_run({"modifyvm", name, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
                                    "default", "--vrdeauthtype", "null", "--vrdeport",
                                    std::to_string(vm.rd_host_port), "--vrdeaddress", "127.0.0.1"}));
        // A missing pack does not stop creation, which returned 0 above; it only leaves this
        // message.
        if (j.remote_desktop && !j.extpack) {
            EXPECT_NE(std::string::npos, last_log.find("Required extension pack not installed"));
        }
    }
}

TEST_F(VboxSim, RejectedSataOptionWouldStopCreation) {
    // The sim refuses the pre-4.3 spelling from 4.3 on, as the real tool does.
    faults("version 7.2.4r170995\n");
    std::string out;
    // The VM has to exist first, so that the refusal below is about the option and not about an
    // unknown VM.
    runner.run({"createvm", "--name", name, "--basefolder", slot_dir, "--register"}, 10, out);
    runner.run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAhci",
                "--hostiocache", "off", "--sataportcount", "1"},
               10, out);
    EXPECT_NE(std::string::npos, out.find("Unknown option"));
}

TEST_F(VboxSim, DetectionAcrossReleasesAndDriverWarnings) {
    struct CASE {
        // What the simulator is told, while `version` is what the controller must detect. The last
        // row sets no version and expects the simulator's default.
        const char* settings;
        const char* version;
        bool ready;
        bool extpack;
    } cases[] = {
        {"version 4.2.18r88780\nextpack present\n", "4.2.18r88780", true, true},
        {"version 5.2.34_Ubuntur133883\ndriver-warning distro\n", "5.2.34_Ubuntur133883", false, false},
        {"version 6.0.12r133076\ndriver-warning vendor\n", "6.0.12r133076", false, false},
        {"version 7.0.6r155176\nextpack vnc\ndriver-warning libxml\n", "7.0.6r155176", true, false},
        {"version 7.2.6r172322\nextpack present\n", "7.2.6r172322", true, true},
        {"hostinfo no-processor-count\n", "7.2.4r170995", false, false},
    };
    // One controller goes through all rows, so `initialize` must replace earlier findings: the
    // pack found in the first row must be gone in the second and back in the fifth.
    for (auto& c : cases) {
        SCOPED_TRACE(c.settings);
        faults(c.settings);
        // Detection succeeds in every row, even with a broken driver; whether the system can be
        // used is a separate answer from `is_system_ready`.
        EXPECT_EQ(0, quiet([&] { return vm.initialize(); }));
        EXPECT_EQ(c.version, vm.virtualbox_version);
        std::string message;
        bool ready = false;
        quiet([&] {
            ready = vm.is_system_ready(message);
            return 0;
        });
        EXPECT_EQ(c.ready, ready) << message;
        // In the row with "extpack vnc" a pack is installed, yet the expected answer is false:
        // another pack does not count.
        EXPECT_EQ(c.extpack, vm.is_extpack_installed());
    }
}

TEST_F(VboxSim, HungToolIsKilledAtItsLimitAndTheRegistrationCheckAsksForCleanUp) {
    // The number after the command is how many runs fail, here the first one, which would hang for
    // 30 seconds.
    faults("fail showvminfo 1 hang 30\n");
    vm.query_time_limit = 0.3;
    runner.kill_grace = 0.2;
    // Measures with the real clock, because the fixture's clock runs 20 times faster and would
    // inflate the elapsed time.
    REAL_CLOCK real;
    double start = real.now();
    EXPECT_EQ(VBOX_CLEANUP_NEEDED, quiet([&] { return vm.run(false); }));
    // Far below the 30 seconds of the hang, so passing shows the tool was ended and not waited
    // for.
    EXPECT_LT(real.now() - start, 5.0);
    EXPECT_NE(std::string::npos, last_log.find("did not finish within 0.3 seconds"));
    EXPECT_NE(std::string::npos, read_text("vbox_trace.txt").find("Exit Code: -182"));
}

TEST_F(VboxSim, LeftBehindVmFolderIsRegisteredAgain) {
    ASSERT_EQ(0, quiet([&] { return vm.create_vm(); }));
    std::string out;
    runner.run({"unregistervm", name}, 10, out);  // the folder stays
    // Confirms the starting point: the tool no longer knows the VM, though its folder is still in
    // the slot.
    ASSERT_EQ(ERR_NOT_FOUND, quiet([&] { return vm.is_registered(); }));
    vm.register_only = true;
    forget_received();
    // ERR_FOPEN is the expected end of this register-only run and does not mean the registration
    // failed: the checks below find the `registervm` run and the VM registered.
    EXPECT_EQ(ERR_FOPEN, quiet([&] { return vm.run(false); }));
    EXPECT_TRUE(received_run({"registervm", slot_dir + "/" + name + "/" + name + ".vbox"}));
    EXPECT_TRUE(received_of("createvm").empty());
    EXPECT_EQ(0, vm.is_registered());
}

TEST_F(VboxSim, FullLifecycleWithSnapshotsAndTeardown) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_3.img";
    vm.enable_shared_directory = true;
    mkdir((slot_dir + "/shared").c_str(), 0755);
    // The guest passes on what it reads from the floppy as got.txt, which the test then finds in
    // the shared folder.
    disk("log guest up\nfloppy got.txt 20\nsleep 600\n");
    ASSERT_EQ(0, quiet([&] { return vm.run(false); })) << last_log;
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_NE(std::string::npos, last_log.find("Successfully started VM."));
    ASSERT_TRUE(wait_until([&] {
        vm.poll(false);
        return vm.online && !vm.restoring;
    }, 10));

    // Host to guest through the floppy image.
    std::string data = "user name with blanks";
    EXPECT_EQ(0, vm.write_floppy(data));
    EXPECT_TRUE(wait_until([&] { return read_text(slot_dir + "/shared/got.txt") == data; }, 10));

    // The fraction is cut off, not rounded: 100.7 gives the snapshot name zelto_100.
    EXPECT_EQ(0, quiet([&] { return vm.create_snapshot(100.7); })) << last_log;
    EXPECT_EQ(0, quiet([&] { return vm.create_snapshot(700); })) << last_log;
    std::string out;
    runner.run({"snapshot", name, "list"}, 10, out);
    EXPECT_EQ(std::string::npos, out.find("zelto_100"));
    EXPECT_NE(std::string::npos, out.find("zelto_700"));
    int deletions = 0;
    // The arguments are "snapshot", the VM name, then the action, so the action is at index 2; the
    // size check comes first to keep shorter runs from being read past their end.
    for (auto& a : received_of("snapshot")) deletions += a.size() > 2 && a[2] == "delete";
    EXPECT_EQ(1, deletions);  // zelto_100, once zelto_700 was taken

    EXPECT_EQ(0, quiet([&] { return vm.poweroff(); }));
    EXPECT_FALSE(vm.online);
    // Done while the VM is off, and before `cleanup` removes the VM together with its snapshots.
    EXPECT_EQ(0, quiet([&] { return vm.restore_snapshot(); }));

    quiet([&] {
        vm.cleanup();
        return 0;
    });
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
    EXPECT_FALSE(file_present(slot_dir + "/vm_image.vdi"));
    EXPECT_FALSE(file_present(slot_dir + "/vm_floppy_3.img"));
    EXPECT_TRUE(file_present(slot_dir + "/VBox.log"));  // the slot copy outlives the VM
}

TEST_F(VboxSim, VmFoundRunningIsPoweredOffBeforeTheStart) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    ASSERT_EQ(0, quiet([&] { return vm.run(false); })) << last_log;
    int first = vm.vm_pid;
    // A second controller on the same tool and VM name, as after a client restart: it knows
    // nothing of the first one's process and must learn from the tool that the VM is running.
    VBOX_VM second(&runner);
    second.init_data_source = vm.init_data_source;
    second.vm_registered_name = name;
    second.image_filename = "vm_image.vdi";
    second.virtualbox_version = "7.2.4r170995";
    forget_received();
    ASSERT_EQ(0, quiet([&] { return second.run(false); })) << last_log;
    // The single `controlvm` run is the power-off of the VM found running.
    EXPECT_EQ(1u, received_of("controlvm").size());
    EXPECT_NE(first, second.vm_pid);
    vm.vm_pid = second.vm_pid;
    // The old process may take a moment to disappear after the tool has answered, so its end is
    // waited for.
    EXPECT_TRUE(wait_until([&] { return dead(first); }, 5));
}

TEST_F(VboxSim, VmIgnoringPoweroffIsKilled) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    ASSERT_EQ(0, quiet([&] { return vm.run(false); })) << last_log;
    ASSERT_TRUE(wait_until([&] {
        vm.poll(false);
        return vm.online;
    }, 10));
    // Set only now, when the VM is up, so that the start itself is undisturbed.
    faults("vm ignore-poweroff\n");
    // 300 / 2000 is 0.15 real seconds.
    clock.set_factor(2000);  // the 300-second wait in a fraction of a second
    // Still 0: a VM that had to be killed counts as powered off, and only the messages tell the
    // two ways apart.
    EXPECT_EQ(0, quiet([&] { return vm.poweroff(); }));
    EXPECT_NE(std::string::npos, last_log.find(" VM did not power off when requested.\n"));
    EXPECT_NE(std::string::npos, last_log.find(" VM was successfully terminated.\n"));
    EXPECT_TRUE(wait_until([&] { return dead(vm.vm_pid); }, 5));
}

TEST_F(VboxSim, SessionLockedPauseIsRetriedAndTheThrottlesApply) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    vm.enable_network = true;
    ASSERT_EQ(0, quiet([&] { return vm.run(false); })) << last_log;
    ASSERT_TRUE(wait_until([&] {
        vm.poll(false);
        return vm.online;
    }, 10));
    // Two refusals and then success make the three `controlvm` runs counted below.
    faults("fail controlvm/pause 2 locked\n");
    clock.set_factor(200);
    forget_received();
    EXPECT_EQ(0, quiet([&] { return vm.pause(); })) << last_log;
    EXPECT_EQ(3u, received_of("controlvm").size());
    EXPECT_TRUE(vm.suspended);
    // `pause` sets the flag itself; this poll shows that the state reported by the tool agrees and
    // does not clear it again.
    EXPECT_TRUE(wait_until([&] {
        vm.poll(false);
        return vm.suspended;
    }, 5));
    EXPECT_EQ(0, quiet([&] { return vm.resume(); }));
    EXPECT_EQ(0, quiet([&] { return vm.set_cpu_usage(50); }));
    EXPECT_EQ(0, quiet([&] { return vm.set_network_usage(1000); }));
    EXPECT_EQ(0, quiet([&] { return vm.set_network_access(false); })) << last_log;
    EXPECT_EQ(0, quiet([&] { return vm.set_network_access(true); })) << last_log;
    // Starts below zero, so the check for `bytes >= 0` passes only if the call stored a value.
    double bytes = -1;
    EXPECT_EQ(0, quiet([&] { return vm.get_vm_network_bytes_received(bytes); })) << last_log;
    EXPECT_GE(bytes, 0);
}

TEST_F(VboxSim, FailedStartLeavesTheMarkersForTheClassification) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    struct CASE {
        const char* kind;
        // A pointer to a member function, so each row names the classification its failure must
        // lead to. The Intel and AMD variants share one.
        bool (VBOX_VM::*predicate)();
    } cases[] = {
        {"vtx-disabled", &VBOX_VM::is_logged_failure_vm_extensions_disabled},
        {"amdv-disabled", &VBOX_VM::is_logged_failure_vm_extensions_disabled},
        {"vtx-missing", &VBOX_VM::is_logged_failure_vm_extensions_not_supported},
        {"amdv-missing", &VBOX_VM::is_logged_failure_vm_extensions_not_supported},
        {"vtx-in-use", &VBOX_VM::is_logged_failure_vm_extensions_in_use},
        {"amdv-in-use", &VBOX_VM::is_logged_failure_vm_extensions_in_use},
        {"no-memory", &VBOX_VM::is_logged_failure_host_out_of_memory},
    };
    // Created once for all rows: a failed start leaves the VM registered, and the next row starts
    // the same one.
    ASSERT_EQ(0, quiet([&] { return vm.create_vm(); }));
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        faults(std::string("fail startvm 1 ") + c.kind + "\n");
        // Each row begins without a process id from the row before.
        vm.vm_pid = 0;
        EXPECT_NE(0, quiet([&] { return vm.start(); }));
        // What the driver does before it classifies a failed start.
        quiet([&] { return vm.get_vm_log(vm.vm_log, true); });
        // The parentheses around `vm.*c.predicate` are needed, because a call binds tighter than
        // `.*`.
        EXPECT_TRUE((vm.*c.predicate)()) << vm.vm_log;
    }
}

// The simulator answers with the real tool's code-less refusals and non-zero-exit answers
// (reference samples 46, 50/55, 88); the controller must read them as the real ones.
TEST_F(VboxSim, CodelessRefusalsAndNonZeroAnswersOfTheTool) {
    // The controller passes the type on unchecked, so the refusal comes from the tool, after
    // `createvm` has already registered the VM that the checks below use.
    vm.vm_disk_controller_type = "virtio-scsi";
    clock.set_factor(200);  // the retry waits
    EXPECT_EQ(ERR_COMMAND_FAILED, quiet([&] { return vm.create_vm(); }));
    EXPECT_NE(std::string::npos, last_log.find("Invalid --add argument 'virtio-scsi'")) << last_log;
    EXPECT_NE(std::string::npos, read_text(slot_dir + "/vbox_trace.txt").find("\nExit Code: 2\n"));
    EXPECT_TRUE(received_of("storageattach").empty());  // creation stopped there

    // A VM without snapshots: the listing is an answer, the restore a failure.
    EXPECT_EQ(0, quiet([&] { return vm.cleanup_snapshots(false); })) << last_log;
    // Having no snapshots must not be logged as an error, although the tool exits with a non-zero
    // code.
    EXPECT_EQ(std::string::npos, last_log.find("Error in")) << last_log;
    EXPECT_EQ(ERR_COMMAND_FAILED, quiet([&] { return vm.restore_snapshot(); }));

    // Powering off a VM that is not running (the last poll said it was).
    vm.online = true;
    vm.vm_pid = 0;
    // The wanted state is already there, so the tool's refusal counts as success.
    EXPECT_EQ(0, quiet([&] { return vm.poweroff(); })) << last_log;
    EXPECT_NE(std::string::npos, last_log.find(" Successfully powered off VM.\n")) << last_log;
    EXPECT_EQ(std::string::npos, last_log.find("did not power off")) << last_log;
}

// A VM whose process dies while it restores a saved state: VirtualBox 7 calls it
// "aborted-saved" (FORMATS.md, VMState), older releases "aborted"; both are crashes.
TEST_F(VboxSim, CrashWhileRestoringIsACrashOnEveryRelease) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    struct CASE {
        const char* version;
        const char* state;
    } cases[] = {{"7.2.4r170995", "aborted-saved"}, {"6.1.26r145957", "aborted"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Both sides get the release before the VM is made, since the name of the crash state
        // depends on it.
        faults(std::string("version ") + c.version + "\n");
        vm.virtualbox_version = c.version;
        vm.vm_pid = 0;
        // The crash of the first pass would otherwise still be set and satisfy the wait for
        // `crashed` in the second at once.
        vm.online = vm.crashed = false;
        ASSERT_NO_FATAL_FAILURE(make_restorable());
        faults(std::string("version ") + c.version + "\nfail startvm 1 crash-restoring\n");
        vm.vm_pid = 0;
        // The start itself succeeds; the process dies afterwards, so only polling can find the
        // crash.
        ASSERT_EQ(0, quiet([&] { return vm.start(); })) << last_log;
        EXPECT_TRUE(wait_until([&] {
            vm.poll(false);
            return vm.crashed;
        }, 10));
        EXPECT_FALSE(vm.online);
        std::string out;
        // Asks the tool directly, to show that the two releases really reported different states
        // and the controller judged both alike.
        runner.run({"showvminfo", name, "--machinereadable"}, 10, out);
        EXPECT_NE(std::string::npos, out.find(std::string("VMState=\"") + c.state + "\"")) << out;
        quiet([&] {
            vm.cleanup();
            return 0;
        });
        // `cleanup` deletes the disk image along with the VM, and the next pass needs one to
        // create its own.
        disk("log guest up\nsleep 600\n");
    }
}

// A large saved state ("restore <s>"): the VM shows "restoring" for that long, and a power-off
// still ends it.
TEST_F(VboxSim, SlowRestoreKeepsTheVmRestoringUntilPoweredOff) {
    if (!vm_process_built()) GTEST_SKIP() << "simulated VM process not built";
    ASSERT_NO_FATAL_FAILURE(make_restorable());
    faults("restore 60\n");
    vm.vm_pid = 0;
    ASSERT_EQ(0, quiet([&] { return vm.start(); })) << last_log;
    // Many ordinary transitions (0.02 s) later, it still restores.
    REAL_CLOCK real;
    // Counted in real seconds like the simulator's transitions: 0.15 / 0.02 is more than seven of
    // them, so an ordinary start would be finished.
    double until = real.now() + 0.15;
    while (real.now() < until) real.nap(0.05);
    vm.poll(false);
    EXPECT_TRUE(vm.online && vm.restoring);
    ASSERT_EQ(0, quiet([&] { return vm.poweroff(); })) << last_log;
    // Polled once more after the power-off, because a restore ended on purpose must not be read as
    // a crash.
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);
    quiet([&] {
        vm.cleanup();
        return 0;
    });
}
