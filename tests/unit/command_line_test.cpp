/*
 * Checks how informational options are found among the job options, how they are answered, and
 * that they leave the job's own parsing alone. ARGS builds an argument vector like the one main
 * receives. find_info_option only says which option counts, while answer_info_option prints the
 * answer to a stream and returns a status: 0 when answered, 1 when the output failed, -1 when
 * there was nothing to answer. Both the search and parse_command_line must agree on which
 * arguments are values of the option before them.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "havrel.h"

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
    // When both options are present the first one wins, so "--version --help" gives VERSION.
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
        // Only the exact names: other spellings are skipped like any unknown argument.
        {{"-h"}, INFO_OPTION::NONE},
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
    // No call returns -2, so the first 0 below must have been set by the call.
    int status = -2;
    EXPECT_EQ("havrel 7.5.26096\n", printed({"--version"}, status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(help_text(), printed({"--help"}, status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", printed({"--trickle", "60"}, status));
    EXPECT_EQ(-1, status);
}

TEST(CommandLine, HelpDocumentsEachOptionWithItsValue) {
    std::string help = help_text();
    for (const char* text : {"--trickle SECONDS", "--nthreads COUNT", "--vmimage NUMBER",
                             "--register_only", "--help", "--version",
                             "Any other argument is skipped."}) {
        EXPECT_NE(std::string::npos, help.find(text)) << text;
    }
    // Fits a terminal: no line over 100 columns.
    size_t start = 0;
    // The last line may lack a line feed, in which case its end is the end of the text. start then
    // goes one past the size, which ends the loop.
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

}  // namespace
