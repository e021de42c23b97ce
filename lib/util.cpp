#include "util.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "clock.h"
#include "error_numbers.h"
#include "filesys.h"

double dtime() { return process_clock().wall(); }

double dday() {
    double now = dtime();
    return now - fmod(now, 86400.0);
}

void zelto_sleep(double seconds) {
    // Also refuses NaN, which would otherwise never reach its target.
    if (!(seconds > 0)) return;
    CLOCK& clock = process_clock();
    // Ending a little early keeps a periodic caller from drifting past its next tick.
    double target = clock.now() + seconds - 0.01;
    double remaining = seconds;
    for (;;) {
        if (remaining >= 1) {
            clock.nap(std::floor(remaining));
        } else {
            // Whole microseconds; less than one left still sleeps one, or a clock that only
            // moves when napped (the virtual one) would spin here for ever.
            double usec = std::floor(fmod(remaining * 1000000, 1000000));
            clock.nap((usec < 1 ? 1 : usec) / 1000000);
        }
        // A signal cuts a system sleep short; keep going until the target.
        remaining = target - clock.now();
        if (!(remaining > 0)) return;
    }
}

bool zelto_is_finite(double x) { return std::isfinite(x); }

int clamp_to_int(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(x);
}

int clamp_to_int(long long a) {
    if (a > 2147483647LL) return 2147483647;
    if (a < -2147483648LL) return -2147483647 - 1;
    return static_cast<int>(a);
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    FILE* f = zelto_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t count;
    if (max_len && size > double(max_len)) {
        if (tail) fseeko(f, off_t(size - double(max_len)), SEEK_SET);
        count = max_len;
    } else if (size < double(SIZE_MAX / 2)) {
        count = size_t(size);
    } else {
        count = SIZE_MAX;  // cannot fit in memory: refused below rather than cut silently
    }
    if (count >= SIZE_MAX / 2) {
        fclose(f);
        return ERR_MALLOC;
    }
    char* block = static_cast<char*>(malloc(count + 1));
    if (!block) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t got = 0;
    while (got < count) {
        size_t n = fread(block + got, 1, count - got, f);
        got += n;
        if (n == 0) {
            if (ferror(f) && errno == EINTR) {
                clearerr(f);
                continue;
            }
            break;
        }
    }
    block[got] = 0;
    fclose(f);
    buf = block;
    return 0;
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
    out.clear();
    char* buf;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    out = buf;
    free(buf);
    return 0;
}

int kill_program(int pid, int /*exit_code*/) {
    // kill() with 0 or a negative id would signal a whole process group (ours, even).
    if (pid <= 0) return EINVAL;
    if (kill(pid, SIGKILL) == 0) return 0;
    return errno;
}

int kill_program(int pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, SIGKILL);
}

bool process_exists(int pid) {
    // Probing 0 or a negative id asks about process groups and always "succeeds".
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

int get_exit_status(int pid) {
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[], double wait,
                int& pid) {
    int child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        // Only async-signal-safe calls here: the parent may have other threads.
        if (dir && *dir && chdir(dir) < 0) _exit(errno);
        execv(file, argv);
        int err = errno;
        const char* text = strerror(err);
        ssize_t ignored = write(2, "execv: ", 7);
        ignored = write(2, text, strlen(text));
        ignored = write(2, "\n", 1);
        (void)ignored;
        _exit(err);
    }
    if (wait) {
        zelto_sleep(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    static FILE_LOCK file_lock;
    char path[ZELTO_PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", dir, "lockfile");
    double start = process_clock().now();
    int retval;
    for (;;) {
        retval = file_lock.lock(path);
        if (!retval) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        zelto_sleep(1);
        if (process_clock().now() - start > timeout) break;
    }
    return retval;
}

int zelto_calling_thread_cpu_time(double& cpu_time) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return ERR_GETRUSAGE;
    cpu_time = double(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
               double(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
    return 0;
}

double linux_cpu_time(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char line[4096];
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = 0;
    // The command name (field 2) is in parentheses and may hold blanks, so the fields are
    // counted from its closing parenthesis: state is field 3, user and system time 14 and 15.
    const char* p = strrchr(line, ')');
    if (!p) return 0;
    unsigned long utime, stime;
    if (sscanf(p + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu", &utime, &stime) !=
        2) {
        return 0;
    }
    return double(utime + stime) / 100;
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time) {
    const double M_LN2_ = 0.6931471805599453;
    if (avg_time) {
        double diff = now - avg_time;
        if (diff < 0) diff = 0;
        double diff_days = diff / 86400;
        double weight = exp(-diff * M_LN2_ / half_life);
        avg *= weight;
        if ((1.0 - weight) > 1.e-6) {
            avg += (1 - weight) * (work / diff_days);
        } else {
            avg += work * M_LN2_ * 86400 / half_life;
        }
    } else if (work) {
        double dd = (now - work_start_time) / 86400;
        avg = work / dd;
    }
    avg_time = now;
}

double rand_normal() {
    static bool cached = false;
    static double cached_value;
    if (cached) {
        cached = false;
        return cached_value;
    }
    double u1, u2;
    // rand() may give 0, and log(0) would make the value infinite.
    do {
        u1 = double(rand()) / 2147483647;
    } while (u1 <= 0);
    u2 = double(rand()) / 2147483647;
    double r = sqrt(-2 * log(u1));
    double angle = u2 * 6.2831852;
    cached_value = r * sin(angle);
    cached = true;
    return r * cos(angle);
}

void push_unique(const std::string& s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

void zelto_crash() { abort(); }
