// Start-up: the command line, the names, the CPU count, the checkpoint offset, the refusals,
// the shared directory, the sorting of a failed start (on that start's own VM log), the
// online wait, and the whole sequence on a scripted VirtualBox.
#include "havrel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "driver_fixture.h"
#include "error_numbers.h"
#include "filesys.h"
#include "job_file.h"
#include "md5_file.h"
#include "stop_signal.h"
#include "supervisor.h"

namespace {

// Expected ending for the try-later rows below: the delay is fixed at 86400 seconds, so a row
// states just its class, its reason and, where the ending carries one, the notice flag. Endings
// with a null reason, such as quit and client lost, call temporary_exit directly.
ENDING temporary(ENDING_CLASS cls, const char* reason, bool notice = false) {
    return ENDING::temporary_exit(cls, 86400, reason, notice);
}

}  // namespace

// Each row lists the arguments after the program name and the COMMAND_LINE they must give. The
// empty first row pins the defaults: with no options, each field is zero or false.
TEST(CommandLine, OptionsAreReadAndEverythingElseIgnored) {
    struct CASE {
        std::vector<const char*> args;
        double trickle, cpus;
        int image;
        bool register_only;
    };
    // In the last row --trickle is followed by another option: the period stays 0, and
    // "--nthreads" is still recognised as an option and takes 4. In the row ending in a bare
    // --trickle, the 1.5 read before it must survive.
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
        // The vector ends in a null pointer as main's argv does, and the count passed below leaves
        // it out: for two arguments the vector holds four entries and argc is 3. A parser that
        // looks one place past the last option then meets null, not foreign memory.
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
        // The multiplier is odd, so the product, which wraps in unsigned arithmetic, stays
        // different for different loop values while spreading small consecutive numbers over the
        // whole unsigned range. Large seeds are therefore tried as well, which would expose a
        // negative remainder if the seed were treated as signed.
        int offset = checkpoint_offset_for_seed(seed * 2654435761u);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
        varied = varied || offset != first;
    }
    EXPECT_TRUE(varied);
    // The offset must depend on the seed alone; hidden state such as a running random generator
    // would make the second call differ from the first.
    EXPECT_EQ(checkpoint_offset_for_seed(77), checkpoint_offset_for_seed(77));
}

// Fixture for start-up tests on a scripted VirtualBox. Tests of the whole sequence go through
// start() and use job_name; tests of a single step call it through capture() and set the names in
// w.vm themselves, as the naming step is then skipped. The log text grows with each capture, so
// tests that loop over a table clear it before each row; otherwise a message from an earlier row
// would satisfy a later check.
class Startup : public DRIVER_TEST {
protected:
    WRAPPER w{&runner};
    std::string log;
    std::string job_name;  // the VM name start-up derives from the result name

    // The base set-up comes first because the slot and the client data used here belong to it. The
    // result name and project directory go into aid before it is copied to w.aid, so both copies
    // agree.
    void SetUp() override {
        DRIVER_TEST::SetUp();
        snprintf(aid.result_name, sizeof(aid.result_name), "abc");
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s/project", slot.path().c_str());
        aid.ncpus = 1;
        w.aid = aid;
        w.vm.init_data_source = vm.init_data_source;
        // This is "zelto_" and the first 16 hex digits of the MD5 of "abc", the result name set
        // above. It is written out because the scripted commands must match the name start-up
        // computes; a change to the result name needs a new value here.
        job_name = "zelto_900150983cd24fb0";
        script_vm(job_name);
        // An unset variable and an empty one are both saved as an empty string, and TearDown
        // unsets the variable in either case.
        saved_home = getenv("VBOX_USER_HOME") ? getenv("VBOX_USER_HOME") : "";
        // Points VirtualBox's settings directory into the slot, so that the tests do not depend on
        // what the account running them has in its own.
        setenv("VBOX_USER_HOME", (slot.path() + "/vbox").c_str(), 1);
        // A received signal is remembered outside this fixture object, so it would outlast the
        // test that raised it. It is cleared here and again in TearDown, or a later test would end
        // at its first check for a stop.
        reset_stop_signal_for_test();
    }
    void TearDown() override {
        reset_stop_signal_for_test();
        if (saved_home.empty()) {
            unsetenv("VBOX_USER_HOME");
        } else {
            setenv("VBOX_USER_HOME", saved_home.c_str(), 1);
        }
        DRIVER_TEST::TearDown();
    }

