// The runtime's log lines: "%H:%M:%S (<pid>): <text>", each written in one write.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
    diagnostics_vlog(format, args);
    va_end(args);
}
