/*
 * Trims, splits, substitutes and formats text, mostly in buffers the caller supplies. Trimming,
 * translation-mark removal and command-line splitting work in place, while the number and time
 * formatters write to a caller's buffer, a static buffer or a std::string. Calendar times go
 * through local_tm and so follow the process's local time zone. The state-name functions at the
 * end each hold a constant table and share lookup, which returns a fixed fallback text for an
 * unlisted number.
 */
#include "str_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "error_numbers.h"

namespace {
// A fixed set that ignores the locale. The terminating zero is not in it, which is what stops the
// forward scan in strip_whitespace.
bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void strip_whitespace(char* str) {
    char* p = str;
    while (is_ascii_space(static_cast<unsigned char>(*p))) p++;
    // Source and destination overlap here, which strcpy does not allow. For a text of spaces only,
    // p is at the terminator and the copy leaves it empty.
    if (p != str) strcpy_overlap(str, p);
    size_t n = strlen(str);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(str[n - 1]))) n--;
    str[n] = 0;
}

void strip_whitespace(std::string& str) {
    size_t b = 0;
    while (b < str.size() && is_ascii_space(static_cast<unsigned char>(str[b]))) b++;
    // The tail scan stops at b, so a blank string ends with b equal to e and substr returns an
    // empty string.
    size_t e = str.size();
    while (e > b && is_ascii_space(static_cast<unsigned char>(str[e - 1]))) e--;
    str = str.substr(b, e - b);
}

// Copies forward one byte at a time, so dest may overlap src only from below; a dest inside the
// source text would overwrite bytes not yet read.
void strcpy_overlap(char* dest, const char* src) {
    while ((*dest++ = *src++)) {
    }
}

void secs_to_hmsf(double secs, char* buf) {
    // Zero, negative and NaN input all become 0. The fraction is cut, not rounded: 3661.5 gives
    // 366150 hundredths, printed as 1h01m01s50.
    long long hundredths = secs > 0 ? static_cast<long long>(secs * 100) : 0;
    unsigned h = static_cast<unsigned>(hundredths / 360000);
    unsigned m = static_cast<unsigned>((hundredths / 6000) % 60);
    unsigned s = static_cast<unsigned>((hundredths / 100) % 60);
    unsigned f = static_cast<unsigned>(hundredths % 100);
    snprintf(buf, 32, "%uh%02um%02us%02u", h, m, s, f);
}

// The smallest unit is printed with decimals even when it is zero, larger ones as whole numbers
// from 1 up, and finer ones not at all. With TIME_SCALE_HOURS, 1.5 days gives "1 day 12.00 hr "
// with its trailing space. buf must hold 256 bytes. Negative days return the same code as a null
// buf.
int ndays_to_string(double days, int smallest_timescale, char* buf) {
    if (days < 0 || !buf) return ERR_NULL_POINTER;
    const int unit = smallest_timescale;
    double years = days / 365.25;
    double d = fmod(days, 365.25);
    double hours = fmod(days * 24, 24);
    double minutes = fmod(days * 24 * 60, 60);
    double seconds = fmod(days * 24 * 3600, 60);
    char year_part[64] = "", day_part[64] = "", hour_part[64] = "", minute_part[64] = "",
         second_part[64] = "";
    // A larger unit appears as a whole number once it reaches 1, so that exactly one year or
    // one hour is not dropped from the text.
    if (unit == TIME_SCALE_YEARS) {
        snprintf(year_part, sizeof(year_part), "%.3f yr ", years);
    } else if (years >= 1 && unit < TIME_SCALE_YEARS) {
        snprintf(year_part, sizeof(year_part), "%.0f yr ", floor(years));
    }
    if (unit == TIME_SCALE_DAYS) {
        snprintf(day_part, sizeof(day_part), "%.2f day%s ", d, d > 1 ? "s" : "");
    } else if (d >= 1 && unit < TIME_SCALE_DAYS) {
        snprintf(day_part, sizeof(day_part), "%.0f day%s ", floor(d), floor(d) > 1 ? "s" : "");
    }
    if (unit == TIME_SCALE_HOURS) {
        snprintf(hour_part, sizeof(hour_part), "%.2f hr ", hours);
    } else if (hours >= 1 && unit < TIME_SCALE_HOURS) {
        snprintf(hour_part, sizeof(hour_part), "%.0f hr ", floor(hours));
    }
    if (unit == TIME_SCALE_MINUTES) {
        snprintf(minute_part, sizeof(minute_part), "%.2f min ", minutes);
    } else if (minutes >= 1 && unit < TIME_SCALE_MINUTES) {
        snprintf(minute_part, sizeof(minute_part), "%.0f min ", floor(minutes));
    }
    if (unit == TIME_SCALE_SECONDS) {
        snprintf(second_part, sizeof(second_part), "%.2f sec ", seconds);
    }
    std::string text = std::string(year_part) + day_part + hour_part + minute_part + second_part;
    snprintf(buf, 256, "%s", text.c_str());
    return 0;
}

