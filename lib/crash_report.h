// The crash handler and the backtrace report: program name, library version, machine type,
// system version, a symbolic backtrace of every thread of the process (the crashed one
// marked), the crashed thread's registers and the loaded images.
//
// Other threads' stacks are taken by sending each of them a dedicated real-time signal whose
// handler records its own backtrace; the reporting thread waits for each answer for a bounded
// time. Everything the report does is done with system calls and fixed buffers (no stdio, no
// heap), so it may run inside a signal handler; a watchdog ends the process if it stalls.
#ifndef HAVREL_LIB_CRASH_REPORT_H
#define HAVREL_LIB_CRASH_REPORT_H

#include <signal.h>

// Loads the unwinder and installs the stack-capture handler. Idempotent; call it outside any
// signal handler before a report may be needed (zelto_install_signal_handlers does).
void crash_report_prepare();
// Installs the crash handler for `sig` unless the signal is currently ignored, keeping the
// existing mask and flags.
void crash_report_install_handler(int sig);
void crash_report_set_exit_code(int code);
int crash_report_exit_code();

// The crash handler: writes the signal's line to standard error; SIGHUP and SIGPIPE then
// return, every other signal writes the report, "\nExiting...\n" and ends the process with
// the exit code (193 unless changed). The installed form also receives the thread's context
// (for the registers).
void zelto_catch_signal(int sig);
void zelto_catch_signal_info(int sig, siginfo_t* info, void* context);
// The line written for a signal ("SIGSEGV: segmentation violation\n", ...).
const char* crash_signal_line(int sig, char* buf, int len);

// Writes the report to `fd`: header lines, every thread's stack with the calling thread
// headed "<mark>" (" Crashed" after a crash), the registers from `context` when not null,
// and the loaded images.
void crash_report_write(int fd, const char* mark, const void* context);
// The report with the calling thread marked, on standard error (the client's abort).
void zelto_print_backtrace_all_threads();

#endif
