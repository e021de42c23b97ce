#include "diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "clock.h"
#include "crash_report.h"
#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "raw_io.h"

namespace {

constexpr double DEFAULT_MAX_LOG_SIZE = 2097152;

std::atomic<bool> diagnostics_initialized{false};
std::atomic<int> flags{0};
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
FILE* stdout_file = nullptr;
FILE* stderr_file = nullptr;
double stdout_file_size = 0;
double stderr_file_size = 0;
double max_stdout_file_size = DEFAULT_MAX_LOG_SIZE;
double max_stderr_file_size = DEFAULT_MAX_LOG_SIZE;
char zelto_dir[1024];
char zelto_install_dir[1024];
char symstore[256];
std::atomic<bool> zelto_proxy_enabled{false};
char zelto_proxy[256];
std::atomic<bool> aborted_via_gui{false};
// The standard error the process was started with, kept (close-on-exec) once standard error
// goes to its log file; -1 otherwise.
int inherited_stderr = -1;

// Points file descriptor `target` at `path`, opened with `open_flags`. Done with open and dup2
// rather than freopen so the stream keeps its descriptor number: children inherit it and
// one-write log lines (write(2) on fd 2) land in the same file as stdio output.
FILE* reopen_stream(FILE* stream, int target, const char* path, int open_flags) {
    // Text still buffered belongs to the old destination and must leave before the descriptor
    // changes.
    fflush(stream);
    int fd;
    do {
        // The close-on-exec flag covers only this temporary descriptor; dup2 does not copy it, so
        // the target stays open in children.
        fd = open(path, open_flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    int r;
    do {
        r = dup2(fd, target);
    } while (r < 0 && errno == EINTR);
    // close may change errno, and callers report the reason for the failure from it.
    int saved = errno;
    close(fd);
    if (r < 0) {
        errno = saved;
        return nullptr;
    }
    clearerr(stream);
    return stream;
}

// The log cannot hold its own failure: the line goes to the standard error the process
// inherited, which is where every later line goes too.
void report_unopened_log(const char* name, int error) {
    char cwd[1024];
    std::string where = name;
    // A relative name is shown with its directory: "stderr.txt" in /work becomes
    // "/work/stderr.txt".
    if (name[0] != '/' && getcwd(cwd, sizeof(cwd))) where = std::string(cwd) + "/" + name;
    if (where.empty()) where = "(its name is too long)";
    std::string line = "Cannot open the log file " + where + " (" + strerror(error) +
                       "): the job's directory must be writable. Log lines go to standard error "
                       "instead.\n";
    diagnostics_write_stderr(line.data(), line.size());
}

// A name that does not fit is left empty, so that opening it fails instead of opening a
// shortened name.
void build_names(const char* dir, const char* base, char* log, char* archive) {
    int n, m;
    if (dir) {
        n = snprintf(log, 1024, "%s/%s.txt", dir, base);
        m = snprintf(archive, 1024, "%s/%s.old", dir, base);
    } else {
        n = snprintf(log, 1024, "%s.txt", base);
        m = snprintf(archive, 1024, "%s.old", base);
    }
    // snprintf returns the length it wanted, so 1023 characters fit with the terminator and a
    // result of 1024 or more means the name was cut.
    if (n < 0 || n >= 1024) log[0] = 0;
    if (m < 0 || m >= 1024) archive[0] = 0;
}

// strtol base 0 that also refuses a text without digits (the system may not say so).
bool convert_long(const char* text, long& out) {
    char* end = nullptr;
    // strtol sets errno only on failure, so an old value would make a good number look bad.
    // Conversion stops at the first character that is no digit: "8080</http_server_port>" gives
    // 8080, and base 0 also reads "0x10" as 16.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno || end == text) return false;
    out = v;
    return true;
}

// Scans init_data.xml line by line up to the closing tag, taking at most one element from a line.
// Without the file, the values keep the empty state diagnostics_init gave them.
void read_client_facts() {
    FILE* f = zelto_fopen("init_data.xml", "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    char line[256];
    char host[256] = "";
    long port = 0;
    while (mf.fgets(line, sizeof(line))) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<zelto_dir>", zelto_dir, sizeof(zelto_dir))) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            zelto_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", host, sizeof(host))) continue;
        const char* p = strstr(line, "<http_server_port>");
        if (p) {
            long v;
            if (convert_long(p + strlen("<http_server_port>"), v)) port = v;
        }
    }
    fclose(f);
    // Joined only after the loop, because the flag, host and port may come in any order. Host
    // "proxy" and port 8080 give "proxy:8080"; a missing port gives 0.
    if (zelto_proxy_enabled) {
        std::string proxy = std::string(host) + ":" + std::to_string(port);
        snprintf(zelto_proxy, sizeof(zelto_proxy), "%s", proxy.c_str());
    }
}

}  // namespace