void nbytes_to_string(double nbytes, double total_bytes, char* buf, int len) {
    if (len <= 0) return;
    const double tera = 1099511627776.0, giga = 1073741824.0, mega = 1048576.0, kilo = 1024.0;
    char text[256];
    // The total picks the unit for both numbers so that they compare directly: 524288 of 2097152
    // gives "0.50/2.00 MB". A total of zero is left out, and nbytes picks the unit.
    if (total_bytes != 0) {
        if (total_bytes >= tera) {
            snprintf(text, sizeof(text), "%0.2f/%0.2f TB", nbytes / tera, total_bytes / tera);
        } else if (total_bytes >= giga) {
            snprintf(text, sizeof(text), "%0.2f/%0.2f GB", nbytes / giga, total_bytes / giga);
        } else if (total_bytes >= mega) {
            snprintf(text, sizeof(text), "%0.2f/%0.2f MB", nbytes / mega, total_bytes / mega);
        } else if (total_bytes >= kilo) {
            snprintf(text, sizeof(text), "%0.2f/%0.2f KB", nbytes / kilo, total_bytes / kilo);
        } else {
            snprintf(text, sizeof(text), "%0.0f/%0.0f bytes", nbytes, total_bytes);
        }
    } else {
        if (nbytes >= tera) {
            snprintf(text, sizeof(text), "%0.2f TB", nbytes / tera);
        } else if (nbytes >= giga) {
            snprintf(text, sizeof(text), "%0.2f GB", nbytes / giga);
        } else if (nbytes >= mega) {
            snprintf(text, sizeof(text), "%0.2f MB", nbytes / mega);
        } else if (nbytes >= kilo) {
            snprintf(text, sizeof(text), "%0.2f KB", nbytes / kilo);
        } else {
            snprintf(text, sizeof(text), "%0.0f bytes", nbytes);
        }
    }
    snprintf(buf, static_cast<size_t>(len), "%s", text);
}

// Splits line in place: argv points into it, and the closing quote or following space of an
// argument is overwritten with zero, so line must outlive argv. Quotes count only at the start of
// an argument, there is no escape character, and an unclosed quote runs to the end. The text a 'b
// c' d gives three arguments, the second being b c.
int parse_command_line(char* line, char** argv, int argv_capacity) {
    enum { BETWEEN, IN_SINGLE, IN_DOUBLE, IN_PLAIN } state = BETWEEN;
    int argc = 0;
    for (char* p = line; *p; p++) {
        switch (state) {
        case BETWEEN:
            if (is_ascii_space(static_cast<unsigned char>(*p))) break;
            // Checked before storing so that a slot is left for the closing null: with capacity 3,
            // a third argument is dropped and argv[2] becomes null. A negative capacity means no
            // limit, and 0 stores nothing.
            if (argv_capacity >= 0 && argc >= argv_capacity - 1) {
                if (argv_capacity > 0) argv[argc] = nullptr;
                return argc;
            }
            if (*p == '\'') {
                // Points past the quote; for '' that is the closing quote, which then becomes the
                // terminator of an empty argument.
                argv[argc++] = p + 1;
                state = IN_SINGLE;
            } else if (*p == '"') {
                argv[argc++] = p + 1;
                state = IN_DOUBLE;
            } else {
                argv[argc++] = p;
                state = IN_PLAIN;
            }
            break;
        case IN_SINGLE:
            if (*p == '\'') {
                *p = 0;
                state = BETWEEN;
            }
            break;
        case IN_DOUBLE:
            if (*p == '"') {
                *p = 0;
                state = BETWEEN;
            }
            break;
        case IN_PLAIN:
            if (is_ascii_space(static_cast<unsigned char>(*p))) {
                *p = 0;
                state = BETWEEN;
            }
            break;
        }
    }
    if (argv_capacity != 0) argv[argc] = nullptr;
    return argc;
}

