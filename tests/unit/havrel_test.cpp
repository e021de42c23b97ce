// Start-up: the command line, the names, the CPU count, the checkpoint offset, the refusals,
// the shared directory, the sorting of a failed start (on that start's own VM log), the
// online wait, and the whole sequence on a scripted VirtualBox.
#include "havrel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "checkpoint.h"
#include "driver_fixture.h"
#include "error_numbers.h"
#include "filesys.h"
#include "job_file.h"
#include "md5_file.h"
#include "supervisor.h"

namespace {

ENDING temporary(ENDING_CLASS cls, const char* reason, bool notice = false) {
    return ENDING::temporary_exit(cls, 86400, reason, notice);
}

}  // namespace

TEST(CommandLine, OptionsAreReadAndEverythingElseIgnored) {
    struct CASE {
        std::vector<const char*> args;
        double trickle, cpus;
        int image;
        bool register_only;
    };
    const CASE cases[] = {
        {{}, 0, 0, 0, false},
        {{"--trickle", "3600", "--nthreads", "2"}, 3600, 2, 0, false},
        {{"--register_only"}, 0, 0, 0, true},
        {{"--bogus", "--vmimage", "3", "x"}, 0, 0, 3, false},
        {{"--nthreads", "1.5", "--trickle"}, 0, 1.5, 0, false},  // no value: ignored
        // A value is the argument at hand for the comparisons still to come.
        {{"--trickle", "--nthreads", "4"}, 0, 4, 0, false},
    };
    for (const CASE& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("havrel")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        COMMAND_LINE cl;
        parse_command_line(static_cast<int>(argv.size()) - 1, argv.data(), cl);
        EXPECT_EQ(c.trickle, cl.trickle_period) << c.args.size();
        EXPECT_EQ(c.cpus, cl.requested_cpus);
        EXPECT_EQ(c.image, cl.vm_image_number);
        EXPECT_EQ(c.register_only, cl.register_only);
    }
}

TEST(CheckpointOffset, LiesInTheFirstTenMinutesAndVariesWithTheSeed) {
    bool varied = false;
    int first = checkpoint_offset_for_seed(1);
    for (unsigned seed = 1; seed < 200; seed++) {
        int offset = checkpoint_offset_for_seed(seed * 2654435761u);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
        varied = varied || offset != first;
    }
    EXPECT_TRUE(varied);
    EXPECT_EQ(checkpoint_offset_for_seed(77), checkpoint_offset_for_seed(77));
}

class Startup : public DRIVER_TEST {
protected:
    WRAPPER w{&runner};
    std::string log;
    std::string job_name;  // the VM name start-up derives from the result name

    void SetUp() override {
        DRIVER_TEST::SetUp();
        snprintf(aid.result_name, sizeof(aid.result_name), "abc");
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s/project", slot.path().c_str());
        aid.ncpus = 1;
        w.aid = aid;
        w.vm.init_data_source = vm.init_data_source;
        job_name = "zelto_900150983cd24fb0";
        script_vm(job_name);
        saved_home = getenv("VBOX_USER_HOME") ? getenv("VBOX_USER_HOME") : "";
        setenv("VBOX_USER_HOME", (slot.path() + "/vbox").c_str(), 1);
    }
    void TearDown() override {
        if (saved_home.empty()) {
            unsetenv("VBOX_USER_HOME");
        } else {
            setenv("VBOX_USER_HOME", saved_home.c_str(), 1);
        }
        DRIVER_TEST::TearDown();
    }

