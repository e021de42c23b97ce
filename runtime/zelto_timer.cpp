// The timer thread: every 0.1 s it reads the client's channels, counts ticks and the
// checkpoint period down, detects a vanished client and sends what the application queued.
// Also the worker's SIGALRM handler, which the timer thread signals only when it needs the
// worker: to hold it still for a suspend, or to end the process.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "clock.h"
#include "crash_report.h"
#include "diagnostics.h"
#include "parse.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

bool send_trickle_notification();

namespace {

// Sanitizers need far more stack than the thread's own frames; the plain build keeps the
// small stack the timer thread was designed for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t STACK_SIZE = 1024 * 1024;
#else
constexpr size_t STACK_SIZE = TIMER_THREAD_STACK_SIZE;
#endif

// Appends to a fixed message buffer; what does not fit is cut.
void append(char* buf, size_t capacity, const char* format, double value) {
    size_t used = strlen(buf);
    if (used + 1 >= capacity) return;
    snprintf(buf + used, capacity - used, format, value);
}

void handle_process_control_msg(const char* msg, std::unique_lock<std::mutex>& lock) {
    if (strstr(msg, "<suspend/>")) {
        zelto_info("Received suspend message");
        if (options.act_directly) {
            if (in_critical_section) {
                suspend_request = true;
            } else {
                zelto_status.suspended = 1;
                suspend_request = false;
                if (options.has_subprocesses) suspend_or_resume_descendants(false);
            }
        } else {
            zelto_status.suspended = 1;
        }
    }
    if (strstr(msg, "<resume/>")) {
        zelto_info("Received resume message");
        if (options.act_directly) {
            if (zelto_status.suspended) {
                if (options.has_subprocesses) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        zelto_status.suspended = 0;
        // A held worker goes on at once, not at its next look at the flag.
        release_held_worker();
    }
    if (zelto_status.quit_requested || strstr(msg, "<quit/>")) {
        zelto_info("Received quit message");
        zelto_status.quit_requested = 1;
        if (!in_critical_section && options.act_directly) {
            lock.unlock();
            exit_from_timer_thread(0);
        }
    }
    if (zelto_status.abort_requested || strstr(msg, "<abort/>")) {
        zelto_info("Received abort message");
        zelto_status.abort_requested = 1;
        if (!in_critical_section && options.act_directly) {
            diagnostics_set_aborted_via_gui();
            zelto_print_backtrace_all_threads();
            lock.unlock();
            exit_from_timer_thread(194);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) zelto_status.reread_init_data = 1;
    if (strstr(msg, "<network_available/>")) have_network = true;
}

void send_graphics_texts(APP_CLIENT_SHM* shm) {
    char msg[MSG_BUF_SIZE];
    // Never waits: the texts go out at a later second when the worker is queueing one.
    std::unique_lock<std::mutex> guard(graphics_mutex, std::try_to_lock);
    if (!guard.owns_lock()) return;
    if (send_web_graphics_url && !shm->block->graphics_reply.has_msg()) {
        snprintf(msg, sizeof(msg), "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        if (shm->block->graphics_reply.send_msg(msg)) send_web_graphics_url = false;
    }
    if (send_remote_desktop_addr && !shm->block->graphics_reply.has_msg()) {
        snprintf(msg, sizeof(msg), "<remote_desktop_addr>%s</remote_desktop_addr>",
                 remote_desktop_addr);
        if (shm->block->graphics_reply.send_msg(msg)) send_remote_desktop_addr = false;
    }
}

void queue_graphics_text(char* target, std::atomic<bool>& flag, const char* text) {
    RUNTIME_CALL call;
    if (standalone || !text) return;
    std::lock_guard<std::mutex> guard(graphics_mutex);
    snprintf(target, 256, "%s", text);
    flag = true;
}

}  // namespace

int start_timer_thread() {
    char buf[256];
    // Learns the local time's offset, which the timer thread's log lines may need later.
    zelto_msg_prefix(buf, sizeof(buf));
    worker_thread_handle = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK_SIZE);
    timer_thread_stop = false;
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        zelto_log("%s start_timer_thread(): pthread_create(): %d", zelto_msg_prefix(buf, sizeof(buf)),
                  retval);
        return retval;
    }
    timer_thread_running = true;
    return 0;
}

void* timer_thread(void*) {
    // The runtime's SIGALRM is for the worker thread (and, when an exit overruns, any other).
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    mark_timer_thread();
    while (!timer_thread_stop) {
        zelto_sleep(0.1);
        if (timer_thread_stop) break;
        // An exit the worker began and that got stuck (this thread never is the one stuck
        // there: its own exits are bounded by the alarm).
        if (exit_overdue()) _exit(decided_exit_status());
        zelto_timer_tick();
    }
    return nullptr;
}

bool zelto_runtime::send_status_now() {
    last_wu_cpu_time = job_cpu_time();
    return update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
}

void zelto_timer_tick() {
    if (zelto_disable_timer_thread) return;
    if (finishing) {
        // The last status after the finish began, offered on every tick until the channel
        // takes it (a client still holding an earlier one) or the exit comes; then idle.
        if (!options.send_status || send_status_now()) zelto_disable_timer_thread = true;
        return;
    }
    int ticks = ++interrupt_count;
    if (!zelto_status.suspended) ++running_interrupt_count;
    // A suspend holds the worker in its SIGALRM handler, from the tick after the one that read
    // it: the worker has had a tick to see the flag itself (it may be about to finish, or to
    // save its state). The signal goes again on every tick until the worker is held (it
    // declines inside a runtime call); inside a critical section, the end of the section
    // holds it.
    if (options.act_directly && zelto_status.suspended && !worker_in_hold && !in_critical_section &&
        !finishing) {
        signal_worker();
    }

    APP_CLIENT_SHM* shm = app_client_shm;
    if (shm && shm->block) {
        char msg[MSG_BUF_SIZE];
        if (options.watch_heartbeat) handle_heartbeat_msg();
        if (handle_trickle_downs && shm->block->trickle_down.get_msg(msg)) {
            zelto_info("Received Trickle Down Message");
            if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
            if (strstr(msg, "<upload_file_status/>")) upload_status_pending = true;
        }
        // The message stays on the channel until the mutex is free: the worker may be in the
        // middle of ending a critical section.
        if (options.obey_control_messages && shm->block->control_request.has_msg()) {
            std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
            if (lock.owns_lock() && shm->block->control_request.get_msg(msg)) {
                handle_process_control_msg(msg, lock);
            }
        }
    }
    // Reading the status files needs the heap: not while the worker may be held.
    if (upload_status_pending && !worker_may_be_held() && collect_upload_status()) {
        upload_status_pending = false;
    }

    if (ticks % TICKS_PER_SECOND) return;

    if (!ready_to_checkpoint) {
        if (time_until_checkpoint.fetch_sub(1) - 1 <= 0) ready_to_checkpoint = true;
    }
    if (!in_critical_section && options.watch_heartbeat && client_dead()) {
        char buf[256];
        zelto_log("%s timer handler: client dead, exiting\n", zelto_msg_prefix(buf, sizeof(buf)));
        if (options.act_directly) {
            exit_from_timer_thread(0);
        } else {
            zelto_status.heartbeat_lost = 1;
        }
    }
    if (options.send_status && !zelto_status.suspended) send_status_now();
    if ((have_new_trickle_up || have_new_upload_file) && !standalone) send_trickle_notification();
    if (void (*callback)() = timer_callback.load()) callback();
    if (shm && shm->block) send_graphics_texts(shm);
}

void worker_signal_handler(int) {
    int saved = errno;
    if (worker_thread_exit_flag) _exit(worker_thread_exit_status);
    // The one-shot alarm of an exit that overran its bound, on whichever thread took it.
    if (exit_overdue()) _exit(decided_exit_status());
    if (options.act_directly && pthread_equal(pthread_self(), worker_thread_handle)) {
        // Raised before `suspended` is read: the timer thread, which reads the two the other
        // way round, never misses a hold.
        worker_held = true;
        // Not inside a critical section or a runtime call (the worker may own a lock of the
        // runtime's there), and never once finishing began (the timer thread is idle then and
        // would never let go).
        if (zelto_status.suspended && !in_critical_section && !in_runtime_call && !finishing) {
            hold_while_suspended();
        }
        worker_held = false;
        if (worker_thread_exit_flag) _exit(worker_thread_exit_status);
    }
    errno = saved;
}

void exit_from_timer_thread(int status) {
    // The exit's work that is unsafe in a signal handler (the lock file, child processes,
    // stdio) is done here; the worker's handler then only ends the process.
    if (!exit_release(status)) wait_for_exit();
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    if (!worker_handler_installed || pthread_equal(pthread_self(), worker_thread_handle)) {
        _exit(status);
    }
    // The worker ends the process from its handler at once, held or in a blocking call;
    // should it not take the signal (blocked there), the process still ends here.
    release_held_worker();
    signal_worker();
    REAL_CLOCK clock;
    double deadline = clock.now() + 1.0;
    while (clock.now() < deadline) clock.nap(0.05);
    _exit(status);
}

void handle_heartbeat_msg() {
    APP_CLIENT_SHM* shm = app_client_shm;
    if (!shm || !shm->block) return;
    char msg[MSG_BUF_SIZE];
    if (!shm->block->heartbeat.get_msg(msg)) return;
    zelto_status.suspend_network = 0;
    if (strstr(msg, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double value;
    if (parse_double(msg, "<wss>", value)) zelto_status.wss = value;
    if (parse_double(msg, "<max_wss>", value)) zelto_status.max_wss = value;
    bool b;
    if (parse_bool(msg, "suspend_network", b)) zelto_status.suspend_network = b ? 1 : 0;
}

bool client_dead() {
    char buf[256];
    int pid = client_pid;
    if (pid) {
        if (interrupt_count % CLIENT_PROCESS_TEST_TICKS) return false;
        if (kill(pid, 0) == 0 || errno != ESRCH) return false;
        zelto_log("%s ZELTO client no longer exists - exiting\n",
                  zelto_msg_prefix(buf, sizeof(buf)));
        return true;
    }
    if (interrupt_count <= heartbeat_giveup_count) return false;
    zelto_log("%s No heartbeat from client for 30 sec - exiting\n",
              zelto_msg_prefix(buf, sizeof(buf)));
    return true;
}

bool update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    APP_CLIENT_SHM* shm = app_client_shm;
    if (standalone || !shm || !shm->block) return true;
    char msg[MSG_BUF_SIZE];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu_time, checkpoint_cpu_time);
    if (want_network) append(msg, sizeof(msg), "<want_network>%.0f</want_network>\n", 1);
    double fd = fraction_done;
    if (fd >= 0) {
        double start = fraction_done_start, end = fraction_done_end;
        append(msg, sizeof(msg), "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
    }
    if (bytes_sent != 0) append(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received != 0) {
        append(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n", bytes_received);
    }
    return shm->block->app_status.send_msg(msg);
}

void zelto_web_graphics_url(const char* url) {
    queue_graphics_text(web_graphics_url, send_web_graphics_url, url);
}

void zelto_remote_desktop_addr(const char* addr) {
    queue_graphics_text(remote_desktop_addr, send_remote_desktop_addr, addr);
}

void zelto_register_timer_callback(void (*callback)()) { timer_callback = callback; }
