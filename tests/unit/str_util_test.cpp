/*
 * Checks the text helpers by exact output: trimming, splitting and substitution on character
 * buffers, the formatting of times, durations and sizes, and the names given to numeric states.
 * The cases concentrate on borders such as rounding, truncation, empty input and full buffers.
 * Most tests stand alone, but those that format local time first create a guard that switches the
 * process to UTC and restores the old zone at the end of the test. Since the time zone belongs to
 * the whole process, such tests must not run beside other threads that use it.
 */
#include "str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "error_numbers.h"

namespace {

// Runs a test body in UTC so that local-time formatting is predictable.
class UTC_ZONE {
public:
    UTC_ZONE() {
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one mean different things, so the flag records whether there
        // was a value to put back.
        had = tz != nullptr;
        // The text is copied because the setenv call below may invalidate the pointer that getenv
        // returned.
        if (had) old = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UTC_ZONE() {
        if (had) {
            setenv("TZ", old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library caches the zone, so it has to be told again after the variable is
        // restored.
        tzset();
    }

private:
    bool had;
    std::string old;
};

// 2024-03-05 14:07:09 UTC
const double SAMPLE_TIME = 1709647629;

}  // namespace

TEST(StripWhitespace, RemovesAsciiWhitespaceAtBothEnds) {
    struct CASE {
        const char* in;
        const char* out;
    } cases[] = {
        {"\t a b \n", "a b"},
        {"     ", ""},
        {"", ""},
        {"x", "x"},
        {"\v\f\r x \r\f\v", "x"},
        {"a\xa0", "a\xa0"},      // a byte of value 160 is not whitespace
        {"\x85 a", "\x85 a"},
        {"  inner  space  ", "inner  space"},
    };
    // Each case goes through both overloads, the one for character buffers and the one for
    // std::string, so the two can't drift apart. Bytes such as 0x85 and 0xa0 must survive because
    // they can be part of a UTF-8 character.
    for (const CASE& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(c.out, buf) << '"' << c.in << '"';
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(c.out, s) << '"' << c.in << '"';
    }
}

TEST(StrcpyOverlap, MovesATailTowardsTheStartOfItsBuffer) {
    char buf[] = "abcdef";
    // Source and destination share one buffer, for which plain strcpy has undefined behaviour. The
    // cases cover a short shift, a jump of 150 bytes and a copy onto itself.
    strcpy_overlap(buf, buf + 2);
    EXPECT_STREQ("cdef", buf);
    char long_buf[200];
    std::string text(150, 'x');
    text += "tail";
    strcpy(long_buf, text.c_str());
    strcpy_overlap(long_buf, long_buf + 150);
    EXPECT_STREQ("tail", long_buf);
    char same[] = "same";
    strcpy_overlap(same, same);
    EXPECT_STREQ("same", same);
}

TEST(SecsToHmsf, WholeUnitsAndHundredths) {
    char buf[32];
    secs_to_hmsf(3723.45, buf);
    EXPECT_STREQ("1h02m03s45", buf);
    secs_to_hmsf(0, buf);
    EXPECT_STREQ("0h00m00s00", buf);
    // Hours are the largest unit and don't roll over into days: 360000.5 seconds are 100 hours and
    // 50 hundredths.
    secs_to_hmsf(360000.5, buf);
    EXPECT_STREQ("100h00m00s50", buf);
}

TEST(NdaysToString, PartsDownToTheSmallestUnit) {
    char buf[256];
    // 1 day, 2 hours, 3 minutes, 4.5 seconds
    double d = 1 + (2 + (3 + 4.5 / 60) / 60) / 24;
    // Only the smallest requested unit carries decimals, and it absorbs what lies below it: with
    // minutes as the limit, 3 minutes and 4.5 seconds become 3.075, printed as 3.08. Each part
    // ends in a space, the last one included.
    ASSERT_EQ(0, ndays_to_string(d, TIME_SCALE_SECONDS, buf));
    EXPECT_STREQ("1 day 2 hr 3 min 4.50 sec ", buf);
    ASSERT_EQ(0, ndays_to_string(d, TIME_SCALE_MINUTES, buf));
    EXPECT_STREQ("1 day 2 hr 3.08 min ", buf);
    ASSERT_EQ(0, ndays_to_string(d, TIME_SCALE_HOURS, buf));
    EXPECT_STREQ("1 day 2.05 hr ", buf);
    ASSERT_EQ(0, ndays_to_string(2.5, TIME_SCALE_DAYS, buf));
    EXPECT_STREQ("2.50 days ", buf);
    ASSERT_EQ(0, ndays_to_string(0.5, TIME_SCALE_DAYS, buf));
    EXPECT_STREQ("0.50 day ", buf);
    ASSERT_EQ(0, ndays_to_string(730.5, TIME_SCALE_YEARS, buf));
    EXPECT_STREQ("2.000 yr ", buf);
    // A year counts as 365.25 days, so 800 days are 2 years (730.5 days) and 69.50 days.
    ASSERT_EQ(0, ndays_to_string(800, TIME_SCALE_DAYS, buf));
    EXPECT_STREQ("2 yr 69.50 days ", buf);
}

TEST(NdaysToString, ExactlyOneOfALargerUnitIsShown) {
    char buf[256];
    // The duration sits exactly on the border of an hour, so the comparison has to include
    // equality; otherwise the text would lose its hour and read as 60 minutes.
    ASSERT_EQ(0, ndays_to_string(1.0 / 24, TIME_SCALE_MINUTES, buf));
    EXPECT_STREQ("1 hr 0.00 min ", buf);
}

TEST(NdaysToString, NegativeDurationOrNullBufferIsRefused) {
    char buf[256];
    // A negative duration returns the same code as a null buffer, so the code alone does not tell
    // a caller which argument was refused.
    EXPECT_EQ(ERR_NULL_POINTER, ndays_to_string(-1, TIME_SCALE_SECONDS, buf));
    EXPECT_EQ(ERR_NULL_POINTER, ndays_to_string(1, TIME_SCALE_SECONDS, nullptr));
}

TEST(NbytesToString, UnitChosenByTotalOrByCount) {
    struct CASE {
        double n, total;
        const char* out;
    } cases[] = {
        {512, 2048, "0.50/2.00 KB"},
        {1048576, 3 * 1048576.0, "1.00/3.00 MB"},
        {1073741824.0, 1099511627776.0 * 2, "0.00/2.00 TB"},
        {5, 10, "5/10 bytes"},
        {1536, 0, "1.50 KB"},
        {3 * 1073741824.0, 0, "3.00 GB"},
        {1099511627776.0, 0, "1.00 TB"},
        {100, 0, "100 bytes"},
    };
    // With a total, the total picks the unit for both numbers, so 1 GB of 2 TB prints as 0.00/2.00
    // TB. A total of 0 means there is none, and the count picks its own unit.
    for (const CASE& c : cases) {
        char buf[64];
        nbytes_to_string(c.n, c.total, buf, sizeof(buf));
        EXPECT_STREQ(c.out, buf);
    }
    char small[5];
    // Five bytes hold four characters and the terminator, so "1.50 KB" is cut to "1.50".
    nbytes_to_string(1536, 0, small, sizeof(small));
    EXPECT_STREQ("1.50", small);
}

TEST(ParseCommandLine, SplitsOnWhitespaceAndKeepsQuotedArgumentsWhole) {
    char line[] = "  run  \"two words\" 'it''s' plain\tlast ";
    char* argv[32];
    // A closing quote ends its argument even with no space after it, so 'it''s' yields two
    // arguments instead of being joined as a shell would do.
    int argc = parse_command_line(line, argv);
    ASSERT_EQ(6, argc);
    EXPECT_STREQ("run", argv[0]);
    EXPECT_STREQ("two words", argv[1]);
    EXPECT_STREQ("it", argv[2]);
    EXPECT_STREQ("s", argv[3]);
    EXPECT_STREQ("plain", argv[4]);
    EXPECT_STREQ("last", argv[5]);
    EXPECT_EQ(nullptr, argv[6]);

    char empty[] = "   ";
    EXPECT_EQ(0, parse_command_line(empty, argv));
    EXPECT_EQ(nullptr, argv[0]);
}

TEST(ParseCommandLine, CapacityBoundsTheVector) {
    char line[] = "a b c d e";
    char* argv[3] = {nullptr, nullptr, nullptr};
    // The capacity includes the closing null pointer: three slots hold two arguments, and the
    // remaining words are dropped without an error.
    EXPECT_EQ(2, parse_command_line(line, argv, 3));
    EXPECT_STREQ("a", argv[0]);
    EXPECT_STREQ("b", argv[1]);
    EXPECT_EQ(nullptr, argv[2]);
}

TEST(TimeFormats, LocalTimeTexts) {
    UTC_ZONE utc;
    EXPECT_STREQ("05-Mar-2024 14:07:09", time_to_string(SAMPLE_TIME));
    EXPECT_STREQ("---", time_to_string(0));
    EXPECT_STREQ("2024-03-05 14:07:09.2500", precision_time_to_string(SAMPLE_TIME + 0.25));
    // A fraction that rounds up to a whole second moves to the next second.
    EXPECT_STREQ("2024-03-05 14:07:10.0000", precision_time_to_string(SAMPLE_TIME + 0.99999));
    char buf[32];
    mysql_timestamp(SAMPLE_TIME, buf);
    EXPECT_STREQ("20240305140709", buf);
}

TEST(TimeFormats, StaticBufferIsReused) {
    UTC_ZONE utc;
    const char* a = time_to_string(SAMPLE_TIME);
    const char* b = time_to_string(SAMPLE_TIME + 60);
    // Both calls return the same buffer, so the first text is gone after the second call. A caller
    // that needs two times at once has to copy the first.
    EXPECT_EQ(a, b);
    EXPECT_STREQ("05-Mar-2024 14:08:09", a);
}

TEST(TimediffFormat, WidensWithTheDuration) {
    // Fractions of a second are dropped, not rounded, and the day part appears only once there are
    // whole days.
    EXPECT_EQ("00:00:05", timediff_format(5.9));
    EXPECT_EQ("00:01:05", timediff_format(65));
    EXPECT_EQ("01:01:05", timediff_format(3665));
    EXPECT_EQ("2 days 01:01:05", timediff_format(2 * 86400 + 3665));
    EXPECT_EQ("00:00:00", timediff_format(0));
}

TEST(StringSubstitute, ReplacesEveryOccurrence) {
    char out[64];
    // The replacement contains the text being searched for, so the search has to go on behind the
    // inserted text; rescanning it would never end.
    EXPECT_EQ(0, string_substitute("a-b-c", out, sizeof(out), "-", "--"));
    EXPECT_STREQ("a--b--c", out);
    EXPECT_EQ(0, string_substitute("%s and %s", out, sizeof(out), "%s", "x"));
    EXPECT_STREQ("x and x", out);
    // An empty search text matches nothing and the input is copied unchanged.
    EXPECT_EQ(0, string_substitute("abc", out, sizeof(out), "", "zz"));
    EXPECT_STREQ("abc", out);
}

TEST(StringSubstitute, StopsBeforeTheOutputWouldOverflow) {
    char out[8];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, string_substitute("aaaa", out, sizeof(out), "a", "bb"));
    // Position plus the new text must stay below capacity - 1: the fourth "bb" is refused.
    EXPECT_STREQ("bbbbbb", out);
    // Plain copying obeys the limit too: seven characters and the terminator fill the eight bytes,
    // and the error reports the cut.
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, string_substitute("0123456789", out, sizeof(out), "x", ""));
    EXPECT_STREQ("0123456", out);
}

TEST(StripTranslation, RemovesTheMarksAroundTranslatableTexts) {
    char buf[] = "_(\"Hello\") and _(\"world\")!";
    strip_translation(buf);
    EXPECT_STREQ("Hello and world!", buf);
}

TEST(LfTerminate, AppendsANewlineOnlyWhenMissing) {
    char* s = strdup("line");
    // The text may have to grow, so the argument must come from malloc, and the returned pointer
    // replaces it and is the one to free.
    s = lf_terminate(s);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("line\n", s);
    s = lf_terminate(s);
    EXPECT_STREQ("line\n", s);
    free(s);
    char* empty = strdup("");
    empty = lf_terminate(empty);
    EXPECT_STREQ("\n", empty);
    free(empty);
}

// The tables don't share a first index or a fallback text: network states start at 0 while reasons
// and run modes treat 0 as unknown. 4100 is looked up as one whole code, although its bits are
// 4096 and 4.
TEST(StateNames, EveryTableAndItsFallback) {
    EXPECT_STREQ("online", network_status_string(0));
    EXPECT_STREQ("reference site lookup pending", network_status_string(3));
    EXPECT_STREQ("unknown", network_status_string(4));
    EXPECT_STREQ("Requested by user", rpc_reason_string(1));
    EXPECT_STREQ("Requested by project", rpc_reason_string(7));
    EXPECT_STREQ("Unknown reason", rpc_reason_string(0));
    EXPECT_STREQ("on batteries", suspend_reason_string(1));
    EXPECT_STREQ("network transfer limit exceeded", suspend_reason_string(2048));
    EXPECT_STREQ("requested by operating system", suspend_reason_string(4096));
    EXPECT_STREQ("GUI not active", suspend_reason_string(4100));
    EXPECT_STREQ("unknown reason", suspend_reason_string(3));  // combined bits are not decoded
    EXPECT_STREQ("unknown reason", suspend_reason_string(64));
    EXPECT_STREQ("according to prefs", run_mode_string(2));
    EXPECT_STREQ("unknown", run_mode_string(0));
    EXPECT_STREQ("overheated", battery_state_string(4));
    EXPECT_STREQ("unknown", battery_state_string(0));
    EXPECT_STREQ("new", result_client_state_string(0));
    EXPECT_STREQ("upload failed", result_client_state_string(7));
    EXPECT_STREQ("unknown", result_client_state_string(8));
    EXPECT_STREQ("scheduled", result_scheduler_state_string(2));
    EXPECT_STREQ("unknown", result_scheduler_state_string(-1));
    EXPECT_STREQ("UNINITIALIZED", active_task_state_string(0));
    EXPECT_STREQ("COPY_PENDING", active_task_state_string(10));
    EXPECT_STREQ("Unknown", active_task_state_string(11));
    EXPECT_STREQ("retired", batch_state_string(4));
    EXPECT_STREQ("unknown", batch_state_string(5));
}