    void script_virtualbox(const std::string& version = "7.2.4r170995\n",
                           const std::string& hostinfo = "") {
        runner.expect({"--version"}, version, -1);
        runner.expect({"list", "hostinfo"},
                      hostinfo.empty() ? vbox_sample("10-list-hostinfo-4.2-linux.txt") : hostinfo, -1);
    }
    // A VM that VirtualBox does not know yet; createvm makes it known.
    void script_new_vm() {
        vm_known = false;
        vm_state = "poweroff";
        runner.expect({"showhdinfo", slot_dir + "/vm_image.vdi"},
                      vbox_sample("63-medium-file-not-found-VBOX_E_FILE_ERROR-4.1.txt"), -1);
        runner.expect({"createvm", "--name", job_name, "--basefolder", slot_dir, "--ostype",
                       "Linux26", "--register"}, "", 1)
            .effect = [this] { vm_known = true; };
    }
    // startvm answers `output`, and the VM log then holds `log_line`.
    void script_start(const std::string& output, const std::string& log_line) {
        runner.expect({"startvm", job_name, "--type", "headless"}, output, -1).effect =
            [this, log_line] {
                std::string dir = slot.path() + "/" + job_name;
                mkdir(dir.c_str(), 0755);
                mkdir((dir + "/Logs").c_str(), 0755);
                write_text(dir + "/Logs/VBox.log",
                           "00:00:00.553884 Process ID: 4711\n" + log_line);
                if (log_line.empty()) vm_state = "running";
            };
    }
    void write_job(const std::string& inner = "") {
        write_text(JOB_FILENAME, "<vbox_job>\n<os_name>Linux26</os_name>\n"
                                 "<memory_size_mb>512</memory_size_mb>\n" +
                                     inner + "</vbox_job>\n");
    }
    ENDING capture(std::function<ENDING()> fn) {
        ENDING e;
        log += stderr_of([&] { e = fn(); });
        return e;
    }
    ENDING start() { return capture([this] { return start_up(w); }); }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }

    std::string saved_home;
};

TEST_F(Startup, CpuCountFollowsNthreadsOverTheClient) {
    struct CASE {
        double ncpus, requested;
        const char* count;
    };
    const CASE cases[] = {{4, 0, "4"}, {2.5, 0, "3"}, {1, 0.5, "1"}, {4, 2, "2"},
                          {4, 0.5, "1"}, {1, 0, "1"},   {1, 3, "3"},   {0, 0, "1"}};
    for (const CASE& c : cases) {
        w.aid.ncpus = c.ncpus;
        w.requested_cpus = c.requested;
        set_vm_cpu_count(w);
        EXPECT_EQ(c.count, w.vm.vm_cpu_count) << c.ncpus << " " << c.requested;
    }
}

TEST_F(Startup, NamesComeFromTheResultNameAndTheSlot) {
    w.aid.slot = 7;
    w.vm_image_number = 3;
    w.vm.enable_floppyio = true;
    name_vm_and_files(w);
    EXPECT_EQ("zelto_" + md5_string(std::string("abc")).substr(0, 16), w.vm.vm_registered_name);
    EXPECT_EQ("zelto_900150983cd24fb0", w.vm.vm_registered_name);
    EXPECT_EQ("abc", w.vm.vm_description);
    EXPECT_EQ("vm_image_3.vdi", w.vm.image_filename);
    EXPECT_EQ("vm_floppy_7.img", w.vm.floppy_image_filename);
    EXPECT_EQ("", w.vm.cache_disk_filename);
    EXPECT_EQ("", w.vm.iso_image_filename);
}

TEST_F(Startup, StandaloneNamesIgnoreTheImageNumber) {
    go_standalone();
    w.vm_image_number = 3;
    w.vm.enable_floppyio = true;
    w.vm.enable_cache_disk = true;
    w.vm.enable_isocontextualization = true;
    name_vm_and_files(w);
    EXPECT_EQ("zelto_standalone", w.vm.vm_registered_name);
    EXPECT_EQ("standalone", w.vm.vm_description);
    EXPECT_EQ("vm_image.vdi", w.vm.image_filename);
    EXPECT_EQ("vm_floppy.img", w.vm.floppy_image_filename);
    EXPECT_EQ("vm_cache.vdi", w.vm.cache_disk_filename);
    EXPECT_EQ("vm_isocontext.iso", w.vm.iso_image_filename);
}

