#include "stop_signal.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "clock.h"

namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free state");

}  // namespace

void stop_signal_handler(int sig) {
    // The first one counts: the shutdown it started runs to its end whatever follows.
    int none = 0;
    received.compare_exchange_strong(none, sig);
}

void install_stop_signal_handlers() {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        struct sigaction act;
        memset(&act, 0, sizeof(act));
        act.sa_handler = stop_signal_handler;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        sigaction(sig, &act, nullptr);
    }
}

int stop_signal() { return received.load(); }

bool sleep_unless_stopped(double seconds) {
    CLOCK& clock = process_clock();
    double deadline = clock.now() + seconds;
    while (!stop_signal()) {
        double left = deadline - clock.now();
        if (left <= 0) break;
        clock.sleep(std::min(left, 0.5));
    }
    return stop_signal() != 0;
}

const char* stop_signal_name(int sig, char* buf, int len) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
    }
    snprintf(buf, len, "signal %d", sig);
    return buf;
}

void reset_stop_signal_for_test() { received = 0; }
