/*
 * Drives a virtual clock, whose time jumps forward by what is slept, and a real one that has to
 * wait. Code under test reaches its clock through process_clock(), which SCOPED_CLOCK redirects
 * for the length of a scope. A nap may end early, as if by a signal, while sleep and sleep_until
 * go on to their full time.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <vector>

TEST(VirtualClock, NapAdvancesAtOnceAndFiresEventsInTimeOrder) {
    VIRTUAL_CLOCK clock;
    std::vector<double> seen;
    clock.at(5, [&] { seen.push_back(clock.elapsed()); });
    clock.at(2, [&] { seen.push_back(clock.elapsed()); });
    double wall0 = clock.wall();
    // Passes the event at 2 but not the one at 5, although the latter was registered first. Each
    // event sees its own time, not the end of the nap.
    clock.nap(3);
    EXPECT_EQ(std::vector<double>({2}), seen);
    clock.sleep(10);
    EXPECT_EQ(std::vector<double>({2, 5}), seen);
    EXPECT_DOUBLE_EQ(13, clock.elapsed());
    EXPECT_DOUBLE_EQ(wall0 + 13, clock.wall());
    EXPECT_DOUBLE_EQ(13, clock.total_slept());
}

TEST(VirtualClock, ScopedInstallReplacesAndRestoresTheProcessClock) {
    CLOCK* before = &process_clock();
    {
        VIRTUAL_CLOCK clock;
        // Declared after the clock and so destroyed before it: the process clock is restored while
        // the virtual one still exists.
        SCOPED_CLOCK installed(clock);
        EXPECT_EQ(&clock, &process_clock());
        process_clock().sleep(300);
        EXPECT_DOUBLE_EQ(300, clock.elapsed());
    }
    EXPECT_EQ(before, &process_clock());
}

TEST(RealClock, SleepLastsItsWholeTime) {
    REAL_CLOCK clock;
    double start = clock.now();
    clock.sleep(0.05);
    EXPECT_GE(clock.now() - start, 0.05);
}

TEST(VirtualClock, RecordsNapsAndCanCutThemShortLikeASignal) {
    VIRTUAL_CLOCK clock;
    clock.nap(2);
    clock.nap(0);  // not a nap
    clock.interrupt_every(0.1);
    clock.nap(0.5);
    // naps() holds the lengths asked for, so the cut nap counts as 0.5, but time moved by only
    // 0.1: 2 + 0.1 = 2.1.
    EXPECT_EQ(std::vector<double>({2, 0.5}), clock.naps());
    EXPECT_DOUBLE_EQ(2.1, clock.elapsed());
    EXPECT_DOUBLE_EQ(2.1, clock.total_slept());
    clock.sleep(1);  // a loop toward its deadline is not cut short
    EXPECT_NEAR(3.1, clock.elapsed(), 1e-9);
    clock.interrupt_every(0);
    clock.nap(3);
    EXPECT_NEAR(6.1, clock.elapsed(), 1e-9);
}

TEST(VirtualClock, SleepUntilReachesItsDeadlineThroughInterruptions) {
    VIRTUAL_CLOCK clock;
    clock.interrupt_every(0.1);
    double deadline = clock.now() + 2.35;
    clock.sleep_until(deadline);
    EXPECT_NEAR(deadline, clock.now(), 1e-9);
    // 2.35 seconds in steps of at most 0.1 take 23 full steps and a last one of 0.05, so 24 naps.
    EXPECT_EQ(24u, clock.naps().size());
    // A deadline already passed, or not a number, does not sleep.
    clock.sleep_until(deadline - 1);
    clock.sleep_until(0.0 / 0.0);
    EXPECT_EQ(24u, clock.naps().size());
}

TEST(RealClock, SleepUntilEndsAtTheDeadlineNotBefore) {
    REAL_CLOCK clock;
    double deadline = clock.now() + 0.05;
    clock.sleep_until(deadline);
    EXPECT_GE(clock.now(), deadline);
}