int zelto_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_APPLICATION, "stdout", "stderr");
}

// Separate prefixes keep these logs apart from those of zelto_init_diagnostics when both programs
// run in one directory.
int zelto_init_graphics_diagnostics(int f) {
    return diagnostics_init(f | DIAG_APPLICATION, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int new_flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized.exchange(true)) return ERR_INVALID_PARAM;
    flags = new_flags;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    zelto_dir[0] = zelto_install_dir[0] = symstore[0] = zelto_proxy[0] = 0;
    zelto_proxy_enabled = false;

    if ((new_flags & DIAG_REDIRECT_STDERR) && (new_flags & DIAG_OVERWRITE_STDERR)) {
        return ERR_INVALID_PARAM;
    }
    if ((new_flags & DIAG_REDIRECT_STDOUT) && (new_flags & DIAG_OVERWRITE_STDOUT)) {
        return ERR_INVALID_PARAM;
    }

    const char* dir = nullptr;
    char user_dir[1024];
    if (new_flags & DIAG_USER_DIRECTORY) {
        const char* home = getenv("HOME");
        snprintf(user_dir, sizeof(user_dir), "%s/Library/Application Support/ZELTO",
                 home ? home : "");
        // On this platform the parents may be missing too: each level is made in turn.
        for (char* p = strchr(user_dir + 1, '/'); p; p = strchr(p + 1, '/')) {
            *p = 0;
            if (!is_dir(user_dir)) zelto_mkdir(user_dir);
            *p = '/';
        }
        if (!is_dir(user_dir)) zelto_mkdir(user_dir);
        dir = user_dir;
    }
    build_names(dir, stdout_prefix, stdout_log, stdout_archive);
    build_names(dir, stderr_prefix, stderr_log, stderr_archive);

    if (new_flags & DIAG_ARCHIVE_STDERR) zelto_copy(stderr_log, stderr_archive);
    if (new_flags & DIAG_ARCHIVE_STDOUT) zelto_copy(stdout_log, stdout_archive);

    // A log file that cannot be opened is reported and the rest still done: the crash report
    // and the client facts matter as much with the lines on the inherited standard error.
    int result = 0;
    if (new_flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
        bool append = new_flags & DIAG_REDIRECT_STDERR;
        double size = 0;
        if (append && file_size(stderr_log, size) == 0) stderr_file_size = size;
        int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        stderr_file = reopen_stream(stderr, STDERR_FILENO, stderr_log, append ? O_APPEND : O_TRUNC);
        if (!stderr_file) {
            report_unopened_log(stderr_log, errno);
            if (kept >= 0) close(kept);
            result = ERR_FOPEN;
        } else {
            setvbuf(stderr_file, nullptr, _IONBF, 0);
            if (inherited_stderr >= 0) close(inherited_stderr);
            inherited_stderr = kept;
        }
    }
    if (new_flags & DIAG_REDIRECT_STDOUT) {
        double size = 0;
        if (file_size(stdout_log, size) == 0) stdout_file_size = size;
        stdout_file = reopen_stream(stdout, STDOUT_FILENO, stdout_log, O_APPEND);
        if (!stdout_file) result = ERR_FOPEN;
    } else if (new_flags & DIAG_OVERWRITE_STDOUT) {
        stdout_file = reopen_stream(stdout, STDOUT_FILENO, stdout_log, O_TRUNC);
        if (!stdout_file) result = ERR_FOPEN;
    }

    zelto_install_signal_handlers();

    if (new_flags & DIAG_APPLICATION) read_client_facts();
    return result;
}

