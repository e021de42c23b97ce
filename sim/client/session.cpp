/*
 * Runs a program in its slot directory and plays the client's side towards it, writing what
 * happens to the transcript. run() forks the program, then loops: reap it if it ended, read its
 * messages, fire the script lines that are due, send queued messages, send the heartbeat, and nap
 * until the next event. Script lines act by changing the session's fields and queues, which
 * deliver() and heartbeat() use later in the same pass. A SIGKILL ends the playing but not the
 * loop, which goes on until the program is reaped or a time bound passes. finish() then records
 * the exit and whatever was left undone.
 */
#include "session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "app_ipc.h"
#include "clock.h"
#include "init_fields.h"
#include "progress.h"
#include "shmem.h"
#include "slot.h"
#include "transcript.h"

namespace {

// The handlers do nothing but set these flags; the loop in run() does the work. poll_child clears
// child_changed, while stop_requested keeps its value once set.
volatile sig_atomic_t child_changed = 0;
volatile sig_atomic_t stop_requested = 0;

void on_child(int) { child_changed = 1; }
// The signal number doubles as the flag, since it is never 0, and is later named in the
// transcript.
void on_stop(int signal) { stop_requested = signal; }

// No SA_RESTART: the signal must cut the loop's nap short, so the end of the program is seen
// at once rather than at the next tick.
void install(int signal, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

// The order in which one pass polls the channels, so messages waiting on two channels are recorded
// in this order, not in the order they were sent.
const char* const app_channels[] = {"control_reply", "graphics_reply", "app_status",
                                    "trickle_up"};

// Returns a pointer into the block, or null without a block or for an unknown name.
MSG_CHANNEL* channel_by_name(SHARED_BLOCK* b, const std::string& name) {
    if (!b) return nullptr;
    if (name == "control_request") return &b->control_request;
    if (name == "control_reply") return &b->control_reply;
    if (name == "graphics_request") return &b->graphics_request;
    if (name == "graphics_reply") return &b->graphics_reply;
    if (name == "heartbeat") return &b->heartbeat;
    if (name == "app_status") return &b->app_status;
    if (name == "trickle_up") return &b->trickle_up;
    if (name == "trickle_down") return &b->trickle_down;
    return nullptr;
}

// Reads at most `limit` bytes, so a huge file can't fill memory or the transcript. O_NOFOLLOW
// makes the open fail on a symbolic link, and `present` is then false, as for a missing file.
std::string read_bounded(const std::string& path, size_t limit, bool& present) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    present = fd >= 0;
    if (fd < 0) return out;
    char buf[4096];
    while (out.size() < limit) {
        ssize_t n = read(fd, buf, std::min(sizeof(buf), limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Finds a text appended to a file after a mark, reading only what is new at each call; the
// tail of what was read is kept so a text split across two reads is still found.
class TEXT_WATCH {
public:
    // Only bytes added after this call can match. A file that does not exist yet is marked at 0,
    // so all of its later content counts.
    void mark(const std::string& file) {
        path = file;
        struct stat st;
        pos = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
        carry.clear();
    }
    bool find(const std::string& needle) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        // The file was replaced or cut (archived logs): read it again from its start.
        if (st.st_size < pos) {
            pos = 0;
            carry.clear();
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[65536];
        bool found = false;
        // Caps one call at 16 reads of 64 KiB, 1 MiB in all, so a large log doesn't hold up
        // heartbeats. `pos` has moved on, and the next call continues from there.
        for (int rounds = 0; rounds < 16 && !found; rounds++) {
            ssize_t n = pread(fd, buf, sizeof(buf), pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pos += n;
            carry.append(buf, static_cast<size_t>(n));
            found = carry.find(needle) != std::string::npos;
            // One byte less than the needle is enough to join a split match and too little to hold
            // a whole one. For "ready" 4 bytes stay: "rea" at the end of one read and "dy" at the
            // start of the next still match.
            size_t keep = needle.size() > 1 ? needle.size() - 1 : 0;
            if (carry.size() > keep) carry.erase(0, carry.size() - keep);
        }
        close(fd);
        return found;
    }

private:
    std::string path;
    off_t pos = 0;
    std::string carry;
};

// One run of one program, so run() is meant for a single call. The options, init data, block and
// transcript are held by reference or pointer and must outlive it. `block` may be null: then
// nothing is read, no heartbeat goes out and scripted messages are logged as dropped.
class SESSION {
public:
    SESSION(const SESSION_OPTIONS& opt, APP_INIT_DATA& aid, SHARED_BLOCK* block,
            TRANSCRIPT_WRITER& out)
        : opt(opt), aid(aid), block(block), out(out), progress(opt.progress) {}
    int run();

private:
    const SESSION_OPTIONS& opt;
    APP_INIT_DATA& aid;
    SHARED_BLOCK* block;
    TRANSCRIPT_WRITER& out;
    PROGRESS_LINE progress;

    // Clock value just before the fork; the `t` passed around is seconds since then.
    double t0 = 0;
    pid_t pid = -1;
    // Set once, when waitpid has reaped the program. From then on `pid` may belong to another
    // process and must not be signalled.
    bool exited = false;
    int wait_status = 0;
    // Time of the first SIGKILL that was delivered, or -1. Once set, whether by script, timeout or
    // interrupt, it stops the script and the heartbeats and starts the bound on reaping.
    double killed_at = -1;
    // The simulator's own outcome. The program's exit code doesn't change it and appears only in
    // the transcript.
    int result = SIM_EXIT_OK;

    bool heartbeats_on = true;
    // Starts at 0, so the first heartbeat is due at once.
    double next_heartbeat = 0;
    bool network_suspended = false;
    double wss = -1;
    double max_wss = -1;

    // Messages not yet accepted, in script order for each channel.
    std::map<std::string, std::deque<std::string>> queues;
    size_t next_line = 0;
    // When the last line fired: its due time, or for an await the time it was satisfied.
    double prev_fire = 0;
    // Index into `seen` of the first message an await may match; earlier ones were read before the
    // last line fired.
    size_t seen_mark = 0;
    std::vector<std::pair<std::string, std::string>> seen;  // channel, text
    TEXT_WATCH stderr_watch;
    // Request files already reported. They stay in the slot, so each later notification finds them
    // again.
    std::set<std::string> upload_requests;

    double elapsed() { return process_clock().now() - t0; }
    std::string slot_file(const char* name) { return slot_path(opt.slot_dir, name); }
    bool start_program();
    void poll_child();
    void read_channels(double t);
    void app_message(double t, const std::string& channel, const std::string& text);
    void deliver(double t);
    void heartbeat(double t);
    void play_script(double t);
    double line_due(const SCRIPT_LINE& l) const;
    void execute(const SCRIPT_LINE& l, double t);
    void kill_group(double t, int signal, const char* why);
    void record_exit(double t);
    void finish(double t);
    double next_wake(double t) const;
};

// Returns true only after exec has succeeded. opt.argv must not be empty, since element 0 names
// the program.
bool SESSION::start_program() {
    std::vector<char*> argv;
    for (const std::string& a : opt.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = -1;
    if (!opt.child_output.empty()) {
        // Opened before the fork, so a relative path counts from the simulator's directory, not
        // the slot. dup2 in the child makes copies without the close-on-exec flag, so only the
        // copies reach the program.
        output = open(opt.child_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (output < 0) {
            out.event(0, "start_failed", TRANSCRIPT_WRITER::escape(
                                             "can't open " + opt.child_output + ": " +
                                             strerror(errno)));
            if (null_in >= 0) close(null_in);
            return false;
        }
    }
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        out.event(0, "start_failed", TRANSCRIPT_WRITER::escape(std::string("pipe: ") +
                                                               strerror(errno)));
        return false;
    }
    t0 = process_clock().now();
    pid = fork();
    if (pid == 0) {
        // A group of its own lets kill_group reach the program and its helpers without hitting the
        // simulator.
        setpgid(0, 0);
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        if (output >= 0) {
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
        }
        int err = 0;
        if (chdir(opt.slot_dir.c_str()) != 0) {
            err = errno;
        } else {
            // Runs after chdir, so a relative path with a slash in argv[0] is looked up from the
            // slot directory. A successful exec also resets the signal handlers installed by run()
            // to their defaults.
            execvp(argv[0], argv.data());
            err = errno;
        }
        ssize_t ignored = write(report[1], &err, sizeof(err));
        (void)ignored;
        // _exit rather than exit, so buffered output inherited from the parent isn't written a
        // second time.
        _exit(127);
    }
    // The parent must close its own copy of the write end, or the read below would never see the
    // end of the pipe.
    close(report[1]);
    if (null_in >= 0) close(null_in);
    if (output >= 0) close(output);
    if (pid < 0) {
        close(report[0]);
        out.event(0, "start_failed", TRANSCRIPT_WRITER::escape(std::string("fork: ") +
                                                               strerror(errno)));
        return false;
    }
    // Also here, so that a kill of the group right after fork cannot miss the child.
    setpgid(pid, pid);
    int err = 0;
    ssize_t n;
    do {
        // Blocks until the child has either called exec, which gives 0 bytes, or written its
        // errno, which gives sizeof(err) bytes.
        n = read(report[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof(err))) {
        int status;
        // The child that failed is about to exit, so waiting without a time limit is short and
        // leaves no zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        out.event(elapsed(), "start_failed",
                  TRANSCRIPT_WRITER::escape(opt.argv[0] + ": " + strerror(err)));
        return false;
    }
    out.event(0, "start", std::to_string(pid) + " " + TRANSCRIPT_WRITER::words(opt.argv));
    return true;
}

void SESSION::poll_child() {
    // Cleared before waitpid: a SIGCHLD that arrives after this line sets the flag again, and
    // run() skips its nap. Cleared afterwards, that signal could be lost.
    child_changed = 0;
    if (exited) return;
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
        exited = true;
        wait_status = status;
    }
}

// Logs a message and keeps it in `seen`, where play_script looks for awaited texts. Only
// trickle_up messages go on to the file handling, and one message may carry both notifications.
void SESSION::app_message(double t, const std::string& channel, const std::string& text) {
    out.event(t, "seen", channel + " " + TRANSCRIPT_WRITER::escape(text));
    seen.emplace_back(channel, text);
    if (channel == "app_status") progress.status_message(t, text);
    if (channel != "trickle_up") return;
    // Collect what the notification announces, as the client does: the trickle-up file is
    // taken away (the application writes a new one for its next message).
    if (text.find("<have_new_trickle_up/>") != std::string::npos) {
        std::string path = slot_file("trickle_up.xml");
        bool present;
        std::string content = read_bounded(path, 65536, present);
        if (present) {
            out.event(t, "trickle_up_file", TRANSCRIPT_WRITER::escape(content));
            unlink(path.c_str());
        } else {
            out.event(t, "trickle_up_file_missing");
        }
    }
    if (text.find("<have_new_upload_file/>") != std::string::npos) {
        if (DIR* d = opendir(opt.slot_dir.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string name = e->d_name;
                // The prefix has 10 characters; the rest is what gets logged, so "zelto_ufr_out1"
                // is reported as "out1".
                if (name.compare(0, 10, "zelto_ufr_") != 0) continue;
                if (upload_requests.insert(name).second) {
                    out.event(t, "upload_request", TRANSCRIPT_WRITER::escape(name.substr(10)));
                }
            }
            closedir(d);
        }
    }
}

// Takes at most one message per channel in a pass; later ones wait for the next pass.
void SESSION::read_channels(double t) {
    if (!block) return;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    for (const char* name : app_channels) {
        if (channel_by_name(block, name)->get_msg(buf)) app_message(t, name, buf);
    }
}

// Sends from each queue until its channel refuses, and leaves the rest for the next pass. Order
// holds within a channel; between channels it follows the map's sorted names, not the script.
void SESSION::deliver(double t) {
    for (auto& q : queues) {
        MSG_CHANNEL* ch = channel_by_name(block, q.first);
        while (!q.second.empty() && ch && ch->send_msg(q.second.front().c_str())) {
            out.event(t, "sent", q.first + " " + TRANSCRIPT_WRITER::escape(q.second.front()));
            q.second.pop_front();
        }
    }
}

void SESSION::heartbeat(double t) {
    // The microsecond of slack lets a wake-up that comes a hair early still count as on time
    // instead of costing another round.
    if (!block || !heartbeats_on || t + 1e-6 < next_heartbeat) return;
    std::string text = "<heartbeat/>";
    char num[64];
    if (wss >= 0) {
        snprintf(num, sizeof(num), "<wss>%f</wss>", wss);
        text += num;
    }
    if (max_wss >= 0) {
        snprintf(num, sizeof(num), "<max_wss>%f</max_wss>", max_wss);
        text += num;
    }
    if (network_suspended) text += "<suspend_network/>";
    if (block->heartbeat.send_msg(text.c_str())) {
        out.event(t, "sent", "heartbeat " + TRANSCRIPT_WRITER::escape(text));
    } else {
        // A beat the program left no room for is dropped, not queued, so old beats don't pile up.
        out.event(t, "skipped", "heartbeat channel full");
    }
    // Counts from the due time and not from `t`, so delays don't add up: a beat due at 3 and sent
    // at 3.04 is followed by one at 4.
    next_heartbeat += 1;
    // After a long stall, go on from now instead of sending a burst.
    if (next_heartbeat <= t) next_heartbeat = t + 1;
}

// The script line as the transcript shows it: a secret set by the script is not copied.
std::string shown_source(const SCRIPT_LINE& l) {
    if (l.op != OP_SET || !is_secret_field(l.name)) return TRANSCRIPT_WRITER::escape(l.source);
    // Cuts after the first '=', so "5 set NAME=VALUE" is shown as "5 set NAME=***".
    return TRANSCRIPT_WRITER::escape(l.source.substr(0, l.source.find('=') + 1) + "***");
}

// A line never fires before the one ahead of it. With prev_fire = 15 after a long await, "+2" is
// due at 17 and an absolute 10 at 15.
double SESSION::line_due(const SCRIPT_LINE& l) const {
    double due = l.relative ? prev_fire + l.time : l.time;
    return due < prev_fire ? prev_fire : due;
}

// Carries out one line that play_script has found due and already logged. That is why a note has
// nothing left to do, and the awaits neither, as their waiting is over by then.
void SESSION::execute(const SCRIPT_LINE& l, double t) {
    switch (l.op) {
        case OP_SEND:
            if (!block) {
                out.event(t, "dropped", l.channel + " " + TRANSCRIPT_WRITER::escape(l.text));
                break;
            }
            // Only queued here; deliver() sends it later in the same pass if the channel has room.
            queues[l.channel].push_back(l.text);
            if (l.text == "<suspend/>") progress.state("suspended");
            if (l.text == "<resume/>") progress.state("running");
            if (l.text == "<quit/>") progress.state("quit sent");
            if (l.text == "<abort/>") progress.state("abort sent");
            break;
        case OP_STOP_HEARTBEATS: heartbeats_on = false; break;
        case OP_START_HEARTBEATS:
            // After a pause the beat resumes at once. A start while beats are already on leaves
            // their rhythm alone.
            if (!heartbeats_on) next_heartbeat = t;
            heartbeats_on = true;
            break;
        case OP_SUSPEND_NETWORK: network_suspended = true; break;
        case OP_RESUME_NETWORK: network_suspended = false; break;
        case OP_WSS: wss = l.value; break;
        case OP_MAX_WSS: max_wss = l.value; break;
        case OP_SET: {
            std::string error;
            std::string shown = is_secret_field(l.name) ? "***" : l.text;
            // The file is written only if the field was accepted. `aid` itself is changed, so the
            // effects of several "set" lines add up.
            if (!set_init_field(aid, l.name + "=" + l.text, error) ||
                !write_slot_init_data(opt.slot_dir, aid, error)) {
                out.event(t, "set_failed", TRANSCRIPT_WRITER::escape(error));
            } else {
                out.event(t, "set", l.name + " " + TRANSCRIPT_WRITER::escape(shown));
            }
            break;
        }
        case OP_KILL: kill_group(t, l.signal, "script"); break;
        case OP_WRITE: {
            std::string error;
            if (write_slot_file(opt.slot_dir, l.name, l.text + "\n", error)) {
                out.event(t, "wrote", TRANSCRIPT_WRITER::escape(l.name));
            } else {
                out.event(t, "write_failed", TRANSCRIPT_WRITER::escape(error));
            }
            break;
        }
        case OP_NOTE: break;
        case OP_AWAIT_CHANNEL:
        case OP_AWAIT_STDERR: break;
    }
}

// Fires each line that is due in one pass and returns at the first one that must wait, so an unmet
// await holds back everything behind it.
void SESSION::play_script(double t) {
    while (next_line < opt.script.size() && !exited) {
        const SCRIPT_LINE& l = opt.script[next_line];
        double due = line_due(l);
        if (t + 1e-6 < due) return;
        double fired = due;
        if (l.op == OP_AWAIT_CHANNEL) {
            bool found = false;
            for (size_t i = seen_mark; i < seen.size() && !found; i++) {
                found = seen[i].first == l.channel &&
                        seen[i].second.find(l.text) != std::string::npos;
            }
            if (!found) return;
            // An await has no planned moment, so a following "+2" counts from when the text was
            // noticed.
            fired = t;
        } else if (l.op == OP_AWAIT_STDERR) {
            if (!stderr_watch.find(l.text)) return;
            fired = t;
        }
        out.event(t, "script", std::to_string(l.number) + " " + shown_source(l));
        execute(l, t);
        // Relative times count from when the line was due, so wake-up delays do not add up.
        prev_fire = fired;
        // The next await sees only messages read after this point. A reply to a message this line
        // queued can't be missed, since deliver() runs after play_script.
        seen_mark = seen.size();
        stderr_watch.mark(slot_file("stderr.txt"));
        next_line++;
    }
}

void SESSION::kill_group(double t, int signal, const char* why) {
    if (exited) return;
    std::string what = signal_name(signal) + " " + why;
    // The whole group, so helpers the program started go too.
    if (kill(-pid, signal) != 0 && kill(pid, signal) != 0) {
        out.event(t, "kill_failed", what + " " + TRANSCRIPT_WRITER::escape(strerror(errno)));
        return;
    }
    out.event(t, "kill", what);
    // Keeps the first time, so a second SIGKILL does not extend the wait for reaping. Other
    // signals leave the session playing.
    if (signal == SIGKILL && killed_at < 0) killed_at = t;
}

void SESSION::record_exit(double t) {
    // Reached without an exit status when the bound on reaping ran out.
    if (!exited) {
        out.event(t, "exit", "unknown");
    } else if (WIFEXITED(wait_status)) {
        out.event(t, "exit", "code " + std::to_string(WEXITSTATUS(wait_status)));
        progress.state("exited " + std::to_string(WEXITSTATUS(wait_status)));
    } else {
        int s = WTERMSIG(wait_status);
        out.event(t, "exit", "signal " + std::to_string(s) + " " + signal_name(s));
        progress.state("killed by " + signal_name(s));
    }
}

void SESSION::finish(double t) {
    // Whatever the program sent just before it ended is still in the channels.
    read_channels(t);
    record_exit(t);
    // Lists what the program never took and, below, the script lines that never fired, so the
    // transcript accounts for the whole script.
    for (auto& q : queues) {
        for (const std::string& text : q.second) {
            out.event(t, "unsent", q.first + " " + TRANSCRIPT_WRITER::escape(text));
        }
    }
    for (size_t i = next_line; i < opt.script.size(); i++) {
        const SCRIPT_LINE& l = opt.script[i];
        out.event(t, "unplayed", std::to_string(l.number) + " " + shown_source(l));
    }
    for (int i = 0; i < SLOT_MARKER_FILE_COUNT; i++) {
        std::string path = slot_file(SLOT_MARKER_FILES[i]);
        bool present;
        std::string content = read_bounded(path, 4096, present);
        // A marker that exists but could not be opened, for lack of read permission for example,
        // still counts as present; its content is then empty.
        if (!present) present = access(path.c_str(), F_OK) == 0;
        out.event(t, "marker", std::string(SLOT_MARKER_FILES[i]) + (present ? " present" : " absent"));
        if (present && std::string(SLOT_MARKER_FILES[i]) == "zelto_temporary_exit") {
            out.event(t, "file", std::string(SLOT_MARKER_FILES[i]) + " " +
                                     TRANSCRIPT_WRITER::escape(content));
        }
    }
    out.event(t, "end", std::to_string(result));
    progress.finish(t);
}

double SESSION::next_wake(double t) const {
    double wake = std::floor(t * 10 + 1e-6) / 10 + 0.1;
    if (next_line < opt.script.size()) {
        double due = line_due(opt.script[next_line]);
        // A line already due, such as an await still waiting, doesn't shorten the nap, so awaited
        // texts are checked at each tick.
        if (due > t && due < wake) wake = due;
    }
    if (block && heartbeats_on && next_heartbeat > t && next_heartbeat < wake) {
        wake = next_heartbeat;
    }
    return wake;
}

int SESSION::run() {
    // Installed before the fork, so even a program that ends at once is noticed.
    install(SIGCHLD, on_child);
    install(SIGINT, on_stop);
    install(SIGTERM, on_stop);
    install(SIGHUP, on_stop);
    heartbeats_on = opt.heartbeats;
    // Marked before the start, so a first "await stderr" sees everything the program writes from
    // its beginning, but nothing left from an earlier run.
    stderr_watch.mark(slot_file("stderr.txt"));
    if (!start_program()) return SIM_EXIT_SETUP;
    progress.state("running");

    // Bound on waiting for a killed program to be reaped, so the simulator never hangs.
    const double reap_bound = 10;
    for (;;) {
        double t = elapsed();
        poll_child();
        read_channels(t);
        if (exited) break;
        // The check of killed_at keeps a stop request, which stays set, from killing again in each
        // pass, and keeps the timeout below from replacing the result.
        if (stop_requested && killed_at < 0) {
            out.event(t, "interrupted", signal_name(stop_requested));
            result = SIM_EXIT_INTERRUPTED;
            kill_group(t, SIGKILL, "interrupted");
        }
        if (t >= opt.timeout && killed_at < 0) {
            char limit[64];
            snprintf(limit, sizeof(limit), "%.3f", opt.timeout);
            out.event(t, "timeout", limit);
            result = SIM_EXIT_TIMEOUT;
            kill_group(t, SIGKILL, "timeout");
        }
        if (killed_at >= 0 && t - killed_at > reap_bound) break;
        if (killed_at < 0) {
            // The order matters: a message or heartbeat setting from a line that fires now goes
            // out in this same pass.
            play_script(t);
            deliver(t);
            heartbeat(t);
        }
        progress.draw(t);
        // Reads the clock again, since the pass itself took time. The nap is skipped if the
        // child's state changed meanwhile, so the loop goes straight back to poll_child.
        double left = next_wake(t) - elapsed();
        if (left > 0 && !child_changed) process_clock().nap(left);
    }
    finish(elapsed());
    return result;
}

}  // namespace

// Blocks until the session is over. Returns SIM_EXIT_SETUP if the program could not be started,
// and otherwise how the session ended. Changes made by "set" lines remain in the caller's `aid`.
int run_session(const SESSION_OPTIONS& opt, APP_INIT_DATA& aid, SHARED_BLOCK* block,
                TRANSCRIPT_WRITER& transcript) {
    SESSION session(opt, aid, block, transcript);
    return session.run();
}
