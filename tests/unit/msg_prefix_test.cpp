/*
 * Checks the time and process prefix against its fixed layout and against a clock the test
 * controls, and checks that a log line of 5000 characters reaches stderr in one piece.
 */
#include "msg_prefix.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "clock.h"

TEST(MsgPrefix, IsLocalDateTimeAndProcessId) {
    char buf[256];
    std::string prefix = havrel_msg_prefix(buf, sizeof(buf));
    // "YYYY-MM-DD HH:MM:SS (<pid>):", checked character by character ('9' stands for a digit).
    std::string expected = "9999-99-99 99:99:99 (" + std::to_string(getpid()) + "):";
    ASSERT_EQ(expected.size(), prefix.size()) << prefix;
    for (size_t i = 0; i < expected.size(); i++) {
        // The date and time fill indexes 0 to 18, so a '9' there stands for any digit; later a '9'
        // can belong to the process id and must match exactly.
        if (expected[i] == '9' && i < 19) {
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(prefix[i]))) << prefix;
        } else {
            EXPECT_EQ(expected[i], prefix[i]) << prefix;
        }
    }
    struct tm tm;
    time_t now = static_cast<time_t>(process_clock().wall());
    localtime_r(&now, &tm);
    EXPECT_EQ(std::to_string(tm.tm_year + 1900), prefix.substr(0, 4));
}

TEST(MsgPrefix, FollowsTheProcessClockAndIsCutToTheBuffer) {
    VIRTUAL_CLOCK clock(86400.0 * 365);
    SCOPED_CLOCK installed(clock);
    char a[256], b[256];
    std::string first = havrel_msg_prefix(a, sizeof(a));
    clock.advance(3600);
    std::string second = havrel_msg_prefix(b, sizeof(b));
    EXPECT_NE(first, second);
    char tiny[8];
    havrel_msg_prefix(tiny, sizeof(tiny));
    // Seven characters and the terminator fill the 8 bytes.
    EXPECT_EQ(7u, std::string(tiny).size());
}

TEST(HavrelLog, WritesLongLinesWhole) {
    std::string text(5000, 'x');
    testing::internal::CaptureStderr();
    havrel_log("%s end\n", text.c_str());
    std::string got = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text + " end\n", got);
}
