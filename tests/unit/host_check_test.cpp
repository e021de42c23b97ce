// havrel --check on the VirtualBox simulator (sim/): each condition a volunteer's host can be
// in, through the simulator's faults and the seams for the kernel's files and the free space,
// with its verdict and exit status; and that the check leaves nothing behind.
#include "host_check.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "sim_home.h"
#include "test_support.h"

namespace {

// These three processor tables cover the cases the hardware virtualisation check tells apart: vmx,
// svm and neither. CPU_PLAIN lists vmxnet on purpose. A plain substring search for "vmx" would
// match it and report OK, so the tests that expect WARN or FAIL with this table also hold the
// check to matching whole flags.
const char* const CPU_VMX = "processor\t: 0\nflags\t\t: fpu vme de pse tsc msr vmx sse2\n";
const char* const CPU_SVM = "processor\t: 0\nflags\t\t: fpu svm lm\n";
const char* const CPU_PLAIN = "processor\t: 0\nflags\t\t: fpu vme de pse tsc msr sse2 vmxnet\n";
// VirtualBox's own modules, which must not count as another hypervisor: with this list the "other
// hypervisors" check has to say OK.
const char* const MODULES_PLAIN = "vboxdrv 520192 2 vboxnetadp,vboxnetflt, Live 0x0\n";
const char* const MODULES_KVM =
    "kvm_intel 487424 0 - Live 0x0\nkvm 1404928 1 kvm_intel, Live 0x0\n";
// MemFree and MemAvailable differ so that a test can tell which one was read: 8000000 / 1024 gives
// 7812 MB, while 1000000 / 1024 would give 976 MB. The "too much memory" case expects 7812 in the
// message.
const char* const MEMINFO =
    "MemTotal:       16303092 kB\nMemFree:   1000000 kB\n"
    "MemAvailable:   8000000 kB\n";  // 7812 MB available

// What fake_free_space answers. The function has no parameter to carry state, so a test sets these
// globals instead; SetUp resets them before each test and the table-driven test before each case.
uint64_t free_bytes = 0;
int free_error = 0;
// Takes the place of the real query through options.free_space. The path is ignored, and the
// return value is 0 or an errno value such as EIO, which the check must report as a warning.
int fake_free_space(const std::string&, uint64_t& available) {
    available = free_bytes;
    return free_error;
}

// A host on which the check passes: a private tree with its own proc files, a slot holding an
// image and a job, an empty temporary directory and an empty working directory. A test breaks one
// thing and calls check(). Paths, TMPDIR and the working directory belong to the whole process, so
// TearDown has to put back what SetUp changed.
class HostCheck : public ::testing::Test {
  public:
    // The directories come first because the writes below go into them, and root has to exist
    // before root/proc. Each mkdir is asserted, since a fatal failure here makes GoogleTest skip
    // the test body.
    void SetUp() override {
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        ASSERT_EQ(0, mkdir((root + "/proc").c_str(), 0755));
        ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
        ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
        ASSERT_EQ(0, mkdir(work.c_str(), 0755));
        set_host(CPU_VMX, MODULES_PLAIN);
        write_text(root + "/proc/meminfo", MEMINFO);
        // 3000 bytes is a figure the free space cases rely on: the image and one snapshot of it
        // need 6000.
        write_text(slot + "/vm_image.vdi", std::string(3000, 'x'));
        write_job("<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>");
        options.job_path = slot + "/vbox_job.xml";
        options.slot_dir = slot;
        options.root = root;
        options.free_space = fake_free_space;
        // 1 TiB, far above the 6000 bytes needed, so free space does not matter unless a test
        // lowers it.
        free_bytes = 1ull << 40;
        free_error = 0;
        // Copied into a string before setenv, because the pointer getenv returned may not stay
        // valid once the variable changes. An empty string stands for "was not set", which
        // TearDown answers with unsetenv.
        old_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", tmp.c_str(), 1);
        ASSERT_TRUE(getcwd(old_cwd, sizeof(old_cwd)));
        // The working directory moves to an empty one of its own, so that a file dropped there
        // shows up in LeavesNothingBehindAndCreatesNoVm. The old one has to be read before this.
        ASSERT_EQ(0, chdir(work.c_str()));
    }
    void TearDown() override {
        if (old_tmpdir.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        }
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // work directory by the time dir is destroyed.
        EXPECT_EQ(0, chdir(old_cwd));
    }
    void set_host(const char* cpuinfo, const char* modules) {
        write_text(root + "/proc/cpuinfo", cpuinfo);
        write_text(root + "/proc/modules", modules);
    }
    // Wraps the given elements in a vbox_job root and replaces the previous job file whole. Tests
    // that need another root element, such as soft_link, call write_text themselves.
    void write_job(const std::string& inner) {
        write_text(slot + "/vbox_job.xml", "<vbox_job>\n" + inner + "\n</vbox_job>\n");
    }
    // Runs the check with the current options and keeps the printed report in text, where
    // assertions look for the verdict line and failure messages show it. A second call overwrites
    // text, so look at it before checking again.
    HOST_CHECK_REPORT check() {
        HOST_CHECK_REPORT r = run_host_check(options);
        text = r.text();
        return r;
    }
    // The verdict of the named check, "missing" when the report has none.
    std::string verdict(const HOST_CHECK_REPORT& r, const std::string& name) {
        const CHECK_RESULT* c = r.find(name);
        if (!c) return "missing";
        return c->verdict == CHECK_RESULT::OK     ? "OK"
               : c->verdict == CHECK_RESULT::WARN ? "WARN"
                                                  : "FAIL";
    }

