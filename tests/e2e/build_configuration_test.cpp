// The build as a newcomer meets it: a plain configure without GoogleTest says how to build
// without the tests, and only the tested builds treat warnings as errors (the demonstration
// and the release build must not break on a newer compiler's new warning).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The configure lines `make -n <target>` would run.
std::vector<std::string> configure_lines(const std::string& target) {
    PROGRAM_OPTIONS in_source;
    in_source.dir = HAVREL_SOURCE_DIR;
    PROGRAM_RUN r = run_program({"make", "-n", target}, in_source);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        if (line.find("cmake -S ") != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(BuildConfiguration, WithoutGoogleTestTheConfigureNamesTheWayWithoutTests) {
    TEMP_DIR dir;
    PROGRAM_OPTIONS joined;
    joined.join_stderr = true;
    PROGRAM_RUN r = run_program({"cmake", "-S", HAVREL_SOURCE_DIR, "-B", dir.file("x"),
                                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                                joined);
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("GoogleTest")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("-DHAVREL_BUILD_TESTS=OFF")) << r.out;
}

TEST(BuildConfiguration, OnlyTheTestedBuildsTreatWarningsAsErrors) {
    struct CASE {
        const char* target;
        const char* werror;
    };
    const CASE cases[] = {
        {"demo", "-DHAVREL_WERROR=OFF"},
        {"package", "-DHAVREL_WERROR=OFF"},
        {"test-main", "-DHAVREL_WERROR=ON"},
        {"test-asan", "-DHAVREL_WERROR=ON"},
        {"test-tsan", "-DHAVREL_WERROR=ON"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> lines = configure_lines(c.target);
        ASSERT_FALSE(lines.empty()) << c.target;
        for (const std::string& line : lines) {
            EXPECT_NE(std::string::npos, line.find(c.werror)) << c.target << ": " << line;
            EXPECT_EQ(line.find("-DHAVREL_WERROR="), line.rfind("-DHAVREL_WERROR=")) << line;
        }
    }
}