    // The count -1 lets an answer be given any number of times, which the tests with repeated
    // queries need. An empty hostinfo stands for the recorded sample of a working host, so this
    // helper cannot script a host that prints nothing.
    void script_virtualbox(const std::string& version = "7.2.4r170995\n",
                           const std::string& hostinfo = "") {
        runner.expect({"--version"}, version, -1);
        runner.expect({"list", "hostinfo"},
                      hostinfo.empty() ? vbox_sample("10-list-hostinfo-4.2-linux.txt") : hostinfo, -1);
    }
    // A VM that VirtualBox does not know yet; createvm makes it known.
    void script_new_vm() {
        // The order in which VirtualBox is asked matters to these answers: the VM is unknown until
        // the createvm entry has been used, and its effect then flips vm_known. That entry answers
        // once, so a second creation in the same run would not be covered by it.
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
        // An empty log_line means a successful start: the state becomes "running". Any other text
        // leaves the state as it was, so start-up sees a failure and must look for the cause in
        // the log. The log is written in the effect, not beforehand, so that it exists only once
        // startvm has been called. Both variants carry process id 4711, which the successful runs
        // expect to find in vm_pid.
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
    // The operating system and memory size given here reappear in the expected commands, as
    // "--ostype Linux26" and "--memory 512". Extra elements go in before the closing tag, each
    // with its own line end.
    void write_job(const std::string& inner = "") {
        write_text(JOB_FILENAME, "<vbox_job>\n<os_name>Linux26</os_name>\n"
                                 "<memory_size_mb>512</memory_size_mb>\n" +
                                     inner + "</vbox_job>\n");
    }
    // Runs one step with stderr collected and hands back its ending. The lambda given to stderr_of
    // returns nothing, so the ending leaves it through the captured reference. Steps that have no
    // ending return a default ENDING, which means "carry on".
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
    // A request of 0 leaves the client's count in force; any other request wins, whether lower (4
    // and 2 give 2) or higher (1 and 3 give 3). Fractions go up to a whole CPU: 2.5 gives 3 and
    // 0.5 gives 1. With 0 from both sides the VM still gets one CPU.
    const CASE cases[] = {{4, 0, "4"}, {2.5, 0, "3"}, {1, 0.5, "1"}, {4, 2, "2"},
                          {4, 0.5, "1"}, {1, 0, "1"},   {1, 3, "3"},   {0, 0, "1"}};
    for (const CASE& c : cases) {
        w.aid.ncpus = c.ncpus;
        w.requested_cpus = c.requested;
        set_vm_cpu_count(w);
        EXPECT_EQ(c.count, w.vm.vm_cpu_count) << c.ncpus << " " << c.requested;
    }
}

// The slot number goes into the floppy name and the image number into the disk name. The cache
// disk and the ISO image are not enabled, and their names must stay empty.
TEST_F(Startup, NamesComeFromTheResultNameAndTheSlot) {
    w.aid.slot = 7;
    w.vm_image_number = 3;
    w.vm.enable_floppyio = true;
    name_vm_and_files(w);
    EXPECT_EQ("zelto_" + md5_string(std::string("abc")).substr(0, 16), w.vm.vm_registered_name);
    // The literal repeats the computed check above on purpose: it ties the naming rule to the
    // fixed name that the fixture scripts its commands for.
    EXPECT_EQ("zelto_900150983cd24fb0", w.vm.vm_registered_name);
    EXPECT_EQ("abc", w.vm.vm_description);
    EXPECT_EQ("vm_image_3.vdi", w.vm.image_filename);
    EXPECT_EQ("vm_floppy_7.img", w.vm.floppy_image_filename);
    EXPECT_EQ("", w.vm.cache_disk_filename);
    EXPECT_EQ("", w.vm.iso_image_filename);
}

TEST_F(Startup, StandaloneNamesIgnoreTheImageNumber) {
    go_standalone();
    // Set to show that it has no effect: with a client the same number gives vm_image_3.vdi, while
    // the standalone names carry neither an image number nor a slot.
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

TEST_F(Startup, OffsetSeedFollowsTheImageTimeAndTheCurrentTime) {
    // Without the image the time alone seeds it, as an image from the first second would.
    unsigned no_image = checkpoint_offset_seed(4711, 3);
    write_text("vm_image.vdi", "disk");
    // Access and modification time are set alike. A modification time of 1 must give the same seed
    // as a missing image, and 3 must give another, which shows that the file's time really enters
    // the seed.
    struct utimbuf times = {1, 1};
    ASSERT_EQ(0, utime("vm_image.vdi", &times));
    EXPECT_EQ(no_image, checkpoint_offset_seed(4711, 3));
    times = {3, 3};
    ASSERT_EQ(0, utime("vm_image.vdi", &times));
    unsigned seed = checkpoint_offset_seed(4711, 3);
    EXPECT_NE(no_image, seed);
    EXPECT_EQ(seed, checkpoint_offset_seed(4711, 3));
    // Until here the clock has stood still, which is why the repeated call above could return the
    // same seed. One second more must be enough to change it.
    clock.advance(1);
    EXPECT_NE(seed, checkpoint_offset_seed(4711, 3));
}

// A client starts several tasks at once, their images copied in the same second: they differ
// only in their process ids (usually consecutive) and slots, and must not all take their
// first snapshot together.
TEST_F(Startup, JobsStartedTogetherDrawDifferentOffsets) {
    write_text("vm_image.vdi", "disk");
    struct utimbuf times = {1700000000, 1700000000};
    ASSERT_EQ(0, utime("vm_image.vdi", &times));
    EXPECT_NE(checkpoint_offset_for_seed(checkpoint_offset_seed(4711, 0)),
              checkpoint_offset_for_seed(checkpoint_offset_seed(4712, 1)));
    // One task per slot, the process ids in a row, all in one second: the offsets spread over
    // the range as independent draws would (32 draws from 600 values: about one pair alike).
    std::set<int> offsets;
    for (int slot = 0; slot < 32; slot++) {
        offsets.insert(checkpoint_offset_for_seed(checkpoint_offset_seed(20000 + slot, slot)));
    }
    // 32 draws make 496 pairs, and 496 / 600 is about 0.8 expected pairs alike. Asking for 28
    // different offsets leaves room for four repeats, yet fails if the slot and process id barely
    // move the result.
    EXPECT_GE(offsets.size(), 28u);
    // Two clients on one host may both have a slot 0; the process id still tells them apart.
    offsets.clear();
    for (int pid = 20000; pid < 20032; pid++) {
        offsets.insert(checkpoint_offset_for_seed(checkpoint_offset_seed(pid, 0)));
    }
    EXPECT_GE(offsets.size(), 28u);
}

// Each row breaks one thing and names the ending and the log line it must lead to; the last row is
// the healthy host. The version rows mark the boundary from both sides: 4.2.60 and 4.3.0 are
// refused and 4.3.10 is accepted. The refusals for version are the ones that also raise a notice
// to the user.
TEST_F(Startup, HypervisorRefusals) {
    struct CASE {
        std::string version;
        std::string hostinfo;
        bool sandbox, window;
        ENDING ending;
        const char* line;
    };
    const std::string failed = "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
    // Two rows differ in hostinfo alone. Output without a processor count means that VirtualBox
    // cannot be reached. The kernel module warning is sorted as a driver problem even though a
    // processor count follows it, so the warning has to be looked for as well as the count.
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
        // The answers of the previous row repeat without limit and would stay in the script beside
        // the new ones, so they are dropped first.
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
    // Both checks use the same wrapper and the same scripted answers, so standalone mode is the
    // only difference between them. The VM is headless after the first and visible after the
    // second.
    go_standalone();
    EXPECT_FALSE(capture([this] { return check_hypervisor(w); }).ends());
    EXPECT_FALSE(w.vm.headless);
    EXPECT_TRUE(logged(" Detected: Headless Mode Disabled\n"));
}

TEST_F(Startup, SharedDirectoryGetsCopiesButLeavesWhatIsThere) {
    TEMP_DIR host;
    w.vm.enable_shared_directory = true;
    // One file for each case: in.txt is copied, missing.txt has no source, present.txt is already
    // in the directory, and planted.txt is there as a symbolic link to a file outside the slot.
    w.vm.copy_to_shared = {"in.txt", "missing.txt", "present.txt", "planted.txt"};
    write_text("in.txt", "input");
    write_text("present.txt", "new");
    ASSERT_EQ(0, mkdir(SHARED_DIRECTORY, 0755));
    write_text("shared/present.txt", "old");
    // The link's target does not exist. A presence check that follows links would call the name
    // free, and a copy would then create the target outside the slot. The last check of the test
    // makes sure that no such file appeared.
    ASSERT_EQ(0, symlink(host.file("planted.txt").c_str(), "shared/planted.txt"));
    write_text("planted.txt", "slot data");
    // The step returns nothing, so the lambda adds an empty ending just to have its messages
    // collected.
    capture([this] {
        prepare_shared_directory(w.vm);
        return ENDING();
    });
    EXPECT_EQ("input", read_text("shared/in.txt"));
    EXPECT_TRUE(logged(" successfully copied 'in.txt' to the shared directory.\n")) << log;
    EXPECT_TRUE(logged(" failed to copy 'missing.txt' to the shared directory.\n")) << log;
    EXPECT_FALSE(file_present("shared/missing.txt"));
    EXPECT_EQ("old", read_text("shared/present.txt"));
    // A file that is already there is passed over in silence, neither as a copy nor as a failure.
    EXPECT_FALSE(logged("present.txt"));
    EXPECT_FALSE(file_present(host.file("planted.txt")));
}

TEST_F(Startup, SharedDirectoryProblemsAreOnlyLogged) {
    w.vm.enable_shared_directory = true;
    // An ordinary file takes the directory's name, so the directory cannot be made. The step has
    // no result to return: start-up goes on, and the log line is the one trace of the problem.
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
    // The code does not fit a signed int as it stands; the cast gives -2147467259, the form in
    // which the start's result is passed around and compared.
    const int failure = static_cast<int>(0x80004005u);
    // Codes with a meaning of their own decide the ending without the VM log. The general failure
    // code says nothing by itself, so those rows differ in the log text, and the one with no known
    // text falls through to VM_START_FAILED, the only row that expects the full log dump. Giving
    // up does not imply a clean-up: SERVICE_CRASHED finishes the job but leaves the VM alone.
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
    // start_up is not run here, so both names and the version it would have filled in are set by
    // hand.
    w.vm.vm_registered_name = name;
    w.vm.vm_name = name;
    w.vm.virtualbox_version = "7.2.4r170995";
    for (const CASE& c : cases) {
        runner.calls.clear();
        log.clear();
        // With the file removed first, finding it after the call proves that this row's ending
        // wrote it and not an earlier one.
        unlink(CHECKPOINT_FILENAME);
        write_vm_log("00:00:00.1 Process ID: 4711\n" + c.vm_log);
        // Drops the log text still held from the row before, so that the sorting works on the file
        // just written.
        w.vm.vm_log.clear();
        double start = clock.elapsed();
        ENDING ending = capture([&] { return classify_failed_start(w, c.result); });
        EXPECT_EQ(c.ending, ending) << c.result << " " << c.vm_log;
        // The empty text would be found in any log, so rows without an expected line skip the
        // check.
        if (c.line[0]) {
            EXPECT_TRUE(logged(c.line)) << c.result << log;
        }
        EXPECT_EQ(c.cleanup, cleaned_up()) << c.result << " " << c.vm_log;
        EXPECT_EQ(c.dump, logged("VM Execution Log:")) << c.result << " " << c.vm_log;
        // Giving up keeps the checkpoint; trying later first waits five seconds.
        bool gives_up = c.ending.kind == ENDING::FINISH;
        EXPECT_EQ(gives_up, file_present(CHECKPOINT_FILENAME)) << c.result;
        // A clean-up takes five seconds of its own and is subtracted. VT_X_DISABLED: 5 seconds
        // pass, less 5 is 0, so there was no extra wait. CLEANUP_NEEDED: 5 pass with no clean-up,
        // which leaves the 5 second wait. Exact comparison works because the time is virtual.
        EXPECT_EQ(gives_up ? 0.0 : 5.0, clock.elapsed() - start - (c.cleanup ? 5 : 0)) << c.result;
    }
}

TEST_F(Startup, TryingLaterTellsTheClientTheVmProcess) {
    w.vm.vm_pid = 4711;
    // The CPU time carried over from earlier runs has to go out with the process id; were it left
    // out, the client would see the job's CPU time fall back. 12 appears in exponent form in the
    // message.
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
    // The last two rows have the same startvm output and differ in the log line alone, so the two
    // endings can be told apart only by reading the log. In each row that log does not exist until
    // startvm runs.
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
        // The previous row's log lies in this folder and possibly as a copy in the slot. Either
        // one left behind could be read in place of the new log and give the previous row's
        // ending.
        remove_tree(slot.path() + "/" + job_name);
        unlink("VBox.log");
        // The VM object is destroyed and built again in place, which returns it to the state of a
        // first run while w keeps its address. This also loses the init data source from SetUp, so
        // that is set again before start-up needs it.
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
        // The leading line end requires the advice to begin a line of its own rather than turn up
        // inside another message.
        EXPECT_TRUE(logged(std::string("\n") + c.line)) << log;
        EXPECT_EQ(c.ending.kind == ENDING::FINISH, cleaned_up(job_name));
    }
}

TEST_F(Startup, OnlineWaitEndsWithTheVmRunning) {
    w.vm.vm_name = name;
    vm_state = "poweroff";
    // The state changes by itself when the virtual clock reaches 299 seconds, one second before
    // the limit. The wait may notice it up to one poll later, hence the tolerance of 1.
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
    const CASE cases[] = {{"poweroff", 299.5, true}, {"restoring", 0, true}};
    for (const CASE& c : cases) {
        // Each row gets a clock that starts at zero, so the limits below can be compared with
        // elapsed() directly; the scoped object puts the fixture's clock back at the end of the
        // row.
        VIRTUAL_CLOCK local;
        SCOPED_CLOCK scoped(local);
        runner.calls.clear();
        log.clear();
        w.vm.vm_name = name;
        // The previous row may have left this set, and a VM believed to be online would blur what
        // this row tests.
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

// A VM that crashed while it was coming up (restoring a saved state, say) will not come
// online: the wait ends at the poll that sees it, as the loop ends for a crash.
TEST_F(Startup, OnlineWaitEndsAtOnceForACrashedVm) {
    for (const char* state : {"aborted", "aborted-saved", "gurumeditation"}) {
        SCOPED_TRACE(state);
        runner.calls.clear();
        log.clear();
        w.vm.vm_name = name;
        vm_state = "restoring";
        // This test keeps one clock for all rows, so the crash time and the limits are counted
        // from the start of the row.
        double start = clock.elapsed();
        clock.at(start + 3, [this, state] { vm_state = state; });
        EXPECT_EQ(ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194),
                  capture([this] { return wait_for_online(w); }));
        // Seen within a second, then cleaned up (5 s) as the loop does.
        EXPECT_LT(clock.elapsed() - start, 3 + 1 + 5 + 1);
        EXPECT_TRUE(logged(" VM Premature Shutdown Detected.\n")) << log;
        EXPECT_TRUE(logged("VM Execution Log:"));
        EXPECT_TRUE(cleaned_up());
        // The crash must be reported as such, not run into the 300 second limit and be taken for a
        // slow start.
        EXPECT_FALSE(logged("failed to enter an online state"));
    }
}

// While the VM restores, the client is still heard: each request is handled as the loop
// handles it, within a second of the runtime noticing it.
TEST_F(Startup, OnlineWaitHandlesTheClientsRequestsAndAStopSignal) {
    struct CASE {
        const char* what;
        std::function<void()> request;
        ENDING ending;
        bool cleanup;
        const char* line;  // "" for none
    };
    // The requests are set directly as the runtime would set them, and the signal handler is
    // called as a plain function, so no real signal is sent. All four power the VM off, but abort
    // alone removes it, since the other three endings expect the job to come back.
    const CASE cases[] = {
        {"quit", [] { zelto_status.quit_requested = 1; },
         ENDING::temporary_exit(ENDING_CLASS::QUIT, 86400, nullptr), false, ""},
        {"client lost", [] { zelto_status.heartbeat_lost = 1; },
         ENDING::temporary_exit(ENDING_CLASS::CLIENT_LOST, 86400, nullptr), false, ""},
        {"abort", [] { zelto_status.abort_requested = 1; },
         ENDING::finish(ENDING_CLASS::ABORTED, 194), true, ""},
        {"SIGTERM", [] { stop_signal_handler(SIGTERM); },
         temporary(ENDING_CLASS::SIGNAL, "Stopped by SIGTERM."), false,
         " Received SIGTERM: powering off the VM; the job will be restarted later.\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        runner.calls.clear();
        log.clear();
        // The flags set by the previous row would end the next wait at once. The old client memory
        // is let go first, then the runtime is reset, and the client is attached last so that the
        // reset does not undo it.
        zelto_runtime::app_client_shm = nullptr;
        zelto_runtime::reset_for_test();
        attach_client();
        reset_stop_signal_for_test();
        w.vm.vm_name = name;
        vm_state = "restoring";
        double start = clock.elapsed();
        clock.at(start + 10, c.request);
        EXPECT_EQ(c.ending, capture([this] { return wait_for_online(w); }));
        // The request comes after 10 seconds; 1.5 covers the runtime noticing it and the next
        // poll, and the abort row adds the 5 seconds of its clean-up.
        EXPECT_LT(clock.elapsed() - start, 10 + 1.5 + (c.cleanup ? 5 : 0));
        EXPECT_TRUE(powered_off());
        EXPECT_EQ(c.cleanup, cleaned_up());
        if (c.line[0]) {
            EXPECT_TRUE(logged(c.line)) << log;
        }
    }
}

// A start that VirtualBox never answered is no verdict on the job: what may have started is
// powered off and the job is tried later with its VM and image, as when the state polls go
// unanswered in the loop.
TEST_F(Startup, StartThatTimedOutIsUnmanageableAndKeepsTheVm) {
    w.vm.vm_registered_name = name;
    w.vm.vm_name = name;
    // The command went unanswered but the VM did come up, the case in which skipping the power-off
    // would leave a VM running with nobody watching it.
    vm_state = "running";
    ENDING ending = capture([this] { return classify_failed_start(w, ERR_TIMEOUT); });
    EXPECT_EQ(temporary(ENDING_CLASS::UNMANAGEABLE, "VM job unmanageable, restarting later."),
              ending);
    EXPECT_TRUE(logged(" ERROR: VirtualBox did not answer in time while the VM was being "
                       "started, rescheduling task for a later time.\n"))
        << log;
    EXPECT_TRUE(powered_off());
    EXPECT_FALSE(cleaned_up());
    EXPECT_TRUE(runner.calls_of("closemedium").empty());
}

// A version query stopped at its limit is not tried five more times: one limit, then the
// same ending as above.
TEST_F(Startup, VersionQueryThatTimedOutIsUnmanageableAtTheFirstLimit) {
    // status is the runner's own outcome of the call, here the time-out, as opposed to the
    // exit_status of a command that did finish.
    runner.expect({"--version"}, "", -1).result.status = ERR_TIMEOUT;
    EXPECT_EQ(temporary(ENDING_CLASS::UNMANAGEABLE, "VM job unmanageable, restarting later."),
              capture([this] { return check_hypervisor(w); }));
    EXPECT_EQ(1, runner.count({"--version"}));
    EXPECT_TRUE(runner.calls_of("list").empty());
    EXPECT_TRUE(logged(" ERROR: VirtualBox did not answer in time to the version query,")) << log;
    EXPECT_FALSE(logged("Could not detect VM Hypervisor"));
}

// Before VirtualBox is asked anything: a slot that cannot be written (here one that was
// removed under the job) is said in one line and retried later.
TEST_F(Startup, SlotThatCannotBeWrittenEndsBeforeVirtualBoxIsAsked) {
    std::string gone = slot.file("gone");
    // The process stays in a directory that has been removed, where creating a file fails with "No
    // such file or directory". Unlike withdrawn write permission, this also stops a privileged
    // account.
    ASSERT_EQ(0, mkdir(gone.c_str(), 0755));
    ASSERT_EQ(0, chdir(gone.c_str()));
    ASSERT_EQ(0, rmdir(gone.c_str()));
    ENDING ending = start();
    // Back to the slot before the checks: a failing check or the tear-down would otherwise run in
    // a directory that is gone.
    ASSERT_EQ(0, chdir(slot.path().c_str()));
    EXPECT_EQ(temporary(ENDING_CLASS::SLOT_NOT_WRITABLE, "Slot directory is not writable."),
              ending);
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(logged(" Cannot create files in the slot directory ")) << log;
    EXPECT_TRUE(logged("(No such file or directory): the account that runs the job must be able "
                       "to write there. The job will be retried later.\n"))
        << log;
}

// A stop signal before the VM exists: the run ends at the next step, VirtualBox asked nothing
// more and nothing registered.
TEST_F(Startup, StopSignalBeforeTheVmExistsEndsTheRunWithNothingRegistered) {
    script_virtualbox();
    script_new_vm();
    write_job();
    // The version answer is already scripted, so the signal is hung on that entry. It arrives
    // while the first command is under way; hostinfo is scripted too, and that it is not asked for
    // shows that the stop is noticed between the two.
    for (SCRIPTED_VBOX_RUNNER::ENTRY& e : runner.entries) {
        if (e.args == std::vector<std::string>{"--version"}) {
            e.effect = [] { stop_signal_handler(SIGHUP); };
        }
    }
    EXPECT_EQ(temporary(ENDING_CLASS::SIGNAL, "Stopped by SIGHUP."), start());
    EXPECT_TRUE(logged(" Received SIGHUP: the job will be restarted later.\n")) << log;
    EXPECT_EQ(1, runner.count({"--version"}));
    EXPECT_TRUE(runner.calls_of("list").empty());
    EXPECT_TRUE(runner.calls_of("showvminfo").empty());
    EXPECT_TRUE(runner.calls_of("createvm").empty());
}

// A stop during the VM's creation ends it at the step under way, and the half-made VM is
// removed again (its disk kept), so that the next run does not re-use it as it is.
TEST_F(Startup, StopSignalDuringCreationRemovesTheHalfMadeVmAndKeepsItsDisk) {
    script_virtualbox();
    script_new_vm();
    write_job();
    // The signal arrives during one of the first settings, before any disk is attached. The VM
    // that "unregistervm --delete" removes therefore has no disk in it.
    runner.expect(vm_args("modifyvm --memory 512", job_name), "", 1).effect = [] {
        stop_signal_handler(SIGTERM);
    };
    EXPECT_EQ(temporary(ENDING_CLASS::SIGNAL, "Stopped by SIGTERM."), start());
    EXPECT_EQ(1, runner.count(vm_args("modifyvm --memory 512", job_name)));
    EXPECT_TRUE(runner.calls_of("startvm").empty());
    EXPECT_TRUE(runner.calls_of("storageattach").empty());
    EXPECT_EQ(1, runner.count({"unregistervm", job_name, "--delete"}));
    // Closing the medium is allowed, as it merely makes VirtualBox forget the image. With --delete
    // the image file itself would go, and the next run would have no disk to start from.
    for (const std::vector<std::string>& c : runner.calls_of("closemedium")) {
        EXPECT_EQ(c.end(), std::find(c.begin(), c.end(), "--delete")) << c[1];
    }
    EXPECT_TRUE(logged(" Received SIGTERM: the job will be restarted later.\n")) << log;
}

// The tests' way to make an unanswered command end within seconds; it can only shorten.
TEST_F(Startup, TimeLimitsFromTheEnvironmentOnlyShorten) {
    // A pair is taken number by number: "60,30" keeps the first limit and lowers the second.
    // Larger, zero, negative and unreadable numbers leave 60 and 600 in place. A single number
    // without a comma changes nothing, not even the query limit.
    struct CASE {
        const char* value;  // null: unset
        double query, command;
    } cases[] = {{nullptr, 60, 600},   {"3,4", 3, 4},       {"120,900", 60, 600},
                 {"0,-5", 60, 600},     {"five,six", 60, 600}, {"2", 60, 600},
                 {"60,30", 60, 30}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // Limits can only go down, so one object for all rows would keep the 3 and 4 of the second
        // row and fail the later ones.
        VBOX_VM fresh(&runner);
        if (c.value) {
            setenv(TIME_LIMITS_VARIABLE, c.value, 1);
        } else {
            unsetenv(TIME_LIMITS_VARIABLE);
        }
        lower_time_limits_from_environment(fresh);
        EXPECT_EQ(c.query, fresh.query_time_limit);
        EXPECT_EQ(c.command, fresh.command_time_limit);
    }
    unsetenv(TIME_LIMITS_VARIABLE);
}

TEST_F(Startup, UsedUpDurationReturns197BeforeTheVmIsTouched) {
    script_virtualbox();
    write_job("<job_duration>3600</job_duration>\n");
    // The first number is the elapsed time: 4000 seconds against a job duration of 3600. The run
    // must read the checkpoint before it looks at the VM, and the restored 4000 must stay in
    // elapsed_time.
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
    // A directory under the checkpoint's name gives an error other than "no such file". The two
    // must be kept apart: a missing checkpoint means a new job, while treating this one as missing
    // would begin again from zero.
    ASSERT_EQ(0, mkdir(CHECKPOINT_FILENAME, 0755));
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_UNREADABLE, 86400,
                                     "Checkpoint file could not be read."),
              start());
    EXPECT_TRUE(logged(" Can't read checkpoint file: open failed (Is a directory). The file is left "
                       "as it is.\n"))
        << log;
    EXPECT_EQ(1, runner.count({"--version"}));
    EXPECT_EQ(1, runner.count({"list", "hostinfo"}));
    // Besides the two queries counted above there may be no other call, so the VM is untouched.
    EXPECT_EQ(2u, runner.calls.size());
    EXPECT_TRUE(is_dir(CHECKPOINT_FILENAME));
    EXPECT_EQ(0, elapsed_time);
}

TEST_F(Startup, MissingJobFileFinishesWithItsCode) {
    // No write_job here. VirtualBox is scripted as healthy so that the absent job file is the one
    // reason left for the ending.
    script_virtualbox();
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::BAD_JOB_DESCRIPTION, ERR_FOPEN), start());
    EXPECT_TRUE(logged(" can't parse job file: -108\n")) << log;
}