    // Declaration order matters from here on: members are initialised top to bottom, so dir must
    // precede sim and the paths made from it, and clock must precede installed, which refers to
    // it. Destruction runs the other way round.
    TEMP_DIR dir;
    SIM_HOME sim{dir.path()};
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed{clock};
    std::string root = dir.file("root"), slot = dir.file("slot"), tmp = dir.file("tmp"),
                work = dir.file("work");
    HOST_CHECK_OPTIONS options;
    std::string text;
    std::string old_tmpdir;
    char old_cwd[4096];
};

}  // namespace

TEST_F(HostCheck, HealthyHostAndJobPassEveryCheck) {
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status()) << text;
    // This loop alone would pass on an empty report; the list of names below proves that the
    // checks were in fact made.
    for (const CHECK_RESULT& c : r.results) {
        EXPECT_EQ(CHECK_RESULT::OK, c.verdict) << c.line();
    }
    for (const char* name :
         {"VBoxManage", "VirtualBox version", "VirtualBox host information",
          "VirtualBox kernel driver", "hardware virtualisation", "other hypervisors",
          "job description", "required tags", "OS type", "slot directory", "disk image",
          "free space", "memory"}) {
        EXPECT_EQ("OK", verdict(r, name)) << name << "\n" << text;
    }
    EXPECT_NE(std::string::npos, r.find("VBoxManage")->saw.find("/VBoxManage")) << text;
    EXPECT_EQ("7.2.4r170995", r.find("VirtualBox version")->saw);
    EXPECT_EQ("vmx in /proc/cpuinfo", r.find("hardware virtualisation")->saw);
    EXPECT_EQ("Linux26", r.find("OS type")->saw);
    // The full stop straight after "here" matters: with warnings a count in brackets would stand
    // between them, as in "(1 warning).".
    EXPECT_NE(std::string::npos, text.find("\nVerdict: this job can run here.\n")) << text;
    // No extension pack is needed without remote desktop.
    EXPECT_EQ("missing", verdict(r, "extension pack"));
}

