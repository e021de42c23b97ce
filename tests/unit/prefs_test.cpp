/*
 * Pins down the behaviour of a preference set: its defaults, how XML text is read into it, how it
 * is written back, and how time-of-day spans decide on suspension. The parse tests mostly wrap XML
 * in body(), run it through parse_prefs(), and then check the values, the mask of preferences
 * taken, and the venue flag. The write tests render to memory and compare exact text, or feed that
 * text back to the parser, so reader and writer must agree. The span tests at the end work on
 * hours and weekdays. Two pieces of process-wide state are replaced for a test's duration: the
 * clock and the time zone.
 */
#include "prefs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "test_support.h"

namespace {

// What one parse yields besides the preferences themselves. The members have no initializers, so
// parse_prefs() has to fill them in.
struct PARSED {
    int retval;
    bool found_venue;
    // Tells a value that was read from the text apart from a default that merely looks the same.
    GLOBAL_PREFS_MASK mask;
    std::string rest;  // what the parser left unread
};

// Parses text into prefs, which the caller owns, so a test can parse into the same object twice.
// The reader is local, and rest is a separate copy of its unread input that stays valid after the
// return.
PARSED parse_prefs(const std::string& text, GLOBAL_PREFS& prefs, const char* venue = "") {
    PARSED p;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The flag would be indeterminate at this point without the assignment.
    p.found_venue = false;
    p.retval = prefs.parse(xp, venue, p.found_venue, p.mask);
    p.rest = mf.rbuf;
    return p;
}

std::string body(const std::string& inner) {
    return "<global_preferences>\n" + inner + "\n</global_preferences>\n";
}

// Renders prefs through an in-memory file. The 65536-byte buffer is static, which keeps it off the
// stack but makes successive calls share it. Returning a std::string copies the text out, so two
// calls in one comparison do not overwrite each other's result.
std::string write_text_of(const GLOBAL_PREFS& prefs) {
    static char buf[1 << 16];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    prefs.write(mf);
    return buf;
}

// Other tests lean on these figures: a refused or missing element is recognised by its value still
// being the default, such as 100 for cpu_usage_limit. Changing a default therefore means
// revisiting the parse and write tests as well.
TEST(GlobalPrefs, ConstructorSetsTheDefaults) {
    GLOBAL_PREFS p;
    EXPECT_DOUBLE_EQ(0, p.mod_time);
    EXPECT_DOUBLE_EQ(90, p.battery_charge_min_pct);
    EXPECT_DOUBLE_EQ(40, p.battery_max_temperature);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
    EXPECT_DOUBLE_EQ(0, p.cpu_times.start_hour);
    EXPECT_DOUBLE_EQ(0, p.cpu_times.end_hour);
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, p.daily_xfer_limit_mb);
    EXPECT_EQ(0, p.daily_xfer_period_days);
    EXPECT_DOUBLE_EQ(60, p.disk_interval);
    EXPECT_DOUBLE_EQ(0, p.disk_max_used_gb);
    EXPECT_DOUBLE_EQ(90, p.disk_max_used_pct);
    EXPECT_DOUBLE_EQ(0.1, p.disk_min_free_gb);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_DOUBLE_EQ(3, p.idle_time_to_run);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
    EXPECT_EQ(0, p.max_ncpus);
    EXPECT_DOUBLE_EQ(0, p.max_ncpus_pct);
    EXPECT_DOUBLE_EQ(0, p.net_times.start_hour);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(0.5, p.ram_max_used_busy_frac);
    EXPECT_DOUBLE_EQ(0.9, p.ram_max_used_idle_frac);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_DOUBLE_EQ(25, p.suspend_cpu_usage);
    EXPECT_DOUBLE_EQ(0, p.suspend_if_no_recent_input);
    // Memory limits are held as fractions but appear in XML as percentages, so this 0.75 is
    // written as 75.000000.
    EXPECT_DOUBLE_EQ(0.75, p.vm_max_used_frac);
    EXPECT_DOUBLE_EQ(0.5, p.work_buf_additional_days);
    EXPECT_DOUBLE_EQ(0.1, p.work_buf_min_days);
    EXPECT_STREQ("", p.source_project);
    EXPECT_STREQ("", p.source_scheduler);
    EXPECT_FALSE(p.host_specific);
    for (int d = 0; d < 7; d++) {
        EXPECT_FALSE(p.cpu_times.week.days[d].present);
        EXPECT_FALSE(p.net_times.week.days[d].present);
    }
}

