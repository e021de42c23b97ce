#include "vbox_runner.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "capped_output.h"
#include "error_numbers.h"

extern char** environ;

namespace {

// Newer VirtualBox releases translate their messages; the controller searches for the English
// texts, so every run gets the untranslated locale whatever the user chose. The entries are
// the environment's own, not copies: the spawn only reads them.
std::vector<char*> tool_environment() {
    static char untranslated[] = "LC_ALL=C.UTF-8";
    size_t n = 0;
    while (environ && environ[n]) n++;
    std::vector<char*> env;
    env.reserve(n + 2);
    for (char** e = environ; e && *e; ++e) {
        if (strncmp(*e, "LC_ALL=", 7) == 0) continue;
        env.push_back(*e);
    }
    env.push_back(untranslated);
    env.push_back(nullptr);
    return env;
}

void add_arguments(std::vector<char*>& argv, const std::vector<std::string>& strings) {
    // The spawn never writes through these.
    for (const std::string& s : strings) argv.push_back(const_cast<char*>(s.c_str()));
}

// Closes, in the child, every descriptor from `lowest` up. C libraries before glibc 2.34 have
// no closefrom action; there the descriptors open now are listed and closed one by one (one
// opened by another thread in between would get through, which the timer thread never does).
// True when the closefrom action was used: only that set-up stays right as descriptors come
// and go, so only it may be kept for later runs.
bool close_descriptors_from(posix_spawn_file_actions_t& actions, int lowest, bool use_closefrom) {
#ifdef HAVREL_HAVE_ADDCLOSEFROM
    if (use_closefrom && posix_spawn_file_actions_addclosefrom_np(&actions, lowest) == 0) return true;
#else
    (void)use_closefrom;
#endif
    DIR* dir = opendir("/proc/self/fd");
    if (dir) {
        int own = dirfd(dir);
        while (struct dirent* e = readdir(dir)) {
            char* end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end || fd < lowest || fd == own || fd > INT_MAX) continue;
            posix_spawn_file_actions_addclose(&actions, static_cast<int>(fd));
        }
        closedir(dir);
        return false;
    }
    // No /proc: every number up to the limit (closing one that is not open is no error).
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 4096) limit = 4096;
    for (int fd = lowest; fd < limit; fd++) posix_spawn_file_actions_addclose(&actions, fd);
    return false;
}

// True once the child has ended. WNOWAIT leaves it a zombie, so its pid (and with it the id of
// its process group) cannot be reused while we may still signal that group.
bool has_ended(pid_t pid) {
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno == EINTR) continue;
        // ECHILD: reaped behind our back (SIGCHLD ignored); nothing is left to wait for.
        return true;
    }
}

int milliseconds(double seconds) { return static_cast<int>(std::max(0.0, seconds) * 1000.0 + 0.5); }

struct PIPE_READER {
    int fd;
    CAPPED_OUTPUT& output;
    bool eof = false;

    // Waits at most `seconds` for output and takes everything the pipe holds, so a tool that
    // prints fast is drained at the speed it writes. Interrupted waits simply end early;
    // callers loop toward their own deadlines.
    void read_some(double seconds) {
        if (eof) return;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, milliseconds(seconds));
        if (n < 0) {
            if (errno != EINTR) eof = true;
            return;
        }
        if (n > 0) take_waiting();
    }

    // Takes what the pipe holds once poll said it is readable. Returns the bytes taken.
    size_t take_waiting() {
        size_t taken = 0;
        // As large as a pipe's default capacity: one read usually empties it.
        char buf[65536];
        for (;;) {
            ssize_t k = read(fd, buf, sizeof(buf));
            if (k > 0) {
                output.append(buf, static_cast<size_t>(k));
                taken += static_cast<size_t>(k);
                // A short read took all there was. After a full one, more may be waiting; ask
                // without waiting, as the descriptor blocks and a read of an empty pipe would
                // hang until the tool writes again.
                if (static_cast<size_t>(k) < sizeof(buf)) return taken;
                if (!readable_now()) return taken;
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno == EAGAIN) return taken;
            eof = true;
            return taken;
        }
    }

    bool readable_now() {
        struct pollfd p = {fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }
};

// A descriptor that becomes readable when the process ends (Linux 5.3 and later), or -1.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec by definition: it never reaches a tool started later.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for the tool to end, not for each piece of its output: what it prints up to the
// pipe's capacity waits in the pipe, so an ordinary run wakes us once, when it exits. A tool
// still running at the end of a slice is looked at for output; once it has printed, its output
// is awaited as it comes (a full pipe would hold the tool up), as progress lines are.
// Returns true once the tool has ended.
bool wait_for_end_or_output(int pidfd, PIPE_READER& reader, bool& streaming, double seconds) {
    struct pollfd p[2] = {{pidfd, POLLIN, 0}, {reader.fd, POLLIN, 0}};
    bool with_pipe = streaming && !reader.eof;
    int n = poll(p, with_pipe ? 2 : 1, milliseconds(seconds));
    if (n < 0) return false;  // interrupted: the caller loops toward its deadline
    if (with_pipe && p[1].revents) reader.take_waiting();
    if (p[0].revents) return true;
    if (n == 0 && !streaming && reader.readable_now() && reader.take_waiting() > 0) {
        streaming = true;
    }
    return false;
}

