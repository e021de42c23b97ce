/*
 * Keeps one process-wide clock pointer and the two clocks behind it: real time from the system,
 * and a virtual time that moves only when advance pushes it, directly or through nap. sleep and
 * sleep_until both end in one loop that alternates now and nap, so a clock has to supply just
 * those steps. On the virtual clock a nap also runs the events that fall due, on the napping
 * thread and with the lock held.
 */
#include "clock.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cmath>

namespace {

REAL_CLOCK& real_clock() {
    // Never destroyed: threads may still read the time while the process exits.
    static REAL_CLOCK* clock = new REAL_CLOCK;
    return *clock;
}

std::atomic<CLOCK*> current_clock{nullptr};

}  // namespace

void CLOCK::sleep(double seconds) {
    if (!(seconds > 0)) return;
    sleep_until(now() + seconds);
}

void CLOCK::sleep_until(double deadline) {
    // Also refuses NaN, which would never be reached.
    if (!(deadline == deadline)) return;
    for (;;) {
        double left = deadline - now();
        if (left <= 0) return;
        nap(left);
    }
}

CLOCK& process_clock() {
    // Null stands for the real clock. The acquire pairs with the exchange in set_process_clock, so
    // a newly installed clock is seen fully built.
    CLOCK* clock = current_clock.load(std::memory_order_acquire);
    return clock ? *clock : real_clock();
}

CLOCK* set_process_clock(CLOCK* clock) {
    CLOCK* previous = current_clock.exchange(clock, std::memory_order_acq_rel);
    return previous;
}

double REAL_CLOCK::now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double REAL_CLOCK::wall() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void REAL_CLOCK::nap(double seconds) {
    if (!(seconds > 0)) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    // An interrupted nanosleep simply ends the nap; callers loop toward their deadline.
    nanosleep(&ts, nullptr);
}

VIRTUAL_CLOCK::VIRTUAL_CLOCK(double start) : start_wall(start), t(0), slept(0), interrupt(0) {}

double VIRTUAL_CLOCK::now() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return 1000.0 + t;
}

double VIRTUAL_CLOCK::wall() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return start_wall + t;
}

double VIRTUAL_CLOCK::elapsed() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return t;
}

double VIRTUAL_CLOCK::total_slept() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return slept;
}

std::vector<double> VIRTUAL_CLOCK::naps() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return nap_log;
}

void VIRTUAL_CLOCK::interrupt_every(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    interrupt = seconds > 0 ? seconds : 0;
}

void VIRTUAL_CLOCK::nap(double seconds) {
    if (!(seconds > 0)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        nap_log.push_back(seconds);
        // The log keeps the length asked for, while slept counts the shortened one: with interrupt
        // 0.1, nap(0.25) logs 0.25 and adds 0.1.
        if (interrupt > 0 && seconds > interrupt) seconds = interrupt;
        slept += seconds;
    }
    advance(seconds);
}

void VIRTUAL_CLOCK::advance(double seconds) {
    std::unique_lock<std::recursive_mutex> lock(mutex);
    double target = t + (seconds > 0 ? seconds : 0);
    // Events fire at their own time, so code they run sees the clock at that moment.
    while (!events.empty() && events.begin()->first <= target) {
        auto it = events.begin();
        if (it->first > t) t = it->first;
        // Copied and erased before it runs, so an event may itself call at or advance without
        // being fired twice; the recursive mutex lets it re-enter.
        std::function<void()> event = it->second;
        events.erase(it);
        event();
    }
    // An event that naps can already have passed target: from t=10, advance(5) with an event at 12
    // that naps 10 leaves t at 22, not 15.
    if (target > t) t = target;
}

void VIRTUAL_CLOCK::at(double when, std::function<void()> event) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    events.emplace(when, std::move(event));
}
