// The manual page havrel(1) as man renders it: without warnings, with every option --help
// lists, the sections a reader looks for, and every ending class the summary line can name.
// Needs man-db (make test installs it); skipped with a reason without.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ending.h"
#include "test_support.h"

namespace {

// The option names in a help text: words that begin with "-" and a letter, after a blank, a
// bracket or a bar ("-h", "--check", "--register_only").
std::set<std::string> option_names(const std::string& text) {
    std::set<std::string> names;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '-' || (i > 0 && !strchr(" \t\n[|,(", text[i - 1]))) continue;
        size_t j = i;
        while (j < text.size() && text[j] == '-') j++;
        if (j - i > 2 || j >= text.size() || !isalpha(static_cast<unsigned char>(text[j]))) continue;
        size_t end = j;
        while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) end++;
        names.insert(text.substr(i, end - i));
        i = end;
    }
    return names;
}

class ManPage : public ::testing::Test {
protected:
    void SetUp() override {
        // No hyphenation and no justification, so that words stay whole.
        PROGRAM_OPTIONS plain;
        plain.env = {"MANWIDTH=100", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING="};
        rendered = run_program({"man", "--warnings", "--nh", "--nj", "-l", page}, plain);
        if (rendered.status == -1 || rendered.status == 127) {
            GTEST_SKIP() << "man (man-db) is not installed here";
        }
    }
    std::string page = std::string(HAVREL_SOURCE_DIR) + "/docs/havrel.1";
    PROGRAM_RUN rendered;
};

}  // namespace

TEST_F(ManPage, RendersWithoutWarnings) {
    EXPECT_EQ(0, rendered.status) << rendered.err;
    EXPECT_EQ("", rendered.err);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "THE SUMMARY LINE", "FILES", "EXAMPLES", "SEE ALSO"}) {
        EXPECT_NE(std::string::npos, rendered.out.find("\n" + std::string(section) + "\n"))
            << section;
    }
    EXPECT_NE(std::string::npos, rendered.out.find("Ending: finished (status 0, elapsed"));
    EXPECT_NE(std::string::npos, rendered.out.find("HAVREL(1)"));
}

TEST_F(ManPage, ListsEveryOptionTheHelpLists) {
    PROGRAM_RUN help = run_program({HAVREL_BIN, "--help"});
    ASSERT_EQ(0, help.status);
    std::set<std::string> options = option_names(help.out);
    // The help's own list, as a check of the reader above.
    for (const char* o : {"--trickle", "--nthreads", "--vmimage", "--register_only", "--check",
                          "--job", "--slot", "-h", "--help", "-V", "--version"}) {
        EXPECT_EQ(1u, options.count(o)) << o;
    }
    std::set<std::string> documented = option_names(rendered.out);
    for (const std::string& o : options) {
        EXPECT_EQ(1u, documented.count(o)) << o << " is in --help but not in havrel(1)";
    }
}

TEST_F(ManPage, NamesEveryEndingClass) {
    for (ENDING_CLASS c : all_ending_classes()) {
        std::string name = ending_class_name(c);
        EXPECT_NE(std::string::npos, rendered.out.find(" " + name + (c == all_ending_classes().back() ? "." : ","))) << name;
    }
}