TEST_F(Startup, OffsetSeedIsTheImageTimeTimesTheCurrentTime) {
    unsigned now = static_cast<unsigned>(clock.wall());
    EXPECT_EQ(now, checkpoint_offset_seed());
    write_text("vm_image.vdi", "disk");
    struct utimbuf times = {3, 3};
    ASSERT_EQ(0, utime("vm_image.vdi", &times));
    EXPECT_EQ(3u * now, checkpoint_offset_seed());
}

TEST_F(Startup, HypervisorRefusals) {
    struct CASE {
        std::string version;
        std::string hostinfo;
        bool sandbox, window;
        ENDING ending;
        const char* line;
    };
    const std::string failed = "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
    const CASE cases[] = {
        {failed, "", false, false, temporary(ENDING_CLASS::HYPERVISOR_NOT_DETECTED, "Detection of VM Hypervisor failed."),
         " Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"},
        {"7.2.4r170995\n", "", true, true, temporary(ENDING_CLASS::INCOMPATIBLE_CONFIGURATION, "Incompatible configuration detected."),
         " NOTE: ZELTO cannot be installed as a service and run VirtualBox in headfull mode at the "
         "same time.\n"},
        {"4.3.0r91033\n", "", false, false,
         temporary(ENDING_CLASS::INCOMPATIBLE_VERSION,
                   "Incompatible version of VirtualBox detected; please upgrade.", true),
         " Incompatible version of VirtualBox detected. Please upgrade to a later version.\n"},
        {"4.2.60r1\n", "", false, false,
         temporary(ENDING_CLASS::INCOMPATIBLE_VERSION,
                   "Incompatible version of VirtualBox detected; please upgrade.", true),
         " Incompatible version"},
        {"4.3.10r93012\n", "Host Information:\n\nMemory size: 3661 MByte\n", false, false,
         temporary(ENDING_CLASS::HYPERVISOR_UNREACHABLE, "Communication with VM Hypervisor failed."),
         " Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n"},
        {"4.3.10r93012\n",
         "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel or it failed to load.\n"
         "Host Information:\n\nProcessor count: 2\n",
         false, false,
         temporary(ENDING_CLASS::DRIVER_NOT_LOADED,
                   "Please update/recompile VirtualBox kernel drivers."),
         " WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
        {"4.3.10r93012\n", "", false, false, ENDING(), " Detected: VirtualBox 4.3.10r93012\n"},
    };
    for (const CASE& c : cases) {
        runner.entries.clear();
        log.clear();
        script_virtualbox(c.version, c.hostinfo);
        w.aid.using_sandbox = c.sandbox;
        w.aid.vbox_window = c.window;
        aid = w.aid;
        EXPECT_EQ(c.ending, capture([this] { return check_hypervisor(w); })) << c.version;
        EXPECT_TRUE(logged(c.line)) << c.version << log;
    }
}

TEST_F(Startup, VisibleVmWhenAskedOrStandalone) {
    script_virtualbox();
    EXPECT_FALSE(capture([this] { return check_hypervisor(w); }).ends());
    EXPECT_TRUE(w.vm.headless);
    go_standalone();
    EXPECT_FALSE(capture([this] { return check_hypervisor(w); }).ends());
    EXPECT_FALSE(w.vm.headless);
    EXPECT_TRUE(logged(" Detected: Headless Mode Disabled\n"));
}

TEST_F(Startup, SharedDirectoryGetsCopiesButLeavesWhatIsThere) {
    TEMP_DIR host;
    w.vm.enable_shared_directory = true;
    w.vm.copy_to_shared = {"in.txt", "missing.txt", "present.txt", "planted.txt"};
    write_text("in.txt", "input");
    write_text("present.txt", "new");
    ASSERT_EQ(0, mkdir(SHARED_DIRECTORY, 0755));
    write_text("shared/present.txt", "old");
    ASSERT_EQ(0, symlink(host.file("planted.txt").c_str(), "shared/planted.txt"));
    write_text("planted.txt", "slot data");
    capture([this] {
        prepare_shared_directory(w.vm);
        return ENDING();
    });
    EXPECT_EQ("input", read_text("shared/in.txt"));
    EXPECT_TRUE(logged(" successfully copied 'in.txt' to the shared directory.\n")) << log;
    EXPECT_TRUE(logged(" failed to copy 'missing.txt' to the shared directory.\n")) << log;
    EXPECT_FALSE(file_present("shared/missing.txt"));
    EXPECT_EQ("old", read_text("shared/present.txt"));
    EXPECT_FALSE(logged("present.txt"));
    EXPECT_FALSE(file_present(host.file("planted.txt")));
}

TEST_F(Startup, SharedDirectoryProblemsAreOnlyLogged) {
    w.vm.enable_shared_directory = true;
    write_text(SHARED_DIRECTORY, "a file");
    capture([this] {
        prepare_shared_directory(w.vm);
        return ENDING();
    });
    EXPECT_TRUE(logged(" 'shared' exists but is not a directory.\n"));
}

TEST_F(Startup, FailedStartIsSortedByItsCode) {
    struct CASE {
        int result;
        std::string vm_log;
        ENDING ending;
        const char* line;  // part of the message; "" for none
        bool cleanup;
        bool dump;
    };
    const std::string cleanup_reason = "VM environment needed to be cleaned up.";
    const int failure = static_cast<int>(0x80004005u);
    const CASE cases[] = {
        {RPC_S_SERVER_UNAVAILABLE, "", ENDING::finish(ENDING_CLASS::SERVICE_CRASHED, ERR_EXEC),
         "    VboxSvc crashed while attempting to restore the current snapshot.", false, false},
        {VBOX_CLEANUP_NEEDED, "", temporary(ENDING_CLASS::CLEANUP_NEEDED, cleanup_reason.c_str()),
         "    ZELTO will be notified that it needs to clean up the environment.\n    This is a "
         "temporary problem",
         false, false},
        {ERR_NOT_EXITED, "", temporary(ENDING_CLASS::VM_ALREADY_RUNNING, cleanup_reason.c_str()),
         "   NOTE: VM was already running.\n",
         false, false},
        {ERR_INVALID_PARAM, "",
         temporary(ENDING_CLASS::ACCELERATION_REQUIRED, "Please upgrade ZELTO to the latest version."),
         "", false,
         false},
        {failure, "Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=NS_ERROR_FAILURE)\n",
         ENDING::finish(ENDING_CLASS::VT_X_DISABLED, ERR_EXEC),
         "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", true, false},
        {failure, "VERR_VMX_NO_VMX\n", ENDING::finish(ENDING_CLASS::VT_X_UNSUPPORTED, failure),
         "your processor does not support the required feature.", true, false},
        {failure, "VERR_VMX_IN_VMX_ROOT_MODE\n",
         temporary(ENDING_CLASS::VT_X_IN_USE,
                   "Forign VM Hypervisor locked hardware acceleration features."),
         "another hypervisor has locked the hardware acceleration", false, false},
        {failure, "VERR_NO_MEMORY\n",
         temporary(ENDING_CLASS::HOST_OUT_OF_MEMORY,
                   "VM Hypervisor was unable to allocate enough memory to start VM."),
         "failed to allocate enough memory to start the configured virtual machine.", false, false},
        {VBOX_E_INVALID_OBJECT_STATE, "", temporary(ENDING_CLASS::SESSION_LOCKED, cleanup_reason.c_str()),
         "   NOTE: VM session lock error encountered.\n", false, false},
        {failure, "", ENDING::finish(ENDING_CLASS::VM_START_FAILED, failure), "", true, true},
    };
    w.vm.vm_registered_name = name;
    w.vm.vm_name = name;
    w.vm.virtualbox_version = "7.2.4r170995";
    for (const CASE& c : cases) {
        runner.calls.clear();
        log.clear();
        unlink(CHECKPOINT_FILENAME);
        write_vm_log("00:00:00.1 Process ID: 4711\n" + c.vm_log);
        w.vm.vm_log.clear();
        double start = clock.elapsed();
        ENDING ending = capture([&] { return classify_failed_start(w, c.result); });
        EXPECT_EQ(c.ending, ending) << c.result << " " << c.vm_log;
        if (c.line[0]) {
            EXPECT_TRUE(logged(c.line)) << c.result << log;
        }
        EXPECT_EQ(c.cleanup, cleaned_up()) << c.result << " " << c.vm_log;
        EXPECT_EQ(c.dump, logged("VM Execution Log:")) << c.result << " " << c.vm_log;
        // Giving up keeps the checkpoint; trying later first waits five seconds.
        bool gives_up = c.ending.kind == ENDING::FINISH;
        EXPECT_EQ(gives_up, file_present(CHECKPOINT_FILENAME)) << c.result;
        EXPECT_EQ(gives_up ? 0.0 : 5.0, clock.elapsed() - start - (c.cleanup ? 5 : 0)) << c.result;
    }
}

TEST_F(Startup, TryingLaterTellsTheClientTheVmProcess) {
    w.vm.vm_pid = 4711;
    w.starting_cpu_time = 12;
    capture([this] { return classify_failed_start(w, VBOX_CLEANUP_NEEDED); });
    std::string status = take(block.app_status);
    EXPECT_NE(std::string::npos, status.find("<other_pid>4711</other_pid>")) << status;
    EXPECT_NE(std::string::npos, status.find("<current_cpu_time>1.200000e+01")) << status;
}

// A VM created in this run has no log before its start: the failure must be read from the log
// the failed start left, or the specific advice never reaches the volunteer.
TEST_F(Startup, NewVmFailingToStartIsSortedOnTheLogOfThatStart) {
    struct CASE {
        std::string startvm_output;
        std::string log_line;
        ENDING ending;
        const char* line;
    };
    const CASE cases[] = {
        {vbox_sample("87-startvm-vtx-disabled-error-linux.txt"),
         vbox_sample("93-vboxlog-power-up-failed-line.txt"),
         ENDING::finish(ENDING_CLASS::VT_X_DISABLED, ERR_EXEC),
         "    Please enable this feature in your computer's BIOS.\n"},
        {"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap\n",
         "00:00:00.202963 Power up failed (vrc=VERR_NO_MEMORY, rc=NS_ERROR_FAILURE (0X80004005))\n",
         temporary(ENDING_CLASS::HOST_OUT_OF_MEMORY,
                   "VM Hypervisor was unable to allocate enough memory to start VM."),
         "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
         "machine.\n"},
        {"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap\n",
         "00:00:00.202963 Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE, rc=NS_ERROR_FAILURE "
         "(0X80004005))\n",
         temporary(ENDING_CLASS::VT_X_IN_USE,
                   "Forign VM Hypervisor locked hardware acceleration features."),
         "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
         "acceleration\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.log_line);
        runner.entries.clear();
        runner.calls.clear();
        log.clear();
        remove_tree(slot.path() + "/" + job_name);
        unlink("VBox.log");
        w.vm.~VBOX_VM();
        new (&w.vm) VBOX_VM(&runner);
        w.vm.init_data_source = vm.init_data_source;
        script_vm(job_name);
        script_virtualbox();
        script_new_vm();
        script_start(c.startvm_output, c.log_line);
        write_job();

        EXPECT_EQ(c.ending, start());
        EXPECT_EQ(1, runner.count({"createvm", "--name", job_name, "--basefolder", slot_dir,
                                   "--ostype", "Linux26", "--register"}));
        EXPECT_TRUE(logged(std::string("\n") + c.line)) << log;
        EXPECT_EQ(c.ending.kind == ENDING::FINISH, cleaned_up(job_name));
    }
}

TEST_F(Startup, OnlineWaitEndsWithTheVmRunning) {
    w.vm.vm_name = name;
    vm_state = "poweroff";
    clock.at(299, [this] { vm_state = "running"; });
    EXPECT_FALSE(capture([this] { return wait_for_online(w); }).ends());
    EXPECT_NEAR(299, clock.elapsed(), 1);
}

TEST_F(Startup, OnlineWaitGivesUpAfter300Seconds) {
    struct CASE {
        const char* state;
        double running_at;  // when it switches to running; 0: never
        bool powers_off;    // online at the end, so it is powered off
    };
    // Running only as the deadline passes still counts as too late.
    const CASE cases[] = {{"poweroff", 299.5, true}, {"restoring", 0, true}, {"aborted", 0, false}};
    for (const CASE& c : cases) {
        VIRTUAL_CLOCK local;
        SCOPED_CLOCK scoped(local);
        runner.calls.clear();
        log.clear();
        w.vm.vm_name = name;
        w.vm.online = false;
        vm_state = c.state;
        if (c.running_at) local.at(c.running_at, [this] { vm_state = "running"; });
        EXPECT_EQ(temporary(ENDING_CLASS::ONLINE_TIMEOUT,
                            "VM Hypervisor failed to enter an online state in a timely fashion."),
                  capture([this] { return wait_for_online(w); }))
            << c.state;
        EXPECT_GE(local.elapsed(), 300);
        EXPECT_LT(local.elapsed(), 302);
        EXPECT_TRUE(logged(" NOTE: VM failed to enter an online state within the timeout period.\n"));
        EXPECT_EQ(c.powers_off, powered_off()) << c.state;
    }
}

TEST_F(Startup, UsedUpDurationReturns197BeforeTheVmIsTouched) {
    script_virtualbox();
    write_job("<job_duration>3600</job_duration>\n");
    write_text(CHECKPOINT_FILENAME, "4000.000000 3000.000000 0 0\n");
    EXPECT_EQ(ENDING::exit_status(ENDING_CLASS::DURATION_USED_UP, 197), start());
    EXPECT_EQ(1, runner.count({"--version"}));
    EXPECT_EQ(1, runner.count({"list", "hostinfo"}));
    EXPECT_TRUE(runner.calls_of("showvminfo").empty());
    EXPECT_EQ(4000, elapsed_time);
}

// A checkpoint that is there but cannot be read: the job is tried again later, before the VM
// is touched and without writing over the file.
TEST_F(Startup, UnreadableCheckpointRetriesLaterBeforeTheVmIsTouched) {
    script_virtualbox();
    write_job();
    ASSERT_EQ(0, mkdir(CHECKPOINT_FILENAME, 0755));
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_UNREADABLE, 86400,
                                     "Checkpoint file could not be read."),
              start());
    EXPECT_TRUE(logged(" Can't read checkpoint file: open failed (Is a directory). The file is left "
                       "as it is.\n"))
        << log;
    EXPECT_EQ(1, runner.count({"--version"}));
    EXPECT_EQ(1, runner.count({"list", "hostinfo"}));
    EXPECT_EQ(2u, runner.calls.size());
    EXPECT_TRUE(is_dir(CHECKPOINT_FILENAME));
    EXPECT_EQ(0, elapsed_time);
}