// defaults() resets the settings but keeps what describes the set itself: its time, source,
// host_specific and override flags, and the present flag of cpu_times. A venue depends on this,
// since it restarts from the defaults without losing the source read earlier. init() goes further
// and resets the time, source and host_specific too.
TEST(GlobalPrefs, DefaultsKeepTheSourceAndTimeButInitResetsThem) {
    GLOBAL_PREFS p;
    p.mod_time = 5;
    strcpy(p.source_project, "proj");
    strcpy(p.source_scheduler, "sched");
    p.host_specific = true;
    p.override_file_present = true;
    p.cpu_times.present = true;
    p.cpu_usage_limit = 10;
    p.cpu_times.start_hour = 3;
    // Day 2 gets hours 1 to 2, to show that defaults() drops the weekday spans along with the
    // whole-week hours.
    p.cpu_times.week.set(2, 1, 2);
    p.defaults();
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, p.cpu_times.start_hour);
    EXPECT_FALSE(p.cpu_times.week.days[2].present);
    EXPECT_DOUBLE_EQ(5, p.mod_time);
    EXPECT_STREQ("proj", p.source_project);
    EXPECT_STREQ("sched", p.source_scheduler);
    EXPECT_TRUE(p.host_specific);
    EXPECT_TRUE(p.override_file_present);
    EXPECT_TRUE(p.cpu_times.present);
    p.init();
    EXPECT_DOUBLE_EQ(0, p.mod_time);
    EXPECT_STREQ("", p.source_project);
    EXPECT_STREQ("", p.source_scheduler);
    EXPECT_FALSE(p.host_specific);
}

// Each flag starts at the opposite of its expected value, so a flag that clear_bools() forgot
// would be caught.
TEST(GlobalPrefs, ClearBoolsClearsSevenAndSetsWifiOnly) {
    GLOBAL_PREFS p;
    p.run_on_batteries = p.run_if_user_active = p.run_gpu_if_user_active = true;
    p.leave_apps_in_memory = p.confirm_before_connecting = p.hangup_if_dialed = true;
    p.dont_verify_images = true;
    p.network_wifi_only = false;
    p.clear_bools();
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_TRUE(p.network_wifi_only);
}

// A fresh object has run_if_user_active and confirm_before_connecting true and network_wifi_only
// false. All three have flipped after the parse, so an absent boolean does not fall back to its
// constructor default. Text that wants one of these defaults has to state it.
TEST(GlobalPrefsParse, ABodyWithoutTheBooleansLeavesThemFalseAndWifiOnlyTrue) {
    GLOBAL_PREFS p;
    PARSED r = parse_prefs(body("<cpu_usage_limit>50</cpu_usage_limit>"), p);
    ASSERT_EQ(0, r.retval);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(r.found_venue);
}

// Accepted values lie above 0 and go up to and including 100. Anything else is ignored rather than
// clamped: 150 leaves the default 100 in place and the mask bit clear.
TEST(GlobalPrefsParse, CpuUsageLimitIsTakenOnlyWithinRange) {
    struct CASE {
        const char* value;
        double expected;
        bool flag;
    };
    const CASE cases[] = {{"150", 100, false},
                          {"0", 100, false},
                          {"-5", 100, false},
                          {"50", 50, true},
                          {"100", 100, true}};
    for (const CASE& c : cases) {
        // A new object for each case, so that a refused value shows the default and not the
        // previous case's result.
        GLOBAL_PREFS p;
        PARSED r =
            parse_prefs(body(std::string("<cpu_usage_limit>") + c.value + "</cpu_usage_limit>"), p);
        ASSERT_EQ(0, r.retval);
        EXPECT_DOUBLE_EQ(c.expected, p.cpu_usage_limit) << c.value;
        // The flag is what separates "100" from "150", because both end with a limit of 100.
        EXPECT_EQ(c.flag, r.mask.cpu_usage_limit) << c.value;
    }
}

