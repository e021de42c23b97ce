#include "command_line.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "havrel.h"
#include "test_support.h"

namespace {

// The pointers lead into the strings, so the strings must not be changed in number or length once
// the constructor is done. That is why the program name goes in first and the pointers are taken
// afterwards; the closing null ends the array as in main and is not counted by argc().
struct ARGS {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    explicit ARGS(std::vector<std::string> a) : strings(std::move(a)) {
        strings.insert(strings.begin(), "havrel");
        for (std::string& s : strings) pointers.push_back(&s[0]);
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
};

struct INFO_CASE {
    std::vector<std::string> args;
    INFO_OPTION expected;
};

TEST(CommandLine, InformationalOptionIsFoundWhereTheJobOptionsLeaveIt) {
    const INFO_CASE cases[] = {
        {{}, INFO_OPTION::NONE},
        {{"--help"}, INFO_OPTION::HELP},
        {{"--version"}, INFO_OPTION::VERSION},
        {{"--version", "--help"}, INFO_OPTION::VERSION},
        {{"--trickle", "3600", "--nthreads", "2", "--help"}, INFO_OPTION::HELP},
        {{"--register_only", "--version"}, INFO_OPTION::VERSION},
        {{"unknown", "--help"}, INFO_OPTION::HELP},
        // A value of a job option is never an option of its own.
        {{"--trickle", "--help"}, INFO_OPTION::NONE},
        {{"--vmimage", "--version"}, INFO_OPTION::NONE},
        // As parse_command_line reads it: --trickle takes "--nthreads", which then takes
        // "--help" as its value.
        {{"--trickle", "--nthreads", "--help"}, INFO_OPTION::NONE},
        // With nothing after it, a value-taking option takes nothing.
        {{"--help", "--trickle"}, INFO_OPTION::HELP},
        // The short forms people type.
        {{"-h"}, INFO_OPTION::HELP},
        {{"-V"}, INFO_OPTION::VERSION},
        {{"--nthreads", "2", "-V", "-h"}, INFO_OPTION::VERSION},
        {{"--nthreads", "-h"}, INFO_OPTION::NONE},
        // Only the exact names: other spellings are skipped like any unknown argument.
        {{"-v"}, INFO_OPTION::NONE},
        {{"-H"}, INFO_OPTION::NONE},
        {{"-help"}, INFO_OPTION::NONE},
        {{"--help=1"}, INFO_OPTION::NONE},
        {{"--Version"}, INFO_OPTION::NONE},
    };
    for (const INFO_CASE& c : cases) {
        ARGS a(c.args);
        std::string shown;
        for (const std::string& s : c.args) shown += s + " ";
        EXPECT_EQ(c.expected, find_info_option(a.argc(), a.argv())) << shown;
    }
}

TEST(CommandLine, JobOptionsAreReadTheSameWhenAnInformationalOptionIsPresent) {
    // The job reads its options as before; --help among them changes none of them.
    ARGS a({"--trickle", "60", "--help", "--nthreads", "2.5", "--vmimage", "3"});
    COMMAND_LINE cl;
    parse_command_line(a.argc(), a.argv(), cl);
    EXPECT_EQ(60, cl.trickle_period);
    EXPECT_EQ(2.5, cl.requested_cpus);
    EXPECT_EQ(3, cl.vm_image_number);
    EXPECT_FALSE(cl.register_only);
}

// Collects the answer through a temporary file, because answer_info_option writes to a FILE*. The
// rewind is needed before reading, as the position is at the end of what was written.
std::string printed(const std::vector<std::string>& args, int& status) {
    FILE* f = tmpfile();
    if (!f) return "no temporary file";
    ARGS a(args);
    status = answer_info_option(a.argc(), a.argv(), f);
    rewind(f);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

TEST(CommandLine, AnswersArePrintedWithExitStatusZero) {
    int status = -2;
    EXPECT_EQ("havrel 7.5.26096\n", printed({"--version"}, status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(help_text(), printed({"--help"}, status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(help_text(), printed({"-h"}, status));
    EXPECT_EQ("havrel 7.5.26096\n", printed({"-V"}, status));
    EXPECT_EQ("", printed({"--trickle", "60"}, status));
    EXPECT_EQ(-1, status);
}

TEST(CommandLine, HelpDocumentsEachOptionWithItsValue) {
    std::string help = help_text();
    for (const char* text : {"--trickle SECONDS", "--nthreads COUNT", "--vmimage NUMBER",
                             "--register_only", "-h, --help", "-V, --version", "--check",
                             "--job FILE", "--slot DIR", "Any other argument is skipped."}) {
        EXPECT_NE(std::string::npos, help.find(text)) << text;
    }
    // Fits a terminal: no line over 100 columns.
    size_t start = 0;
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        if (end == std::string::npos) end = help.size();
        EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
        start = end + 1;
    }
}

TEST(CommandLine, AnOutputThatCannotBeWrittenGivesStatusOne) {
    // Writes to this device fail for lack of space. As stdio buffers its output, the error may
    // show only at a flush, so the status of 1 has to be settled before the function returns, not
    // at the fclose below.
    FILE* full = fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    ARGS a({"--help"});
    EXPECT_EQ(1, answer_info_option(a.argc(), a.argv(), full));
    fclose(full);
}

// Where there is neither a slot nor a job description, one line and status 2, and the
// directory is left as it was; either file alone is a place to run.
TEST(CommandLine, DirectoryWithoutAJobIsRefusedWithOneLine) {
    TEMP_DIR dir;
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof(old)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    struct CASE {
        std::vector<std::string> files;
        int status;
    };
    const CASE cases[] = {
        {{}, NO_JOB_EXIT},
        {{"stderr.txt", "vm_image.vdi"}, NO_JOB_EXIT},
        {{"init_data.xml"}, -1},
        {{"vbox_job.xml"}, -1},
        {{"init_data.xml", "vbox_job.xml"}, -1},
    };
    for (const CASE& c : cases) {
        for (const char* name : {"init_data.xml", "vbox_job.xml", "stderr.txt", "vm_image.vdi"}) {
            unlink(name);
        }
        for (const std::string& f : c.files) write_text(f, "x");
        std::vector<std::string> before = dir_entries(dir.path());
        FILE* err = tmpfile();
        ASSERT_TRUE(err);
        EXPECT_EQ(c.status, refuse_directory_without_job(err)) << c.files.size();
        rewind(err);
        char line[512] = "";
        size_t n = fread(line, 1, sizeof(line) - 1, err);
        fclose(err);
        std::string text(line, n);
        if (c.status < 0) {
            EXPECT_EQ("", text);
        } else {
            EXPECT_NE(std::string::npos, text.find("neither init_data.xml nor vbox_job.xml"));
            EXPECT_NE(std::string::npos, text.find("havrel --help"));
            EXPECT_EQ(text.size() - 1, text.find('\n')) << text;
        }
        EXPECT_EQ(before, dir_entries(dir.path()));
    }
    // A dangling link is a name that is there: the job decides what to make of it.
    unlink("init_data.xml");
    unlink("vbox_job.xml");
    ASSERT_EQ(0, symlink("nowhere", "vbox_job.xml"));
    FILE* err = tmpfile();
    EXPECT_EQ(-1, refuse_directory_without_job(err));
    fclose(err);
    ASSERT_EQ(0, chdir(old));
}

}  // namespace
