// scripts/run-fuzz.sh on a libFuzzer target that logs for every input, as the harnesses do
// through the code they fuzz: the runner's log keeps libFuzzer's own lines and none of the
// target's, so it stays small however long the fuzzing runs. Needs clang with libFuzzer
// (make test installs it); skipped with a reason without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

const char* const NOISY_TARGET =
    "#include <stdint.h>\n"
    "#include <stdio.h>\n"
    "#include <string.h>\n"
    "#include <unistd.h>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {\n"
    "    fprintf(stderr, \"noisy harness: a log line for an input of %zu bytes\\n\", size);\n"
    "    const char line[] = \"noisy harness: written straight to the descriptor\\n\";\n"
    "    if (write(2, line, strlen(line)) < 0) return 0;\n"
    "    printf(\"noisy harness: standard output\\n\");\n"
    "    return 0;\n"
    "}\n";

// Runs argv (no shell) with its output into `log`; the exit status, or -1.
int run(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    return wait_exit_status(pid);
}

}  // namespace

TEST(FuzzRunner, LogKeepsLibFuzzersLinesAndNoneOfTheTargets) {
    TEMP_DIR dir;
    std::string build = dir.file("build-fuzz");
    ASSERT_EQ(0, mkdir(build.c_str(), 0755));
    ASSERT_EQ(0, mkdir((build + "/fuzz").c_str(), 0755));
    write_text(dir.file("noisy.cpp"), NOISY_TARGET);
    std::string target = build + "/fuzz/noisy_fuzz";
    int built = run({"clang++", "-fsanitize=fuzzer", "-O1", "-o", target, dir.file("noisy.cpp")},
                    dir.file("clang.txt"));
    if (built != 0) {
        GTEST_SKIP() << "clang++ with libFuzzer is not available here: "
                     << read_text(dir.file("clang.txt")).substr(0, 300);
    }
    std::string script = std::string(HAVREL_SOURCE_DIR) + "/scripts/run-fuzz.sh";
    EXPECT_EQ(0, run({"sh", script, build, "2"}, dir.file("runner.txt")))
        << read_text(dir.file("runner.txt"));
    std::string log = read_text(build + "/artifacts/noisy_fuzz.log");
    // libFuzzer's lines are there: its start, its progress and its final statistics.
    EXPECT_NE(std::string::npos, log.find("INFO: Seed:")) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, log.find("stat::number_of_executed_units:")) << log.substr(0, 2000);
    // The target's are not, though it ran thousands of inputs.
    EXPECT_EQ(std::string::npos, log.find("noisy harness")) << log.substr(0, 2000);
    EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, read_text(dir.file("runner.txt")).find("stat::number_of_executed_units"));
}