// Each element has its own rule for odd input. Negative buffer days and disk_interval become 0,
// max_ncpus_pct is capped at 100, a scheduling period of 0 is refused, and percentages of memory
// are divided by 100.
TEST(GlobalPrefsParse, ValuesAreClampedConvertedOrRefusedByTheirRules) {
    GLOBAL_PREFS p;
    PARSED r = parse_prefs(body("<work_buf_min_days>-1</work_buf_min_days>\n"
                                "<work_buf_additional_days>-2</work_buf_additional_days>\n"
                                "<max_ncpus_pct>150</max_ncpus_pct>\n"
                                "<max_cpus>-3</max_cpus>\n"
                                "<disk_interval>-4</disk_interval>\n"
                                "<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>\n"
                                "<vm_max_used_pct>60</vm_max_used_pct>\n"
                                "<ram_max_used_busy_pct>0</ram_max_used_busy_pct>\n"
                                "<ram_max_used_idle_pct>40</ram_max_used_idle_pct>\n"
                                "<max_bytes_sec_up>-5</max_bytes_sec_up>\n"
                                "<max_bytes_sec_down>2500.5</max_bytes_sec_down>\n"
                                "<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>\n"
                                "<daily_xfer_period_days>-1</daily_xfer_period_days>\n"),
                           p);
    ASSERT_EQ(0, r.retval);
    EXPECT_DOUBLE_EQ(0, p.work_buf_min_days);
    EXPECT_DOUBLE_EQ(0, p.work_buf_additional_days);
    EXPECT_DOUBLE_EQ(100, p.max_ncpus_pct);
    // 0 is also the default, so the mask bit on the next line is what proves that -3 was accepted
    // and clamped rather than refused.
    EXPECT_EQ(0, p.max_ncpus);
    EXPECT_TRUE(r.mask.max_ncpus);
    EXPECT_DOUBLE_EQ(0, p.disk_interval);
    // The 0 in the text was refused, which leaves the default of 60 minutes.
    EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
    EXPECT_DOUBLE_EQ(0.6, p.vm_max_used_frac);
    EXPECT_TRUE(r.mask.vm_max_used_frac);
    EXPECT_DOUBLE_EQ(1.0, p.ram_max_used_busy_frac) << "0 counts as 100";
    EXPECT_DOUBLE_EQ(0.4, p.ram_max_used_idle_frac);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(2500.5, p.max_bytes_sec_down);
    EXPECT_TRUE(r.mask.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(0, p.daily_xfer_limit_mb);
    // Unlike max_cpus, a negative transfer limit is refused outright. The value is 0 either way,
    // and only the clear mask bit shows the difference.
    EXPECT_FALSE(r.mask.daily_xfer_limit_mb);
    EXPECT_EQ(0, p.daily_xfer_period_days);
    EXPECT_FALSE(r.mask.daily_xfer_period_days);

    // Checks the lower bound of the percentage whose upper bound was checked above: -7 becomes 0.
    GLOBAL_PREFS q;
    ASSERT_EQ(0, parse_prefs(body("<max_ncpus_pct>-7</max_ncpus_pct>"), q).retval);
    EXPECT_DOUBLE_EQ(0, q.max_ncpus_pct);
}

// With the clock held at 1.7e9, a time of 1.8e9 lies ahead and is replaced by the current time,
// while 1600000000.5 lies in the past and is kept with its fraction. The fixed clock makes the
// replacement an exact number to compare.
TEST(GlobalPrefsParse, AModTimeInTheFutureBecomesNow) {
    VIRTUAL_CLOCK clock(1.7e9);
    // Declared after the clock, so it is destroyed first and the clock outlives its installation.
    SCOPED_CLOCK installed(clock);
    GLOBAL_PREFS p;
    ASSERT_EQ(0, parse_prefs(body("<mod_time>1800000000</mod_time>"), p).retval);
    EXPECT_DOUBLE_EQ(1.7e9, p.mod_time);
    ASSERT_EQ(0, parse_prefs(body("<mod_time>1600000000.5</mod_time>"), p).retval);
    EXPECT_DOUBLE_EQ(1600000000.5, p.mod_time);
}

// For venue "home" the top-level 30 and 500 are read first, the "work" block is passed over, and
// the "home" block then starts again from the defaults and sets only 70. Nothing is merged from
// the top level. Reading stops at the end of the matching block, so settings placed after it have
// no effect.
TEST(GlobalPrefsParse, TheMatchingVenueReplacesTheTopLevelAndEndsTheRead) {
    GLOBAL_PREFS p;
    PARSED r =
        parse_prefs(body("<cpu_usage_limit>30</cpu_usage_limit>\n"
                         "<max_bytes_sec_down>500</max_bytes_sec_down>\n"
                         "<venue name=\"work\">\n<cpu_usage_limit>10</cpu_usage_limit>\n"
                         "<max_bytes_sec_up>11</max_bytes_sec_up>\n</venue>\n"
                         "<venue name=\"home\">\n<cpu_usage_limit>70</cpu_usage_limit>\n</venue>\n"
                         "<max_bytes_sec_up>999</max_bytes_sec_up>"),
                    p, "home");
    ASSERT_EQ(0, r.retval);
    EXPECT_TRUE(r.found_venue);
    EXPECT_DOUBLE_EQ(70, p.cpu_usage_limit);
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_down) << "the venue starts from the defaults";
    // The mask starts afresh with the venue too; otherwise it would still claim the 500 that was
    // discarded.
    EXPECT_FALSE(r.mask.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up) << "neither the other venue nor what follows counts";
    // A position of 0 means the unread text begins right after the closing tag of the "home"
    // block. Success therefore does not require the closing tag of the whole body to have been
    // read.
    EXPECT_EQ(0u, r.rest.find("\n<max_bytes_sec_up>999")) << r.rest;
}