TEST_F(HostCheck, EachFaultGivesItsVerdictAndExitStatus) {
    // One row of the table: how to spoil the healthy host, which check must notice, and what the
    // report and exit status must then be. arrange receives the fixture, so the lambdas need no
    // captures.
    struct CASE {
        const char* what;
        std::function<void(HostCheck&)> arrange;
        const char* check;    // the check that reports it
        const char* verdict;  // OK, WARN, FAIL
        const char* seen;     // part of what it saw or of what to do
        int exit_status;
    };
    // A FAIL goes with CHECK_EXIT_FAILED, while a WARN still leaves CHECK_EXIT_CAN_RUN. The two
    // free space rows sit on either side of the limit: image 3000 plus snapshot 3000 is 6000, so
    // 5999 bytes fail and exactly 6000 pass.
    const CASE cases[] = {
        {"no VBoxManage", [](HostCheck& t) { setenv("PATH", t.tmp.c_str(), 1); }, "VBoxManage",
         "FAIL", "not found on the search path", CHECK_EXIT_FAILED},
        {"no HOME", [](HostCheck&) { unsetenv("HOME"); }, "VirtualBox home", "FAIL",
         "HOME is not set", CHECK_EXIT_FAILED},
        {"old version", [](HostCheck& t) { t.sim.add_fault("version 4.3.0r91033"); },
         "VirtualBox version", "FAIL", "Incompatible version of VirtualBox detected.",
         CHECK_EXIT_FAILED},
        {"driver missing", [](HostCheck& t) { t.sim.add_fault("driver-warning vendor"); },
         "VirtualBox kernel driver", "FAIL", "Please update/recompile VirtualBox kernel drivers.",
         CHECK_EXIT_FAILED},
        {"host not described", [](HostCheck& t) { t.sim.add_fault("hostinfo no-processor-count"); },
         "VirtualBox host information", "FAIL", "Communication with VM Hypervisor failed.",
         CHECK_EXIT_FAILED},
        {"no vmx or svm, 32-bit guest", [](HostCheck& t) { t.set_host(CPU_PLAIN, MODULES_PLAIN); },
         "hardware virtualisation", "WARN", "a 32-bit guest runs slower", CHECK_EXIT_CAN_RUN},
        {"no vmx or svm, 64-bit guest",
         [](HostCheck& t) {
             // The same processor as in the row before; the 64-bit OS type is what turns the
             // warning into a failure.
             t.set_host(CPU_PLAIN, MODULES_PLAIN);
             t.write_job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>");
         },
         "hardware virtualisation", "FAIL", "64-bit guest (Ubuntu_64) cannot run",
         CHECK_EXIT_FAILED},
        {"svm", [](HostCheck& t) { t.set_host(CPU_SVM, MODULES_PLAIN); }, "hardware virtualisation",
         "OK", "svm in /proc/cpuinfo", CHECK_EXIT_CAN_RUN},
        {"kvm loaded", [](HostCheck& t) { t.set_host(CPU_VMX, MODULES_KVM); }, "other hypervisors",
         "WARN",
         "kvm_intel loaded: VirtualBox may fail to start a VM that uses hardware "
         "virtualisation (VERR_VMX_IN_VMX_ROOT_MODE or VERR_SVM_IN_USE)",
         CHECK_EXIT_CAN_RUN},
        {"missing image", [](HostCheck& t) { unlink((t.slot + "/vm_image.vdi").c_str()); },
         "disk image", "FAIL", "vm_image.vdi is not in ", CHECK_EXIT_FAILED},
        {"too little room", [](HostCheck&) { free_bytes = 5999; }, "free space", "FAIL",
         "the image and one snapshot of it need", CHECK_EXIT_FAILED},
        {"just enough room", [](HostCheck&) { free_bytes = 6000; }, "free space", "OK", "MB free",
         CHECK_EXIT_CAN_RUN},
        {"free space unknown", [](HostCheck&) { free_error = EIO; }, "free space", "WARN",
         "can't read the free space", CHECK_EXIT_CAN_RUN},
        {"too much memory",
         [](HostCheck& t) {
             // 9000 MB is more than the 7812 MB available but less than the host's total of about
             // 15920 MB, so this row also shows that the comparison is with the memory available
             // now.
             t.write_job("<os_name>Linux26</os_name><memory_size_mb>9000</memory_size_mb>");
         },
         "memory", "WARN", "the VM wants 9000 MB, the host has 7812 MB free now",
         CHECK_EXIT_CAN_RUN},
        {"tags missing", [](HostCheck& t) { t.write_job("<job_duration>60</job_duration>"); },
         "required tags", "FAIL", "missing os_name, memory_size_mb", CHECK_EXIT_FAILED},
        {"not a number",
         [](HostCheck& t) {
             // The required tags are present and valid, so what is wrong with this job is the
             // duration that is not a number.
             t.write_job("<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
                         "<job_duration>an hour</job_duration>");
         },
         "job settings", "FAIL", "<job_duration>", CHECK_EXIT_FAILED},
        {"misspelt OS type",
         [](HostCheck& t) {
             t.write_job("<os_name>Ubuntu64</os_name><memory_size_mb>512</memory_size_mb>");
         },
         "OS type", "FAIL",
         "Ubuntu64 is no guest OS type of VirtualBox 7.2.4r170995 (VBoxManage list ostypes); "
         "the closest: Ubuntu, Ubuntu_64, Ubuntu22_LTS_64",
         CHECK_EXIT_FAILED},
        {"misspelt OS type, five-line listing",
         [](HostCheck& t) {
             // The older version's list has no Ubuntu22_LTS_64, so two suggestions remain where
             // the row before has three. Matching up to ". To do: ", which line() puts right after
             // what was seen, proves the list of suggestions ends there.
             t.sim.add_fault("version 6.1.26r145957");
             t.write_job("<os_name>Ubuntu64</os_name><memory_size_mb>512</memory_size_mb>");
         },
         "OS type", "FAIL", "; the closest: Ubuntu, Ubuntu_64. To do: ", CHECK_EXIT_FAILED},
        {"OS type in another case",
         [](HostCheck& t) {
             // Names are compared with regard to case, so linux26 is refused, yet the suggestion
             // still has to find Linux26.
             t.write_job("<os_name>linux26</os_name><memory_size_mb>512</memory_size_mb>");
         },
         "OS type", "FAIL", "the closest: Linux26. To do: ", CHECK_EXIT_FAILED},
        {"OS type of a later release",
         [](HostCheck& t) {
             t.sim.add_fault("version 6.1.26r145957");
             // The verdict must follow the list of the VirtualBox that is installed, and the
             // message must name that version.
             t.write_job("<os_name>Debian12_64</os_name><memory_size_mb>512</memory_size_mb>");
         },
         "OS type", "FAIL", "Debian12_64 is no guest OS type of VirtualBox 6.1.26r145957",
         CHECK_EXIT_FAILED},
        {"OS type list fails",
         [](HostCheck& t) { t.sim.add_fault("fail list/ostypes * service"); }, "OS type", "WARN",
         "VBoxManage list ostypes failed", CHECK_EXIT_CAN_RUN},
        {"unknown tag",
         [](HostCheck& t) {
             // The misspelling is the point of this row; correcting it would remove the unknown
             // tag.
             t.write_job("<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
                         "<enable_netwrok>1</enable_netwrok>");
         },
         "unknown tag", "WARN", "<enable_netwrok> is no setting havrel knows; it is skipped",
         CHECK_EXIT_CAN_RUN},
        {"malformed job", [](HostCheck& t) { write_text(t.slot + "/vbox_job.xml", "<job>"); },
         "job description", "FAIL", "can't parse job file: -112", CHECK_EXIT_FAILED},
        {"no job file", [](HostCheck& t) { t.options.job_path = t.slot + "/nothing.xml"; },
         "job description", "FAIL", "can't parse job file: -108", CHECK_EXIT_FAILED},
        {"no slot", [](HostCheck& t) { t.options.slot_dir = t.slot + "/nowhere"; },
         "slot directory", "FAIL", "is not a directory", CHECK_EXIT_FAILED},
        {"remote desktop without the pack",
         [](HostCheck& t) {
             // An empty element is enough to switch the setting on. Without the pack the job can
             // still run, just without remote desktop, hence a warning.
             t.write_job(
                 "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
                 "<enable_remotedesktop/>");
         },
         "extension pack", "WARN",
         "Required extension pack not installed, remote desktop not enabled.", CHECK_EXIT_CAN_RUN},
        {"remote desktop with the pack",
         [](HostCheck& t) {
             // The row before ran without this line and found no pack, so the pack has to be asked
             // for explicitly.
             t.sim.add_fault("extpack present");
             t.write_job(
                 "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
                 "<enable_remotedesktop/>");
         },
         "extension pack", "OK", "installed", CHECK_EXIT_CAN_RUN},
    };
    // Two rows change PATH or HOME for the whole process, so both are saved before the loop. The
    // values are copied because the pointers from getenv may go stale; home_set is used later just
    // to tell whether HOME was set at all.
    std::string path = getenv("PATH");
    const char* home_set = getenv("HOME");
    std::string home = home_set ? home_set : "";
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the healthy host before each row, so that rows do not depend on their order:
        // faults, proc files, image (one row deletes it), job, paths and free space. A row that
        // changes anything else needs its reset added here.
        sim.set_faults("");
        set_host(CPU_VMX, MODULES_PLAIN);
        write_text(slot + "/vm_image.vdi", std::string(3000, 'x'));
        write_job("<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>");
        options.job_path = slot + "/vbox_job.xml";
        options.slot_dir = slot;
        free_bytes = 1ull << 40;
        free_error = 0;
        setenv("PATH", path.c_str(), 1);

        // Runs after the reset, or the reset would undo it.
        c.arrange(*this);
        HOST_CHECK_REPORT r = check();
        // Restored as soon as the check is over, because the rows that follow need VBoxManage on
        // the search path and a HOME.
        setenv("PATH", path.c_str(), 1);
        if (home_set) setenv("HOME", home.c_str(), 1);
        EXPECT_EQ(c.verdict, verdict(r, c.check)) << text;
        const CHECK_RESULT* found = r.find(c.check);
        // An absent check has already failed the comparison above as "missing"; this guard keeps
        // the test from dereferencing null and lets the remaining rows run.
        if (found) {
            EXPECT_NE(std::string::npos, found->line().find(c.seen)) << found->line();
        }
        EXPECT_EQ(c.exit_status, r.exit_status()) << text;
        // Whatever is not OK says what to do.
        for (const CHECK_RESULT& each : r.results) {
            // The comparison works both ways: a result that is OK must also carry no advice.
            EXPECT_EQ(each.verdict == CHECK_RESULT::OK, each.todo.empty()) << each.line();
        }
        // The passing text stops before the punctuation because rows with warnings have a count
        // there. Any status other than 0 means the job cannot run.
        const char* verdict_line = c.exit_status ? "\nVerdict: this job cannot run here ("
                                                 : "\nVerdict: this job can run here";
        EXPECT_NE(std::string::npos, text.find(verdict_line)) << text;
    }
}

