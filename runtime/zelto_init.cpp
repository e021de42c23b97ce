// Start-up: options, diagnostics, the slot's lock file, the init data, the message block (or
// standalone mode), the timer thread and the worker's SIGALRM handler.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <string>

#include "app_ipc.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

// Kept in the executable as a plain string; nothing reads it.
__attribute__((used)) const char* api_version = ZELTO_API_VERSION_TEXT;

namespace {

void set_defaults(ZELTO_OPTIONS& opt) {
    memset(&opt, 0, sizeof(opt));
    opt.is_main_program = 1;
    opt.watch_heartbeat = 1;
    opt.obey_control_messages = 1;
    opt.send_status = 1;
    opt.act_directly = 1;
}

void publish_init_data() {
    APP_INIT_DATA& a = aid();
    client_pid = a.client_pid;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
}

// A lock file that cannot even be opened is not held by anyone: the slot (or the file) is not
// writable for this process, and waiting would not change that. Said in one line, in the log
// and on the standard error the process was started with.
[[noreturn]] void refuse_unwritable_slot(int error) {
    char buf[256];
    std::string dir = current_dir();
    std::string line = std::string(zelto_msg_prefix(buf, sizeof(buf))) + " Can't open lockfile " +
                       (dir.empty() ? std::string() : dir + "/") + LOCKFILE_NAME + " (" +
                       strerror(error) + "): the slot directory must be writable - exiting\n";
    zelto_log("%s", line.c_str());
    diagnostics_write_inherited_stderr(line.data(), line.size());
    report_own_ending(ZELTO_ENDING_SLOT_NOT_WRITABLE, 0);
    zelto_exit(0);
}

void take_lock_file() {
    char buf[256];
    int retval = file_lock().lock(LOCKFILE_NAME);
    if (!retval) return;
    if (retval == ERR_OPEN) refuse_unwritable_slot(errno);
    zelto_log("%s Can't acquire lockfile (%d) - waiting %ds\n", zelto_msg_prefix(buf, sizeof(buf)),
              retval, LOCK_WAIT_SECONDS);
    zelto_sleep(LOCK_WAIT_SECONDS);
    retval = file_lock().lock(LOCKFILE_NAME);
    if (!retval) return;
    if (retval == ERR_OPEN) refuse_unwritable_slot(errno);
    zelto_log("%s Can't acquire lockfile (%d) - exiting\n", zelto_msg_prefix(buf, sizeof(buf)),
              retval);
    report_own_ending(ZELTO_ENDING_LOCK_BUSY, 0);
    // Going on without the lock would let two copies of the job share one slot. The slot
    // belongs to the instance that holds the lock: a temporary-exit file from here would sit
    // beside that instance's own ending and contradict it. The exit without a finish marker
    // has the client start the job again later all the same.
    zelto_exit(0);
}

void attach_message_block() {
    char buf[256];
    APP_CLIENT_SHM* shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval = aid().shm_key == -1 ? attach_shmem_mmap(MMAPPED_FILE_NAME, &p)
                                     : attach_shmem(aid().shm_key, &p);
    if (retval) {
        delete shm;
        app_client_shm = nullptr;
        zelto_log("%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                  zelto_msg_prefix(buf, sizeof(buf)), -1);
        standalone = true;
        return;
    }
    shm->block = static_cast<SHARED_BLOCK*>(p);
    app_client_shm = shm;
}

// Diagnostics with the defaults. A log file that cannot be opened (ERR_FOPEN, said on the
// inherited standard error) does not stop the start: without the lock, the init data and the
// timer thread the job would run unsupervised.
int init_default_diagnostics() {
    if (diagnostics_is_initialized()) return 0;
    int retval = zelto_init_diagnostics(DIAG_DEFAULTS);
    return retval == ERR_FOPEN ? 0 : retval;
}

}  // namespace

int zelto_init() {
    int retval = init_default_diagnostics();
    if (retval) return retval;
    set_defaults(options);
    return zelto_init_options(&options);
}

int zelto_init_parallel() {
    ZELTO_OPTIONS opt;
    set_defaults(opt);
    opt.fork_worker = 1;
    return zelto_init_options(&opt);
}

int zelto_init_options(ZELTO_OPTIONS* opt) {
    // Fork mode follows the record being initialised (as well as options stored by an earlier
    // initialisation), so that zelto_init_parallel() really runs the job in a child.
    if (opt->fork_worker || options.fork_worker) {
        if (opt != &options) options = *opt;
        options.fork_worker = 1;
        fflush(nullptr);
        pid_t supervisor = getpid();
        pid_t child = fork();
        if (child < 0) {
            char buf[256];
            zelto_log("%s fork() failed: %s\n", zelto_msg_prefix(buf, sizeof(buf)),
                      strerror(errno));
            return ERR_FORK;
        }
        if (child > 0) {
            options.send_status = 0;
            int retval = zelto_init_options_general(options);
            if (retval) {
                kill(child, SIGKILL);
                return retval;
            }
            parallel_master(child);
        }
        // The worker must not outlive its supervisor: when the client kills the job's
        // process, nothing else would stop the computation. The supervisor may already be
        // gone before the request took effect; then the parent has changed.
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (getppid() != supervisor) _exit(0);
        options.is_main_program = 0;
        options.watch_heartbeat = 0;
        options.obey_control_messages = 0;
        options.fork_worker = 0;
        options.has_subprocesses = 0;
        return zelto_init_options(&options);
    }

    int retval = zelto_init_options_general(*opt);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("zelto start_timer_thread() sigaction");
        return retval;
    }
    // No interval timer: the timer thread signals the worker only when it needs it.
    worker_handler_installed = true;
    return 0;
}