// The spawn's file actions: /dev/null as input, the pipe's write end as output and error, no
// other descriptor. They are the same for every run while the pipe lands on the same
// descriptor number, as it does run after run; building them costs a getrlimit per action.
// Callers hold the spawn mutex.
const posix_spawn_file_actions_t* spawn_file_actions(int write_fd, bool use_closefrom) {
    static posix_spawn_file_actions_t actions;
    static bool built = false;
    static bool kept = false;
    static int built_for = -1;
    if (kept && use_closefrom && built_for == write_fd) return &actions;
    if (built) posix_spawn_file_actions_destroy(&actions);
    posix_spawn_file_actions_init(&actions);
    built = true;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, write_fd, 2);
    // Descriptors the wrapper opened without close-on-exec (the slot lock, sockets) must not
    // reach VirtualBox or the VM process it may leave behind.
    kept = close_descriptors_from(actions, 3, use_closefrom);
    built_for = write_fd;
    return &actions;
}

// Reaps the tool and keeps how it ended: a refusal is often told only by its exit status.
void reap(pid_t pid, REAL_CLOCK& clock, VBOX_RUN_RESULT& result) {
    // After SIGKILL this is immediate unless the kernel holds the process; do not hang on that.
    double until = clock.now() + 5.0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result.exit_signal = WTERMSIG(status);
            return;
        }
        if (r < 0 && errno != EINTR) return;
        if (clock.now() > until) return;
        clock.nap(0.01);
    }
}

}  // namespace

REAL_VBOX_RUNNER::REAL_VBOX_RUNNER(const std::string& program) : program(program) {}

VBOX_RUN_RESULT REAL_VBOX_RUNNER::run(const std::vector<std::string>& args, double time_limit,
                                      std::string& output) {
    VBOX_RUN_RESULT result;
    output.clear();

    static char quiet[] = "-q";
    std::vector<char*> argv;
    argv.reserve(leading_args.size() + args.size() + 3);
    argv.push_back(const_cast<char*>(program.c_str()));
    add_arguments(argv, leading_args);
    argv.push_back(quiet);
    add_arguments(argv, args);
    argv.push_back(nullptr);
    std::vector<char*> envp = tool_environment();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.status = ERR_FOPEN;
        result.error = errno;
        return result;
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own lets a time-out stop the tool together with whatever it started.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored dispositions survive exec; the tool must see these signals as usual.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = 0;
    int rc;
    {
        // The file actions are shared by every runner; one spawn uses them at a time.
        static std::mutex* spawn_mutex = new std::mutex;
        std::lock_guard<std::mutex> lock(*spawn_mutex);
        rc = posix_spawnp(&pid, program.c_str(), spawn_file_actions(fds[1], use_closefrom), &attr, argv.data(),
                          envp.data());
    }
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.status = ERR_FOPEN;
        result.error = rc;
        return result;
    }

    CAPPED_OUTPUT kept;
    PIPE_READER reader{fds[0], kept};
    bool unlimited = !(time_limit > 0);
    double deadline = clock.now() + time_limit;
    bool ended = false;
    double drain_deadline = 0;
    bool timed_out = false;
    double exit_nap = 0.0001;
    int pidfd = use_pidfd ? open_pidfd(pid) : -1;
    bool streaming = false;
    // Only a run that was under way when the stop came is cut short.
    bool watch_stop = stop_check && !stop_check();
    bool cut_short = false;
    for (;;) {
        if (!ended && pidfd < 0 && has_ended(pid)) {
            ended = true;
            drain_deadline = clock.now() + drain_grace;
        }
        if (ended && reader.eof) break;
        double now = clock.now();
        if (watch_stop && stop_check()) {
            watch_stop = false;
            double until = now + stop_grace;
            if (unlimited || until < deadline) {
                deadline = until;
                unlimited = false;
                cut_short = true;
            }
        }
        if (!ended && !unlimited && now >= deadline) {
            timed_out = true;
            break;
        }
        // A descendant that keeps the pipe open must not keep us reading for ever.
        if (ended && now >= drain_deadline) break;
        double left = ended ? drain_deadline - now : (unlimited ? 0.1 : deadline - now);
        // Wake now and then to notice the end of the tool itself while the pipe stays open.
        double slice = std::min(left, 0.05);
        if (!ended && pidfd >= 0) {
            if (wait_for_end_or_output(pidfd, reader, streaming, slice)) {
                ended = true;
                drain_deadline = clock.now() + drain_grace;
            }
        } else if (reader.eof) {
            // The tool closed its output and is about to end: look again soon, then less
            // often, so that an ordinary run is not stretched by a whole nap.
            clock.nap(std::min(slice, exit_nap));
            exit_nap = std::min(exit_nap * 2, 0.01);
        } else {
            reader.read_some(slice);
        }
    }

    if (timed_out) {
        kill(-pid, SIGTERM);
        double grace_end = clock.now() + kill_grace;
        while (clock.now() < grace_end) {
            if (has_ended(pid) && reader.eof) break;
            if (reader.eof) {
                clock.nap(0.01);
            } else {
                reader.read_some(std::min(0.05, grace_end - clock.now()));
            }
        }
        // The group leader is not reaped yet, so the group id still names our group.
        kill(-pid, SIGKILL);
        result.status = ERR_TIMEOUT;
        result.stopped_early = cut_short;
    }
    reap(pid, clock, result);
    if (pidfd >= 0) close(pidfd);
    close(fds[0]);
    kept.take(output);
    return result;
}

VBOX_RUNNER& default_vbox_runner() {
    static REAL_VBOX_RUNNER* runner = new REAL_VBOX_RUNNER;
    return *runner;
}
