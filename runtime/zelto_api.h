// The client runtime interface: the application side of the protocol between the
// volunteer-computing client and the job it runs.
//
// The runtime is process-wide state owned by this module: the options, the status record
// zelto_status, the tick counters, the attached message block and the slot's lock file.
// Call zelto_init() or zelto_init_options() once, on the thread that will do the work (the
// "worker"), before any other operation. Initialisation starts a timer thread that wakes
// every 0.1 s (zelto_timer_tick) and installs a SIGALRM handler for the worker thread. The
// timer thread signals the worker only when the runtime needs it (to hold it still while
// suspended, with act_directly, or to end the process), so the application's sleeps and
// blocking calls are otherwise never interrupted; SIGALRM stays the runtime's.
//
// Threads: unless a comment says otherwise, the operations run on the worker thread. The
// fields of zelto_status are lock-free atomics written by the timer thread; the worker reads
// them at any time without a lock (zelto_status.suspended is a plain atomic load).
//
// Time: every wait goes through the process clock (clock.h). The timer thread is a real
// thread: never install a VIRTUAL_CLOCK while it runs (tests step zelto_timer_tick instead).
//
// Results: int operations return 0 or a negative error code (error_numbers.h).
// Log lines: every runtime message goes to standard error as one write, beginning with
// zelto_msg_prefix() and a blank.
#ifndef HAVREL_RUNTIME_ZELTO_API_H
#define HAVREL_RUNTIME_ZELTO_API_H

#include <atomic>
#include <string>

class APP_INIT_DATA;

// The version mark of the runtime interface, kept in the executable as a plain string.
extern const char* api_version;
#define ZELTO_API_VERSION_TEXT "API_VERSION_7.5.0"

// ---------------------------------------------------------------- options and status

// Options of the calling program; eight 32-bit integers used as booleans.
struct ZELTO_OPTIONS {
    int normal_priority;        // stored, not used on this platform
    int is_main_program;        // take "zelto_lockfile", release it at exit, finish marker
    int watch_heartbeat;        // react when the client is gone (forced off when standalone)
    int obey_control_messages;  // read suspend/resume/quit/abort/reread/network messages
    int send_status;            // the timer thread sends a status message every second
    int act_directly;           // exit or block on the client's requests; else only set flags
    int fork_worker;            // run the job in a forked child, supervised by the parent
    int has_subprocesses;       // suspend, resume and kill child processes with the job
};

// Clears every field.
void zelto_options_defaults(ZELTO_OPTIONS& opt);

// Flags set by the runtime (mostly by the timer thread), read by the application. Each field
// is a lock-free atomic, so reading zelto_status.suspended on the worker is race-free. The
// record copies field by field (zelto_get_status gives a snapshot).
struct ZELTO_STATUS {
    std::atomic<int> heartbeat_lost;    // client gone and act_directly clear (only ever set)
    std::atomic<int> suspended;         // suspend received; cleared by resume
    std::atomic<int> quit_requested;    // only ever set
    std::atomic<int> reread_init_data;  // set by the runtime, cleared by the application
    std::atomic<int> abort_requested;   // only ever set
    std::atomic<double> wss;            // working-set size from the last heartbeat, bytes
    std::atomic<double> max_wss;        // maximum working-set size from the heartbeat, bytes
    std::atomic<int> suspend_network;   // network use suspended (follows every heartbeat)

    ZELTO_STATUS();
    ZELTO_STATUS(const ZELTO_STATUS& other);
    ZELTO_STATUS& operator=(const ZELTO_STATUS& other);
};

extern ZELTO_STATUS zelto_status;

// ---------------------------------------------------------------- initialisation

