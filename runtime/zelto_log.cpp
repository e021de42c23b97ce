// The runtime's log lines: "%H:%M:%S (<pid>): <text>", each written in one write.
//
// The timer thread writes its lines with write(2), never through a stream, and while the
// worker may be held it does not call localtime (which takes the time-zone lock a held
// worker may own): the local time is then made from the offset learned by the last
// localtime call.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "clock.h"
#include "diagnostics.h"
#include "runtime_state.h"
#include "zelto_api.h"

namespace {

std::atomic<long> local_offset{0};  // seconds east of UTC

char* copy_bounded(char* buf, int len, const char* text) {
    snprintf(buf, len, "%s", text);
    return buf;
}

}  // namespace

char* zelto_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    zelto_runtime::RUNTIME_CALL call;
    double wall = process_clock().wall();
    if (!(wall > 0)) return copy_bounded(buf, len, "time() failed");
    time_t now = static_cast<time_t>(wall);
    char when[256];
    if (zelto_runtime::on_timer_thread() && zelto_runtime::worker_may_be_held()) {
        // strftime, too, takes the time-zone lock.
        long local = static_cast<long>(now) + local_offset.load();
        long day = ((local % 86400) + 86400) % 86400;
        snprintf(when, sizeof(when), "%02ld:%02ld:%02ld", day / 3600, day / 60 % 60, day % 60);
    } else {
        struct tm tm;
        if (!localtime_r(&now, &tm)) return copy_bounded(buf, len, "localtime() failed");
        local_offset = tm.tm_gmtoff;
        if (!strftime(when, sizeof(when) - 1, "%H:%M:%S", &tm)) {
            return copy_bounded(buf, len, "strftime() failed");
        }
    }
    if (snprintf(buf, len, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
        return copy_bounded(buf, len, "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

void zelto_log(const char* format, ...) {
    zelto_runtime::RUNTIME_CALL call;
    va_list args;
    va_start(args, format);
    if (zelto_runtime::on_timer_thread()) {
        diagnostics_vlog_unlocked(format, args);
    } else {
        diagnostics_vlog(format, args);
    }
    va_end(args);
}
