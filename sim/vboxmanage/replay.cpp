#include "replay.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "power_failures.h"
#include "replay_names.h"
#include "replay_trace.h"
#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"

using sim::format;

namespace {

// How far ahead a command may find its record after the wrapper left one out (a setting that
// differs here, one retry fewer).
const size_t LOOKAHEAD = 8;
// A record whose command ran into the wrapper's time limit hangs this long at most; the
// wrapper stops it long before.
const double HANG_SECONDS = 1200;
// Enough of the simulator's own refusal to say what it was.
const size_t REFUSAL_LINE = 200;
// A wrapper's trace grows by a few records per checkpoint; far more than days of them.
const size_t MAX_TRACE = 64u << 20;
const size_t MAX_LOG = 8u << 20;

struct REPLAY_STATE {
    std::string trace;     // the trace file this state belongs to
    size_t cursor = 0;     // index of the next record to serve
    int run = 0;           // the run of the trace that the wrapper's current run follows
    long parent = 0;       // the wrapper's process id in its current run
    bool end_told = false;  // the end of that run of the trace is in the log
    NAME_MAP names;
};

std::string state_path(const std::string& home) { return home + "/sim-replay"; }
std::string log_path(const std::string& home) { return home + "/sim-replay.log"; }

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

REPLAY_STATE load_state(const std::string& home) {
    REPLAY_STATE st;
    std::string text;
    if (!sim::read_file(state_path(home), text)) return st;
    for (const std::string& line : sim::split_lines(text)) {
        std::vector<std::string> f = sim::split(line, '\t');
        for (std::string& x : f) x = unescape(x);
        long long n = 0;
        if (f.size() == 2 && f[0] == "trace") st.trace = f[1];
        else if (f.size() == 2 && f[0] == "cursor" && sim::parse_long(f[1], n) && n >= 0) st.cursor = static_cast<size_t>(n);
        else if (f.size() == 2 && f[0] == "run" && sim::parse_long(f[1], n)) st.run = static_cast<int>(n);
        else if (f.size() == 2 && f[0] == "parent" && sim::parse_long(f[1], n)) st.parent = static_cast<long>(n);
        else if (f.size() == 2 && f[0] == "end-told") st.end_told = f[1] == "1";
        else if (f.size() == 3 && f[0] == "name") st.names.pairs.push_back({f[1], f[2]});
    }
    return st;
}

std::string state_text(const REPLAY_STATE& st) {
    std::string text = "trace\t" + escape(st.trace) + "\n";
    text += format("cursor\t%zu\nrun\t%d\nparent\t%ld\nend-told\t%d\n", st.cursor, st.run, st.parent, st.end_told ? 1 : 0);
    for (const NAME_PAIR& p : st.names.pairs) text += "name\t" + escape(p.from) + "\t" + escape(p.to) + "\n";
    return text;
}

// One event per line: a multi-line text (an odd name) stays on its line. A replay that departs
// at every pass of a long run would fill the disk; the log stops at its bound, saying so.
void note(const std::string& home, const std::string& line) {
    std::string one = line;
    for (char& c : one)
        if (c == '\n' || c == '\r') c = ' ';
    one += "\n";
    long long size = sim::file_size(log_path(home));
    if (size >= static_cast<long long>(MAX_LOG)) return;
    if (size + static_cast<long long>(one.size()) >= static_cast<long long>(MAX_LOG))
        one = "replay: the log is full; later events are left out\n";
    sim::append_file(log_path(home), one);
}

std::string local_slot() {
    std::vector<char> buf(4096);
    if (!getcwd(buf.data(), buf.size())) return "";
    return buf.data();
}

bool is_state_poll(const std::vector<std::string>& args) {
    return args.size() == 3 && args[0] == "showvminfo" && args[2] == "--machinereadable";
}

// What this run does, decided under the lock; carried out after it, because carrying a
// command out may wait for the VM process, which takes the lock itself.
struct DECISION {
    bool serve = false;
    size_t record = 0;  // the record served
    std::string output;  // its output with the local names
    std::string exit_code;
};

class REPLAY {
public:
    REPLAY(VBM& vbm, const TRACE& trace, REPLAY_STATE& st) : vbm(vbm), trace(trace), st(st) {
        volunteer = trace_names(trace);
        slot = local_slot();
    }

