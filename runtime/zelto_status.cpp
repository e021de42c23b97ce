// Status reports, checkpoint negotiation and critical sections.
#include <stdio.h>
#include <string.h>

#include "error_numbers.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

// Passes the job's progress and needs to the client and decides when the worker may be stopped.
// The explicit reports write straight to the status channel on the calling thread, while the
// smaller setters only store values that the timer thread puts in its own periodic message.
// Critical sections nest by a depth count, and suspend, quit or abort requests that arrive inside
// one wait until the outermost end.
int zelto_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return zelto_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int zelto_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    APP_CLIENT_SHM* shm = app_client_shm;
    if (standalone || !shm || !shm->block) return 0;
    char msg[MSG_BUF_SIZE];
    int n = snprintf(msg, sizeof(msg),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu_time, checkpoint_cpu_time, fraction);
    // Each append is cut at the buffer's end.
    auto room = [&]() -> size_t {
        // One byte stays reserved for the terminator, so a full buffer yields 0 and the append is
        // skipped.
        size_t used = strlen(msg);
        return used + 1 < sizeof(msg) ? sizeof(msg) - used : 0;
    };
    (void)n;
    if (other_pid && room()) {
        snprintf(msg + strlen(msg), room(), "<other_pid>%d</other_pid>\n", other_pid);
    }
    if (sent != 0 && room()) snprintf(msg + strlen(msg), room(), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0 && room()) {
        snprintf(msg + strlen(msg), room(), "<bytes_received>%f</bytes_received>\n", received);
    }
    return shm->block->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

// A return of 1 has already entered a critical section; the caller must end it through
// zelto_checkpoint_completed, or later requests stay deferred.
int zelto_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    ++in_critical_section;
    return 1;
}

int zelto_checkpoint_completed() {
    last_wu_cpu_time = job_cpu_time();
    last_checkpoint_cpu_time = last_wu_cpu_time.load();
    time_until_checkpoint = checkpoint_interval();
    zelto_end_critical_section();
    // Cleared last: the timer counts the new period down only while this is false, so a suspension
    // served in the call above does not use it up.
    ready_to_checkpoint = false;
    return 0;
}

void zelto_begin_critical_section() { ++in_critical_section; }

void zelto_end_critical_section() {
    // The worker takes `mutex` here after the depth went to 0: it must not be held meanwhile.
    RUNTIME_CALL call;
    // Never below 0, not even for a moment: the SIGALRM handler reads the depth.
    int depth = in_critical_section;
    while (!in_critical_section.compare_exchange_weak(depth, depth > 0 ? depth - 1 : 0)) {
    }
    if (depth > 1) return;
    if (zelto_status.quit_requested) {
        report_own_ending(ZELTO_ENDING_QUIT, 0);
        zelto_exit(0);
    }
    if (zelto_status.abort_requested) {
        report_own_ending(ZELTO_ENDING_ABORT, 194);
        zelto_exit(194);
    }
    if (!options.act_directly) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (suspend_request) {
        suspend_request = false;
        zelto_status.suspended = 1;
        lock.unlock();
        if (options.has_subprocesses) suspend_or_resume_descendants(false);
    } else {
        lock.unlock();
    }
    // The suspend deferred above, or one the worker's handler could not take inside the
    // section: held here, where the worker owns nothing, until the resume.
    if (zelto_status.suspended && !finishing) hold_while_suspended();
}

int zelto_critical_section_depth() { return in_critical_section; }

// The timer thread maps this onto the job's range: 0.5 within 0.5 to 1 is sent as 0.75.
int zelto_fraction_done(double fraction) {
    fraction_done = fraction;
    return 0;
}

double zelto_get_fraction_done() { return fraction_done; }

// Ticks during suspension are not counted; 600 ticks give 60 seconds.
double zelto_elapsed_time() { return running_interrupt_count * 0.1; }

int zelto_wu_cpu_time(double& out) {
    out = last_wu_cpu_time;
    return 0;
}

double zelto_worker_thread_cpu_time() {
    double t = 0;
    if (zelto_calling_thread_cpu_time(t)) return 0;
    return t;
}

void zelto_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

void zelto_need_network() {
    want_network = true;
    have_network = false;
}

// Zero means the network is available.
int zelto_network_poll() { return have_network ? 0 : 1; }

void zelto_network_done() { want_network = false; }