TEST_F(HostCheck, WithoutAJobOnlyTheHostIsChecked) {
    options.job_path.clear();
    // With no job there is no guest known to be 64-bit, so a processor without vmx or svm gives a
    // warning and not a failure.
    set_host(CPU_PLAIN, MODULES_PLAIN);
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status()) << text;
    EXPECT_EQ("WARN", verdict(r, "hardware virtualisation"));
    EXPECT_EQ("missing", verdict(r, "job description"));
    EXPECT_EQ("missing", verdict(r, "disk image"));
    // The wording changes from "this job" to "VM jobs" when no job was given.
    EXPECT_NE(std::string::npos, text.find("\nVerdict: VM jobs can run here (1 warning).\n"))
        << text;
}

// An unknown element is one line of the report, however often it comes, and no log line.
TEST_F(HostCheck, UnknownTagIsOneLine) {
    // The same unknown element twice, once with a value and once empty, must be merged into one
    // line.
    write_job("<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
              "<foo>1</foo>\n<foo/>\n");
    // Declared ahead of the capture so that it outlives it; GetCapturedStderr has to be reached to
    // end the capture, so nothing between may return early.
    HOST_CHECK_REPORT r;
    ::testing::internal::CaptureStderr();
    r = check();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Gathers every result that is not OK, so the comparison below also rules out any other
    // warning.
    std::vector<std::string> unknown;
    for (const CHECK_RESULT& c : r.results) {
        if (c.verdict != CHECK_RESULT::OK) unknown.push_back(c.line());
    }
    EXPECT_EQ((std::vector<std::string>{
                  "WARN  unknown tag: <foo> is no setting havrel knows; it is skipped. To do: check "
                  "its spelling against the tags of havrel(1) or docs/job-description.md"}),
              unknown)
        << text;
    EXPECT_EQ(std::string::npos, err.find("unexpected")) << err;
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status());
}

