// Time, sleep, file reading and process helpers.
//
// Time comes from the process clock (clock.h): dtime() is its wall time, zelto_sleep() naps on
// it toward a deadline on its monotonic time, so tests with a VIRTUAL_CLOCK never wait.
// Threads: everything may be called from any thread except rand_normal (process-wide cache)
// and wait_client_mutex (process-wide lock object). Nothing prints except run_program's child
// after a failed exec.
#ifndef HAVREL_LIB_UTIL_H
#define HAVREL_LIB_UTIL_H

#include <stddef.h>

#include <string>
#include <vector>

// Seconds since the epoch, microsecond resolution.
double dtime();
// Start of the current UTC day: dtime() rounded down to a multiple of 86400.
double dday();
// Sleeps until `seconds` - 0.01 s after the call, going on after every signal (the runtime's
// SIGALRM, when it holds or ends the worker). 0 or less returns at once.
void zelto_sleep(double seconds);
// true for a finite number (neither infinite nor NaN).
bool zelto_is_finite(double x);
// x cut toward zero and clamped to the range of int; NaN gives 0. For numbers that come from
// outside (files, messages), whose plain conversion would be undefined when out of range.
int clamp_to_int(double x);
// a, clamped to the range of int.
int clamp_to_int(long long a);

// Reads the file into a new heap block with a NUL after the bytes read; the caller frees it.
// max_len 0 means the whole file; otherwise at most max_len bytes, the last ones when `tail`
// is set, else the first ones. 0, or the error of file_size (ERR_NOT_FOUND), ERR_FOPEN or
// ERR_MALLOC (also when the file cannot fit in memory); buf is then untouched.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);
// The same into `out` (cleared first; the text up to its first NUL). On error `out` is empty.
int read_file_string(const char* path, std::string& out, size_t max_len = 0, bool tail = false);

// SIGKILL to pid. 0, or the system's error number (positive; EINVAL for pid 0 or less, which
// would name a process group). exit_code is not used on this platform.
int kill_program(int pid, int exit_code);
// SIGKILL to pid; the result of kill() (-1 with errno EINVAL for pid 0 or less).
int kill_program(int pid);
// false only when the process surely does not exist (ESRCH, or pid 0 or less); true when the
// probe is refused for lack of permission.
bool process_exists(int pid);
// Waits for the child to end (through signals) and returns its raw wait status; -1 on error.
int get_exit_status(int pid);
// fork; the child changes to `dir` (when not null or empty) and execs `file` with argv (a
// null-terminated vector; argc is its count). When the directory change or exec fails the
// child ends with the error number. With a non-zero `wait` the parent pauses 3 seconds and
// returns -1 when the child has already ended. Otherwise 0 with the child's id in pid;
// ERR_FORK when fork fails.
int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait,
                int& pid);
// Locks "<dir>/lockfile" with one process-wide FILE_LOCK, retrying every second; 0 once
// locked; after `timeout` seconds the last error (ERR_ALREADY_RUNNING when someone else holds
// the lock, ERR_OPEN when the file cannot be opened).
int wait_client_mutex(const char* dir, double timeout);

// User plus system CPU time of the whole process, seconds. 0 or ERR_GETRUSAGE.
int zelto_calling_thread_cpu_time(double& cpu_time);
// CPU seconds (user + system) of a Linux process from /proc/<pid>/stat; 0 when unreadable.
double linux_cpu_time(int pid);
// Exponentially decaying average of work per day, with the given half-life in seconds.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time);
// Normally distributed random number (mean 0, deviation 1), drawn in pairs from rand().
double rand_normal();
// Appends s to v unless v already holds an equal string.
void push_unique(const std::string& s, std::vector<std::string>& v);
// Aborts the process.
[[noreturn]] void zelto_crash();

#endif
