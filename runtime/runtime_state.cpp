#include "runtime_state.h"

#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "app_ipc.h"
#include "filesys.h"
#include "shmem.h"
#include "util.h"

ZELTO_STATUS zelto_status;

ZELTO_STATUS::ZELTO_STATUS()
    : heartbeat_lost(0),
      suspended(0),
      quit_requested(0),
      reread_init_data(0),
      abort_requested(0),
      wss(0),
      max_wss(0),
      suspend_network(0) {}

ZELTO_STATUS::ZELTO_STATUS(const ZELTO_STATUS& other) : ZELTO_STATUS() { *this = other; }

// Atomics can't be copied as a whole, so each field is loaded and stored by itself. The copy is
// therefore not one instant: if the timer thread writes meanwhile, a new `suspended` may sit
// beside an older `wss`.
ZELTO_STATUS& ZELTO_STATUS::operator=(const ZELTO_STATUS& other) {
    heartbeat_lost = other.heartbeat_lost.load();
    suspended = other.suspended.load();
    quit_requested = other.quit_requested.load();
    reread_init_data = other.reread_init_data.load();
    abort_requested = other.abort_requested.load();
    wss = other.wss.load();
    max_wss = other.max_wss.load();
    suspend_network = other.suspend_network.load();
    return *this;
}

void zelto_options_defaults(ZELTO_OPTIONS& opt) { memset(&opt, 0, sizeof(opt)); }

namespace zelto_runtime {

ZELTO_OPTIONS options;

// The same object is returned for the life of the process, so a reference kept by a caller stays
// valid; a reset assigns into it instead of replacing it.
APP_INIT_DATA& aid() {
    // Never destroyed: the timer thread may still run while the process exits.
    static APP_INIT_DATA* record = new APP_INIT_DATA;
    return *record;
}

FILE_LOCK& file_lock() {
    static FILE_LOCK* lock = new FILE_LOCK;
    return *lock;
}

std::atomic<bool> standalone{false};
std::atomic<APP_CLIENT_SHM*> app_client_shm{nullptr};

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<bool> finishing{false};
std::atomic<bool> zelto_disable_timer_thread{false};
std::atomic<double> fraction_done{0};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<int> app_min_checkpoint_period{0};

// Holds a joinable thread only while timer_thread_running is true; pthread_t has no portable null
// value to test instead.
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
std::atomic<bool> timer_thread_running{false};
std::atomic<bool> timer_thread_stop{false};
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::atomic<void (*)()> timer_callback{nullptr};
std::atomic<void (*)(ZELTO_OWN_ENDING, int)> own_ending_hook{nullptr};

std::mutex mutex;

std::atomic<bool> want_network{false};
std::atomic<bool> have_network{true};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> handle_trickle_downs{false};
std::mutex upload_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

std::mutex graphics_mutex;
char web_graphics_url[256];
char remote_desktop_addr[256];
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};

std::atomic<int> client_pid{0};
std::atomic<double> fraction_done_start{0};
std::atomic<double> fraction_done_end{1};

std::atomic<bool> worker_handler_installed{false};

std::atomic<bool> exiting{false};
std::atomic<int> exit_status{0};
std::atomic<long long> exit_deadline_ns{0};
std::atomic<int> exit_bound_ms{EXIT_BOUND_SECONDS * 1000};
std::atomic<bool> ending_claimed{false};

std::atomic<int> in_runtime_call{0};
std::atomic<bool> worker_held{false};
std::atomic<bool> worker_in_hold{false};
std::atomic<bool> upload_status_pending{false};

namespace {
thread_local bool is_timer_thread = false;

// Posted by the timer thread when a held worker should look at the flags again. Never
// destroyed: the worker may wait on it while the process exits.
struct HOLD_SEMAPHORE {
    sem_t sem;
    HOLD_SEMAPHORE() { sem_init(&sem, 0, 0); }
};
HOLD_SEMAPHORE* hold_semaphore = new HOLD_SEMAPHORE;
}  // namespace

void signal_worker() {
    if (worker_handler_installed) pthread_kill(worker_thread_handle, SIGALRM);
}

void release_held_worker() { sem_post(&hold_semaphore->sem); }