// --slot without --job: the slot's own checks, and no job's.
TEST_F(HostCheck, SlotAloneIsCheckedWithoutAJob) {
    options.job_path.clear();
    // slot_dir alone does not ask for the slot's checks: SetUp fills it in too, and
    // WithoutAJobOnlyTheHostIsChecked still finds no disk image check. This flag does.
    options.slot_given = true;
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ("OK", verdict(r, "slot directory")) << text;
    // The size is in whole megabytes, so the 3000-byte image shows as 0 MB.
    EXPECT_EQ("vm_image.vdi, 0 MB", r.find("disk image")->saw);
    EXPECT_EQ("OK", verdict(r, "free space")) << text;
    EXPECT_EQ("missing", verdict(r, "job description"));
    EXPECT_EQ("missing", verdict(r, "OS type"));
    EXPECT_EQ("missing", verdict(r, "memory"));
    EXPECT_NE(std::string::npos, text.find("\nVerdict: VM jobs can run here.\n")) << text;

    unlink((slot + "/vm_image.vdi").c_str());
    r = check();
    EXPECT_EQ("FAIL", verdict(r, "disk image")) << text;
    EXPECT_EQ(CHECK_EXIT_FAILED, r.exit_status());
    // When the slot itself is not there, the disk image is not looked for, so the report has one
    // failure for it and not two.
    options.slot_dir = slot + "/nowhere";
    r = check();
    EXPECT_EQ("FAIL", verdict(r, "slot directory")) << text;
    EXPECT_EQ("missing", verdict(r, "disk image"));
}

