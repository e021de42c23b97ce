// Diagnostics: standard error and output redirected to log files in the slot directory
// ("stderr.txt", "stdout.txt", archives ".old"), the client facts crash reporting needs (read
// from "init_data.xml"), the trace writer, and the crash-signal handlers (crash_report.h
// writes the report).
//
// State is process-wide. diagnostics_init runs once, on the worker thread during start-up;
// the accessors may be called from any thread afterwards. zelto_trace uses process-wide
// buffers: one thread at a time. Results: 0 or a negative error code (error_numbers.h).
#ifndef HAVREL_LIB_DIAGNOSTICS_H
#define HAVREL_LIB_DIAGNOSTICS_H

#include <stdarg.h>
#include <stddef.h>

#define DIAG_DUMP_CALLSTACK 0x0001   // recorded only
#define DIAG_HEAP_CHECK 0x0002       // recorded only
#define DIAG_LEAK_CHECK 0x0004       // recorded only
#define DIAG_ARCHIVE_STDERR 0x0008   // copy the old standard-error file to its ".old" name
#define DIAG_ARCHIVE_STDOUT 0x0010   // the same for standard output
#define DIAG_REDIRECT_STDERR 0x0020  // standard error appended to its file, unbuffered
#define DIAG_REDIRECT_STDOUT 0x0040  // standard output appended to its file
#define DIAG_OVERWRITE_STDERR 0x0080 // standard error on its file, truncated, unbuffered
#define DIAG_OVERWRITE_STDOUT 0x0100 // standard output on its file, truncated
#define DIAG_TRACE_STDERR 0x0200     // zelto_trace writes to standard error
#define DIAG_TRACE_STDOUT 0x0400     // zelto_trace writes to standard output
#define DIAG_APPLICATION 0x1000      // read the client facts from "init_data.xml"
#define DIAG_USER_DIRECTORY 0x2000   // log files under $HOME/Library/Application Support/ZELTO
#define DIAG_DEFAULTS 0x227

// diagnostics_init with DIAG_APPLICATION added and the base names "stdout" and "stderr".
int zelto_init_diagnostics(int flags);
// The same with "stdoutgfx" and "stderrgfx".
int zelto_init_graphics_diagnostics(int flags);
// Redirects the streams as the flags ask, installs the crash handlers and reads the client
// facts. ERR_INVALID_PARAM when already initialised or for contradictory flags (redirect and
// overwrite of one stream; the module then stays marked initialised); ERR_FOPEN when a log
// file cannot be opened: that stream stays where it was (a line on standard error says so)
// and everything else is still done.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// Clear the initialised mark; the streams stay open. Return 0.
int diagnostics_finish();
int zelto_finish_diag();
// Installs the crash handlers. Returns 0.
int diagnostics_thread_init();
int diagnostics_is_initialized();
int diagnostics_is_flag_set(int flag);
const char* diagnostics_get_zelto_dir();
const char* diagnostics_get_zelto_install_dir();
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();
int diagnostics_is_proxy_enabled();
// Only when no symbol store is set yet (bound 256). Returns 0.
int diagnostics_set_symstore(const char* symstore);
int diagnostics_set_aborted_via_gui();
int diagnostics_is_aborted_via_gui();
// Cycling thresholds in bytes (2 MiB each at start); 0 leaves one unchanged.
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);
// Archives and truncates a redirected log that grew past its threshold (as counted by
// zelto_trace). 0, or ERR_FOPEN when the stream is missing or cannot be reopened.
int diagnostics_cycle_logs();
// The log file names built by diagnostics_init (empty before).
const char* diagnostics_get_stderr_log();
const char* diagnostics_get_stdout_log();
// Bytes counted into each log so far.
double diagnostics_get_stderr_file_size();
double diagnostics_get_stdout_file_size();

// Installs zelto_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE (a
// signal currently ignored stays ignored). Returns 0.
int zelto_install_signal_handlers();
// Installs `handler` for `sig` unless the signal is currently ignored, keeping the existing
// mask and flags.
void zelto_set_signal_handler(int sig, void (*handler)(int));
// Installs it even when the signal is ignored; the result of sigaction.
int zelto_set_signal_handler_force(int sig, void (*handler)(int));
// Exit code after a crash signal (193 at start).
void set_signal_exit_code(int code);
int get_signal_exit_code();

// "[<asctime>] TRACE: <message>\n" to standard error and/or output, as the DIAG_TRACE_* flags
// say; counts the bytes into the log sizes. Nothing without a trace flag.
void zelto_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Informational hook: writes nothing.
void zelto_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
int diagnostics_trace_to_debugger();

// Writes all of `text` (n bytes) to standard error with as few writes as the system allows
// (one for a log line), going on after EINTR, after flushing what stdio holds for stderr.
// Not async-signal-safe (the flush); see crash_report.h for the signal-safe writer.
void diagnostics_write_stderr(const char* text, size_t n);

// Writes `text` also to the standard error the process was started with, when standard error
// now goes to its log file (nothing otherwise: then the log line already went there). For the
// few lines a person starting the program by hand must see. Any thread; not async-signal-safe.
void diagnostics_write_inherited_stderr(const char* text, size_t n);

// Formats one log line (any length) and writes it with diagnostics_write_stderr, so that
// lines from two threads never interleave. The format carries its own prefix and line feed.
void diagnostics_vlog(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The same line without stdio or the heap, for a thread that must never wait on a stream
// lock or the heap another thread may hold (the runtime's timer thread): formatted into a
// 1024-byte buffer (a longer line is cut and still ends with its line feed) and written to
// the standard-error descriptor with write(2).
void diagnostics_vlog_unlocked(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// Tests only: back to the state at process start (not initialised, flags 0, names empty,
// aborted_via_gui clear, exit code 193). The streams are left where they are.
void diagnostics_reset_for_test();

#endif
