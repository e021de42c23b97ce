// The floor of a supervision pass: the least a program can do to learn a VM's state once a
// second. It runs the given command with a bare posix_spawn, reads its output to the end,
// reaps it, and sleeps to the next whole second after its start, for `seconds` seconds (a
// bound; the harness usually ends it sooner with SIGTERM).
//
//   havrel_floor_poll <seconds> <program> [<argument>...]
//
// With --ticks it is the floor of the runtime's timer thread instead: it only sleeps a tenth of
// a second at a time, as that thread does between its looks at the channels, for `seconds`.
//
//   havrel_floor_poll --ticks <seconds>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_process.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--ticks") {
        for (long tick = 0; tick < atol(argv[2]) * 10; tick++) {
            struct timespec tenth = {0, 100 * 1000 * 1000};
            while (nanosleep(&tenth, &tenth) != 0 && errno == EINTR) {
            }
        }
        return 0;
    }
    if (argc < 3) return 2;
    long seconds = atol(argv[1]);
    std::vector<std::string> command(argv + 2, argv + argc);
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long pass = 0; pass < seconds; pass++) {
        spawn_and_read(command);
        due.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }
    return 0;
}
