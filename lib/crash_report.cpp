#include "crash_report.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "clock.h"
#include "raw_io.h"
#include "symbol_lookup.h"

namespace {

constexpr int MAX_FRAMES = 64;
constexpr int MAX_THREADS = 256;
constexpr double THREAD_ANSWER_TIMEOUT = 0.5;
constexpr unsigned WATCHDOG_SECONDS = 10;
const char* const LIBRARY_VERSION = "7.5.0";

std::atomic<int> signal_exit_code{193};
std::atomic<bool> crashing{false};
std::atomic<bool> prepared{false};

// One stack request at a time: the reporting thread names the thread, that thread's capture
// handler fills the frames and raises `capture_done`.
std::atomic<long> capture_tid{0};
std::atomic<int> capture_done{0};
std::atomic<int> capture_count{0};
void* capture_frames[MAX_FRAMES];
std::atomic_flag report_busy = ATOMIC_FLAG_INIT;

long current_tid() { return syscall(SYS_gettid); }

// The stack of the calling thread, from the unwinder the program links anyway (libgcc_s, or
// libgcc_eh in a static build). glibc's backtrace() would dlopen libgcc_s on its first call,
// which is no thing to do in a signal handler and, done ahead at start-up, costs memory in
// every run for a report that is seldom written. The address is taken at load time, so no
// lazy symbol binding happens in a handler either.
struct FRAME_WALK {
    void** frames;
    int max;
    int count;  // -1 while in this file's own frame
};

_Unwind_Reason_Code take_frame(struct _Unwind_Context* context, void* arg) {
    FRAME_WALK* walk = static_cast<FRAME_WALK*>(arg);
    if (walk->count >= 0) {
        if (walk->count >= walk->max) return _URC_END_OF_STACK;
        void* ip = reinterpret_cast<void*>(_Unwind_GetIP(context));
        if (!ip) return _URC_END_OF_STACK;
        walk->frames[walk->count] = ip;
    }
    walk->count++;
    return _URC_NO_REASON;
}

_Unwind_Reason_Code (*const volatile unwind_backtrace)(_Unwind_Trace_Fn, void*) =
    &_Unwind_Backtrace;

__attribute__((noinline)) int stack_frames(void** frames, int max) {
    FRAME_WALK walk = {frames, max, -1};
    unwind_backtrace(take_frame, &walk);
    return walk.count < 0 ? 0 : walk.count;
}

int capture_signal() { return SIGRTMIN + 4; }

void capture_handler(int, siginfo_t*, void*) {
    int saved = errno;
    if (current_tid() == capture_tid.load()) {
        capture_count.store(stack_frames(capture_frames, MAX_FRAMES));
        capture_done.store(1);
    }
    errno = saved;
}

// Formats into a small buffer on the caller's stack and writes it out in pieces: usable
// inside a signal handler and on the timer thread's small stack.
class OUT {
public:
    explicit OUT(int fd) : fd(fd), n(0) {}
    ~OUT() { flush(); }
    OUT& put(const char* s) { return put(s, strlen(s)); }
    OUT& put(const char* s, size_t len) {
        while (len > 0) {
            if (n == sizeof(buf)) flush();
            size_t room = sizeof(buf) - n;
            size_t take = len < room ? len : room;
            memcpy(buf + n, s, take);
            n += take;
            s += take;
            len -= take;
        }
        return *this;
    }
    OUT& dec(long long v) {
        char tmp[24];
        int i = sizeof(tmp);
        bool negative = v < 0;
        unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : v;
        do {
            tmp[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (negative) tmp[--i] = '-';
        return put(tmp + i, sizeof(tmp) - i);
    }
    // "0x" and at least `digits` hexadecimal digits.
    OUT& hex(unsigned long long v, int digits = 1) {
        char tmp[20];
        int i = sizeof(tmp);
        do {
            tmp[--i] = "0123456789abcdef"[v & 15];
            v >>= 4;
            digits--;
        } while (v || digits > 0);
        put("0x");
        return put(tmp + i, sizeof(tmp) - i);
    }
    void flush() {
        raw_write_all(fd, buf, n);
        n = 0;
    }

private:
    int fd;
    char buf[512];
    size_t n;
};

void write_system_version(OUT& out) {
    static char text[4096];
    const char* name = "Linux";
    size_t len = strlen(name);
    if (raw_read_file("/etc/os-release", text, sizeof(text)) ||
        raw_read_file("/usr/lib/os-release", text, sizeof(text))) {
        const char* p = strstr(text, "PRETTY_NAME=");
        if (p && (p == text || p[-1] == '\n')) {
            p += strlen("PRETTY_NAME=");
            if (*p == '"' || *p == '\'') p++;
            const char* end = p;
            while (*end && *end != '\n' && *end != '"' && *end != '\'') end++;
            name = p;
            len = end - p;
        }
    }
    struct utsname u;
    bool have_uname = uname(&u) == 0;
    out.put("System version: ").put(name, len);
    if (have_uname) out.put(" build ").put(u.release).put(" ").put(u.version);
    out.put("\n");
}

void write_header(OUT& out) {
    static char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = 0;
    out.put("\nCrashed executable name: ").put(n > 0 ? exe : "unknown").put("\n");
    out.put("built using ZELTO library version ").put(LIBRARY_VERSION).put("\n");
    struct utsname u;
    out.put("Machine type ").put(uname(&u) == 0 ? u.machine : "unknown");
    out.put(sizeof(void*) == 8 ? " (64-bit executable)\n" : " (32-bit executable)\n");
    write_system_version(out);
}

int list_threads(long* tids, int capacity) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int count = 0;
    alignas(8) char buf[1024];
    for (;;) {
        long r = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (long pos = 0; pos < r;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short reclen;
            memcpy(&reclen, buf + pos + 16, sizeof(reclen));
            const char* name = buf + pos + 19;
            long tid = 0;
            for (const char* c = name; *c >= '0' && *c <= '9'; c++) tid = tid * 10 + (*c - '0');
            if (tid > 0 && count < capacity) tids[count++] = tid;
            pos += reclen;
        }
    }
    close(fd);
    return count;
}

// The frames of another thread, through its capture handler; -1 when it did not answer.
int capture_other_thread(long tid, void** frames) {
    capture_done.store(0);
    capture_count.store(0);
    capture_tid.store(tid);
    if (syscall(SYS_tgkill, getpid(), tid, capture_signal()) != 0) return -1;
    // A real clock even when a test installed a virtual one: the answer takes real time.
    REAL_CLOCK clock;
    double deadline = clock.now() + THREAD_ANSWER_TIMEOUT;
    while (!capture_done.load() && clock.now() < deadline) clock.nap(0.001);
    capture_tid.store(0);
    if (!capture_done.load()) return -1;
    int n = capture_count.load();
    memcpy(frames, capture_frames, sizeof(void*) * n);
    return n;
}

void write_frames(OUT& out, void** frames, int n) {
    for (int i = 0; i < n; i++) {
        SYMBOL_INFO s;
        bool known = lookup_symbol(frames[i], s);
        out.put("  ");
        if (i < 10) out.put(" ");
        out.dec(i).put("  ").hex(reinterpret_cast<uintptr_t>(frames[i]), 16).put("  ");
        if (known && s.name) {
            out.put(s.name).put(" + ").dec(static_cast<long long>(s.offset));
        } else if (known) {
            out.put("??? + ").hex(s.offset);
        } else {
            out.put("???");
        }
        if (known && s.image[0]) {
            const char* slash = strrchr(s.image, '/');
            out.put("  (").put(slash ? slash + 1 : s.image).put(")");
        }
        out.put("\n");
    }
}

void write_thread_name(OUT& out, long tid) {
    char path[64];
    static char name[64];
    // "/proc/self/task/<tid>/comm", built without stdio.
    char digits[24];
    int i = sizeof(digits);
    digits[--i] = 0;
    long t = tid;
    do {
        digits[--i] = static_cast<char>('0' + t % 10);
        t /= 10;
    } while (t);
    strcpy(path, "/proc/self/task/");
    strcat(path, digits + i);
    strcat(path, "/comm");
    size_t len = raw_read_file(path, name, sizeof(name));
    while (len > 0 && name[len - 1] == '\n') name[--len] = 0;
    if (len) out.put(" \"").put(name).put("\"");
}

void write_registers(OUT& out, int number, const void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    out.put("Thread ").dec(number).put(" crashed with X86 Thread State (64-bit):\n");
    static const struct {
        const char* name;
        int index;
    } regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                {"rdi", REG_RDI}, {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
                {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
                {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                {"rip", REG_RIP}, {"rfl", REG_EFL}, {"err", REG_ERR}, {"trp", REG_TRAPNO},
                {"cr2", REG_CR2}};
    int count = sizeof(regs) / sizeof(regs[0]);
    for (int i = 0; i < count; i++) {
        size_t len = strlen(regs[i].name);
        for (size_t pad = len; pad < 4; pad++) out.put(" ");
        out.put(regs[i].name).put(": ");
        out.hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[regs[i].index]), 16);
        out.put((i % 4 == 3 || i == count - 1) ? "\n" : "  ");
    }
#elif defined(__aarch64__)
    out.put("Thread ").dec(number).put(" crashed with ARM Thread State (64-bit):\n");
    for (int i = 0; i < 31; i++) {
        out.put(i < 10 ? "  x" : " x").dec(i).put(": ").hex(uc->uc_mcontext.regs[i], 16);
        out.put(i % 4 == 3 ? "\n" : "  ");
    }
    out.put("   sp: ").hex(uc->uc_mcontext.sp, 16).put("  ");
    out.put("   pc: ").hex(uc->uc_mcontext.pc, 16).put("  ");
    out.put("pstate: ").hex(uc->uc_mcontext.pstate, 16).put("\n");
#else
    (void)uc;
    out.put("Thread ").dec(number).put(" crashed (registers not available on this processor)\n");
#endif
}

// Executable mappings with a path, from /proc/self/maps, read in pieces.
void write_images(OUT& out) {
    out.put("\nBinary Images Description:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char line[1024];
    size_t len = 0;
    char chunk[512];
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof(chunk));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i++) {
            if (chunk[i] != '\n') {
                if (len + 1 < sizeof(line)) line[len++] = chunk[i];
                continue;
            }
            line[len] = 0;
            len = 0;
            // "start-end perms offset dev inode   path"
            char* dash = strchr(line, '-');
            char* space = dash ? strchr(dash, ' ') : nullptr;
            if (!space || space[3] != 'x') continue;
            const char* path = strchr(space, '/');
            if (!path) continue;
            *dash = 0;
            *space = 0;
            out.put("0x");
            for (size_t pad = strlen(line); pad < 16; pad++) out.put("0");
            out.put(line).put(" - 0x");
            for (size_t pad = strlen(dash + 1); pad < 16; pad++) out.put("0");
            out.put(dash + 1).put(" ").put(path).put("\n");
        }
    }
    close(fd);
}

