// ctest-label: tsan
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "clock.h"
#include "diagnostics.h"
#include "runtime_slot.h"
#include "zelto_api.h"

namespace {

TEST(ZeltoMsgPrefix, IsTimeAndProcessIdAndIsCut) {
    // One year plus 5 h 1 min 2 s. The hour shown may depend on the time zone, so the pattern
    // below tests the shape of the time and not its value.
    VIRTUAL_CLOCK clock(86400.0 * 365 + 3600 * 5 + 62);
    SCOPED_CLOCK installed(clock);
    char buf[256];
    std::string prefix = zelto_msg_prefix(buf, sizeof(buf));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(([0-9]+)\\):")))
        << prefix;
    EXPECT_EQ(std::to_string(getpid()), m[1].str());
    char tiny[10];
    // Compares addresses: the function returns the buffer it was given. Ten bytes hold nine
    // characters and the closing zero, so the text ends after the eight characters of the time and
    // one space.
    EXPECT_EQ(tiny, zelto_msg_prefix(tiny, sizeof(tiny)));
    EXPECT_EQ(prefix.substr(0, 9), std::string(tiny));
}

TEST(ZeltoLog, WritesOneWholeLine) {
    RUNTIME_SLOT slot(false);
    // These tests do not initialise the runtime, so they send standard error to the slot's file
    // themselves.
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    std::string text(3000, 'y');
    zelto_log("%s\n", text.c_str());
    EXPECT_EQ(text + "\n", slot.stderr_text());
}

TEST(ZeltoLog, LinesFromTwoThreadsNeverInterleave) {
    RUNTIME_SLOT slot(false);
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    auto writer = [](char c) {
        std::string text(900, c);
        for (int i = 0; i < 200; i++) zelto_log("%s\n", text.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::string log = slot.stderr_text();
    size_t lines = 0;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        ASSERT_NE(std::string::npos, end);
        std::string line = log.substr(start, end - start);
        ASSERT_EQ(900u, line.size());
        // The length alone is not enough: 450 of one letter followed by 450 of the other would
        // also make 900.
        EXPECT_EQ(std::string::npos, line.find(line[0] == 'a' ? 'b' : 'a'));
        lines++;
        start = end + 1;
    }
    // Two threads of 200 lines each; a smaller number would mean that lines were lost.
    EXPECT_EQ(400u, lines);
}

}  // namespace
