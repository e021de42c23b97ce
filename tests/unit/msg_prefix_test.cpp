#include "msg_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "clock.h"

TEST(MsgPrefix, IsLocalDateTimeAndProcessId) {
    char buf[256];
    std::string prefix = havrel_msg_prefix(buf, sizeof(buf));
    std::regex shape("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(([0-9]+)\\):");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, shape)) << prefix;
    EXPECT_EQ(std::to_string(getpid()), m[1].str());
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
    EXPECT_EQ(7u, std::string(tiny).size());
}

TEST(HavrelLog, WritesLongLinesWhole) {
    std::string text(5000, 'x');
    testing::internal::CaptureStderr();
    havrel_log("%s end\n", text.c_str());
    std::string got = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text + " end\n", got);
}
