/*
 * Reads the clocks, sleeps, and formats times held as seconds in a double. Sleeping follows the
 * monotonic clock, so a change of the wall clock neither stretches nor shortens it.
 */
#include "sim_clock.h"

#include <errno.h>
#include <math.h>
#include <time.h>

#include "sim_text.h"

namespace sim {

double mono_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_for(double seconds) {
    // Written as a negation so that NaN returns at once too.
    if (!(seconds > 0)) return;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    double whole = floor(seconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    // clock_nanosleep rejects tv_nsec of 1e9 or more. Adding 0.7 s to a fraction of .6 gives 1.3,
    // carried as one second and .3.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::string iso_time(double wall, bool zulu) {
    time_t secs = static_cast<time_t>(floor(wall));
    // floor keeps the fraction positive before the epoch: -0.25 becomes second -1 plus .750000000.
    long nanos = static_cast<long>((wall - floor(wall)) * 1e9);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    return format("%s.%09ld%s", buf, nanos, zulu ? "Z" : "");
}

std::string elapsed_stamp(double seconds) {
    if (seconds < 0) seconds = 0;
    long long micros = static_cast<long long>(seconds * 1e6);
    long long s = micros / 1000000;
    // Hours don't wrap at 24: 90061.5 s gives 25:01:01.500000.
    return format("%02lld:%02lld:%02lld.%06lld", s / 3600, (s / 60) % 60, s % 60, micros % 1000000);
}

}  // namespace sim
