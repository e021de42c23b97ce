// testapp: a small application built on the client runtime, for running under the client
// simulator. It "works" for a given number of unsuspended seconds, reports its progress, and
// obeys suspend, resume, quit and abort in one of two ways:
//
//   --mode direct  the runtime's defaults (zelto_init): the runtime sends the status every
//                  second, holds the worker still while suspended, exits 0 on quit and 194 on
//                  abort by itself.
//   --mode flags   like the wrapper: only flags are set (main program, heartbeat watched,
//                  control messages obeyed); the worker reads zelto_status once per pass,
//                  reports status itself, and ends through zelto_finish or
//                  zelto_temporary_exit. Each reaction is logged as one "testapp:" line in
//                  stderr.txt.
//
// Other options: --duration S (seconds of work, default 5), --exit-status N (finish status
// when the work is done, default 0), --burn F (fraction of each 0.1 s pass spent computing,
// default 0), --trickle-at S (send one trickle-up after S seconds of work), --temporary-exit-at
// S (ask to be restarted after S seconds of work), --graphics-url URL, --remote-desktop ADDR.
//
// Direct mode only: --work KIND chooses what the computing part of each pass does, so that
// the runtime may suspend the program while it owns something (see work_kinds below), and
// --fork runs the job in a forked worker under a supervisor (zelto_init_parallel); the worker
// writes its process id to "worker_pid". A pass after which the worker finds it was held
// still (a suspend) logs how far elapsed time moved meanwhile: "testapp: held H s, elapsed
// moved E s" (E less one pass is how late the worker ran again after the resume).
//
// What other applications do beside their work (app_habits.h), in both modes:
// --reader pipe|stdin (a second thread blocked reading a helper's pipe or standard input),
// --own-file yes (a line left in the buffer of a file of its own, "own.txt"), --stuck-pipe
// yes (a stream on a pipe nobody reads, too full to flush), --fill-status yes (direct mode:
// reports a status of its own, fraction 0.21, just before finishing, so the runtime finds
// the channel full), --finishers 2 (two threads call zelto_finish(0) and zelto_finish(5) at
// the same moment when the work is done), --sleep S (each pass is one plain nanosleep of S
// seconds; one that a signal cuts short logs "testapp: sleep cut short").
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app_habits.h"
#include "app_ipc.h"
#include "clock.h"
#include "prefs.h"
#include "util.h"
#include "zelto_api.h"

