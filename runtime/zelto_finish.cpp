// Finishing, temporary exit and the exit itself.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "clock.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

long long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Whoever notices first ends an exit that overran its bound: the timer thread between its
// ticks, a held worker, a caller waiting for the exit, or the SIGALRM handler on any thread
// that takes the one-shot alarm armed here (the thread blocked in the exit, itself, when
// nothing else can).
void bound_the_exit(int status) {
    exit_status = status;
    long long bound_ms = exit_bound_ms;
    exit_deadline_ns = monotonic_ns() + bound_ms * 1000000LL;
    if (!worker_handler_installed) {
        // A supervisor in fork mode, or a program that never started the timer: without the
        // handler the alarm would end the process with a signal instead of its status.
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = worker_signal_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGALRM, &sa, nullptr) != 0) return;
    }
    struct itimerval once;
    memset(&once, 0, sizeof(once));
    // A little past the deadline, so the handler finds it passed.
    long long alarm_us = bound_ms * 1000 + 20000;
    once.it_value.tv_sec = static_cast<time_t>(alarm_us / 1000000);
    once.it_value.tv_usec = static_cast<suseconds_t>(alarm_us % 1000000);
    setitimer(ITIMER_REAL, &once, nullptr);
}

}  // namespace

bool zelto_runtime::exit_under_way() { return exiting; }

bool zelto_runtime::exit_overdue() {
    long long deadline = exit_deadline_ns;
    return deadline != 0 && monotonic_ns() >= deadline;
}

int zelto_runtime::decided_exit_status() { return exit_status; }

void zelto_runtime::wait_for_exit() {
    // The exit under way ends the process within its bound; this caller only ends it when that
    // exit overran, with the status that exit decided. A finish still in its pause has not
    // begun its exit yet: the wait goes on until it has.
    REAL_CLOCK clock;
    for (;;) {
        if (exit_overdue()) _exit(decided_exit_status());
        clock.nap(0.1);
    }
}

bool zelto_runtime::exit_release(int status) {
    // The worker (a finish, the end of a critical section) and the timer thread (a quit, an
    // abort, a lost client) may both decide to end the process; one of them does the work.
    if (exiting.exchange(true)) return false;
    bound_the_exit(status);
    char buf[256];
    if (options.is_main_program && file_lock().locked) {
        int retval = file_lock().unlock(LOCKFILE_NAME);
        if (retval) {
            zelto_log("%s Can't unlock lockfile (%d)\n", zelto_msg_prefix(buf, sizeof(buf)),
                      retval);
            perror("file unlock failed");
        }
    }
    // Stopped helpers (the job was suspended) would keep a lone SIGTERM pending for ever.
    if (options.has_subprocesses) terminate_descendants(DESCENDANT_GRACE_SECONDS);
    zelto_finish_diag();
    zelto_info("Exit Status: %d", status);
    // Whatever the other threads are doing: a stream one of them holds (a reader blocked on a
    // pipe or on standard input, a writer, the held worker) is left as it is.
    flush_free_streams();
    return true;
}

void zelto_exit(int status) {
    RUNTIME_CALL call;
    if (!exit_release(status)) wait_for_exit();
    _exit(status);
}

void zelto_finish(int status) {
    RUNTIME_CALL call;
    char buf[256];
    zelto_log("%s called zelto_finish(%d)\n", zelto_msg_prefix(buf, sizeof(buf)), status);
    // Two threads finishing at once: the first decides the status and the finish marker.
    if (ending_claimed.exchange(true)) wait_for_exit();
    fraction_done = 1;
    finishing = true;
    // Time for the timer thread's last status message.
    zelto_sleep(2);
    zelto_disable_timer_thread = true;
    // An exit the timer thread began meanwhile has its own status: no marker for it.
    if (exit_under_way()) wait_for_exit();
    if (options.is_main_program) {
        // A temporary exit ends the process, so a temporary-exit file found now was not this
        // instance's: beside the finish it would have the client restart a job that is over.
        if (unlink(TEMPORARY_EXIT_FILE) == 0) {
            zelto_log("%s Removed a %s this run did not write\n",
                      zelto_msg_prefix(buf, sizeof(buf)), TEMPORARY_EXIT_FILE);
        }
        if (status == 0) {
            FILE* f = zelto_fopen(FINISH_MARKER, "w");
            if (f) fclose(f);
        }
    }
    zelto_exit(status);
}

int zelto_temporary_exit(int delay, const char* reason, bool is_notice) {
    RUNTIME_CALL call;
    // A finish under way decides the ending.
    if (ending_claimed) wait_for_exit();
    FILE* f = zelto_fopen(TEMPORARY_EXIT_FILE, "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice) fputs("notice\n", f);
    }
    fclose(f);
    if (ending_claimed.exchange(true)) wait_for_exit();
    zelto_exit(0);
}

void zelto_runtime::report_own_ending(ZELTO_OWN_ENDING ending, int status) {
    if (void (*hook)(ZELTO_OWN_ENDING, int) = own_ending_hook.load()) hook(ending, status);
}

void zelto_set_own_ending_hook(void (*hook)(ZELTO_OWN_ENDING ending, int status)) {
    own_ending_hook = hook;
}

int zelto_get_status(ZELTO_STATUS* out) {
    if (out) *out = zelto_status;
    return 0;
}
