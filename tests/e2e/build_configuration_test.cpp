// The build as a newcomer meets it: a plain configure without GoogleTest says how to build
// without the tests, and only the tested builds treat warnings as errors (the demonstration
// and the release build must not break on a newer compiler's new warning).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

struct RUN {
    int status = -1;
    std::string output;
};

// Runs argv in `dir` (no shell), standard error joined to standard output.
RUN run_in(const std::string& dir, const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    RUN r;
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        r.status = wait_exit_status(pid);
        r.output = read_text(out);
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// The configure lines `make -n <target>` would run.
std::vector<std::string> configure_lines(const std::string& target, const std::string& out) {
    RUN r = run_in(HAVREL_SOURCE_DIR, {"make", "-n", target}, out);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(start, end - start);
        if (line.find("cmake -S ") != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(BuildConfiguration, WithoutGoogleTestTheConfigureNamesTheWayWithoutTests) {
    TEMP_DIR dir;
    RUN r = run_in(dir.path(),
                   {"cmake", "-S", HAVREL_SOURCE_DIR, "-B", dir.file("x"),
                    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                   dir.file("out.txt"));
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("GoogleTest")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("-DHAVREL_BUILD_TESTS=OFF")) << r.output;
}

TEST(BuildConfiguration, OnlyTheTestedBuildsTreatWarningsAsErrors) {
    TEMP_DIR dir;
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
        std::vector<std::string> lines = configure_lines(c.target, dir.file("make.txt"));
        ASSERT_FALSE(lines.empty()) << c.target;
        for (const std::string& line : lines) {
            EXPECT_NE(std::string::npos, line.find(c.werror)) << c.target << ": " << line;
            EXPECT_EQ(line.find("-DHAVREL_WERROR="), line.rfind("-DHAVREL_WERROR=")) << line;
        }
    }
}