namespace {

// What the computing part of a pass does (direct mode).
enum WORK {
    WORK_PLAIN,      // arithmetic
    WORK_STDIO,      // writes results to "results.txt" with fprintf, holding the stream
    WORK_STDERR,     // writes progress to standard error, holding the stream meanwhile
    WORK_CRITICAL,   // short critical sections, one after the other
    WORK_UPLOAD,     // polls zelto_upload_status of an upload it asked for
    WORK_GRAPHICS,   // publishes a graphics URL again and again
    WORK_HELPERS,    // has_subprocesses: two helper processes ("helpers" lists them), and
                     // allocates and frees memory meanwhile
    WORK_FINISH,     // finishes (status 0) as soon as it sees the suspend the client sent
};
const char* const work_kinds[] = {"plain",  "stdio",    "stderr",  "critical",
                                  "upload", "graphics", "helpers", "finish-on-suspend"};

struct SETTINGS {
    bool flags_mode = false;
    WORK work = WORK_PLAIN;
    bool fork_mode = false;
    double duration = 5;
    int exit_status = 0;
    double burn = 0;
    double trickle_at = -1;
    double temporary_exit_at = -1;
    std::string graphics_url;
    std::string remote_desktop;
    std::string reader;  // "", "pipe" or "stdin"
    bool own_file = false;
    bool stuck_pipe = false;
    bool fill_status = false;
    int finishers = 1;
    double sleep = 0;
};

// The value of a yes/no option; false for anything else (with `ok` cleared).
bool yes_no(const char* v, bool& ok) {
    ok = !strcmp(v, "yes") || !strcmp(v, "no");
    return !strcmp(v, "yes");
}

void log_line(const char* what, double value = NAN) {
    char prefix[256];
    zelto_msg_prefix(prefix, sizeof(prefix));
    if (std::isnan(value)) {
        zelto_log("%s testapp: %s\n", prefix, what);
    } else {
        zelto_log("%s testapp: %s %g\n", prefix, what, value);
    }
}

bool parse(int argc, char** argv, SETTINGS& s) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "testapp: %s needs a value\n", a.c_str());
            return false;
        }
        const char* v = argv[++i];
        char* end = nullptr;
        double num = strtod(v, &end);
        bool is_num = end != v && *end == 0 && std::isfinite(num);
        bool ok = false;
        if (a == "--work") {
            bool known = false;
            for (size_t k = 0; k < sizeof(work_kinds) / sizeof(work_kinds[0]); k++) {
                if (!strcmp(v, work_kinds[k])) {
                    s.work = static_cast<WORK>(k);
                    known = true;
                }
            }
            if (!known) {
                fprintf(stderr, "testapp: unknown --work %s\n", v);
                return false;
            }
        } else if (a == "--fork" && (!strcmp(v, "yes") || !strcmp(v, "no"))) {
            s.fork_mode = !strcmp(v, "yes");
        } else if (a == "--mode" && (!strcmp(v, "direct") || !strcmp(v, "flags"))) {
            s.flags_mode = !strcmp(v, "flags");
        } else if (a == "--duration" && is_num && num >= 0) {
            s.duration = num;
        } else if (a == "--exit-status" && is_num) {
            s.exit_status = static_cast<int>(num);
        } else if (a == "--burn" && is_num && num >= 0 && num <= 1) {
            s.burn = num;
        } else if (a == "--trickle-at" && is_num) {
            s.trickle_at = num;
        } else if (a == "--temporary-exit-at" && is_num) {
            s.temporary_exit_at = num;
        } else if (a == "--graphics-url") {
            s.graphics_url = v;
        } else if (a == "--remote-desktop") {
            s.remote_desktop = v;
        } else if (a == "--reader" && (!strcmp(v, "pipe") || !strcmp(v, "stdin"))) {
            s.reader = v;
        } else if (a == "--own-file" && (s.own_file = yes_no(v, ok), ok)) {
        } else if (a == "--stuck-pipe" && (s.stuck_pipe = yes_no(v, ok), ok)) {
        } else if (a == "--fill-status" && (s.fill_status = yes_no(v, ok), ok)) {
        } else if (a == "--finishers" && is_num && (num == 1 || num == 2)) {
            s.finishers = static_cast<int>(num);
        } else if (a == "--sleep" && is_num && num > 0 && num < 100) {
            s.sleep = num;
        } else {
            fprintf(stderr, "testapp: bad option %s %s\n", a.c_str(), v);
            return false;
        }
    }
    return true;
}

FILE* results = nullptr;

void compute(int rounds) {
    volatile double x = 1;
    for (int i = 0; i < rounds; i++) x = x * 1.0000001 + 1e-9;
}

// One step of the chosen work; it owns what it uses for most of the step.
void work_step(WORK work) {
    static int step = 0;
    step++;
    switch (work) {
    case WORK_PLAIN:
    case WORK_FINISH:
        compute(10000);
        break;
    case WORK_STDIO:
        // The stream stays locked while its write waits, as a write to a slow file or a full
        // pipe keeps it.
        flockfile(results);
        fprintf(results, "%d %.6f\n", step, step * 0.5);
        zelto_sleep(0.02);
        funlockfile(results);
        break;
    case WORK_STDERR:
        flockfile(stderr);
        if (step % 50 == 0) fprintf(stderr, "testapp: progress %d\n", step);
        zelto_sleep(0.02);
        funlockfile(stderr);
        break;
    case WORK_CRITICAL:
        for (int i = 0; i < 100; i++) {
            zelto_begin_critical_section();
            zelto_end_critical_section();
        }
        break;
    case WORK_UPLOAD:
        for (int i = 0; i < 50; i++) zelto_upload_status("testapp_out");
        break;
    case WORK_GRAPHICS:
        for (int i = 0; i < 50; i++) zelto_web_graphics_url("http://localhost:8080/testapp");
        break;
    case WORK_HELPERS:
        for (int i = 0; i < 50; i++) {
            void* p = malloc(64 + (i * 37) % 4000);
            if (p) memset(p, i, 64);
            free(p);
        }
        break;
    }
}