TEST_F(Startup, MissingJobFileFinishesWithItsCode) {
    script_virtualbox();
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::BAD_JOB_DESCRIPTION, ERR_FOPEN), start());
    EXPECT_TRUE(logged(" can't parse job file: -108\n")) << log;
}

TEST_F(Startup, WholeSequenceHandsOverToTheLoop) {
    script_virtualbox();
    vm_state = "poweroff";
    script_start("", "");
    write_job("<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n");
    EXPECT_FALSE(start().ends()) << log;
    EXPECT_TRUE(logged(" havrel (7.5.26096): starting\n"));
    EXPECT_TRUE(logged(" Feature: Checkpoint interval offset ("));
    EXPECT_TRUE(logged(" Detected: Minimum checkpoint interval (900.000000 seconds)\n"));
    EXPECT_TRUE(logged(" Reporting VM Process ID to ZELTO.\n"));
    EXPECT_EQ(job_name, w.vm.vm_name);
    EXPECT_EQ(4711, w.vm.vm_pid);
    EXPECT_TRUE(w.vm.online);
    EXPECT_GE(w.checkpoint_offset, 0);
    EXPECT_LT(w.checkpoint_offset, 600);
    EXPECT_EQ(1, zelto_status.reread_init_data);
    EXPECT_EQ("0.000000 0.000000 0 0\n", read_text(CHECKPOINT_FILENAME));
    std::string status = take(block.app_status);
    EXPECT_NE(std::string::npos, status.find("<other_pid>4711</other_pid>")) << status;
}

