#include "progress.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "write_fully.h"

namespace {

bool number_after(const std::string& text, const char* tag, double& out) {
    size_t p = text.find(tag);
    if (p == std::string::npos) return false;
    const char* start = text.c_str() + p + strlen(tag);
    char* end = nullptr;
    double v = strtod(start, &end);
    if (end == start) return false;
    out = v;
    return true;
}

}  // namespace

PROGRESS_LINE::PROGRESS_LINE(bool enabled)
    : enabled(enabled), on_terminal(isatty(STDERR_FILENO) == 1) {}

// A tag that is missing or has no number after it leaves the earlier figure standing.
void PROGRESS_LINE::status_message(double t, const std::string& text) {
    number_after(text, "<fraction_done>", fraction);
    number_after(text, "<current_cpu_time>", cpu);
    last_status = t;
}

void PROGRESS_LINE::draw(double t, bool force) {
    if (!enabled) return;
    double period = on_terminal ? 0.5 : PLAIN_LINE_PERIOD;
    if (!force && !(state_changed && !on_terminal) && last_draw >= 0 && t - last_draw < period) {
        return;
    }
    last_draw = t;
    state_changed = false;
    char done[32], cpu_text[32], age[48];
    if (fraction >= 0) {
        snprintf(done, sizeof(done), "%5.1f%%", fraction * 100);
    } else {
        snprintf(done, sizeof(done), "   - %%");
    }
    if (cpu >= 0) {
        snprintf(cpu_text, sizeof(cpu_text), "%.1f s", cpu);
    } else {
        snprintf(cpu_text, sizeof(cpu_text), "-");
    }
    if (last_status >= 0) {
        snprintf(age, sizeof(age), "last status %.1f s ago", t - last_status);
    } else {
        snprintf(age, sizeof(age), "no status yet");
    }
    char line[256];
    // A terminal's line is cleared and redrawn; elsewhere each drawing is a line of its own.
    int n = snprintf(line, sizeof(line), "%s[%7.1f s] done %s  cpu %s  %s  (%s)%s",
                     on_terminal ? "\r\033[K" : "", t, done, cpu_text, what.c_str(), age,
                     on_terminal ? "" : "\n");
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    if (!on_terminal) line[len - 1] = '\n';
    write_fully(STDERR_FILENO, line, len);
}

void PROGRESS_LINE::finish(double t) {
    if (!enabled) return;
    draw(t, true);
    if (on_terminal) write_fully(STDERR_FILENO, "\n", 1);
}