namespace {
bool local_tm(double t, struct tm& tm) {
    time_t x = static_cast<time_t>(t);
    return localtime_r(&x, &tm) != nullptr;
}
}  // namespace

// Zero and times that cannot be converted give "---". Other results sit in a static buffer that
// the next call overwrites, so copy one that must last.
const char* time_to_string(double t) {
    static char buf[100];
    if (t == 0) return "---";
    struct tm tm;
    if (!local_tm(t, tm) || !strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm)) {
        snprintf(buf, sizeof(buf), "---");
    }
    return buf;
}

const char* precision_time_to_string(double t) {
    static char buf[100];
    // Using floor keeps the fraction non-negative for times before 1970: -0.25 splits into -1 and
    // 0.75.
    double whole = floor(t);
    int tenthousandths = static_cast<int>(floor((t - whole) * 10000 + 0.5));
    // Rounding can reach a full second: 1.99996 gives 10000, which would print as five digits, so
    // it carries into second 2 with fraction 0000.
    if (tenthousandths >= 10000) {
        whole += 1;
        tenthousandths = 0;
    }
    struct tm tm;
    char date[80];
    if (!local_tm(whole, tm) || !strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm)) {
        date[0] = 0;
    }
    snprintf(buf, sizeof(buf), "%s.%04d", date, tenthousandths);
    return buf;
}

// Fractions of a second are cut. The size picks the layout, with days shown from 86400 seconds:
// 90061 gives "1 days 01:01:01".
std::string timediff_format(double seconds) {
    long s = static_cast<long>(seconds);
    char buf[128];
    long a = labs(s);
    if (a < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02ld", s);
    } else if (a < 3600) {
        snprintf(buf, sizeof(buf), "00:%02ld:%02ld", s / 60, s % 60);
    } else if (a < 86400) {
        snprintf(buf, sizeof(buf), "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        snprintf(buf, sizeof(buf), "%ld days %02ld:%02ld:%02ld", s / 86400, (s / 3600) % 24,
                 (s / 60) % 60, s % 60);
    }
    return buf;
}