TEST_F(HostCheck, VmImageNumberNamesTheDiskImage) {
    // With 3 the image is vm_image_3.vdi. SetUp's vm_image.vdi is still in the slot, so the
    // failure below shows that the check does not fall back to it.
    options.vm_image_number = 3;
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ("FAIL", verdict(r, "disk image")) << text;
    EXPECT_NE(std::string::npos, r.find("disk image")->saw.find("vm_image_3.vdi is not in ")) << text;
    write_text(slot + "/vm_image_3.vdi", std::string(3000, 'y'));
    r = check();
    EXPECT_EQ("OK", verdict(r, "disk image")) << text;
    // Position 0 means the text starts with the file name.
    EXPECT_EQ(0u, r.find("disk image")->saw.find("vm_image_3.vdi, ")) << text;
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status()) << text;
}

// A VirtualBox that never answers: the query that hangs is stopped at the check's limit, run
// once, and is the one line that says so; VirtualBox is asked nothing after it.
TEST_F(HostCheck, UnansweredQueryIsOneFailureAndTheLastQuestion) {
    struct CASE {
        const char* fault;
        const char* check;
        const char* query;  // the hanging run's arguments after -q
    };
    const CASE cases[] = {
        {"fail --version * hang 100", "VirtualBox version", "--version"},
        {"fail list/hostinfo * hang 100", "VirtualBox host information", "list hostinfo"},
        {"fail list/ostypes * hang 100", "OS type", "list ostypes"},
    };
    // Every query has this limit: long enough that one that answers does so within it on a
    // loaded machine.
    options.query_limit = 1.5;
    // Remote desktop is requested so that the extension pack would normally be checked; otherwise
    // its absence at the end of the loop would prove nothing.
    write_job("<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
              "<enable_remotedesktop/>");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.fault);
        sim.set_faults(std::string(c.fault) + "\n");
        // The simulator's log carries on from case to case, so the runs of this case are those
        // from this index on.
        size_t runs_before = sim.argv_log().size();
        HOST_CHECK_REPORT r;
        ::testing::internal::CaptureStderr();
        // What the check writes to stderr is captured and dropped. GoogleTest allows one capture
        // at a time, so it must be closed before the next pass opens another.
        r = check();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(CHECK_EXIT_FAILED, r.exit_status()) << text;
        int failures = 0;
        for (const CHECK_RESULT& each : r.results) {
            if (each.verdict == CHECK_RESULT::FAIL) failures++;
        }
        EXPECT_EQ(1, failures) << text;
        // Fatal, because the next statement dereferences the result of find.
        ASSERT_EQ("FAIL", verdict(r, c.check)) << text;
        EXPECT_EQ(std::string("VirtualBox does not answer: VBoxManage ") + c.query +
                      " did not finish within 1.5 seconds",
                  r.find(c.check)->saw);
        std::vector<std::vector<std::string>> runs = sim.argv_log();
        // Fatal too: runs.back() needs at least one entry, and that entry must belong to this
        // case.
        ASSERT_GT(runs.size(), runs_before);
        std::string last;
        // Joins the arguments with spaces, leaving out the first, so that "list" and "hostinfo"
        // become "list hostinfo" and compare with c.query.
        for (size_t i = 1; i < runs.back().size(); i++) last += (last.empty() ? "" : " ") + runs.back()[i];
        EXPECT_EQ(c.query, last) << "asked after the query that went unanswered";
        // Counts the runs of the hanging query within this case; more than one would mean it was
        // tried again.
        int hung = 0;
        for (size_t i = runs_before; i < runs.size(); i++) {
            std::string each;
            for (size_t k = 1; k < runs[i].size(); k++) each += (each.empty() ? "" : " ") + runs[i][k];
            if (each == c.query) hung++;
        }
        EXPECT_EQ(1, hung) << "retried";
        EXPECT_EQ("missing", verdict(r, "extension pack")) << text;
    }
}

