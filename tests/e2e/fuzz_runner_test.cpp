// scripts/run-fuzz.sh on a libFuzzer target that logs for every input, as the harnesses do
// through the code they fuzz: the runner's log keeps libFuzzer's own lines and none of the
// target's, so it stays small however long the fuzzing runs. Needs clang with libFuzzer
// (make test installs it); skipped with a reason without.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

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

}  // namespace

TEST(FuzzRunner, LogKeepsLibFuzzersLinesAndNoneOfTheTargets) {
    TEMP_DIR dir;
    std::string build = dir.file("build-fuzz");
    ASSERT_EQ(0, mkdir(build.c_str(), 0755));
    ASSERT_EQ(0, mkdir((build + "/fuzz").c_str(), 0755));
    write_text(dir.file("noisy.cpp"), NOISY_TARGET);
    std::string target = build + "/fuzz/noisy_fuzz";
    PROGRAM_OPTIONS joined;
    joined.join_stderr = true;
    PROGRAM_RUN built =
        run_program({"clang++", "-fsanitize=fuzzer", "-O1", "-o", target, dir.file("noisy.cpp")}, joined);
    if (built.status != 0) {
        GTEST_SKIP() << "clang++ with libFuzzer is not available here: " << built.out.substr(0, 300);
    }
    std::string script = std::string(HAVREL_SOURCE_DIR) + "/scripts/run-fuzz.sh";
    PROGRAM_RUN runner = run_program({"sh", script, build, "2"}, joined);
    EXPECT_EQ(0, runner.status) << runner.out;
    std::string log = read_text(build + "/artifacts/noisy_fuzz.log");
    // libFuzzer's lines are there: its start, its progress and its final statistics.
    EXPECT_NE(std::string::npos, log.find("INFO: Seed:")) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, log.find("stat::number_of_executed_units:")) << log.substr(0, 2000);
    // The target's are not, though it ran thousands of inputs.
    EXPECT_EQ(std::string::npos, log.find("noisy harness")) << log.substr(0, 2000);
    EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, runner.out.find("stat::number_of_executed_units"));
}
