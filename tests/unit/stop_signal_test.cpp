// The stop signals: recorded by the handler, never acted on there.
#include "stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "clock.h"

namespace {

// Puts the three dispositions back as they were.
class StopSignal : public ::testing::Test {
protected:
    struct sigaction saved[3];
    const int signals[3] = {SIGTERM, SIGHUP, SIGINT};
    void SetUp() override {
        for (int i = 0; i < 3; i++) sigaction(signals[i], nullptr, &saved[i]);
        reset_stop_signal_for_test();
    }
    void TearDown() override {
        for (int i = 0; i < 3; i++) sigaction(signals[i], &saved[i], nullptr);
        reset_stop_signal_for_test();
    }
};

TEST_F(StopSignal, EachSignalOnlyRecordsItselfAndTheFirstOneCounts) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) signal(sig, SIG_DFL);
    install_stop_signal_handlers();
    EXPECT_EQ(0, stop_signal());
    // The process goes on: the default action would have ended it here.
    raise(SIGHUP);
    EXPECT_EQ(SIGHUP, stop_signal());
    raise(SIGTERM);
    raise(SIGINT);
    EXPECT_EQ(SIGHUP, stop_signal());
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction act;
        ASSERT_EQ(0, sigaction(sig, nullptr, &act));
        EXPECT_EQ(stop_signal_handler, act.sa_handler) << sig;
        EXPECT_TRUE(act.sa_flags & SA_RESTART) << sig;
    }
}

// Started under nohup, or in the background of a shell: that choice is kept.
TEST_F(StopSignal, SignalIgnoredAtStartStaysIgnored) {
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    install_stop_signal_handlers();
    struct sigaction act;
    ASSERT_EQ(0, sigaction(SIGHUP, nullptr, &act));
    EXPECT_EQ(SIG_IGN, act.sa_handler);
    ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &act));
    EXPECT_EQ(stop_signal_handler, act.sa_handler);
}

TEST_F(StopSignal, NamesForTheLog) {
    char buf[32];
    EXPECT_STREQ("SIGTERM", stop_signal_name(SIGTERM, buf, sizeof(buf)));
    EXPECT_STREQ("SIGHUP", stop_signal_name(SIGHUP, buf, sizeof(buf)));
    EXPECT_STREQ("SIGINT", stop_signal_name(SIGINT, buf, sizeof(buf)));
    EXPECT_STREQ("signal 12", stop_signal_name(12, buf, sizeof(buf)));
}

TEST_F(StopSignal, SleepEndsSoonAfterASignalAndOtherwiseLastsItsTime) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK scoped(clock);
    EXPECT_FALSE(sleep_unless_stopped(16));
    EXPECT_DOUBLE_EQ(16, clock.elapsed());
    clock.at(20.2, [] { stop_signal_handler(SIGTERM); });
    EXPECT_TRUE(sleep_unless_stopped(16));
    EXPECT_GE(clock.elapsed(), 20.2);
    EXPECT_LE(clock.elapsed(), 20.7);
    // Already stopped: no sleep at all.
    EXPECT_TRUE(sleep_unless_stopped(5));
    EXPECT_LE(clock.elapsed(), 20.7);
}

}  // namespace