// --slot alone checks the slot itself: a job could not run in one it cannot write.
TEST_F(HostCheck, SlotGivenWithoutAJobIsCheckedForWriting) {
    options.job_path.clear();
    options.slot_given = true;
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ("OK", verdict(r, "slot directory")) << text;
    EXPECT_EQ(slot + " is writable", r.find("slot directory")->saw);
    EXPECT_EQ("missing", verdict(r, "job description"));
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status()) << text;
}

TEST_F(HostCheck, SlotThisUserCannotWriteFails) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root: permission bits do not stop root (the end-to-end "
                        "check runs havrel --check as another user)";
    }
    options.slot_given = true;
    // Read and search permission stay, so the job and the image can still be read and just
    // creating files is refused.
    ASSERT_EQ(0, chmod(slot.c_str(), 0555));
    HOST_CHECK_REPORT r = check();
    // Given back before the assertions, since deleting the files in the slot later needs write
    // permission on it.
    chmod(slot.c_str(), 0755);
    EXPECT_EQ("FAIL", verdict(r, "slot directory")) << text;
    EXPECT_NE(std::string::npos,
              r.find("slot directory")->saw.find("can't create files in " + slot + ": Permission denied"))
        << text;
    EXPECT_EQ(CHECK_EXIT_FAILED, r.exit_status());
}

TEST_F(HostCheck, UnreadableKernelFilesAreWarningsNotFailures) {
    // These are the copies under options.root; the real /proc is not touched. What can't be read
    // is unknown, not bad, so the exit status stays at "can run".
    unlink((root + "/proc/cpuinfo").c_str());
    unlink((root + "/proc/modules").c_str());
    unlink((root + "/proc/meminfo").c_str());
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ("WARN", verdict(r, "hardware virtualisation"));
    EXPECT_EQ("WARN", verdict(r, "other hypervisors"));
    EXPECT_EQ("WARN", verdict(r, "memory"));
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status()) << text;
}

TEST_F(HostCheck, SoftLinkedJobIsReadFromWhereTheSlotPointsTo) {
    ASSERT_EQ(0, mkdir(dir.file("project").c_str(), 0755));
    // project lies beside slot, so ../project/job_1.xml leads from the slot to this file. Its OS
    // type and memory differ from SetUp's Linux26 and 512, so the values expected at the end can
    // come just from here.
    write_text(dir.file("project") + "/job_1.xml",
               "<vbox_job><os_name>Ubuntu_64</os_name><memory_size_mb>64</memory_size_mb>"
               "</vbox_job>\n");
    write_text(slot + "/vbox_job.xml", "<soft_link>../project/job_1.xml</soft_link>\n");
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ("OK", verdict(r, "job description")) << text;
    EXPECT_NE(std::string::npos, r.find("job description")->saw.find("project/job_1.xml"));
    EXPECT_EQ("os_name Ubuntu_64, memory_size_mb 64", r.find("required tags")->saw);
}