void watchdog_handler(int, siginfo_t* info, void*) {
    // The client runtime's timer thread signals the worker with SIGALRM to hold it for a
    // suspend (pthread_kill): only the alarm set for the report may cut the report short.
#ifdef SI_TKILL
    if (info && info->si_code == SI_TKILL) return;
#endif
    (void)info;
    raw_write_all(STDERR_FILENO, "\nExiting...\n", 12);
    _exit(signal_exit_code.load());
}

}  // namespace

void crash_report_prepare() {
    if (prepared.exchange(true)) return;
    // Nothing is warmed up here: the stack walk needs no loading (stack_frames), and the
    // symbol lookup maps an image's file with plain system calls when a report first needs it.
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = capture_handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(capture_signal(), &act, nullptr);
}

void crash_report_install_handler(int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) return;
    struct sigaction act = old;
    act.sa_sigaction = zelto_catch_signal_info;
    // SA_SIGINFO for the registers; SA_NODEFER so that a fault inside the report re-enters
    // the handler (which then ends the process) instead of killing it without a word.
    act.sa_flags = old.sa_flags | SA_SIGINFO | SA_NODEFER;
    act.sa_flags &= ~SA_RESETHAND;
    sigaction(sig, &act, nullptr);
}

void crash_report_set_exit_code(int code) { signal_exit_code.store(code); }
int crash_report_exit_code() { return signal_exit_code.load(); }

