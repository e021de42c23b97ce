// havrel --check as a volunteer runs it: the real binary on the simulated VirtualBox, in a
// directory of its own, without a client. Its verdict and exit status agree, it leaves nothing
// behind, and a usage error is told apart.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_home.h"
#include "test_support.h"

namespace {

struct CHECK_RUN {
    int status = -1;
    std::string out, err;
};

// Each test gets a fresh root holding three siblings: `work` is the current directory of the run,
// `tmp` its TMPDIR, and `slot` stands for a job's slot. Because the run starts in `work`, the
// tests name the slot as "../slot".
class CheckTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test starts without its
    // directories.
    void SetUp() override {
        ASSERT_EQ(0, mkdir(work.c_str(), 0755));
        ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
        ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    }
    // Runs `havrel args...` in `work` with TMPDIR pointing at `tmp`; no shell.
    CHECK_RUN havrel(const std::vector<std::string>& args, const std::string& path = "") {
        CHECK_RUN r;
        // The captures lie beside `work` and `tmp`, not in them, so a test can still require both
        // to be empty after the run.
        std::string out = dir.file("out.txt"), err = dir.file("err.txt");
        std::vector<std::string> argv = {HAVREL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child leaves by _exit, which neither flushes stdio buffers copied from the test
            // process nor runs its exit handlers. 120 (setup failed) and 121 (exec failed) differ
            // from the 0, 1 and 2 the tests expect, so neither passes for a verdict.
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(work.c_str()) != 0) {
                _exit(120);
            }
            // Set after the fork, so the test process keeps its own environment. A replaced PATH
            // does not affect starting the binary, as execv does no path search; it only changes
            // what havrel itself finds.
            setenv("TMPDIR", tmp.c_str(), 1);
            if (!path.empty()) setenv("PATH", path.c_str(), 1);
            std::vector<char*> v;
            // The pointers refer into `argv`, which must not change from here to execv; the list
            // has to end with a null pointer.
            for (std::string& a : argv) v.push_back(&a[0]);
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(121);
        }
        r.status = wait_exit_status(pid);
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }
    // `dir` must stay the first member: `sim` and the three paths are initialised from it, and
    // members are built in order of declaration.
    TEMP_DIR dir;
    SIM_HOME sim{dir.path()};
    std::string work = dir.file("work"), tmp = dir.file("tmp"), slot = dir.file("slot");
};

// Every line but the last is one check's verdict; the last one is the verdict for the host.
void expect_report_shape(const CHECK_RUN& r) {
    std::istringstream in(r.out);
    std::string line, last;
    int checks = 0;
    while (std::getline(in, line)) {
        // Checks the line before the one just read, so the final line is never taken for a check.
        // With three checks and a verdict, four lines are read and `checks` ends at 3. Blank lines
        // are passed over uncounted.
        if (!last.empty()) {
            EXPECT_TRUE(last.rfind("OK    ", 0) == 0 || last.rfind("WARN  ", 0) == 0 ||
                        last.rfind("FAIL  ", 0) == 0)
                << last;
            checks++;
        }
        last = line;
    }
    EXPECT_GE(checks, 3) << r.out;
    EXPECT_EQ(0u, last.rfind("Verdict: ", 0)) << r.out;
    // FAIL counts only at the start of a line; the second search covers the first line, which has
    // no newline before it. WARN lines alone leave the expected status at 0.
    bool failed = r.out.find("\nFAIL  ") != std::string::npos || r.out.rfind("FAIL  ", 0) == 0;
    EXPECT_EQ(failed ? 1 : 0, r.status) << r.out;
    EXPECT_EQ(failed, last.find("cannot run here") != std::string::npos) << last;
}

}  // namespace