TEST_F(Startup, WholeSequenceHandsOverToTheLoop) {
    script_virtualbox();
    // script_new_vm is not called, so VirtualBox already knows the VM and start-up takes it as it
    // is, without creating it.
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
    // A new job writes a checkpoint of zeros during start-up, before the loop has taken any
    // snapshot.
    EXPECT_EQ("0.000000 0.000000 0 0\n", read_text(CHECKPOINT_FILENAME));
    std::string status = take(block.app_status);
    EXPECT_NE(std::string::npos, status.find("<other_pid>4711</other_pid>")) << status;
}

TEST_F(Startup, ResumedJobRestoresItsSnapshotAndElapsedTime) {
    script_virtualbox();
    vm_state = "poweroff";
    script_start("", "");
    write_job();
    // Elapsed time, CPU time and two host ports; the second port must return as rd_host_port. The
    // file must read the same after start-up, which shows that resuming does not reset the
    // recorded progress.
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
    // The first row changes the controller through the job file, and that value turns up in the
    // expected --add argument. The second uses the plain job; its empty string after --setuuid is
    // an argument in its own right and has to be passed on.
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
        // The refusal repeats without limit, because the step is tried six times, the first
        // attempt and five more, before start-up gives up. The exit status differs between the
        // rows so that the log check at the end proves the real one was reported.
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
    // Set on the VM directly, as the command line is not parsed here. The run still ends with
    // finish, the kind of ending that elsewhere removes the VM, so the checks below look for each
    // sort of removal: unregistering, closing media and taking the controller away.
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