TEST_F(HostCheck, LeavesNothingBehindAndCreatesNoVm) {
    // Listed before and after, so a file made in the slot to try writing has to be removed again.
    std::vector<std::string> slot_before = dir_entries(slot);
    options.job_path = "../slot/vbox_job.xml";  // relative to the working directory
    options.slot_dir = "../slot";
    HOST_CHECK_REPORT r = check();
    EXPECT_EQ(CHECK_EXIT_CAN_RUN, r.exit_status()) << text;
    EXPECT_EQ(slot_before, dir_entries(slot));
    EXPECT_TRUE(dir_entries(work).empty());
    // The trace files went to a temporary directory of the check's own, now gone.
    EXPECT_TRUE(dir_entries(tmp).empty());
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // getcwd returns a path with symbolic links resolved, so this comparison needs a temporary
    // directory whose path contains none.
    EXPECT_EQ(work, std::string(cwd));
    // Only questions were asked of VirtualBox.
    std::vector<std::vector<std::string>> runs = sim.argv_log();
    // An empty log would let the loop below pass without checking a thing.
    ASSERT_FALSE(runs.empty());
    for (const std::vector<std::string>& run : runs) {
        ASSERT_GE(run.size(), 2u);
        // "list" covers the queries for host information and OS types; a command that creates or
        // changes a VM would start with another word and fail here.
        EXPECT_TRUE(run[1] == "--version" || run[1] == "list") << run[1];
    }
}

// A plain TEST without the fixture, so no simulator is set up: the cases below must not start a
// real check.
TEST(HostCheckCommandLine, OptionsAndUsageErrors) {
    struct CASE {
        std::vector<const char*> args;
        int status;
        std::string job, slot;
        bool slot_given;
        int image;
    };
    // --check may stand anywhere on the line. A missing or empty value, a number that is negative
    // or no number, an option that does not go with --check and a stray word are all usage errors.
    // In those rows the expected values after the status are not compared.
    const CASE cases[] = {
        {{"--check"}, 0, "", ".", false, 0},
        {{"--check", "--job", "j.xml", "--slot", "/s"}, 0, "j.xml", "/s", true, 0},
        {{"--slot", "s", "--check"}, 0, "", "s", true, 0},
        {{"--check", "--vmimage", "3", "--slot", "s"}, 0, "", "s", true, 3},
        {{"--check", "--job"}, CHECK_EXIT_USAGE, "", ".", false, 0},
        {{"--check", "--slot", ""}, CHECK_EXIT_USAGE, "", ".", false, 0},
        {{"--check", "--vmimage"}, CHECK_EXIT_USAGE, "", ".", false, 0},
        {{"--check", "--vmimage", "three"}, CHECK_EXIT_USAGE, "", ".", false, 0},
        {{"--check", "--vmimage", "-1"}, CHECK_EXIT_USAGE, "", ".", false, 0},
        {{"--check", "--trickle", "5"}, CHECK_EXIT_USAGE, "", ".", false, 0},
        {{"--check", "extra"}, CHECK_EXIT_USAGE, "", ".", false, 0},
    };
    for (const CASE& c : cases) {
        // Built the way main receives it: program name first and a null pointer last that argc
        // leaves out. For {"--check", "--job"} the vector has 4 entries and argc is 3.
        std::vector<char*> argv = {const_cast<char*>("havrel")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size()) - 1;
        // Holds for the faulty lines as well, so their errors are reported by the check's own
        // parser.
        EXPECT_TRUE(is_check_command(argc, argv.data()));
        HOST_CHECK_OPTIONS o;
        std::string error;
        EXPECT_EQ(c.status, parse_check_command_line(argc, argv.data(), o, error)) << error;
        // There is an error message exactly when the status is not 0.
        EXPECT_EQ(c.status != 0, !error.empty());
        if (c.status == 0) {
            EXPECT_EQ(c.job, o.job_path);
            EXPECT_EQ(c.slot, o.slot_dir);
            EXPECT_EQ(c.slot_given, o.slot_given);
            EXPECT_EQ(c.image, o.vm_image_number);
        }
        if (c.status) {
            // Called for the faulty lines alone, where it returns the usage status; with a valid
            // line it would go on to check the machine running the tests.
            EXPECT_EQ(CHECK_EXIT_USAGE, host_check_main(argc, argv.data()));
        }
    }
    // Writable arrays, because argv holds char* and string literals are const.
    char havrel[] = "havrel", trickle[] = "--trickle", five[] = "5";
    char* plain[] = {havrel, trickle, five, nullptr};
    EXPECT_FALSE(is_check_command(3, plain));
}
