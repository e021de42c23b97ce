// Finishing, temporary exit and the exit itself.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

std::atomic<bool> exiting{false};

void flush_if_free(FILE* f) {
    if (ftrylockfile(f) != 0) return;
    fflush(f);
    funlockfile(f);
}

}  // namespace

bool zelto_runtime::exit_release(int status) {
    // The worker (a finish, the end of a critical section) and the timer thread (a quit, an
    // abort, a lost client) may both decide to end the process; one of them does the work.
    if (exiting.exchange(true)) return false;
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
    if (on_timer_thread()) {
        // A quit, an abort or a lost client must end the process whatever the worker is doing:
        // a stream the worker is writing (or blocked on) stays as it is.
        flush_if_free(stdout);
        flush_if_free(stderr);
    } else {
        fflush(nullptr);
    }
    return true;
}

void zelto_exit(int status) {
    RUNTIME_CALL call;
    if (!exit_release(status)) {
        // Another thread is ending the process; it does so within moments.
        for (int i = 0; i < 50; i++) zelto_sleep(0.1);
    }
    _exit(status);
}

void zelto_finish(int status) {
    RUNTIME_CALL call;
    char buf[256];
    fraction_done = 1;
    zelto_log("%s called zelto_finish(%d)\n", zelto_msg_prefix(buf, sizeof(buf)), status);
    finishing = true;
    // Time for the timer thread's last status message.
    zelto_sleep(2);
    zelto_disable_timer_thread = true;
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
    FILE* f = zelto_fopen(TEMPORARY_EXIT_FILE, "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice) fputs("notice\n", f);
    }
    fclose(f);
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