// The skipped venue holds a nested day_prefs block, which must not leak into the weekday spans.
// The element after it is still read, which shows that skipping ends exactly at the venue's
// closing tag.
TEST(GlobalPrefsParse, OtherVenuesAreIgnoredEntirely) {
    GLOBAL_PREFS p;
    PARSED r = parse_prefs(body("<cpu_usage_limit>30</cpu_usage_limit>\n"
                                "<venue name=\"work\">\n<cpu_usage_limit>70</cpu_usage_limit>\n"
                                "<day_prefs><day_of_week>2</day_of_week><start_hour>1</start_hour>"
                                "</day_prefs>\n</venue>\n<max_bytes_sec_up>5</max_bytes_sec_up>"),
                           p, "home");
    ASSERT_EQ(0, r.retval);
    EXPECT_FALSE(r.found_venue);
    EXPECT_DOUBLE_EQ(30, p.cpu_usage_limit);
    EXPECT_FALSE(p.cpu_times.week.days[2].present);
    EXPECT_DOUBLE_EQ(5, p.max_bytes_sec_up);
}

// The computing and network spans of a day are judged separately: a span becomes present when the
// text gives an hour for it. Day 1 names only a computing start, so its network span stays absent;
// day 5 is the reverse.
TEST(GlobalPrefsParse, DayPrefsFillTheWeekdaySpans) {
    GLOBAL_PREFS p;
    PARSED r =
        parse_prefs(body("<day_prefs>\n<day_of_week>1</day_of_week>\n<start_hour>8</start_hour>\n"
                         "</day_prefs>\n<day_prefs>\n<day_of_week>5</day_of_week>\n"
                         "<net_start_hour>1.5</net_start_hour>\n<net_end_hour>3</net_end_hour>\n"
                         "</day_prefs>"),
                    p);
    ASSERT_EQ(0, r.retval);
    EXPECT_TRUE(p.cpu_times.week.days[1].present);
    EXPECT_DOUBLE_EQ(8, p.cpu_times.week.days[1].start_hour);
    EXPECT_DOUBLE_EQ(0, p.cpu_times.week.days[1].end_hour) << "an hour not given is 0";
    EXPECT_FALSE(p.net_times.week.days[1].present);
    EXPECT_FALSE(p.cpu_times.week.days[5].present);
    EXPECT_TRUE(p.net_times.week.days[5].present);
    EXPECT_DOUBLE_EQ(1.5, p.net_times.week.days[5].start_hour);
    EXPECT_DOUBLE_EQ(3, p.net_times.week.days[5].end_hour);
}

// Valid days are 0 to 6. A refused day loses only its own block: parse_day() returns an error, yet
// the surrounding parse carries on, takes the limit of 40 and returns 0.
TEST(GlobalPrefsParse, ADayOutsideTheWeekIsRefusedAndTheBodyGoesOn) {
    GLOBAL_PREFS p;
    // Capturing starts just before the parse and has to be ended by the matching
    // GetCapturedStderr() call, so nothing may leave the test between the two.
    testing::internal::CaptureStderr();
    PARSED r = parse_prefs(
        body("<day_prefs>\n<day_of_week>7</day_of_week>\n<start_hour>8</start_hour>\n"
             "<color>blue</color>\n</day_prefs>\n<cpu_usage_limit>40</cpu_usage_limit>"),
        p);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, r.retval);
    // Day 7 must not wrap round or land on another day either.
    for (int d = 0; d < 7; d++) EXPECT_FALSE(p.cpu_times.week.days[d].present) << d;
    EXPECT_DOUBLE_EQ(40, p.cpu_usage_limit);
    // An unknown tag inside a day block is reported, whereas one at the top level of the body is
    // skipped without a message.
    EXPECT_EQ("Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping\n", err);

    // Calls parse_day() directly to see the error that the full parse swallows. The text starts
    // after the opening day_prefs tag, as that tag has already been consumed when parse_day()
    // runs.
    MIOFILE mf;
    mf.init_buf_read("<day_of_week>7</day_of_week></day_prefs>");
    XML_PARSER xp(&mf);
    EXPECT_EQ(ERR_XML_SYNTAX, p.parse_day(xp));
    // The parser refers to mf, so refilling mf gives it new input. Day 2 is valid here; the error
    // comes from the missing closing tag.
    mf.init_buf_read("<day_of_week>2</day_of_week>");
    EXPECT_EQ(ERR_XML_SYNTAX, p.parse_day(xp)) << "end of input";
}