// Only allows another diagnostics_init; the redirected descriptors and signal handlers stay in
// place.
int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

int zelto_finish_diag() { return diagnostics_finish(); }

// Signal handlers belong to the whole process, so this sets the same ones again rather than
// anything per thread.
int diagnostics_thread_init() {
    zelto_install_signal_handlers();
    return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized ? 1 : 0; }
// Returns the matching bits, not 0 or 1; with several bits in `flag`, one match is enough for a
// nonzero result.
int diagnostics_is_flag_set(int flag) { return flags & flag; }
const char* diagnostics_get_zelto_dir() { return zelto_dir; }
const char* diagnostics_get_zelto_install_dir() { return zelto_install_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return zelto_proxy; }
int diagnostics_is_proxy_enabled() { return zelto_proxy_enabled ? 1 : 0; }

// The first value wins: one read from init_data.xml is not replaced, and null is ignored.
int diagnostics_set_symstore(const char* s) {
    if (!symstore[0] && s) snprintf(symstore, sizeof(symstore), "%s", s);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

int diagnostics_is_aborted_via_gui() { return aborted_via_gui ? 1 : 0; }

// Zero leaves that limit unchanged.
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) max_stdout_file_size = stdout_max;
    if (stderr_max) max_stderr_file_size = stderr_max;
}

// Cycles only logs opened for appending, and only above the limit: with the default, 2097152 bytes
// stay and 2097153 are archived. The log is copied first, then truncated through the same
// descriptor number.
int diagnostics_cycle_logs() {
    if ((flags & DIAG_REDIRECT_STDERR) && stderr_file_size > max_stderr_file_size) {
        if (!stderr_file) return ERR_FOPEN;
        fflush(stderr_file);
        zelto_copy(stderr_log, stderr_archive);
        stderr_file_size = 0;
        stderr_file = reopen_stream(stderr, STDERR_FILENO, stderr_log, O_TRUNC);
        if (!stderr_file) {
            report_unopened_log(stderr_log, errno);
            return ERR_FOPEN;
        }
        setvbuf(stderr_file, nullptr, _IONBF, 0);
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && stdout_file_size > max_stdout_file_size) {
        if (!stdout_file) return ERR_FOPEN;
        fflush(stdout_file);
        zelto_copy(stdout_log, stdout_archive);
        stdout_file_size = 0;
        stdout_file = reopen_stream(stdout, STDOUT_FILENO, stdout_log, O_TRUNC);
        if (!stdout_file) return ERR_FOPEN;
    }
    return 0;
}

const char* diagnostics_get_stderr_log() { return stderr_log; }
const char* diagnostics_get_stdout_log() { return stdout_log; }
double diagnostics_get_stderr_file_size() { return stderr_file_size; }
double diagnostics_get_stdout_file_size() { return stdout_file_size; }

int zelto_install_signal_handlers() {
    crash_report_prepare();
    // The handler for SIGPIPE writes its line and returns, so a write to a broken pipe fails with
    // an error instead of ending the process.
    const int crash_signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : crash_signals) crash_report_install_handler(sig);
    return 0;
}

namespace {

// Installs `handler` keeping the signal's mask and flags; unless `force`, an ignored signal
// stays ignored. The result of sigaction (0 also when nothing was changed).
int set_handler(int sig, void (*handler)(int), bool force) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    // The handler field can be compared with SIG_IGN only when SA_SIGINFO is clear; otherwise it
    // holds a three-argument handler.
    if (!force && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) return 0;
    struct sigaction act = old;
    // The flag may remain from the crash handler, but `handler` takes just the signal number.
    act.sa_flags &= ~SA_SIGINFO;
    act.sa_handler = handler;
    return sigaction(sig, &act, nullptr);
}

}  // namespace