const char* crash_signal_line(int sig, char* buf, int len) {
    const char* text = nullptr;
    switch (sig) {
        case SIGHUP: text = "SIGHUP: terminal line hangup\n"; break;
        case SIGINT: text = "SIGINT: interrupt program\n"; break;
        case SIGILL: text = "SIGILL: illegal instruction\n"; break;
        case SIGABRT: text = "SIGABRT: abort called\n"; break;
        case SIGBUS: text = "SIGBUS: bus error\n"; break;
        case SIGSEGV: text = "SIGSEGV: segmentation violation\n"; break;
        case SIGSYS: text = "SIGSYS: system call given invalid argument\n"; break;
        case SIGPIPE: text = "SIGPIPE: write on a pipe with no reader\n"; break;
    }
    if (len <= 0) return buf;
    if (text) {
        size_t n = strlen(text);
        if (n >= static_cast<size_t>(len)) n = len - 1;
        memcpy(buf, text, n);
        buf[n] = 0;
        return buf;
    }
    // "unknown signal %d\n" without stdio.
    char tmp[48] = "unknown signal ";
    size_t n = strlen(tmp);
    char digits[16];
    int i = sizeof(digits);
    unsigned v = sig < 0 ? 0u - static_cast<unsigned>(sig) : static_cast<unsigned>(sig);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (sig < 0) tmp[n++] = '-';
    memcpy(tmp + n, digits + i, sizeof(digits) - i);
    n += sizeof(digits) - i;
    tmp[n++] = '\n';
    tmp[n] = 0;
    if (n >= static_cast<size_t>(len)) n = len - 1;
    memcpy(buf, tmp, n);
    buf[n] = 0;
    return buf;
}