// An unknown element is skipped with everything inside it, so the nested limit of 5 must not be
// taken for a top-level one. Input that ends before the closing tag of the body is an error even
// though the element before it was complete.
TEST(GlobalPrefsParse, UnknownElementsAreSkippedSilentlyAndEndOfInputFails) {
    GLOBAL_PREFS p;
    testing::internal::CaptureStderr();
    PARSED r = parse_prefs(body("<gadget>\n<cpu_usage_limit>5</cpu_usage_limit>\n</gadget>\n"
                                "<host_specific>1</host_specific>"),
                           p);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_EQ(0, r.retval);
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
    EXPECT_TRUE(p.host_specific);
    // host_specific was read but does not count as a preference in the mask.
    EXPECT_FALSE(r.mask.are_prefs_set());

    GLOBAL_PREFS q;
    EXPECT_EQ(
        ERR_XML_SYNTAX,
        parse_prefs("<global_preferences>\n<cpu_usage_limit>5</cpu_usage_limit>\n", q).retval);
}

TEST(GlobalPrefsParse, ParseFileReadsAFileAndReportsAMissingOne) {
    GLOBAL_PREFS p;
    bool found = true;
    EXPECT_EQ(ERR_FOPEN, p.parse_file("/no/such/prefs.xml", "", found));
    ASSERT_EQ(0, p.parse_file(unit_data_path("prefs_venues.xml").c_str(), "home", found));
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(90, p.cpu_usage_limit);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
    EXPECT_TRUE(p.cpu_times.week.days[6].present);
    EXPECT_FALSE(p.cpu_times.week.days[1].present);
    // The venue restarts from the defaults, and defaults() keeps the source, so the value
    // survives.
    EXPECT_STREQ("http://abc.example.org/vbox/", p.source_project) << "read before the venue";

    // Parses again into the same object without a reset. The results must come from this parse
    // alone, and found has to drop back from true to false.
    ASSERT_EQ(0, p.parse_file(unit_data_path("prefs_venues.xml").c_str(), "", found));
    EXPECT_FALSE(found);
    EXPECT_DOUBLE_EQ(60, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(100000, p.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(777, p.max_bytes_sec_up);
    EXPECT_TRUE(p.network_wifi_only);
}

// The comparison is exact, so element order, indentation and number format all count. Whole-week
// values have six decimals and weekday hours two. A day with both spans gets a single block, a day
// with one span shows only that span's hours, and days with neither are left out.
TEST(GlobalPrefsWrite, DefaultsAreWrittenInTheClientLayout) {
    GLOBAL_PREFS p;
    strcpy(p.source_project, "http://p/");
    p.cpu_times.week.set(0, 1, 2.5);
    p.net_times.week.set(0, 3, 4);
    // A span across midnight is written as given, with a start later than its end.
    p.net_times.week.set(4, 22, 6);
    const std::string expected =
        "<global_preferences>\n"
        "   <source_project>http://p/</source_project>\n"
        "   <mod_time>0.000000</mod_time>\n"
        "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
        "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
        "   <run_on_batteries>0</run_on_batteries>\n"
        "   <run_if_user_active>1</run_if_user_active>\n"
        "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
        "   <start_hour>0.000000</start_hour>\n"
        "   <end_hour>0.000000</end_hour>\n"
        "   <net_start_hour>0.000000</net_start_hour>\n"
        "   <net_end_hour>0.000000</net_end_hour>\n"
        "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>1</confirm_before_connecting>\n"
        "   <hangup_if_dialed>0</hangup_if_dialed>\n"
        "   <dont_verify_images>0</dont_verify_images>\n"
        "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
        "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
        "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>60.000000</disk_interval>\n"
        "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
        "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
        "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
        "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
        "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
        "   <override_file_present>0</override_file_present>\n"
        "   <network_wifi_only>0</network_wifi_only>\n"
        "   <day_prefs>\n"
        "      <day_of_week>0</day_of_week>\n"
        "      <start_hour>1.00</start_hour>\n"
        "      <end_hour>2.50</end_hour>\n"
        "      <net_start_hour>3.00</net_start_hour>\n"
        "      <net_end_hour>4.00</net_end_hour>\n"
        "   </day_prefs>\n"
        "   <day_prefs>\n"
        "      <day_of_week>4</day_of_week>\n"
        "      <net_start_hour>22.00</net_start_hour>\n"
        "      <net_end_hour>6.00</net_end_hour>\n"
        "   </day_prefs>\n"
        "</global_preferences>\n";
    EXPECT_EQ(expected, write_text_of(p));
    // max_cpus is missing from the text above because its value was 0. Once nonzero, it appears
    // between the Wi-Fi flag and the first day block.
    p.max_ncpus = 3;
    EXPECT_NE(std::string::npos,
              write_text_of(p).find("   <network_wifi_only>0</network_wifi_only>\n   "
                                    "<max_cpus>3</max_cpus>\n   <day_prefs>"));
}

// The values differ from the defaults, apart from network_wifi_only, so an element lost in writing
// or reading would normally leave a visible difference. When adding a preference, set it here and
// compare it below.
TEST(GlobalPrefsWrite, WrittenPrefsReadBackEqual) {
    GLOBAL_PREFS a;
    strcpy(a.source_project, "http://abc.example.org/");
    // A time in the past, because a future one would be replaced by the current time on reading
    // and break the comparison.
    a.mod_time = 1600000000;
    a.battery_charge_min_pct = 81;
    a.battery_max_temperature = 41;
    a.run_on_batteries = true;
    a.run_if_user_active = false;
    a.run_gpu_if_user_active = true;
    a.suspend_if_no_recent_input = 12;
    a.suspend_cpu_usage = 33;
    a.cpu_times.start_hour = 7;
    a.cpu_times.end_hour = 19.5;
    a.net_times.start_hour = 1;
    a.net_times.end_hour = 2;
    a.leave_apps_in_memory = true;
    a.confirm_before_connecting = false;
    a.hangup_if_dialed = true;
    a.dont_verify_images = true;
    a.work_buf_min_days = 0.3;
    a.work_buf_additional_days = 0.7;
    a.max_ncpus_pct = 55;
    a.cpu_scheduling_period_minutes = 30;
    a.disk_interval = 90;
    a.disk_max_used_gb = 10;
    a.disk_max_used_pct = 70;
    a.disk_min_free_gb = 1.5;
    // Goes out as 60.000000 and comes back divided by 100. The chosen numbers fit in the decimals
    // written, so the trip loses nothing beyond floating-point rounding, which EXPECT_DOUBLE_EQ
    // tolerates.
    a.vm_max_used_frac = 0.6;
    a.ram_max_used_busy_frac = 0.45;
    a.ram_max_used_idle_frac = 0.85;
    a.idle_time_to_run = 4;
    a.max_bytes_sec_up = 1000;
    a.max_bytes_sec_down = 2000;
    a.cpu_usage_limit = 65;
    a.daily_xfer_limit_mb = 300;
    a.daily_xfer_period_days = 3;
    // This equals the default, but false is still the telling value: if the element were missing
    // from the text, reading would give true.
    a.network_wifi_only = false;
    a.max_ncpus = 2;
    a.cpu_times.week.set(3, 9, 17);
    a.net_times.week.set(6, 0, 24);

    GLOBAL_PREFS b;
    PARSED r = parse_prefs(write_text_of(a), b);
    ASSERT_EQ(0, r.retval);
    EXPECT_STREQ(a.source_project, b.source_project);
    EXPECT_DOUBLE_EQ(a.mod_time, b.mod_time);
    EXPECT_DOUBLE_EQ(a.battery_charge_min_pct, b.battery_charge_min_pct);
    EXPECT_DOUBLE_EQ(a.battery_max_temperature, b.battery_max_temperature);
    EXPECT_EQ(a.run_on_batteries, b.run_on_batteries);
    EXPECT_EQ(a.run_if_user_active, b.run_if_user_active);
    EXPECT_EQ(a.run_gpu_if_user_active, b.run_gpu_if_user_active);
    EXPECT_DOUBLE_EQ(a.suspend_if_no_recent_input, b.suspend_if_no_recent_input);
    EXPECT_DOUBLE_EQ(a.suspend_cpu_usage, b.suspend_cpu_usage);
    EXPECT_DOUBLE_EQ(a.cpu_times.start_hour, b.cpu_times.start_hour);
    EXPECT_DOUBLE_EQ(a.cpu_times.end_hour, b.cpu_times.end_hour);
    EXPECT_DOUBLE_EQ(a.net_times.start_hour, b.net_times.start_hour);
    EXPECT_DOUBLE_EQ(a.net_times.end_hour, b.net_times.end_hour);
    EXPECT_EQ(a.leave_apps_in_memory, b.leave_apps_in_memory);
    EXPECT_EQ(a.confirm_before_connecting, b.confirm_before_connecting);
    EXPECT_EQ(a.hangup_if_dialed, b.hangup_if_dialed);
    EXPECT_EQ(a.dont_verify_images, b.dont_verify_images);
    EXPECT_DOUBLE_EQ(a.work_buf_min_days, b.work_buf_min_days);
    EXPECT_DOUBLE_EQ(a.work_buf_additional_days, b.work_buf_additional_days);
    EXPECT_DOUBLE_EQ(a.max_ncpus_pct, b.max_ncpus_pct);
    EXPECT_DOUBLE_EQ(a.cpu_scheduling_period_minutes, b.cpu_scheduling_period_minutes);
    EXPECT_DOUBLE_EQ(a.disk_interval, b.disk_interval);
    EXPECT_DOUBLE_EQ(a.disk_max_used_gb, b.disk_max_used_gb);
    EXPECT_DOUBLE_EQ(a.disk_max_used_pct, b.disk_max_used_pct);
    EXPECT_DOUBLE_EQ(a.disk_min_free_gb, b.disk_min_free_gb);
    EXPECT_DOUBLE_EQ(a.vm_max_used_frac, b.vm_max_used_frac);
    EXPECT_DOUBLE_EQ(a.ram_max_used_busy_frac, b.ram_max_used_busy_frac);
    EXPECT_DOUBLE_EQ(a.ram_max_used_idle_frac, b.ram_max_used_idle_frac);
    EXPECT_DOUBLE_EQ(a.idle_time_to_run, b.idle_time_to_run);
    EXPECT_DOUBLE_EQ(a.max_bytes_sec_up, b.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(a.max_bytes_sec_down, b.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(a.cpu_usage_limit, b.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(a.daily_xfer_limit_mb, b.daily_xfer_limit_mb);
    EXPECT_EQ(a.daily_xfer_period_days, b.daily_xfer_period_days);
    EXPECT_EQ(a.network_wifi_only, b.network_wifi_only);
    EXPECT_EQ(a.max_ncpus, b.max_ncpus);
    for (int d = 0; d < 7; d++) {
        EXPECT_EQ(a.cpu_times.week.days[d].present, b.cpu_times.week.days[d].present) << d;
        // Hours are compared for absent days as well, so both objects must hold the same hours
        // there.
        EXPECT_DOUBLE_EQ(a.cpu_times.week.days[d].start_hour, b.cpu_times.week.days[d].start_hour);
        EXPECT_DOUBLE_EQ(a.cpu_times.week.days[d].end_hour, b.cpu_times.week.days[d].end_hour);
        EXPECT_EQ(a.net_times.week.days[d].present, b.net_times.week.days[d].present) << d;
        EXPECT_DOUBLE_EQ(a.net_times.week.days[d].start_hour, b.net_times.week.days[d].start_hour);
        EXPECT_DOUBLE_EQ(a.net_times.week.days[d].end_hour, b.net_times.week.days[d].end_hour);
    }
    // Also covers written elements that have no comparison above, such as override_file_present.
    EXPECT_EQ(write_text_of(a), write_text_of(b));
}

// The mask picks the elements, but their order is fixed by the writer and not by how the flags
// were set. It differs from the full layout: max_cpus comes right after run_on_batteries here, not
// after the Wi-Fi flag. The weekday block is written although no flag for it was set.
TEST(GlobalPrefsWrite, SubsetWritesTheMaskedPreferencesInOrder) {
    GLOBAL_PREFS p;
    p.cpu_usage_limit = 40;
    p.max_ncpus = 2;
    p.run_on_batteries = true;
    p.ram_max_used_busy_frac = 0.3;
    p.network_wifi_only = true;
    p.cpu_times.week.set(1, 2, 3);
    GLOBAL_PREFS_MASK mask;
    mask.cpu_usage_limit = mask.max_ncpus = mask.run_on_batteries = true;
    mask.ram_max_used_busy_frac = mask.network_wifi_only = true;
    static char buf[4096];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    ASSERT_EQ(0, p.write_subset(mf, mask));
    EXPECT_STREQ(
        "<global_preferences>\n"
        "   <run_on_batteries>1</run_on_batteries>\n"
        "   <max_cpus>2</max_cpus>\n"
        "   <ram_max_used_busy_pct>30.000000</ram_max_used_busy_pct>\n"
        "   <cpu_usage_limit>40.000000</cpu_usage_limit>\n"
        "   <network_wifi_only>1</network_wifi_only>\n"
        "   <day_prefs>\n"
        "      <day_of_week>1</day_of_week>\n"
        "      <start_hour>2.00</start_hour>\n"
        "      <end_hour>3.00</end_hour>\n"
        "   </day_prefs>\n"
        "</global_preferences>\n",
        buf);

    // Every masked preference read back sets the same flag (the Wi-Fi flag has no mask bit
    // on reading).
    GLOBAL_PREFS_MASK all;
    all.set_all();
    // Points the writer at the start of the buffer again, so the second text replaces the first.
    mf.init_buf_write(buf, sizeof(buf));
    p.write_subset(mf, all);
    GLOBAL_PREFS q;
    PARSED r = parse_prefs(buf, q);
    ASSERT_EQ(0, r.retval);
    all.network_wifi_only = false;
    // Compares the whole mask byte by byte, so a flag added later is covered without a change
    // here. If set_all() sets it but reading does not, this fails.
    EXPECT_EQ(0, memcmp(&all, &r.mask, sizeof(all)));
}

// "Simple" preferences are a subset: battery_max_temperature counts as set without being simple,
// while net_start_hour counts as both.
TEST(GlobalPrefsMask, SetAllAndTheTests) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.battery_max_temperature = true;
    EXPECT_TRUE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.net_start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
    m.clear();
    EXPECT_FALSE(m.are_prefs_set());
    m.set_all();
    // set_all() leaves this one flag out, so a subset written with a full mask does not ask for
    // it.
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.work_buf_min_days);
    EXPECT_TRUE(m.battery_charge_min_pct);
    EXPECT_TRUE(m.are_simple_prefs_set());
}

// --- Time spans --------------------------------------------------------------------------

TEST(TimeSpan, SuspendedAndMode) {
    struct CASE {
        double start, end, hour;
        bool suspended;
        int mode;
    };
    const CASE cases[] = {
        {22, 6, 23, false, TIME_SPAN::BETWEEN}, {22, 6, 12, true, TIME_SPAN::BETWEEN},
        {22, 6, 6, true, TIME_SPAN::BETWEEN},   {22, 6, 22, false, TIME_SPAN::BETWEEN},
        {8, 17, 7, true, TIME_SPAN::BETWEEN},   {8, 17, 12, false, TIME_SPAN::BETWEEN},
        {8, 17, 17, false, TIME_SPAN::BETWEEN}, {8, 17, 18, true, TIME_SPAN::BETWEEN},
        {5, 5, 3, false, TIME_SPAN::ALWAYS},    {0, 24, 3, false, TIME_SPAN::ALWAYS},
        {24, 0, 3, true, TIME_SPAN::NEVER},
    };
    for (const CASE& c : cases) {
        TIME_SPAN s(c.start, c.end);
        EXPECT_EQ(c.suspended, s.suspended(c.hour)) << c.start << "-" << c.end << " at " << c.hour;
        EXPECT_EQ(c.mode, s.mode()) << c.start << "-" << c.end;
    }
}

// Runs a test in UTC and puts the previous zone back afterwards. A time stamp is turned into a
// local hour and weekday, so the results would otherwise depend on the machine's zone.
class UtcZone : public testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        // Copies the value, because the setenv() call below may invalidate the pointer that
        // getenv() returned.
        if (tz) old_tz = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed variable; the same is needed after restoring it.
        tzset();
    }
    void TearDown() override {
        // A variable that was unset before has to be removed again, since setting it to an empty
        // value is a different state.
        if (had_tz) {
            setenv("TZ", old_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_tz = false;
    std::string old_tz;
};

// 2024-01-07 00:00:00 UTC, a Sunday.
const double kSunday = 1704585600;

// A present weekday span replaces the whole-week hours for its day instead of combining with them.
// Sunday noon is allowed by 8 to 17, suspended once Sunday has 22 to 6, and allowed again after
// unset(). Day 0 is Sunday.
TEST_F(UtcZone, TimePrefsUseTheWeekdaySpanWhenPresent) {
    TIME_PREFS t(8, 17);
    EXPECT_TRUE(t.suspended(kSunday + 7 * 3600));
    EXPECT_FALSE(t.suspended(kSunday + 12 * 3600 + 30 * 60));
    t.week.set(0, 22, 6);  // Sunday only
    EXPECT_FALSE(t.suspended(kSunday + 23 * 3600));
    EXPECT_TRUE(t.suspended(kSunday + 12 * 3600));
    EXPECT_FALSE(t.suspended(kSunday + 86400 + 12 * 3600)) << "Monday uses the whole week";
    t.week.unset(0);
    EXPECT_FALSE(t.suspended(kSunday + 12 * 3600));
}

// Days outside 0 to 6 are ignored by set() and unset() alike, so the calls with 7, -1 and 9 must
// leave days 6 and 2 as they were.
TEST(WeekPrefs, SetUnsetAndOutOfRangeDays) {
    WEEK_PREFS w;
    w.clear();
    w.set(6, 1, 2);
    TIME_SPAN s(3, 4);
    // This overload takes the hours from an existing span.
    w.set(2, &s);
    w.set(7, 1, 2);
    w.set(-1, 1, 2);
    w.unset(9);
    EXPECT_TRUE(w.days[6].present);
    EXPECT_DOUBLE_EQ(2, w.days[6].end_hour);
    EXPECT_TRUE(w.days[2].present);
    EXPECT_DOUBLE_EQ(3, w.days[2].start_hour);
    w.unset(6);
    EXPECT_FALSE(w.days[6].present);
    EXPECT_DOUBLE_EQ(1, w.days[6].start_hour) << "unset only clears the flag";
}

// clear() resets the hours and the weekday spans but leaves present to the caller. defaults()
// shows the same result for cpu_times.
TEST(TimePrefs, ClearKeepsTheWholeWeekFlag) {
    TIME_PREFS t(3, 4);
    t.present = true;
    t.week.set(1, 1, 2);
    t.clear();
    EXPECT_TRUE(t.present);
    EXPECT_DOUBLE_EQ(0, t.start_hour);
    EXPECT_DOUBLE_EQ(0, t.end_hour);
    EXPECT_FALSE(t.week.days[1].present);
}

}  // namespace
