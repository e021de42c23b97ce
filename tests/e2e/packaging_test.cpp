// The files a distribution expects, as the build makes them from the repository's own: the
// Debian changelog from CHANGELOG.md, the machine-readable copyright from LICENSE, and the
// Debian way of compressing (no name, no time), checked on the build's outputs and on small
// samples through the same CMake functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "havrel_version.h"
#include "test_support.h"

namespace {

// Standard error is joined into `out`, which the checks rely on: CMake's message() without a mode
// writes there, so the weekdays and the refusal's text can be read from the same string.
PROGRAM_RUN run(const std::vector<std::string>& args) {
    PROGRAM_OPTIONS joined;
    joined.join_stderr = true;
    return run_program(args, joined);
}

// Runs a CMake script that includes the packaging functions first.
PROGRAM_RUN cmake_script(const TEMP_DIR& dir, const std::string& body) {
    write_text(dir.file("script.cmake"), "include(" + std::string(HAVREL_SOURCE_DIR) +
                                             "/packaging/debian_files.cmake)\n" + body);
    return run({"cmake", "-P", dir.file("script.cmake")});
}

// A final newline adds no empty element, while blank lines inside the text are kept as "":
// "a\n\nb\n" gives "a", "", "b". The callers depend on both, since lines.back() must be the last
// real line and a blank line must still be checked.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still taken; `start` then passes the end of the text
        // and stops the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(Packaging, BuildsChangelogIsOfThisReleaseInDebiansFormat) {
    std::string changelog = read_text(std::string(HAVREL_BINARY_DIR) + "/packaging/changelog");
    std::vector<std::string> lines = lines_of(changelog);
    // Heading, blank line, one change, blank line and signature make five, the least an entry can
    // have. The assertion also guards the indexing and back() below.
    ASSERT_GE(lines.size(), 5u) << changelog;
    EXPECT_EQ(std::string("havrel (") + HAVREL_VERSION_TEXT + ") unstable; urgency=medium", lines[0]);
    EXPECT_EQ("", lines[1]);
    EXPECT_EQ(0u, lines[2].find("  * ")) << lines[2];
    EXPECT_EQ(0u, lines.back().find(" -- ")) << lines.back();
    // Debian's format wants exactly two spaces between the address and the date.
    EXPECT_NE(std::string::npos, lines.back().find(">  ")) << lines.back();
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), 80u) << l;
        // Backticks are Markdown's marks for code and have no place in the Debian text.
        EXPECT_EQ(std::string::npos, l.find('`')) << l;
    }
}

TEST(Packaging, BuildsCopyrightCarriesTheLicenceMachineReadably) {
    std::string copyright = read_text(std::string(HAVREL_BINARY_DIR) + "/packaging/copyright");
    std::string licence = read_text(std::string(HAVREL_SOURCE_DIR) + "/LICENSE");
    EXPECT_EQ(0u, copyright.find("Format: https://www.debian.org/doc/packaging-manuals/"
                                 "copyright-format/1.0/\n"));
    EXPECT_NE(std::string::npos, copyright.find("\nFiles: *\nCopyright: "));
    EXPECT_NE(std::string::npos, licence.find("MIT License"));
    // Expat is Debian's name for this MIT text. Continuation lines of a field begin with a space,
    // hence the one before "Permission".
    EXPECT_NE(std::string::npos, copyright.find("\nLicense: Expat\n Permission is hereby granted"));
    // Every line of the licence's text is there, indented; its blank lines are " .".
    std::vector<std::string> text = lines_of(licence.substr(licence.find("Permission")));
    for (const std::string& l : text) {
        EXPECT_NE(std::string::npos, copyright.find("\n " + (l.empty() ? "." : l) + "\n")) << l;
    }
}

TEST(Packaging, ChangelogEntriesAndDatesTranslate) {
    TEMP_DIR dir;
    // The semicolon and the brackets matter because CMake gives both a meaning in lists, so
    // careless splitting would break the entry. 29 February 2000 tries the leap day of a century
    // year divisible by 400.
    write_text(dir.file("CHANGELOG.md"),
               "# Changelog\n\nIntroduction text.\n\n"
               "## 2.0 (2024-03-01)\n\n"
               "- A change; with a semicolon, and [brackets] of\n  `code` on two lines.\n"
               "- Another.\n\n"
               "## 1.0 (2000-02-29)\n\n- First.\n");
    PROGRAM_RUN r = cmake_script(dir, "havrel_debian_changelog(" + dir.file("CHANGELOG.md") +
                                  " 2.0 \"A B <a@example.org>\" " + dir.file("out") + ")\n"
                                  "havrel_weekday(1970 1 1 w)\nmessage(\"${w}\")\n"
                                  "havrel_weekday(2027 1 3 w)\nmessage(\"${w}\")\n");
    ASSERT_EQ(0, r.status) << r.out;
    // The wrapped line's indent grows from two spaces to four, to stand under the text after "  *
    // ", and its backticks go. A date without a time becomes midnight UTC.
    EXPECT_EQ("havrel (2.0) unstable; urgency=medium\n\n"
              "  * A change; with a semicolon, and [brackets] of\n"
              "    code on two lines.\n"
              "  * Another.\n\n"
              " -- A B <a@example.org>  Fri, 01 Mar 2024 00:00:00 +0000\n\n"
              "havrel (1.0) unstable; urgency=medium\n\n"
              "  * First.\n\n"
              " -- A B <a@example.org>  Tue, 29 Feb 2000 00:00:00 +0000\n",
              read_text(dir.file("out")));
    // Comparing the whole output also shows that translating the changelog printed nothing.
    EXPECT_EQ("Thu\nSun\n", r.out);

    // A changelog whose newest entry is not the build's release is refused.
    r = cmake_script(dir, "havrel_debian_changelog(" + dir.file("CHANGELOG.md") + " 3.0 \"A\" " +
                              dir.file("out") + ")\n");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("the newest entry is 2.0")) << r.out;
}

TEST(Packaging, CompressedAsDebianDoes) {
    TEMP_DIR dir;
    write_text(dir.file("page.1"), ".TH X 1\nsome text\n");
    // The -D definitions have to precede -P for the script to see them.
    PROGRAM_RUN r = run({"cmake", "-DIN=" + dir.file("page.1"), "-DOUT=" + dir.file("page.1.gz"), "-P",
                 std::string(HAVREL_SOURCE_DIR) + "/packaging/gzip.cmake"});
    ASSERT_EQ(0, r.status) << r.out;
    std::string gz = read_text(dir.file("page.1.gz"));
    // A gzip header has ten fixed bytes; the checks below index into them.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ('\x1f', gz[0]);
    EXPECT_EQ('\x8b', gz[1]);
    // No file name and no time: the same bytes on every build.
    EXPECT_EQ(0, gz[3] & 0x08) << "a name is stored";
    // The string is built by count because a literal of null characters would end at the first
    // one. These four bytes hold the modification time, and zero means none.
    EXPECT_EQ(std::string(4, '\0'), gz.substr(4, 4)) << "a time is stored";
    EXPECT_EQ('\x02', gz[8]) << "not the best compression";
    // Unpacking with gzip itself shows that the content survived, not just the header; with the
    // streams joined, a warning would also spoil the match.
    r = run({"gzip", "-dc", dir.file("page.1.gz")});
    EXPECT_EQ(".TH X 1\nsome text\n", r.out);
}