void zelto_catch_signal(int sig) { zelto_catch_signal_info(sig, nullptr, nullptr); }

void zelto_catch_signal_info(int sig, siginfo_t*, void* context) {
    int saved = errno;
    char line[64];
    crash_signal_line(sig, line, sizeof(line));
    raw_write_all(STDERR_FILENO, line, strlen(line));
    if (sig == SIGHUP || sig == SIGPIPE) {
        errno = saved;
        return;
    }
    if (crashing.exchange(true)) _exit(signal_exit_code.load());
    // The report must not hang the process: the dynamic linker's lock may be held by the
    // thread that crashed. alarm() also replaces the one-shot alarm of an exit under way.
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = watchdog_handler;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaction(SIGALRM, &act, nullptr);
    alarm(WATCHDOG_SECONDS);
    crash_report_write(STDERR_FILENO, " Crashed", context);
    raw_write_all(STDERR_FILENO, "\nExiting...\n", 12);
    _exit(signal_exit_code.load());
}

void crash_report_write(int fd, const char* mark, const void* context) {
    // One report at a time shares the capture slot; a second one waits briefly, then goes on.
    REAL_CLOCK clock;
    double deadline = clock.now() + 2;
    bool have_slot = false;
    while (!(have_slot = !report_busy.test_and_set()) && clock.now() < deadline) clock.nap(0.01);

    OUT out(fd);
    write_header(out);
    static long tids[MAX_THREADS];
    int count = list_threads(tids, MAX_THREADS);
    long self = current_tid();
    int self_number = -1;
    void* frames[MAX_FRAMES];
    for (int i = 0; i < count; i++) {
        bool is_self = tids[i] == self;
        if (is_self) self_number = i;
        out.put("\nThread ").dec(i).put(" (LWP ").dec(tids[i]).put(")");
        write_thread_name(out, tids[i]);
        out.put(is_self ? mark : "").put(":\n");
        int n = is_self ? stack_frames(frames, MAX_FRAMES)
                        : (have_slot ? capture_other_thread(tids[i], frames) : -1);
        if (n < 0) {
            out.put("  (no answer from this thread)\n");
            continue;
        }
        write_frames(out, frames, n);
    }
    if (context) {
        out.put("\n");
        write_registers(out, self_number, context);
    }
    write_images(out);
    out.flush();
    if (have_slot) report_busy.clear();
}

void zelto_print_backtrace_all_threads() {
    crash_report_prepare();
    crash_report_write(STDERR_FILENO, " Reporting", nullptr);
}