void hold_while_suspended() {
    worker_in_hold = true;
    // Posts meant for an earlier hold.
    while (sem_trywait(&hold_semaphore->sem) == 0) {
    }
    while (zelto_status.suspended && !worker_thread_exit_flag) {
        if (exit_overdue()) _exit(decided_exit_status());
        // Once a second regardless: a post that never comes must not hold the worker for ever.
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        sem_timedwait(&hold_semaphore->sem, &until);
    }
    worker_in_hold = false;
}

bool on_timer_thread() { return is_timer_thread; }
void mark_timer_thread() { is_timer_thread = true; }

// Both flags count: `suspended` covers the time before the handler stops the worker, `worker_held`
// the time after a resume until the handler lets go.
bool worker_may_be_held() {
    return options.act_directly && (zelto_status.suspended || worker_held);
}

double job_cpu_time() { return zelto_worker_thread_cpu_time() + initial_wu_cpu_time; }

int checkpoint_interval() {
    // Clamped, not cast: a period beyond int's range would otherwise wrap to an arbitrary
    // countdown (a cast of such a double is undefined).
    int period = clamp_to_int(aid().checkpoint_period);
    // Loaded once, so the comparison and the result use the same value even if another thread
    // stores a new minimum between them.
    int minimum = app_min_checkpoint_period;
    int t = period > minimum ? period : minimum;
    // Period 60 with minimum 120 gives 120; period 0 or below with minimum 0 gives 0, hence the
    // default.
    return t == 0 ? DEFAULT_CHECKPOINT_PERIOD : t;
}

std::string current_dir() {
    char buf[ZELTO_PATH_MAX];
    if (zelto_getcwd(buf)) return std::string();
    return buf;
}

// Must not run on the timer thread, which cannot join itself.
void stop_timer_thread() {
    if (!timer_thread_running) return;
    timer_thread_stop = true;
    pthread_join(timer_thread_handle, nullptr);
    timer_thread_running = false;
    // Lowered only after the join; earlier, the thread could miss the request and the join would
    // never return.
    timer_thread_stop = false;
}

void reset_for_test() {
    stop_timer_thread();
    if (worker_handler_installed) {
        struct itimerval off;
        memset(&off, 0, sizeof(off));
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_DFL);
        worker_handler_installed = false;
    }
    FILE_LOCK& lock = file_lock();
    if (lock.fd >= 0) close(lock.fd);
    lock.fd = -1;
    lock.locked = false;

    if (APP_CLIENT_SHM* shm = app_client_shm.exchange(nullptr)) {
        if (shm->block) {
            if (aid().shm_key == -1) {
                detach_shmem_mmap(shm->block, sizeof(SHARED_BLOCK));
            } else {
                detach_shmem(shm->block);
            }
        }
        delete shm;
    }
    memset(&options, 0, sizeof(options));
    aid() = APP_INIT_DATA();
    standalone = false;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = 0;
    time_until_checkpoint = 0;
    ready_to_checkpoint = false;
    in_critical_section = 0;
    suspend_request = false;
    finishing = false;
    zelto_disable_timer_thread = false;
    fraction_done = 0;
    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    app_min_checkpoint_period = 0;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    timer_callback = nullptr;
    own_ending_hook = nullptr;
    want_network = false;
    have_network = true;
    bytes_sent = 0;
    bytes_received = 0;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    have_trickle_down = true;
    handle_trickle_downs = false;
    {
        std::lock_guard<std::mutex> guard(upload_mutex);
        upload_file_status.clear();
    }
    {
        std::lock_guard<std::mutex> guard(graphics_mutex);
        web_graphics_url[0] = 0;
        remote_desktop_addr[0] = 0;
    }
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
    in_runtime_call = 0;
    exiting = false;
    exit_status = 0;
    exit_deadline_ns = 0;
    exit_bound_ms = EXIT_BOUND_SECONDS * 1000;
    ending_claimed = false;
    worker_held = false;
    worker_in_hold = false;
    while (sem_trywait(&hold_semaphore->sem) == 0) {
    }
    upload_status_pending = false;
    client_pid = 0;
    fraction_done_start = 0;
    fraction_done_end = 1;
    zelto_status = ZELTO_STATUS();
}

}  // namespace zelto_runtime