// One plain nanosleep, as an idle application sleeps (no loop toward a deadline).
void plain_sleep(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) log_line("sleep cut short");
}

// One 0.1 s pass: works for `burn` of it, sleeps the rest; with --sleep, one plain sleep.
void pass(const SETTINGS& s, double burn) {
    if (s.sleep > 0) {
        plain_sleep(s.sleep);
        return;
    }
    WORK work = s.flags_mode ? WORK_PLAIN : s.work;
    CLOCK& clock = process_clock();
    double start = clock.now();
    while (burn > 0 && clock.now() - start < 0.1 * burn) work_step(work);
    double left = 0.1 - (clock.now() - start);
    if (left > 0) zelto_sleep(left);
}

// Helper processes that only wait; they end with a signal.
void start_helpers() {
    std::string pids;
    for (int i = 0; i < 2; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // A session of its own, as a daemon-like helper has: nothing continues it when the
            // application has gone (the kernel rescues stopped members of orphaned groups only
            // within the session).
            setsid();
            for (;;) pause();
        }
        if (pid > 0) pids += std::to_string(pid) + "\n";
    }
    FILE* f = fopen("helpers", "w");
    if (f) {
        fputs(pids.c_str(), f);
        fclose(f);
    }
}

// Work done so far decides the extra events; true when the work is complete.
bool milestones(const SETTINGS& s, double worked, bool& trickle_sent) {
    if (s.trickle_at >= 0 && !trickle_sent && worked >= s.trickle_at) {
        char text[128];
        snprintf(text, sizeof(text), "<worked>%.1f</worked>\n", worked);
        zelto_send_trickle_up("testapp", text);
        trickle_sent = true;
        log_line("trickle sent at", worked);
    }
    if (s.temporary_exit_at >= 0 && worked >= s.temporary_exit_at) {
        log_line("temporary exit at", worked);
        zelto_temporary_exit(30, "testapp asked for a restart", false);
    }
    return worked >= s.duration;
}

// The habits of app_habits.h that the settings ask for; false when one could not be set up.
bool start_habits(const SETTINGS& s) {
    if (!s.reader.empty() && !start_reader_thread(s.reader)) return false;
    if (s.own_file) write_own_file();
    if (s.stuck_pipe && !fill_stuck_pipe()) return false;
    return true;
}

[[noreturn]] void finish(const SETTINGS& s, int status) {
    log_line("work done, finishing with", status);
    if (s.fill_status) {
        // Until the channel takes it: the runtime's own status of the second may be there.
        for (int i = 0; i < 200; i++) {
            if (zelto_report_app_status(zelto_worker_thread_cpu_time(), 0, 0.21) == 0) {
                log_line("status of its own sent");
                break;
            }
            zelto_sleep(0.01);
        }
    }
    if (s.finishers == 2) {
        static std::atomic<int> ready{0};
        auto finisher = [](int code) {
            // Both call at the same moment.
            ++ready;
            while (ready < 2) {
            }
            zelto_finish(code);
        };
        std::thread(finisher, 0).detach();
        std::thread(finisher, 5).detach();
        for (;;) pause();
    }
    zelto_finish(status);
}

