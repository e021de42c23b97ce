// String helpers: whitespace stripping, overlapping copies, duration/size/time formatting and
// the display names of the client protocol's state values.
//
// Nothing here allocates except timediff_format (a std::string) and lf_terminate (realloc of
// the caller's heap string). time_to_string and precision_time_to_string return static
// buffers: not safe from two threads at once; every other function keeps no state.
#ifndef HAVREL_LIB_STR_UTIL_H
#define HAVREL_LIB_STR_UTIL_H

#include <string>

// Removes leading and trailing ASCII whitespace (space, \t, \n, \v, \f, \r) in place. Bytes of
// value 128 or more are never whitespace.
void strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Copies the zero-terminated `src` to `dest` byte by byte from the front, terminator included.
// Unlike strcpy it is defined when `dest` lies before `src` inside the same buffer (moving a
// tail towards the start).
void strcpy_overlap(char* dest, const char* src);

// "%uh%02um%02us%02u": whole hours, minutes, seconds and hundredths. `buf` must hold at least
// 32 bytes. Negative durations are formatted as 0.
void secs_to_hmsf(double secs, char* buf);

// Smallest unit for ndays_to_string.
enum {
    TIME_SCALE_SECONDS = 0,
    TIME_SCALE_MINUTES = 1,
    TIME_SCALE_HOURS = 2,
    TIME_SCALE_DAYS = 3,
    TIME_SCALE_YEARS = 4,
};
// A duration in days as "1 yr 2 days 3 hr 4 min 5.00 sec " style parts down to
// `smallest_timescale` (0 seconds .. 4 years): the smallest part with decimals, each larger
// part as a whole number once it reaches 1, smaller parts left out. `buf` must hold at least
// 256 bytes. Returns 0, or ERR_NULL_POINTER for a negative duration or a null buffer.
int ndays_to_string(double days, int smallest_timescale, char* buf);

// "1.50/2.00 GB" (with a non-zero total; the unit is chosen by the total) or "1.50 GB"
// (with total 0; chosen by nbytes). At most len - 1 bytes are written, always terminated.
void nbytes_to_string(double nbytes, double total_bytes, char* buf, int len);

// Splits `line` in place into arguments separated by whitespace; an argument starting with a
// double or single quote runs to the next quote of the same kind (quotes dropped). argv is
// terminated by a null entry. Returns the count. When `argv_capacity` is given (entries,
// including the terminating null) no more than argv_capacity - 1 arguments are stored; without
// it argv must have room for strlen(line) / 2 + 2 entries.
int parse_command_line(char* line, char** argv, int argv_capacity = -1);

// Local time as "%d-%b-%Y %H:%M:%S", "---" for 0. Static buffer (overwritten by the next call).
const char* time_to_string(double t);
// Local time as "%Y-%m-%d %H:%M:%S.dddd" (ten-thousandths). Static buffer.
const char* precision_time_to_string(double t);
// Whole seconds as "00:00:05", "00:01:05", "01:01:05" or "2 days 01:01:05".
std::string timediff_format(double seconds);
// Local time as "YYYYMMDDhhmmss". `buf` must hold at least 15 bytes (32 recommended).
void mysql_timestamp(double t, char* buf);

// Copies `in` to `out` replacing every occurrence of `old_text` with `new_text`. Returns 0, or
// ERR_BUFFER_OVERFLOW (out terminated where it stopped) when the result would not fit
// `capacity` bytes. An empty `old_text` copies the input unchanged.
int string_substitute(const char* in, char* out, int capacity, const char* old_text,
                      const char* new_text);

// Removes every `_("` and every `")` in place (the marks around translatable texts).
void strip_translation(char* str);

// Appends "\n" to a malloc'ed string unless it already ends with one; returns the (possibly
// moved) string, or null when realloc failed (the original is then freed).
char* lf_terminate(char* str);

// Display names of client state values; an unknown value gives the table's fallback text.
const char* network_status_string(int status);
const char* rpc_reason_string(int reason);
const char* suspend_reason_string(int reason);
const char* run_mode_string(int mode);
const char* battery_state_string(int state);
const char* result_client_state_string(int state);
const char* result_scheduler_state_string(int state);
const char* active_task_state_string(int state);
const char* batch_state_string(int state);

#endif