    void start_if_new() {
        if (st.trace == vbm.settings.replay_trace) return;
        st = REPLAY_STATE();
        st.trace = vbm.settings.replay_trace;
        note(vbm.home, format("replay: %s: %zu records in %d run%s of havrel", st.trace.c_str(), trace.records.size(),
                              trace.runs, trace.runs == 1 ? "" : "s"));
        if (trace.cut)
            note(vbm.home, format("replay: the trace is cut short after record %zu", trace.records.size()) +
                               (trace.cut_command.empty() ? "" : ", inside the record of " + trace.cut_command));
        if (!volunteer.vm.empty() || !volunteer.slot.empty())
            note(vbm.home, "replay: the volunteer's VM " + volunteer.vm + " in " + volunteer.slot + "; this slot: " + slot);
        if (!volunteer.slot.empty() && !slot.empty()) st.names.add(volunteer.slot, slot);
    }

    // A command from another parent than the last one: a new run of the wrapper, which follows
    // the next run of the trace.
    void follow_parent(long parent) {
        if (parent == st.parent) return;
        bool first = st.parent == 0;
        st.parent = parent;
        if (first) return;
        st.run++;
        st.end_told = false;
        size_t start = st.cursor;
        while (start < trace.records.size() && trace.records[start].run < st.run) start++;
        for (size_t i = st.cursor; i < start; i++) note(vbm.home, format("skipped %zu: ", i + 1) + recorded_text(i));
        st.cursor = start;
        if (start < trace.records.size())
            note(vbm.home, format("run %d of the trace: from record %zu", st.run + 1, start + 1));
    }

    DECISION decide() {
        DECISION d;
        const std::vector<std::string>& cur = vbm.args;
        bool poll = is_state_poll(cur);
        if (in_run(st.cursor) && matches(st.cursor)) return serve(st.cursor);
        if (poll) return d;
        if (!in_run(st.cursor)) {
            if (!st.end_told) {
                if (st.run + 1 < trace.runs)
                    note(vbm.home, format("end of run %d of the trace after record %zu; the simulator answers until "
                                          "the next run of havrel",
                                          st.run + 1, st.cursor));
                else
                    note(vbm.home, format("end of the trace%s after record %zu; the simulator answers from here",
                                          trace.cut ? " (cut short)" : "", st.cursor));
                st.end_told = true;
            }
            note(vbm.home, "beyond the trace: " + render_command(cur));
            return d;
        }
        for (size_t j = st.cursor + 1; j <= st.cursor + LOOKAHEAD && in_run(j); j++) {
            if (!matches(j)) continue;
            for (size_t i = st.cursor; i < j; i++) note(vbm.home, format("skipped %zu: ", i + 1) + recorded_text(i));
            return serve(j);
        }
        note(vbm.home, format("departed at %zu: havrel ran ", st.cursor + 1) + render_command(cur));
        note(vbm.home, format("departed at %zu: the trace holds ", st.cursor + 1) + recorded_text(st.cursor));
        return d;
    }

private:
    VBM& vbm;
    const TRACE& trace;
    REPLAY_STATE& st;
    TRACE_NAMES volunteer;
    std::string slot;

    bool in_run(size_t i) const { return i < trace.records.size() && trace.records[i].run == st.run; }

    bool matches(size_t i) {
        std::vector<NAME_PAIR> before = st.names.pairs;
        if (!match_command(trace.records[i].args, vbm.args, volunteer, slot, st.names)) return false;
        for (const NAME_PAIR& p : st.names.pairs) {
            bool old = false;
            for (const NAME_PAIR& q : before) old = old || (q.from == p.from && q.to == p.to);
            if (!old) note(vbm.home, "names: \"" + p.from + "\" is \"" + p.to + "\" here");
        }
        return true;
    }

