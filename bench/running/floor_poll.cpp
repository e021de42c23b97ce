// The floor of a supervision pass: the least a program can do to learn a VM's state once a
// second. It runs the given command with a bare posix_spawn, reads its output to the end,
// reaps it, and sleeps to the next whole second after its start, for `seconds` seconds (a
// bound; the harness usually ends it sooner with SIGTERM).
//
//   havrel_floor_poll <seconds> <program> [<argument>...]
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_process.h"

int main(int argc, char** argv) {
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
