// A sanitizer report that a program of a scenario's run wrote (to a file next to the slot,
// since its standard error is the slot's stderr.txt) reaches the test output and fails the
// test, once.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "havrel_scenario.h"
#include "test_support.h"

namespace {

HAVREL_SCENARIO* job = nullptr;

}  // namespace

TEST(ScenarioReports, ASanitizerReportOfARunIsPrintedAndFailsTheTestOnce) {
    HAVREL_SCENARIO scenario;
    job = &scenario;
    job->check_sanitizer_reports();  // nothing yet
    write_text(scenario.dir() + "/sanitizer-report.4711",
               "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n");
    ::testing::internal::CaptureStderr();
    EXPECT_NONFATAL_FAILURE(job->check_sanitizer_reports(), "sanitizer-report.4711");
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, printed.find("AddressSanitizer: heap-use-after-free")) << printed;
    // Seen once: the scenario's end does not report it again.
    job->check_sanitizer_reports();

    // One that went to havrel's standard error.
    write_text(scenario.slot_file("stderr.txt"),
               "2026-01-01 00:00:00 (1): Starting VM.\n"
               "lib/x.cpp:3:5: runtime error: signed integer overflow\n");
    ::testing::internal::CaptureStderr();
    EXPECT_NONFATAL_FAILURE(job->check_sanitizer_reports(), "stderr.txt");
    printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, printed.find("runtime error: signed integer overflow")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("Starting VM")) << printed;
    job->check_sanitizer_reports();
    job = nullptr;
}
