// The signals that ask the wrapper to stop: SIGTERM (a host shutting down, a service manager
// stopping the client), SIGHUP (a closed terminal) and SIGINT (Ctrl-C). Ending at once would
// leave the VM running with nobody to supervise it, so the handler only records the signal;
// the supervision loop and every start-up wait look at it and end the run in order: priority
// reset, power-off, temporary exit. A second signal while that runs changes nothing; SIGKILL
// still ends the process at once.
//
// The crash signals stay with the crash report (diagnostics.h). The runtime installs nothing
// for these three: other applications on it keep their own handling.
//
// The record is a lock-free atomic: any thread may read it, the handler may run on any thread.
#ifndef HAVREL_STOP_SIGNAL_H
#define HAVREL_STOP_SIGNAL_H

// Installs the handler for SIGTERM, SIGHUP and SIGINT with SA_RESTART. A signal the process
// was started with ignored (nohup, a background job) stays ignored.
void install_stop_signal_handlers();
// The first stop signal received, 0 while none came.
int stop_signal();
// "SIGTERM", "SIGHUP", "SIGINT"; "signal <n>" for any other number (buf holds it).
const char* stop_signal_name(int sig, char* buf, int len);
// Sleeps `seconds` on the process clock, or less when a stop signal arrives meanwhile (looked
// at twice a second). True when one has arrived by the end.
bool sleep_unless_stopped(double seconds);
// The handler itself (async-signal-safe): records `sig` unless a signal is recorded already.
void stop_signal_handler(int sig);
// Tests only: forgets the recorded signal.
void reset_stop_signal_for_test();

#endif
