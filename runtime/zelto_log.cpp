// The runtime's log lines: "%H:%M:%S (<pid>): <text>", each written in one write.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "clock.h"
#include "diagnostics.h"
#include "zelto_api.h"

namespace {

char* copy_bounded(char* buf, int len, const char* text) {
    snprintf(buf, len, "%s", text);
    return buf;
}

}  // namespace

char* zelto_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    double wall = process_clock().wall();
    if (!(wall > 0)) return copy_bounded(buf, len, "time() failed");
    time_t now = static_cast<time_t>(wall);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return copy_bounded(buf, len, "localtime() failed");
    char when[256];
    if (!strftime(when, sizeof(when) - 1, "%H:%M:%S", &tm)) {
        return copy_bounded(buf, len, "strftime() failed");
    }
    if (snprintf(buf, len, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
        return copy_bounded(buf, len, "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

void zelto_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    std::string big;
    const char* text = small;
    if (static_cast<size_t>(n) >= sizeof(small)) {
        big.resize(n + 1);
        vsnprintf(&big[0], n + 1, format, copy);
        text = big.data();
    }
    va_end(copy);
    diagnostics_write_stderr(text, static_cast<size_t>(n));
}
