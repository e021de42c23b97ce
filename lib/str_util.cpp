#include "str_util.h"

#include <cstring>

#include "error_numbers.h"

namespace {
bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void strip_whitespace(char* str) {
    char* p = str;
    while (is_ascii_space(static_cast<unsigned char>(*p))) p++;
    if (p != str) strcpy_overlap(str, p);
    size_t n = strlen(str);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(str[n - 1]))) n--;
    str[n] = 0;
}

void strip_whitespace(std::string& str) {
    size_t b = 0;
    while (b < str.size() && is_ascii_space(static_cast<unsigned char>(str[b]))) b++;
    size_t e = str.size();
    while (e > b && is_ascii_space(static_cast<unsigned char>(str[e - 1]))) e--;
    str = str.substr(b, e - b);
}

void strcpy_overlap(char* dest, const char* src) {
    while ((*dest++ = *src++)) {
    }
}

void secs_to_hmsf(double, char* buf) { buf[0] = 0; }
int ndays_to_string(double, int, char* buf) { if (buf) buf[0] = 0; return ERR_NULL_POINTER; }
void nbytes_to_string(double, double, char* buf, int len) { if (len > 0) buf[0] = 0; }
int parse_command_line(char*, char** argv, int) { argv[0] = nullptr; return 0; }
const char* time_to_string(double) { return "---"; }
const char* precision_time_to_string(double) { return ""; }
std::string timediff_format(double) { return ""; }
void mysql_timestamp(double, char* buf) { buf[0] = 0; }
int string_substitute(const char*, char* out, int, const char*, const char*) { out[0] = 0; return 0; }
void strip_translation(char*) {}
char* lf_terminate(char* str) { return str; }
const char* network_status_string(int) { return "unknown"; }
const char* rpc_reason_string(int) { return "Unknown reason"; }
const char* suspend_reason_string(int) { return "unknown reason"; }
const char* run_mode_string(int) { return "unknown"; }
const char* battery_state_string(int) { return "unknown"; }
const char* result_client_state_string(int) { return "unknown"; }
const char* result_scheduler_state_string(int) { return "unknown"; }
const char* active_task_state_string(int) { return "Unknown"; }
const char* batch_state_string(int) { return "unknown"; }