// Writes local time as digits without separators, year first. buf must hold 32 bytes and becomes
// empty when the time cannot be converted.
void mysql_timestamp(double t, char* buf) {
    struct tm tm;
    if (!local_tm(t, tm)) {
        buf[0] = 0;
        return;
    }
    snprintf(buf, 32, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int string_substitute(const char* in, char* out, int capacity, const char* old_text,
                      const char* new_text) {
    if (capacity <= 0) return ERR_BUFFER_OVERFLOW;
    size_t old_len = strlen(old_text);
    size_t new_len = strlen(new_text);
    size_t limit = static_cast<size_t>(capacity - 1);
    size_t j = 0;
    for (size_t i = 0; in[i];) {
        // Room for a whole replacement is demanded at each step, even before a plain character:
        // with capacity 10 and a 3-character new_text, copying stops once j reaches 6. out then
        // holds a terminated part of the result.
        if (j + new_len >= limit) {
            out[j] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // An empty pattern would match everywhere without moving: it replaces nothing.
        if (old_len && !strncmp(in + i, old_text, old_len)) {
            memcpy(out + j, new_text, new_len);
            j += new_len;
            i += old_len;
        } else {
            out[j++] = in[i++];
        }
    }
    out[j] = 0;
    return 0;
}

// Turns _("Quit") into Quit. The opening and closing marks are removed independently, wherever
// they occur, paired or not.
void strip_translation(char* str) {
    char* p;
    while ((p = strstr(str, "_(\""))) strcpy_overlap(p, p + 3);
    while ((p = strstr(str, "\")"))) strcpy_overlap(p, p + 2);
}

// str must come from malloc or be null, since it may be moved or freed; go on with the returned
// pointer only. If memory runs out, the text is freed and null is returned. Null input gives a new
// text of just a newline.
char* lf_terminate(char* str) {
    size_t n = str ? strlen(str) : 0;
    if (n && str[n - 1] == '\n') return str;
    char* p = static_cast<char*>(realloc(str, n + 2));
    if (!p) {
        free(str);
        return nullptr;
    }
    p[n] = '\n';
    p[n + 1] = 0;
    return p;
}

namespace {
struct NAME {
    int value;
    const char* text;
};

// N is deduced from the array, so a table can grow without a count to keep in step. The first
// match wins, and the result is constant text that the caller must not free.
template <size_t N>
const char* lookup(const NAME (&table)[N], int value, const char* otherwise) {
    for (const NAME& n : table) {
        if (n.value == value) return n.text;
    }
    return otherwise;
}
}  // namespace

const char* network_status_string(int status) {
    static const NAME t[] = {{0, "online"}, {1, "need connection"}, {2, "don't need connection"},
                             {3, "reference site lookup pending"}};
    return lookup(t, status, "unknown");
}

const char* rpc_reason_string(int reason) {
    static const NAME t[] = {{1, "Requested by user"},
                             {2, "To report completed tasks"},
                             {3, "To fetch work"},
                             {4, "To send trickle-up message"},
                             {5, "Requested by account manager"},
                             {6, "Project initialization"},
                             {7, "Requested by project"}};
    return lookup(t, reason, "Unknown reason");
}

// The whole value must match, though many entries are powers of two: 3 gives "unknown reason", not
// the texts of 1 and 2, and 4097 is an entry of its own.
const char* suspend_reason_string(int reason) {
    static const NAME t[] = {{1, "on batteries"},
                             {2, "computer is in use"},
                             {4, "user request"},
                             {8, "time of day"},
                             {16, "CPU benchmarks in progress"},
                             {32, "need disk space - check preferences"},
                             {128, "no recent user activity"},
                             {256, "initial delay"},
                             {512, "an exclusive app is running"},
                             {1024, "CPU is busy"},
                             {2048, "network transfer limit exceeded"},
                             {4096, "requested by operating system"},
                             {4097, "not connected to WiFi network"},
                             {4098, "battery low"},
                             {4099, "battery thermal protection"},
                             {4100, "GUI not active"}};
    return lookup(t, reason, "unknown reason");
}

const char* run_mode_string(int mode) {
    static const NAME t[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};
    return lookup(t, mode, "unknown");
}

const char* battery_state_string(int state) {
    static const NAME t[] = {{1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"}};
    return lookup(t, state, "unknown");
}

const char* result_client_state_string(int state) {
    static const NAME t[] = {{0, "new"},      {1, "downloading"}, {2, "downloaded"},
                             {3, "compute error"}, {4, "uploading"}, {5, "uploaded"},
                             {6, "aborted"},  {7, "upload failed"}};
    return lookup(t, state, "unknown");
}

const char* result_scheduler_state_string(int state) {
    static const NAME t[] = {{0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};
    return lookup(t, state, "unknown");
}

const char* active_task_state_string(int state) {
    static const NAME t[] = {{0, "UNINITIALIZED"}, {1, "EXECUTING"},     {2, "EXITED"},
                             {3, "WAS_SIGNALED"},  {4, "EXIT_UNKNOWN"},  {5, "ABORT_PENDING"},
                             {6, "ABORTED"},       {7, "COULDNT_START"}, {8, "QUIT_PENDING"},
                             {9, "SUSPENDED"},     {10, "COPY_PENDING"}};
    return lookup(t, state, "Unknown");
}

// Zero is a listed state here, so it reads as "uninitialized" and not as the fallback.
const char* batch_state_string(int state) {
    static const NAME t[] = {{0, "uninitialized"}, {1, "in progress"}, {2, "completed"},
                             {3, "aborted"},       {4, "retired"}};
    return lookup(t, state, "unknown");
}