int zelto_init_options_general(ZELTO_OPTIONS& opt) {
    char buf[256];
    if (&opt != &options) options = opt;
    int retval = init_default_diagnostics();
    if (retval) return retval;
    zelto_status.heartbeat_lost = 0;
    zelto_status.suspended = 0;
    zelto_status.quit_requested = 0;
    zelto_status.abort_requested = 0;

    if (options.is_main_program) take_lock_file();

    if (zelto_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        zelto_log("%s Standalone mode, so not using shared memory.\n",
                  zelto_msg_prefix(buf, sizeof(buf)));
    } else {
        attach_message_block();
    }

    // A message an earlier run left uncollected is announced again; else it would keep every
    // later one out.
    if (zelto_file_or_symlink_exists(TRICKLE_UP_FILE)) have_new_trickle_up = true;

    initial_wu_cpu_time = aid().wu_cpu_time;
    last_wu_cpu_time = aid().wu_cpu_time;
    last_checkpoint_cpu_time = aid().wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_interval();
    if (standalone) options.watch_heartbeat = 0;
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int zelto_parse_init_data_file() {
    RUNTIME_CALL call;
    char buf[256];
    APP_INIT_DATA& a = aid();
    // The record's clear() leaves the text to its caller.
    free(a.project_preferences);
    a.project_preferences = nullptr;
    a.clear();
    a.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    publish_init_data();
    FILE* f = zelto_file_exists(INIT_DATA_FILE) ? zelto_fopen(INIT_DATA_FILE, "r") : nullptr;
    if (!f) {
        zelto_log("%s Can't open init data file - running in standalone mode\n",
                  zelto_msg_prefix(buf, sizeof(buf)));
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, a);
    fclose(f);
    publish_init_data();
    if (retval) {
        zelto_log("%s Can't parse init data file - running in standalone mode\n",
                  zelto_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

int zelto_get_init_data_p(APP_INIT_DATA* out) {
    RUNTIME_CALL call;
    if (out) *out = aid();
    return 0;
}

int zelto_get_init_data(APP_INIT_DATA& out) {
    RUNTIME_CALL call;
    out = aid();
    return 0;
}

int zelto_is_standalone() { return standalone ? 1 : 0; }

int zelto_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}
