// The process clock: the one place that reads the time and sleeps.
//
// dtime() and zelto_sleep() (util.h) and every deadline in the system go through the process
// clock. The real clock is the default; tests install a VIRTUAL_CLOCK with SCOPED_CLOCK so that
// a 300-second wait or a 31-second retry ladder runs in microseconds. A virtual clock must never
// drive a real thread: threaded tests keep the real clock and use short intervals.
#ifndef HAVREL_LIB_CLOCK_H
#define HAVREL_LIB_CLOCK_H

#include <functional>
#include <map>
#include <mutex>
#include <vector>

class CLOCK {
public:
    virtual ~CLOCK() {}
    // Monotonic seconds, for deadlines and durations.
    virtual double now() = 0;
    // Seconds since the epoch, with microsecond resolution, for what is logged or stored.
    virtual double wall() = 0;
    // One sleep of at most `seconds`; it may end early when a signal arrives (the real clock)
    // and callers that must sleep the whole time loop on now().
    virtual void nap(double seconds) = 0;
    // Sleeps the whole time: a loop toward one deadline, so a SIGALRM never shortens it.
    void sleep(double seconds);
    // Sleeps until now() reaches `deadline` (monotonic seconds); at once when it has.
    void sleep_until(double deadline);
};

// The clock of this process (the real one unless a test installed another). Thread-safe.
CLOCK& process_clock();
// Replaces the process clock; returns the previous one. nullptr restores the real clock.
CLOCK* set_process_clock(CLOCK* clock);

class REAL_CLOCK : public CLOCK {
public:
    double now() override;
    double wall() override;
    void nap(double seconds) override;
};

// Virtual time: nap() advances at once. Events scheduled with at() run, in time order, when
// time reaches them, on the thread that advances the clock ("the client sends quit at t=125").
class VIRTUAL_CLOCK : public CLOCK {
public:
    explicit VIRTUAL_CLOCK(double start_wall = 1.7e9);
    double now() override;
    double wall() override;
    void nap(double seconds) override;
    // Moves time forward by `seconds`, firing due events.
    void advance(double seconds);
    // Runs `event` once time reaches `when` (seconds since this clock was made).
    void at(double when, std::function<void()> event);
    // Seconds since this clock was made.
    double elapsed();
    // Sum of all naps, for tests that check how long something slept.
    double total_slept();
    // Every nap asked for, in order (seconds), for tests that check how something slept.
    std::vector<double> naps();
    // Makes every nap end after at most `seconds`, as real naps do when a signal arrives
    // that often; 0 turns it off.
    void interrupt_every(double seconds);

private:
    std::recursive_mutex mutex;
    double start_wall;
    double t;
    double slept;
    double interrupt;
    std::vector<double> nap_log;
    std::multimap<double, std::function<void()>> events;
};

// Installs a clock for one scope and restores the previous one on leaving it.
class SCOPED_CLOCK {
public:
    explicit SCOPED_CLOCK(CLOCK& clock) : previous(set_process_clock(&clock)) {}
    ~SCOPED_CLOCK() { set_process_clock(previous); }
    SCOPED_CLOCK(const SCOPED_CLOCK&) = delete;
    SCOPED_CLOCK& operator=(const SCOPED_CLOCK&) = delete;

private:
    CLOCK* previous;
};

#endif