int run_direct(const SETTINGS& s) {
    if (s.fork_mode) {
        if (zelto_init_parallel()) return 3;
        // Only the worker gets here.
        FILE* f = fopen("worker_pid", "w");
        if (f) {
            fprintf(f, "%d\n", static_cast<int>(getpid()));
            fclose(f);
        }
    } else if (s.work == WORK_HELPERS) {
        ZELTO_OPTIONS opt;
        zelto_options_defaults(opt);
        opt.is_main_program = 1;
        opt.watch_heartbeat = 1;
        opt.obey_control_messages = 1;
        opt.send_status = 1;
        opt.act_directly = 1;
        opt.has_subprocesses = 1;
        if (zelto_init_options(&opt)) return 3;
        start_helpers();
    } else {
        zelto_init();
    }
    if (s.work == WORK_STDIO) {
        results = fopen("results.txt", "w");
        if (!results) return 3;
    }
    if (s.work == WORK_UPLOAD) zelto_upload_file("testapp_out");
    if (!s.graphics_url.empty()) zelto_web_graphics_url(s.graphics_url.c_str());
    if (!s.remote_desktop.empty()) zelto_remote_desktop_addr(s.remote_desktop.c_str());
    if (!start_habits(s)) return 3;
    log_line("started, direct mode, duration", s.duration);
    if (s.work == WORK_FINISH) {
        // Finishes just after the runtime took the suspend: the runtime must not hold it still
        // in the middle of the finish.
        while (!zelto_status.suspended) {
        }
        log_line("finishing on suspend");
        zelto_finish(0);
    }
    bool trickle_sent = false;
    CLOCK& clock = process_clock();
    for (;;) {
        // Ticks stop counting while suspended, and the runtime holds this thread still.
        double worked = zelto_elapsed_time();
        zelto_fraction_done(s.duration > 0 ? std::min(1.0, worked / s.duration) : 1);
        if (milestones(s, worked, trickle_sent)) break;
        double before = clock.now();
        pass(s, s.burn);
        double took = clock.now() - before;
        if (s.sleep == 0 && took > 0.3) {
            char prefix[256];
            zelto_log("%s testapp: held %.2f s, elapsed moved %.2f s\n",
                      zelto_msg_prefix(prefix, sizeof(prefix)), took, zelto_elapsed_time() - worked);
        }
    }
    finish(s, s.exit_status);
}

int run_flags(const SETTINGS& s) {
    ZELTO_OPTIONS opt;
    zelto_options_defaults(opt);
    opt.is_main_program = 1;
    opt.watch_heartbeat = 1;
    opt.obey_control_messages = 1;
    zelto_init_options(&opt);
    if (!s.graphics_url.empty()) zelto_web_graphics_url(s.graphics_url.c_str());
    if (!s.remote_desktop.empty()) zelto_remote_desktop_addr(s.remote_desktop.c_str());
    if (!start_habits(s)) return 3;
    log_line(zelto_is_standalone() ? "started standalone, flags mode, duration"
                                   : "started, flags mode, duration",
             s.duration);

    CLOCK& clock = process_clock();
    double worked = 0;
    double last_report = -1;
    bool was_suspended = false;
    int network_suspended = 0;
    bool trickle_sent = false;
    for (;;) {
        double start = clock.now();
        if (zelto_status.heartbeat_lost) {
            log_line("client lost, asking for a restart");
            zelto_temporary_exit(86400);
        }
        if (zelto_status.abort_requested) {
            log_line("abort requested");
            zelto_finish(194);
        }
        if (zelto_status.quit_requested) {
            log_line("quit requested");
            zelto_temporary_exit(86400);
        }
        bool suspended = zelto_status.suspended;
        if (suspended != was_suspended) log_line(suspended ? "suspended" : "resumed");
        was_suspended = suspended;
        if (zelto_status.reread_init_data) {
            zelto_status.reread_init_data = 0;
            zelto_parse_init_data_file();
            APP_INIT_DATA aid;
            zelto_get_init_data(aid);
            log_line("init data re-read, cpu_usage_limit", aid.global_prefs.cpu_usage_limit);
        }
        if (zelto_status.suspend_network != network_suspended) {
            network_suspended = zelto_status.suspend_network;
            log_line(network_suspended ? "network suspended" : "network resumed");
        }
        double fraction = s.duration > 0 ? std::min(1.0, worked / s.duration) : 1;
        if (!suspended && (last_report < 0 || worked - last_report >= 1)) {
            zelto_report_app_status(zelto_worker_thread_cpu_time(), 0, fraction);
            last_report = worked;
        }
        if (!suspended && milestones(s, worked, trickle_sent)) break;
        pass(s, suspended ? 0 : s.burn);
        if (!suspended) worked += clock.now() - start;
    }
    zelto_report_app_status(zelto_worker_thread_cpu_time(), 0, 1);
    finish(s, s.exit_status);
}

}  // namespace

int main(int argc, char** argv) {
    SETTINGS s;
    if (!parse(argc, argv, s)) return 2;
    return s.flags_mode ? run_flags(s) : run_direct(s);
}