void zelto_set_signal_handler(int sig, void (*handler)(int)) { set_handler(sig, handler, false); }

int zelto_set_signal_handler_force(int sig, void (*handler)(int)) {
    return set_handler(sig, handler, true);
}

void set_signal_exit_code(int code) { crash_report_set_exit_code(code); }
int get_signal_exit_code() { return crash_report_exit_code(); }

void zelto_trace(const char* format, ...) {
    int f = flags;
    if (!(f & (DIAG_TRACE_STDERR | DIAG_TRACE_STDOUT))) return;
    // Shared between calls, so calls must not overlap.
    static char message[4096];
    static char line[4096 + 64];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    time_t now = static_cast<time_t>(process_clock().wall());
    struct tm tm;
    char when[64] = "";
    if (localtime_r(&now, &tm)) asctime_r(&tm, when);
    // asctime_r ends its text with a newline, which is trimmed to keep the entry on one line.
    size_t wl = strlen(when);
    while (wl > 0 && (when[wl - 1] == '\n' || when[wl - 1] == '\r')) when[--wl] = 0;
    // The 64 spare bytes hold the 24-character time and 11 fixed characters, so even a message cut
    // to 4095 characters keeps its final newline.
    int n = snprintf(line, sizeof(line), "[%s] TRACE: %s\n", when, message);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    if (f & DIAG_TRACE_STDERR) {
        diagnostics_write_stderr(line, len);
        stderr_file_size += len;
    }
    if (f & DIAG_TRACE_STDOUT) {
        fwrite(line, 1, len, stdout);
        stdout_file_size += len;
    }
}

void zelto_info(const char*, ...) {}

int diagnostics_trace_to_debugger() { return 0; }

void diagnostics_write_stderr(const char* text, size_t n) {
    // Whatever stdio still holds for stderr goes first, so the order of lines is kept.
    fflush(stderr);
    raw_write_all(STDERR_FILENO, text, n);
}

void diagnostics_write_inherited_stderr(const char* text, size_t n) {
    if (inherited_stderr >= 0) raw_write_all(inherited_stderr, text, n);
}

void diagnostics_vlog(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up `args`; a second pass needs its own copy.
    va_copy(copy, args);
    char small[1024];
    int n = vsnprintf(small, sizeof(small), format, args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    std::string big;
    const char* text = small;
    // n excludes the terminator: 1023 characters fit in `small`, while 1024 need a buffer of 1025.
    if (static_cast<size_t>(n) >= sizeof(small)) {
        big.resize(n + 1);
        vsnprintf(&big[0], n + 1, format, copy);
        text = big.data();
    }
    va_end(copy);
    diagnostics_write_stderr(text, static_cast<size_t>(n));
}

// Unlike diagnostics_vlog, uses neither the heap nor the stderr stream and its lock; the price is
// that text beyond 1023 characters is cut.
void diagnostics_vlog_unlocked(const char* format, va_list args) {
    char line[1024];
    int n = vsnprintf(line, sizeof(line), format, args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof(line)) {
        len = sizeof(line) - 1;
        // A cut line gives up its last character for the newline, so the next entry still starts
        // on its own line.
        if (format[0] && format[strlen(format) - 1] == '\n') line[len - 1] = '\n';
    }
    raw_write_all(STDERR_FILENO, line, len);
}

void diagnostics_reset_for_test() {
    diagnostics_initialized = false;
    flags = 0;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    zelto_dir[0] = zelto_install_dir[0] = symstore[0] = zelto_proxy[0] = 0;
    zelto_proxy_enabled = false;
    aborted_via_gui = false;
    stdout_file = stderr_file = nullptr;
    if (inherited_stderr >= 0) close(inherited_stderr);
    inherited_stderr = -1;
    stdout_file_size = stderr_file_size = 0;
    max_stdout_file_size = max_stderr_file_size = DEFAULT_MAX_LOG_SIZE;
    crash_report_set_exit_code(193);
}