TEST_F(Startup, ResumedJobRestoresItsSnapshotAndElapsedTime) {
    script_virtualbox();
    vm_state = "poweroff";
    script_start("", "");
    write_job();
    write_text(CHECKPOINT_FILENAME, "1200.000000 900.500000 52713 52714\n");
    EXPECT_FALSE(start().ends()) << log;
    EXPECT_EQ(1, runner.count({"snapshot", job_name, "restorecurrent"}));
    EXPECT_EQ(1200, elapsed_time);
    EXPECT_EQ(900.5, w.starting_cpu_time);
    EXPECT_EQ("1200.000000 900.500000 52713 52714\n", read_text(CHECKPOINT_FILENAME));
    EXPECT_EQ(52714, w.vm.rd_host_port);
}

// A required creation step that VirtualBox refuses without a result code: the VM is never
// started, and the run gives up as for any other failed start.
TEST_F(Startup, CodelessRefusalOfACreationStepStopsTheStart) {
    struct CASE {
        const char* what;
        std::string job;
        std::vector<std::string> step;
        std::string output;
        int exit_status;
    };
    const std::vector<CASE> cases = {
        {"controller type", "<vm_disk_controller_type>virtio-scsi</vm_disk_controller_type>\n",
         {"storagectl", job_name, "--name", "Hard Disk Controller", "--add", "virtio-scsi", "--controller", "PIIX4",
          "--hostiocache", "off"},
         "VBoxManage: error: Invalid --add argument 'virtio-scsi'\n", 2},
        {"disk attach", "",
         {"storageattach", job_name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
          "hdd", "--setuuid", "", "--medium", slot_dir + "/vm_image.vdi"},
         vbox_sample("46-storageattach-controller-not-found-mac.txt"), 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        runner.entries.clear();
        runner.calls.clear();
        log.clear();
        w.vm.~VBOX_VM();
        new (&w.vm) VBOX_VM(&runner);
        w.vm.init_data_source = vm.init_data_source;
        script_vm(job_name);
        script_virtualbox();
        script_new_vm();
        runner.expect(c.step, c.output, -1).result.exit_status = c.exit_status;
        write_job(c.job);

        EXPECT_EQ(ENDING::finish(ENDING_CLASS::VM_START_FAILED, ERR_COMMAND_FAILED), start());
        EXPECT_EQ(6, runner.count(c.step));
        EXPECT_TRUE(runner.calls_of("startvm").empty());
        EXPECT_TRUE(cleaned_up(job_name));
        EXPECT_TRUE(logged("VM Execution Log:"));
        EXPECT_FALSE(logged("Reporting VM Process ID"));
        EXPECT_TRUE(logged("\nExit Code: " + std::to_string(c.exit_status) + "\n")) << log;
    }
}

// --register_only: the project author wants to look at the VM; nothing of it is removed.
TEST_F(Startup, RegisterOnlyKeepsTheVmAndItsMedia) {
    script_virtualbox();
    script_new_vm();
    write_job();
    w.vm.register_only = true;
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::REGISTERED, ERR_FOPEN), start());
    EXPECT_EQ(1, runner.count({"createvm", "--name", job_name, "--basefolder", slot_dir, "--ostype", "Linux26",
                               "--register"}));
    EXPECT_TRUE(runner.calls_of("startvm").empty());
    EXPECT_TRUE(runner.calls_of("unregistervm").empty());
    EXPECT_TRUE(runner.calls_of("closemedium").empty());
    EXPECT_TRUE(runner.calls_of("storagectl").size() == 1u);  // only the one that added it
    EXPECT_FALSE(logged("VM Execution Log:"));
    EXPECT_TRUE(logged(" VM registered as '" + job_name +
                       "'; --register_only leaves it registered with its media.\n"))
        << log;
}