TEST_F(CheckTest, HostCheckGivesAVerdictAndLeavesNothingBehind) {
    CHECK_RUN r = havrel({"--check"});
    expect_report_shape(r);
    EXPECT_NE(std::string::npos, r.out.find("OK    VBoxManage: ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK    VirtualBox version: 7.2.4r170995")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK    VirtualBox kernel driver: loaded")) << r.out;
    // No runtime ran: no log redirection, no lock file, no trace files where it was started.
    EXPECT_TRUE(dir_entries(work).empty());
    EXPECT_TRUE(dir_entries(tmp).empty());
    // Only version and list queries may have reached VBoxManage, so a check that creates or starts
    // a VM fails here. The size assertion guards the access to run[1].
    for (const std::vector<std::string>& run : sim.argv_log()) {
        ASSERT_GE(run.size(), 2u);
        EXPECT_TRUE(run[1] == "--version" || run[1] == "list") << run[1];
    }
}

TEST_F(CheckTest, JobCheckFindsTheImageInTheSlotAndFailsWithoutIt) {
    write_text(slot + "/vbox_job.xml",
               "<vbox_job><os_name>Linux26</os_name>"
               "<memory_size_mb>64</memory_size_mb></vbox_job>\n");
    write_text(slot + "/vm_image.vdi", "log hello\npoweroff\n");
    CHECK_RUN r = havrel({"--check", "--job", "../slot/vbox_job.xml", "--slot", "../slot"});
    expect_report_shape(r);
    EXPECT_NE(std::string::npos, r.out.find("OK    disk image: vm_image.vdi")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK    required tags: os_name Linux26")) << r.out;

    // Only the image goes away between the two runs, so the changed verdict must come from it.
    unlink((slot + "/vm_image.vdi").c_str());
    r = havrel({"--check", "--job", "../slot/vbox_job.xml", "--slot", "../slot"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("FAIL  disk image: vm_image.vdi is not in ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Verdict: this job cannot run here")) << r.out;
    EXPECT_EQ(std::vector<std::string>{"vbox_job.xml"}, dir_entries(slot));
}

// A project author's typo in <os_name> fails the check, against either layout of the host's
// listing, before any volunteer's VirtualBox refuses it.
TEST_F(CheckTest, MisspeltOsTypeFailsWithTheClosestIds) {
    write_text(slot + "/vbox_job.xml",
               "<vbox_job><os_name>Ubuntu64</os_name>"
               "<memory_size_mb>64</memory_size_mb></vbox_job>\n");
    write_text(slot + "/vm_image.vdi", "log hello\npoweroff\n");
    for (const char* version : {"7.2.4r170995", "7.0.6r155176", "5.2.34r133883"}) {
        SCOPED_TRACE(version);
        sim.set_faults(std::string("version ") + version + "\n");
        CHECK_RUN r = havrel({"--check", "--job", "../slot/vbox_job.xml", "--slot", "../slot"});
        expect_report_shape(r);
        EXPECT_EQ(1, r.status) << r.out;
        // The leading newline ties the match to the start of a line, and the version in the text
        // shows that the listing of the version just set was consulted.
        EXPECT_NE(std::string::npos,
                  r.out.find(std::string("\nFAIL  OS type: Ubuntu64 is no guest OS type of VirtualBox ") +
                             version + " (VBoxManage list ostypes); the closest: Ubuntu, Ubuntu_64"))
            << r.out;
    }
    write_text(slot + "/vbox_job.xml",
               "<vbox_job><os_name>Ubuntu_64</os_name>"
               "<memory_size_mb>64</memory_size_mb></vbox_job>\n");
    // Runs with the version the loop set last, 5.2.34r133883.
    CHECK_RUN r = havrel({"--check", "--job", "../slot/vbox_job.xml", "--slot", "../slot"});
    EXPECT_NE(std::string::npos, r.out.find("\nOK    OS type: Ubuntu_64\n")) << r.out;
    EXPECT_EQ((std::vector<std::string>{"vbox_job.xml", "vm_image.vdi"}), dir_entries(slot));
}

TEST_F(CheckTest, SlotAloneChecksTheSlotsImage) {
    write_text(slot + "/vm_image_2.vdi", "log hello\npoweroff\n");
    CHECK_RUN r = havrel({"--check", "--slot", "../slot", "--vmimage", "2"});
    expect_report_shape(r);
    // The image is a 19-byte script, hence 0 MB. The newlines on both sides make this a match of
    // the whole line.
    EXPECT_NE(std::string::npos, r.out.find("\nOK    disk image: vm_image_2.vdi, 0 MB\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("job description")) << r.out;
    r = havrel({"--check", "--slot", "../slot"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nFAIL  disk image: vm_image.vdi is not in ")) << r.out;
}

TEST_F(CheckTest, NoVirtualBoxOnThePathFails) {
    // `tmp` is an empty directory, so a search path of `tmp` alone offers no VBoxManage.
    CHECK_RUN r = havrel({"--check"}, tmp);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ(0u, r.out.find("FAIL  VBoxManage: not found on the search path")) << r.out;
    EXPECT_TRUE(sim.argv_log().empty());
}

TEST_F(CheckTest, UsageErrorsEndWithStatusTwo) {
    // One unknown option, and one option whose value is missing. Status 2 keeps both apart from
    // the 1 of a failed check, and the empty log below shows that VBoxManage was not called.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check", "--bogus"}, {"--check", "--job"}}) {
        CHECK_RUN r = havrel(args);
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("Usage: havrel --check [--job FILE] [--slot DIR] [--vmimage NUMBER]"))
            << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_TRUE(sim.argv_log().empty());
}
