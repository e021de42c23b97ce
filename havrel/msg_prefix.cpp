#include "msg_prefix.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "clock.h"

char* havrel_msg_prefix(char* buf, int len) {
    if (len <= 0) return buf;
    char scratch[256];
    time_t now = static_cast<time_t>(process_clock().wall());
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        snprintf(buf, len, "%s", "localtime() failed");
        return buf;
    }
    if (!strftime(scratch, sizeof(scratch) - 1, "%Y-%m-%d %H:%M:%S", &tm)) {
        snprintf(buf, len, "%s", "strftime() failed");
        return buf;
    }
    if (snprintf(buf, len, "%s (%d):", scratch, static_cast<int>(getpid())) < 0) {
        snprintf(buf, len, "%s", "sprintf() failed");
        return buf;
    }
    buf[len - 1] = 0;
    return buf;
}

void havrel_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string big;
    const char* text = small;
    if (n < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof(small)) {
        big.resize(n + 1);
        vsnprintf(&big[0], n + 1, format, copy);
        text = big.data();
    }
    va_end(copy);
    // Whatever stdio holds for stderr goes first, so the order of lines is kept.
    fflush(stderr);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
        ssize_t w = write(STDERR_FILENO, text, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += w;
        left -= static_cast<size_t>(w);
    }
}
