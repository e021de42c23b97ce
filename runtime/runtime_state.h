// The runtime's process-wide state, shared by its sources (init, timer, status, finish,
// trickle) and read by its tests. Applications use zelto_api.h, not this header.
//
// Threads: the worker thread, the timer thread and the worker's SIGALRM handler share this
// state. Every flag and counter they share is a lock-free std::atomic (checked below), so the
// handler and the other thread always see whole values. `options` and `aid` are written only
// during initialisation (before the timer thread starts) or by the reset below.
// `mutex` guards a control message's handling against the end of a critical section;
// `upload_mutex` guards upload_file_status; `graphics_mutex` guards the two graphics texts.
#ifndef HAVREL_RUNTIME_RUNTIME_STATE_H
#define HAVREL_RUNTIME_RUNTIME_STATE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "zelto_api.h"

class APP_INIT_DATA;
class APP_CLIENT_SHM;
class FILE_LOCK;

namespace zelto_runtime {

// Ticks of 0.1 s.
constexpr int TICKS_PER_SECOND = 10;
constexpr int CLIENT_PROCESS_TEST_TICKS = 100;
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
constexpr int TIMER_THREAD_STACK_SIZE = 32768;
constexpr int MSG_BUF_SIZE = 1024;
constexpr int LOCK_WAIT_SECONDS = 35;
constexpr const char* LOCKFILE_NAME = "zelto_lockfile";
constexpr const char* FINISH_MARKER = "zelto_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "zelto_temporary_exit";
constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr const char* UPLOAD_REQUEST_PREFIX = "zelto_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "zelto_ufs_";

extern ZELTO_OPTIONS options;
APP_INIT_DATA& aid();
FILE_LOCK& file_lock();

extern std::atomic<bool> standalone;
extern std::atomic<APP_CLIENT_SHM*> app_client_shm;

extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<bool> finishing;
extern std::atomic<bool> zelto_disable_timer_thread;
extern std::atomic<double> fraction_done;
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<int> app_min_checkpoint_period;

extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern std::atomic<bool> timer_thread_running;
extern std::atomic<bool> timer_thread_stop;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<void (*)()> timer_callback;
extern std::atomic<void (*)(ZELTO_OWN_ENDING, int)> own_ending_hook;
// Calls own_ending_hook, if one is set.
void report_own_ending(ZELTO_OWN_ENDING ending, int status);

extern std::mutex mutex;

extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;

extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> handle_trickle_downs;
extern std::mutex upload_mutex;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;

extern std::mutex graphics_mutex;
extern char web_graphics_url[256];
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;

// Copies of the init data's fields that the timer thread reads, published after every read of
// "init_data.xml" (the worker may re-read the file while the timer thread runs).
extern std::atomic<int> client_pid;
extern std::atomic<double> fraction_done_start;
extern std::atomic<double> fraction_done_end;

// Whether zelto_init_options installed the worker's SIGALRM handler. There is no interval
// timer: the timer thread signals the worker (signal_worker) only when the runtime needs it,
// to hold it still for a suspend or to end the process, so the application's sleeps and
// blocking calls are not cut short for nothing.
extern std::atomic<bool> worker_handler_installed;

// Holding a worker still (act_directly, suspended) is safe only where it owns nothing the
// timer thread may need. The worker is never held inside a runtime call (counted here like a
// critical section) nor once finishing has begun; `worker_held` is up while the SIGALRM
// handler runs on the worker, `worker_in_hold` while the worker waits in
// hold_while_suspended. While the worker may be held the timer thread uses no heap, no stdio
// stream and no blocking lock: a worker stopped inside malloc, fprintf or a mutex would stop
// the timer thread with it.
extern std::atomic<int> in_runtime_call;
extern std::atomic<bool> worker_held;
extern std::atomic<bool> worker_in_hold;
// The client announced upload results that were not read yet (reading them needs the heap).
extern std::atomic<bool> upload_status_pending;
// Seconds the exit gives child processes to end after SIGTERM before SIGKILL.
constexpr double DESCENDANT_GRACE_SECONDS = 2;

// Sends SIGALRM to the worker thread, when its handler is installed (else nothing).
void signal_worker();
// Lets a worker waiting in hold_while_suspended look at the flags again (a resume, an exit).
void release_held_worker();
// Waits while the job is suspended and no exit was asked of the worker, woken by
// release_held_worker (and once a second regardless); ends the process when an exit under
// way has overrun its bound. Async-signal-safe: the SIGALRM handler holds the worker here.
void hold_while_suspended();

// True on the timer thread.
bool on_timer_thread();
// Called once by the timer thread when it starts.
void mark_timer_thread();
// act_directly and the worker is held, or is about to be (a suspend is in force).
bool worker_may_be_held();

// Counts a runtime call made by the application's worker (not by the timer thread).
class RUNTIME_CALL {
public:
    RUNTIME_CALL() : counted(!on_timer_thread()) {
        if (counted) ++in_runtime_call;
    }
    ~RUNTIME_CALL() {
        if (counted) --in_runtime_call;
    }
    RUNTIME_CALL(const RUNTIME_CALL&) = delete;
    RUNTIME_CALL& operator=(const RUNTIME_CALL&) = delete;

private:
    bool counted;
};

static_assert(std::atomic<int>::is_always_lock_free, "int flags must be lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "bool flags must be lock-free");
static_assert(std::atomic<double>::is_always_lock_free, "double counters must be lock-free");
static_assert(std::atomic<void (*)()>::is_always_lock_free, "the callback must be lock-free");
static_assert(std::atomic<long long>::is_always_lock_free, "the exit's deadline must be lock-free");

// The job's CPU time: the process's user plus system time plus earlier runs.
double job_cpu_time();
// The checkpoint interval: max(app minimum, init data period in whole seconds), 300 for 0.
int checkpoint_interval();
// The current directory's absolute path (empty when it cannot be read).
std::string current_dir();
// The timer thread's status step: measure the job's CPU time and send the status message;
// false when the channel still held the previous one.
bool send_status_now();
// Reads the upload status files announced by the client into upload_file_status; false when
// upload_mutex was busy (nothing recorded: try again later).
bool collect_upload_status();
// Steps of the exit that need ordinary (not signal-handler) context: the lock file released,
// child processes killed, diagnostics finished, every stream that is free flushed. Runs once
// per process; returns false to a second caller, which must then call wait_for_exit. The
// first call decides the exit status and bounds the exit: should the process not have ended
// EXIT_BOUND_SECONDS later (a flush blocked in a write, a lock never freed), it is ended with
// that status by whichever of the worker's handler, the timer thread or a waiting caller
// notices first.
bool exit_release(int status);
constexpr int EXIT_BOUND_SECONDS = 4;
// The bound in force, in milliseconds: EXIT_BOUND_SECONDS; tests of a stuck exit shorten it.
extern std::atomic<int> exit_bound_ms;
// The exit's state: begun, its status, the monotonic nanoseconds by which it must be over (0
// while none began); and whether a finish or temporary exit has claimed the ending (the first
// decides the status and the marker files; later callers wait for its exit).
extern std::atomic<bool> exiting;
extern std::atomic<int> exit_status;
extern std::atomic<long long> exit_deadline_ns;
extern std::atomic<bool> ending_claimed;
// An exit has begun (exit_release was called).
bool exit_under_way();
// The exit under way has overrun its bound. Async-signal-safe.
bool exit_overdue();
// The status the first exit_release decided.
int decided_exit_status();
// For a caller that must not end the process itself because another ending is under way:
// waits for the process to end, and ends it with the decided status should the exit overrun
// its bound. Never returns.
[[noreturn]] void wait_for_exit();
// Flushes every stream with output waiting whose lock is free at once; a stream another
// thread holds (a reader blocked in fgets, a writer, a held worker) is left as it is. The
// list of streams is the C library's; where it cannot be walked, fflush(NULL) (bounded then
// only by the exit's bound).
void flush_free_streams();

// Fork mode. One pass of the supervisor (after its 0.1 s sleep): what it must do next.
struct MASTER_ACTION {
    enum KIND { CONTINUE, EXIT, FINISH } kind;
    int status;  // for EXIT (the child was killed) and FINISH (the child's own status)
};

// Tests only. Stops the timer thread (joining it), disarms the exit's bound and restores
// SIGALRM to its default, releases the lock file without deleting it, detaches the message
// block, and puts every piece of runtime state (zelto_status included) back to its value at
// process start.
void reset_for_test();
// Tests only: stops and joins the timer thread if it runs.
void stop_timer_thread();

}  // namespace zelto_runtime

zelto_runtime::MASTER_ACTION parallel_master_step(int child);
[[noreturn]] void parallel_master(int child);

#endif