// Diagnostics with DIAG_DEFAULTS unless already initialised (a log file that cannot be opened
// does not stop the start); options = defaults (fields 2 to 6 set); then
// zelto_init_options(&options).
int zelto_init();
// The defaults plus fork_worker, passed to zelto_init_options.
int zelto_init_parallel();
// The full start-up: fork mode (when the stored options ask for it), the common part, the
// timer thread and the worker's SIGALRM handler. 0 or the first error.
int zelto_init_options(ZELTO_OPTIONS* opt);
// The common part: copy the options, diagnostics, lock file (one 35 s wait, then an exit with
// 0 that leaves nothing in the slot, which belongs to the lock's holder; a lock file that
// cannot be opened ends the process at once), init data, shared memory or standalone mode,
// checkpoint countdown. 0 unless diagnostics fail; a log file that cannot be opened is no
// failure (its lines go to the inherited standard error).
int zelto_init_options_general(ZELTO_OPTIONS& opt);
// (Re)reads "init_data.xml" in the current directory into the runtime's record. 0, or
// ERR_FOPEN when the file is missing, or the parse error (a message says why).
int zelto_parse_init_data_file();
// Deep copies of the runtime's init data. Return 0.
int zelto_get_init_data_p(APP_INIT_DATA* out);
int zelto_get_init_data(APP_INIT_DATA& out);
// 1 in standalone mode (no client), else 0.
int zelto_is_standalone();
// Smallest checkpoint interval the application accepts, in seconds; raises the current
// countdown to it when the countdown is shorter. Returns 0.
int zelto_set_min_checkpoint_period(int seconds);
// "%H:%M:%S (<pid>):" into buf (capacity len, NUL-terminated at len - 1); returns buf.
char* zelto_msg_prefix(char* buf, int len);
// Writes one runtime log line to standard error in one write. The format carries the prefix:
//   char buf[256];
//   zelto_log("%s Standalone mode\n", zelto_msg_prefix(buf, sizeof(buf)));
void zelto_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- timer thread

// Internal: starts the timer thread (32768-byte stack). 0 or the pthread error number.
int start_timer_thread();
// The timer thread's body: blocks SIGALRM for itself, then sleeps 0.1 s and runs
// zelto_timer_tick() for ever.
void* timer_thread(void*);
// One tick of the timer thread (what it does every 0.1 s). Tests call it directly, without
// the thread; the thread only paces it.
void zelto_timer_tick();
// The SIGALRM handler, on the worker thread when the timer thread signals it: ends the
// process when asked to, holds the worker while suspended (act_directly). Async-signal-safe.
void worker_signal_handler(int signal);
// Called on the timer thread: releases what the exit releases (lock file, child processes,
// free streams flushed), records the status and signals the worker, whose handler ends the
// process. Never returns.
[[noreturn]] void exit_from_timer_thread(int status);
// Reads and applies one heartbeat message, if any.
void handle_heartbeat_msg();
// The client-loss test; prints its reason when it returns true.
bool client_dead();
// Builds and sends the timer thread's status message: false when the channel is full (the
// message is dropped), true when it was sent or there is no client.
bool update_app_progress(double cpu_time, double checkpoint_cpu_time);
// Texts for the client's graphics_reply channel, sent by the timer thread (bound 256).
// Ignored in standalone mode.
void zelto_web_graphics_url(const char* url);
void zelto_remote_desktop_addr(const char* addr);
// Called once a second on the timer thread.
void zelto_register_timer_callback(void (*callback)());

// ---------------------------------------------------------------- status and checkpoints

// zelto_report_app_status_aux with other_pid 0 and no byte counts.
int zelto_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// Sends a status message on app_status: 0 when accepted (or standalone), ERR_WRITE when the
// client has not yet taken the previous one (nothing is queued).
int zelto_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid, double bytes_sent,
                                double bytes_received);