    // A recorded command as the log shows the wrapper's, in the local names.
    std::string recorded_text(size_t i) const {
        std::vector<std::string> args;
        for (const std::string& a : trace.records[i].args) args.push_back(st.names.apply(a));
        return render_command(args);
    }

    DECISION serve(size_t i) {
        DECISION d;
        d.serve = true;
        d.record = i;
        d.output = st.names.apply(trace.records[i].output);
        d.exit_code = trace.records[i].exit_code;
        st.cursor = i + 1;
        note(vbm.home, format("served %zu: ", i + 1) + render_command(vbm.args));
        return d;
    }
};

// Carries the command out with its output going nowhere but into `said`; the exit status.
int carry_out(VBM& vbm, const SUBCOMMAND& execute, std::string& said) {
    std::string scratch = vbm.home + format("/.sim-replay-output.%d", static_cast<int>(getpid()));
    int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    int saved_out = dup(1), saved_err = dup(2);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    int status = execute(vbm);
    if (saved_out >= 0) dup2(saved_out, 1);
    if (saved_err >= 0) dup2(saved_err, 2);
    if (saved_out >= 0) close(saved_out);
    if (saved_err >= 0) close(saved_err);
    if (fd >= 0) close(fd);
    sim::read_file(scratch, said, 64 << 10);
    sim::remove_file(scratch);
    return status;
}

// Ends this run as the recorded one ended.
int recorded_ending(VBM& vbm, const DECISION& d) {
    const std::string& code = d.exit_code;
    long long n = 0;
    if (sim::parse_long(code, n) && n >= 0) return static_cast<int>(n & 0xff);
    if (sim::starts_with(code, "signal ") && sim::parse_long(code.substr(7), n) && n > 0 && n < 64) {
        signal(static_cast<int>(n), SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, static_cast<int>(n));
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(static_cast<int>(n));
        return 128 + static_cast<int>(n);
    }
    if (code == "-182") {
        note(vbm.home, format("record %zu did not finish in the volunteer's time limit: this run waits until it is stopped",
                              d.record + 1));
        sim::sleep_for(HANG_SECONDS);
        return 1;
    }
    if (code == "-108") {
        note(vbm.home, format("record %zu: VBoxManage could not be started on the volunteer's host; answered with exit "
                              "status 127 and no output",
                              d.record + 1));
        return 127;
    }
    return 1;
}

}  // namespace

bool replay_answer(VBM& vbm, const SUBCOMMAND& execute, int& status) {
    std::string text;
    if (!sim::read_file(vbm.settings.replay_trace, text, MAX_TRACE)) {
        if (!is_state_poll(vbm.args))
            note(vbm.home, "replay: cannot read the trace " + vbm.settings.replay_trace + "; the simulator answers");
        return false;
    }
    DECISION d;
    {
        sim::HOME_LOCK lock(vbm.home);
        TRACE trace = parse_trace(text);
        REPLAY_STATE st = load_state(vbm.home);
        std::string before = state_text(st);
        REPLAY replay(vbm, trace, st);
        replay.start_if_new();
        if (!is_state_poll(vbm.args)) replay.follow_parent(static_cast<long>(getppid()));
        d = replay.decide();
        // Most runs are state polls that change nothing: no rewrite (and fsync) for them.
        std::string after = state_text(st);
        if (after != before) sim::write_file_atomic(state_path(vbm.home), after);
    }
    if (!d.serve) return false;

    std::string power_failure = vbm.arg(0) == "startvm" ? sim::power_failure_named(d.output) : "";
    if (d.exit_code == "0" || !power_failure.empty()) {
        vbm.power_failure = power_failure;
        std::string said;
        int own = carry_out(vbm, execute, said);
        if (own != 0 && power_failure.empty()) {
            std::string first = sim::split_lines(said).empty() ? "" : sim::split_lines(said)[0];
            note(vbm.home, format("record %zu: the simulator refused it itself (exit %d): ", d.record + 1, own) +
                               first.substr(0, REFUSAL_LINE));
        }
    }
    vbm.out(d.output);
    status = recorded_ending(vbm, d);
    return true;
}
