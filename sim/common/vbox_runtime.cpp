/*
 * Keeps a VM's running state as key=value lines in a file, and uses /proc to tell whether a
 * recorded process is still the same one. load_runtime and save_runtime convert between that text
 * and a RUNTIME. answer_request and find_answer touch only the struct in memory, so an answer
 * reaches the other process only after a save. A pid is paired with its start ticks, and
 * process_alive compares both before notify_requester sends its signal.
 */
#include "vbox_runtime.h"

#include <signal.h>
#include <stdlib.h>

#include "sim_files.h"
#include "sim_text.h"
#include "vbox_home.h"

namespace sim {

bool load_runtime(const std::string& home, const std::string& uuid, RUNTIME& rt) {
    // Reset first, so nothing from an earlier load survives, even when the read fails.
    rt = RUNTIME();
    std::string text;
    if (!read_file(run_path(home, uuid), text)) return false;
    // Unknown keys are skipped and absent keys keep their defaults. A repeated key overwrites the
    // earlier value, except "answer", which adds an entry each time.
    for (const std::string& line : split_lines(text)) {
        // Only the first '=' splits, so a value may contain more: "request_arg=a=b" gives "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "state") rt.state = v;
        else if (k == "since") rt.since = atof(v.c_str());
        else if (k == "pid") rt.pid = atol(v.c_str());
        else if (k == "start_ticks") rt.start_ticks = strtoull(v.c_str(), nullptr, 10);
        else if (k == "session") rt.session = v;
        else if (k == "power_up") rt.power_up = v;
        else if (k == "boot_fail") rt.boot_fail = v;
        else if (k == "req_seq") rt.req_seq = atoll(v.c_str());
        else if (k == "ack_seq") rt.ack_seq = atoll(v.c_str());
        else if (k == "request") rt.request = v;
        else if (k == "request_arg") rt.request_arg = v;
        else if (k == "answer") {
            // For "answer=7 not found", atoll stops at the blank and gives 7, and the text after
            // that first blank, "not found", keeps its own blanks.
            size_t blank = v.find(' ');
            rt.answers.emplace_back(atoll(v.c_str()), blank == std::string::npos ? "" : v.substr(blank + 1));
        }
        else if (k == "requester") rt.requester = atol(v.c_str());
        else if (k == "requester_ticks") rt.requester_ticks = strtoull(v.c_str(), nullptr, 10);
        else if (k == "cpu_cap") rt.cpu_cap = atoi(v.c_str());
        else if (k == "cable") rt.cable = v == "1";
        else if (k == "rx") rt.rx = atof(v.c_str());
        else if (k == "tx") rt.tx = atof(v.c_str());
        else if (k == "script_position") rt.script_position = v;
    }
    return true;
}

bool save_runtime(const std::string& home, const std::string& uuid, const RUNTIME& rt) {
    make_dirs(run_dir(home));
    std::string out;
    out += "state=" + rt.state + "\n";
    out += format("since=%.6f\n", rt.since);
    out += format("pid=%ld\n", rt.pid);
    out += format("start_ticks=%llu\n", rt.start_ticks);
    out += "session=" + rt.session + "\n";
    out += "power_up=" + rt.power_up + "\n";
    out += "boot_fail=" + rt.boot_fail + "\n";
    out += format("req_seq=%lld\nack_seq=%lld\n", rt.req_seq, rt.ack_seq);
    out += "request=" + rt.request + "\n";
    out += "request_arg=" + rt.request_arg + "\n";
    // The blank after the number is the separator load_runtime looks for. File order is vector
    // order, so the oldest answer stays first across a save and load.
    for (const auto& a : rt.answers) out += format("answer=%lld ", a.first) + a.second + "\n";
    out += format("requester=%ld\nrequester_ticks=%llu\n", rt.requester, rt.requester_ticks);
    out += format("cpu_cap=%d\n", rt.cpu_cap);
    out += format("cable=%d\n", rt.cable ? 1 : 0);
    out += format("rx=%.0f\ntx=%.0f\n", rt.rx, rt.tx);
    out += "script_position=" + rt.script_position + "\n";
    return write_file_atomic(run_path(home, uuid), out);
}

void answer_request(RUNTIME& rt, long long seq, const std::string& result) {
    // Each answer takes one line of the file; a newline left in it would end the record early and
    // its tail would be read as another line.
    std::string flat = result;
    for (char& c : flat)
        if (c == '\n') c = ' ';
    // Appending keeps the oldest answer in front, where the trimming removes it: a 33rd answer
    // pushes out the first.
    rt.answers.emplace_back(seq, flat);
    while (rt.answers.size() > 32) rt.answers.erase(rt.answers.begin());
    // ack_seq never moves back: answering 5 when it is already 7 leaves 7.
    if (seq > rt.ack_seq) rt.ack_seq = seq;
}

// Leaves result untouched when there is no match, so callers must test the return value.
bool find_answer(const RUNTIME& rt, long long seq, std::string& result) {
    for (const auto& a : rt.answers)
        if (a.first == seq) {
            result = a.second;
            return true;
        }
    return false;
}

void notify_requester(long pid, unsigned long long ticks) {
    // Zero ticks would make process_alive skip the start time comparison, so they are refused
    // here. A pid of 0 or below would make kill address a group of processes.
    if (pid > 0 && ticks != 0 && process_alive(pid, ticks)) kill(static_cast<pid_t>(pid), SIGUSR2);
}

void remove_runtime(const std::string& home, const std::string& uuid) { remove_file(run_path(home, uuid)); }

bool state_has_process(const std::string& s) {
    static const char* const states[] = {"starting",  "running",          "paused",           "stopping",
                                         "saving",    "restoring",        "livesnapshotting", "onlinesnapshotting",
                                         "deletingsnapshotlive", "deletingsnapshotlivepaused", "gurumeditation"};
    for (const char* st : states)
        if (s == st) return true;
    return false;
}

namespace {

// The state letter and the start time of /proc/<pid>/stat; false when it cannot be read.
bool read_stat(long pid, char& state, unsigned long long& ticks) {
    std::string text;
    if (pid <= 0 || !read_file(format("/proc/%ld/stat", pid), text, 4096)) return false;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // The first word here is field 3 of the stat line, so field n is f[n - 3]. The start time,
    // field 22, is therefore f[19], which needs at least 20 words.
    std::vector<std::string> f = split_words(text.substr(close + 1));
    if (f.size() < 20) return false;
    state = f[0].empty() ? '?' : f[0][0];
    ticks = strtoull(f[19].c_str(), nullptr, 10);
    return true;
}

}  // namespace

unsigned long long process_start_ticks(long pid) {
    char state = 0;
    unsigned long long ticks = 0;
    // Zero doubles as the failure value, and process_alive takes zero to mean that any start time
    // matches.
    return read_stat(pid, state, ticks) ? ticks : 0;
}

bool process_alive(long pid, unsigned long long start_ticks) {
    char state = 0;
    unsigned long long ticks = 0;
    if (!read_stat(pid, state, ticks)) return false;
    // A zombie keeps its /proc entry and start time until its parent reaps it, so the ticks alone
    // would still match.
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    return start_ticks == 0 || ticks == start_ticks;
}

// A word without a mapping comes back unchanged.
std::string console_state_name(const std::string& s) {
    if (s == "poweroff") return "PoweredOff";
    if (s == "saved") return "Saved";
    if (s == "aborted") return "Aborted";
    if (s == "aborted-saved") return "AbortedSaved";
    if (s == "running") return "Running";
    if (s == "paused") return "Paused";
    if (s == "gurumeditation") return "Stuck";
    if (s == "starting") return "Starting";
    if (s == "stopping") return "Stopping";
    if (s == "saving") return "Saving";
    if (s == "restoring") return "Restoring";
    if (s == "livesnapshotting") return "LiveSnapshotting";
    if (s == "onlinesnapshotting") return "OnlineSnapshotting";
    if (s == "deletingsnapshotlive") return "DeletingSnapshotOnline";
    if (s == "deletingsnapshotlivepaused") return "DeletingSnapshotPaused";
    return s;
}

}  // namespace sim