// 1 when a checkpoint is due; each 1 opens one critical-section level, to be closed by
// zelto_checkpoint_completed or zelto_end_critical_section. Else 0.
int zelto_time_to_checkpoint();
// Records the checkpoint's CPU time, restarts the countdown and closes one critical-section
// level (which may end the process when a quit or abort waited for it). Returns 0.
int zelto_checkpoint_completed();
void zelto_begin_critical_section();
// Leaves one level (never below 0). At depth 0: exits with 0 when a quit is pending, with 194
// when an abort is pending; with act_directly, completes a deferred suspend and blocks while
// suspended.
void zelto_end_critical_section();
// Nesting depth of critical sections (0 when none is open).
int zelto_critical_section_depth();
// Fraction of the job done, 0 to 1. Returns 0.
int zelto_fraction_done(double fraction);
// -1 until the application reports a fraction.
double zelto_get_fraction_done();
// Seconds of ticks during which the job was not suspended.
double zelto_elapsed_time();
// The job CPU time last measured (this run plus earlier runs), seconds. Returns 0.
int zelto_wu_cpu_time(double& out);
// The process's own user plus system CPU time, seconds, without earlier runs.
double zelto_worker_thread_cpu_time();
// Network traffic totals (bytes) for the timer thread's status message.
void zelto_network_usage(double sent, double received);
// Ask the client for the network; zelto_network_poll then returns 1 until it answers.
void zelto_need_network();
// 0 when the network is available, 1 while waiting for the client.
int zelto_network_poll();
void zelto_network_done();

// ---------------------------------------------------------------- finish and exit

// Ends the job for good: one last status (offered for two seconds), the finish marker
// "zelto_finish_called" (main program, status 0), lock released, process ended. When another
// thread's finish or temporary exit came first, that one decides: this call waits for its
// exit. Never returns.
[[noreturn]] void zelto_finish(int status);
// Writes "zelto_temporary_exit" (delay in seconds, then the reason and "notice" when given)
// and ends the process with 0. Returns ERR_FOPEN only when the file cannot be created.
int zelto_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);
// Releases the lock file, kills child processes (has_subprocesses), flushes every stream no
// other thread holds and ends the process at once (no exit handlers, no static destructors);
// an exit stuck for EXIT_BOUND_SECONDS (runtime_state.h) is ended with its status. A second
// ending while one is under way waits for it. Never returns.
[[noreturn]] void zelto_exit(int status);
// Snapshot of zelto_status. Returns 0.
int zelto_get_status(ZELTO_STATUS* out);

// Endings the runtime makes on its own, not through a zelto_finish or zelto_temporary_exit of
// the application's.
enum ZELTO_OWN_ENDING {
    ZELTO_ENDING_LOCK_BUSY,  // the slot's lock file stayed taken: exit 0 after 35 s, no file
    ZELTO_ENDING_QUIT,       // a quit seen at the end of a critical section: exit 0
    ZELTO_ENDING_ABORT,      // an abort seen at the end of a critical section: exit 194
    // the lock file could not be opened (the slot is not writable): exit 0 at once
    ZELTO_ENDING_SLOT_NOT_WRITABLE,
};
// Lets the application log its own last words before such an ending: the hook is called on
// the worker thread, with the exit status to come, just before the runtime's exit lines.
// Exits the timer thread or a signal handler makes (act_directly, crashes) do not call it.
// Set it before zelto_init_options to cover the lock file; null removes it.
void zelto_set_own_ending_hook(void (*hook)(ZELTO_OWN_ENDING ending, int status));

// ---------------------------------------------------------------- trickles and uploads

// One upload result announced by the client.
struct UPLOAD_FILE_STATUS {
    std::string name;  // logical file name
    int status;        // result code, 0 for success
};

// Writes "trickle_up.xml" ("<variety>...</variety>\n" and the text; written aside and put in
// place whole) and raises the flag the timer thread turns into a notification. 0; ERR_FOPEN or
// ERR_WRITE (flag not raised); ERR_IN_PROGRESS when the client has not yet collected the
// previous file: nothing is written (the caller sends again later). A file an earlier run
// left is announced again at initialisation.
int zelto_send_trickle_up(const char* variety, const char* text);
// Finds a waiting trickle-down file in the current directory; true with its name in buf
// (capacity len).
bool zelto_receive_trickle_down(char* buf, int len);
// Asks the client to upload the file with this logical name now. 0, ERR_FOPEN, or
// ERR_BUFFER_OVERFLOW when the name does not fit a file name.
int zelto_upload_file(const std::string& name);
// The latest result announced for `name` since its last zelto_upload_file, or ERR_NOT_FOUND.
int zelto_upload_status(const std::string& name);

#endif
