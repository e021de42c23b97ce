/*
 * Builds the time and process id prefix of a log line and hands finished lines to the diagnostics
 * writer. The two are independent: havrel_log adds no prefix.
 */
#include "msg_prefix.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "diagnostics.h"

char* havrel_msg_prefix(char* buf, int len) {
    // With no room, buf comes back unwritten.
    if (len <= 0) return buf;
    char scratch[256];
    time_t now = static_cast<time_t>(process_clock().wall());
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        snprintf(buf, len, "%s", "localtime() failed");
        return buf;
    }
    // Zero means the result did not fit, leaving scratch unusable, so a fixed text replaces it.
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
    diagnostics_vlog(format, args);
    va_end(args);
}
