/*
 * Starts the client simulator as a child process, polls it to its end and turns the transcript it
 * writes into records that tests can query. CLIENT_SIM_RUN builds the argument vector, spawns the
 * child with its output sent to a file, and collects the exit status through reap. Messages come
 * back through the transcript file: parse_line makes a record of a line, and apply folds that
 * record into the summary fields. Waiting means polling the child or that file, so a transcript
 * may be read while it is still growing. run_client_sim joins these steps for tests that need just
 * the result.
 */
#include "client_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "test_support.h"

extern char** environ;

std::string sim_bin(const std::string& name) { return std::string(HAVREL_SIM_BIN_DIR) + "/" + name; }

// An unset or empty PATH adds no colon, because an empty element at the end of PATH would stand
// for the current directory.
std::string sim_path_env() {
    const char* path = getenv("PATH");
    return std::string("PATH=") + HAVREL_SIM_BIN_DIR + (path && *path ? std::string(":") + path : "");
}

// ---------------------------------------------------------------- transcript

std::string unescape_transcript_text(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        // A lone backslash at the end of the text has nothing to escape and is kept as it is.
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            // Adds nothing, so that an empty word can hold its place in a line that is split at
            // blanks.
            case '0': break;
            case 'x':
                // Both digits must be there. In \x41 the x is at i and i + 2 is the last index,
                // which gives the character A. In \x4 at the end of the text the test fails, and
                // the 4 is then copied as plain text.
                if (i + 2 < in.size()) {
                    std::string hex = in.substr(i + 1, 2);
                    out += static_cast<char>(strtol(hex.c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            default: out += c;
        }
    }
    return out;
}

// Texts are written un-escaped, so a message with line feeds spans several lines here. The result
// is for reading, not for parsing again.
std::string transcript_text(const CLIENT_TRANSCRIPT& t) {
    std::string out;
    for (const TRANSCRIPT_RECORD& r : t.records) {
        char head[64];
        snprintf(head, sizeof(head), "%.3f %s ", r.time, r.kind.c_str());
        out += head + r.channel + (r.channel.empty() ? "" : " ") + r.text + "\n";
    }
    return out;
}

// Looks at the first opening tag alone and leaves out unchanged on failure. The closing tag must
// follow the number directly: 0.5 is accepted, while "0.5 s" is not.
bool message_number(const std::string& text, const std::string& element, double& out) {
    std::string open = "<" + element + ">";
    size_t p = text.find(open);
    if (p == std::string::npos) return false;
    const char* start = text.c_str() + p + open.size();
    char* end = nullptr;
    double v = strtod(start, &end);
    // The 3 counts what the closing tag has beyond the name, so for fraction_done 13 + 3 = 16
    // characters are compared.
    if (end == start || strncmp(end, ("</" + element + ">").c_str(), element.size() + 3) != 0) {
        return false;
    }
    out = v;
    return true;
}

namespace {

// Splits before un-escaping, so a blank or line feed written as an escape stays inside its word.
std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(unescape_transcript_text(w));
    return words;
}

// "word rest": the first word and the (escaped) remainder after one blank.
void split_first(const std::string& s, std::string& first, std::string& rest) {
    size_t sp = s.find(' ');
    // Without a blank sp is npos: first takes the whole string and rest is empty.
    first = s.substr(0, sp);
    rest = sp == std::string::npos ? "" : s.substr(sp + 1);
}

// Fills r from one line without its line feed. For "1.250 sent NAME some text" time becomes 1.25,
// kind sent, channel NAME and text "some text", while words holds the three words after the kind.
// On false r may be partly filled.
bool parse_line(const std::string& line, TRANSCRIPT_RECORD& r, std::string& why) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || sp1 == 0) {
        why = "no time and kind";
        return false;
    }
    char* end = nullptr;
    r.time = strtod(line.c_str(), &end);
    // strtod must stop exactly at the first blank; for 1.5x it stops one character early and the
    // line is refused.
    if (end != line.c_str() + sp1) {
        why = "bad time";
        return false;
    }
    std::string kind_rest = line.substr(sp1 + 1);
    std::string rest;
    split_first(kind_rest, r.kind, rest);
    if (r.kind.empty()) {
        why = "no kind";
        return false;
    }
    r.words = split_words(rest);
    if (r.kind == "sent" || r.kind == "seen" || r.kind == "unsent" || r.kind == "dropped") {
        std::string text;
        split_first(rest, r.channel, text);
        r.text = unescape_transcript_text(text);
    } else if (r.kind == "script" || r.kind == "unplayed") {
        std::string number, text;
        split_first(rest, number, text);
        r.number = atoi(number.c_str());
        r.text = unescape_transcript_text(text);
    } else if (r.kind == "file") {
        std::string text;
        split_first(rest, r.channel, text);
        r.text = unescape_transcript_text(text);
    } else {
        r.text = unescape_transcript_text(rest);
    }
    return true;
}

// A start, exit or marker record with too few words changes nothing here, yet the caller still
// keeps it in records. A later marker or file record of the same name replaces the earlier one.
void apply(const TRANSCRIPT_RECORD& r, CLIENT_TRANSCRIPT& t) {
    const std::vector<std::string>& w = r.words;
    if (r.kind == "start" && !w.empty()) {
        t.pid = static_cast<pid_t>(atoi(w[0].c_str()));
    } else if (r.kind == "start_failed") {
        t.start_failed = true;
    } else if (r.kind == "exit" && w.size() >= 2) {
        t.exited = true;
        // One of the two fields keeps its default: "code 3" leaves exit_signal at 0, and "signal
        // 9" leaves exit_code at -1.
        if (w[0] == "code") t.exit_code = atoi(w[1].c_str());
        if (w[0] == "signal") t.exit_signal = atoi(w[1].c_str());
    } else if (r.kind == "timeout") {
        t.timed_out = true;
    } else if (r.kind == "marker" && w.size() == 2) {
        t.markers[w[0]] = w[1] == "present";
    } else if (r.kind == "file") {
        t.files[r.channel] = r.text;
    } else if (r.kind == "end") {
        t.complete = true;
        t.sim_status = w.empty() ? -1 : atoi(w[0].c_str());
    }
}

}  // namespace

// Starts from an empty transcript, so nothing of an earlier parse remains in out. After a
// malformed line the records before it stay there.
bool parse_client_transcript(const std::string& text, CLIENT_TRANSCRIPT& out,
                             std::string* error) {
    out = CLIENT_TRANSCRIPT();
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // still being written
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        number++;
        TRANSCRIPT_RECORD r;
        std::string why;
        if (!parse_line(line, r, why)) {
            if (error) *error = "transcript line " + std::to_string(number) + ": " + why + ": " + line;
            return false;
        }
        apply(r, out);
        out.records.push_back(r);
    }
    return true;
}

bool read_client_transcript(const std::string& path, CLIENT_TRANSCRIPT& out,
                            std::string* error) {
    // read_text gives an empty string for a missing file, which would parse as a valid empty
    // transcript, so absence is tested first.
    if (!file_present(path)) {
        out = CLIENT_TRANSCRIPT();
        if (error) *error = "no transcript " + path;
        return false;
    }
    return parse_client_transcript(read_text(path), out, error);
}

std::vector<TRANSCRIPT_RECORD> CLIENT_TRANSCRIPT::all(const std::string& kind,
                                                      const std::string& channel) const {
    std::vector<TRANSCRIPT_RECORD> out;
    for (const TRANSCRIPT_RECORD& r : records) {
        if (r.kind == kind && (channel.empty() || r.channel == channel)) out.push_back(r);
    }
    return out;
}

std::vector<TRANSCRIPT_RECORD> CLIENT_TRANSCRIPT::sent(const std::string& channel) const {
    return all("sent", channel);
}

std::vector<TRANSCRIPT_RECORD> CLIENT_TRANSCRIPT::seen(const std::string& channel) const {
    return all("seen", channel);
}

// The pointer leads into records: it is valid while this transcript lives and its records do not
// change. Keep the result of transcript() in a variable before calling this on it.
const TRANSCRIPT_RECORD* CLIENT_TRANSCRIPT::first(const std::string& kind,
                                                  const std::string& channel,
                                                  const std::string& substring,
                                                  double after) const {
    for (const TRANSCRIPT_RECORD& r : records) {
        if (r.kind == kind && (channel.empty() || r.channel == channel) && r.time >= after &&
            r.text.find(substring) != std::string::npos) {
            return &r;
        }
    }
    return nullptr;
}

// A name the transcript does not mention counts as not present.
bool CLIENT_TRANSCRIPT::marker(const std::string& name) const {
    auto it = markers.find(name);
    return it != markers.end() && it->second;
}

// ---------------------------------------------------------------- running client_sim

CLIENT_SIM_RUN::CLIENT_SIM_RUN(const CLIENT_SIM_SETUP& s) : setup(s) {
    // transcript_file must be settled first, as the default output path is built from it: slot
    // /t/s gives /t/s/client_transcript.txt and then /t/s/client_transcript.txt.output.
    transcript_file = setup.transcript.empty() ? setup.slot + "/client_transcript.txt"
                                               : setup.transcript;
    output_file = setup.output.empty() ? transcript_file + ".output" : setup.output;
}

CLIENT_SIM_RUN::~CLIENT_SIM_RUN() { stop(); }

std::vector<std::string> CLIENT_SIM_RUN::command() const {
    std::vector<std::string> argv = {sim_bin("client_sim"), "--slot", setup.slot,
                                     "--transcript", transcript_file};
    char timeout[64];
    snprintf(timeout, sizeof(timeout), "%g", setup.timeout);
    argv.push_back("--timeout");
    argv.push_back(timeout);
    for (const std::string& s : setup.settings) {
        argv.push_back("--set");
        argv.push_back(s);
    }
    for (const std::string& l : setup.script) {
        argv.push_back("--at");
        argv.push_back(l);
    }
    argv.insert(argv.end(), setup.options.begin(), setup.options.end());
    if (setup.program.empty()) {
        argv.push_back("--prepare-only");
    } else {
        // Everything meant for client_sim has to stand before this separator; the program and its
        // own arguments follow it.
        argv.push_back("--");
        argv.insert(argv.end(), setup.program.begin(), setup.program.end());
    }
    return argv;
}

// May be called again once the earlier child was reaped, since pid is then -1.
bool CLIENT_SIM_RUN::start(std::string* error) {
    if (pid > 0) {
        if (error) *error = "client_sim is already running";
        return false;
    }
    std::vector<std::string> args = command();
    std::vector<char*> argv;
    // argv points into args, which must stay alive and unchanged until posix_spawn has returned;
    // envp depends on env_strings in the same way.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The environment with the setup's entries replacing those of the same name.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& add : setup.env) replaced |= add.substr(0, add.find('=')) == name;
        if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), setup.env.begin(), setup.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // client_sim creates the slot itself, but its output file may live there.
    std::string dir = output_file.substr(0, output_file.rfind('/'));
    // Makes each parent in turn: for /t/s first /t, then /t/s. The results are ignored because
    // mkdir also fails for a directory that already exists.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Follows the opening of stdout, so both streams share one file offset and do not overwrite
    // each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Takes argv[0] as a path, without a search on PATH, and returns the error number instead of
    // setting errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid = -1;
        if (error) *error = "can't start " + args[0] + ": " + strerror(rc);
        return false;
    }
    exit_status = -1;
    return true;
}

// Collects the child if it has ended; true means that no child is left to wait for. With block
// false, waitpid gives 0 while the child still runs. Clearing pid keeps later calls from
// signalling a process id that the system may have given to another process.
bool CLIENT_SIM_RUN::reap(bool block) {
    if (pid <= 0) return true;
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    // A child killed by a signal has no exit status and gives -1, as does a waitpid that failed.
    if (r == pid) exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid = -1;
    return true;
}

// Not a mere query: it reaps a child that has ended, after which status() holds its result.
bool CLIENT_SIM_RUN::running() { return !reap(false); }

bool CLIENT_SIM_RUN::wait(double bound) {
    return wait_until([this] { return reap(false); }, bound);
}

// Does nothing when the child was already reaped, so the destructor can call it after a normal
// end.
void CLIENT_SIM_RUN::stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait(5)) return;
    // The simulator did not finish: take its program down too.
    CLIENT_TRANSCRIPT t;
    read_client_transcript(transcript_file, t);
    // The negative id addresses the program's process group. The test for a positive id matters:
    // with pid still 0 the call would be kill(0), which signals the test's own group.
    if (t.pid > 0) kill(-t.pid, SIGKILL);
    kill(pid, SIGKILL);
    reap(true);
}

// Ignores read errors: a missing file gives an empty transcript, so conditions passed to wait_for
// must cope with one.
CLIENT_TRANSCRIPT CLIENT_SIM_RUN::transcript() const {
    CLIENT_TRANSCRIPT t;
    read_client_transcript(transcript_file, t);
    return t;
}

// Reads and parses the whole file anew at each poll. It does not watch the child, so if client_sim
// ends without meeting the condition, the wait still lasts until the bound.
bool CLIENT_SIM_RUN::wait_for(const std::function<bool(const CLIENT_TRANSCRIPT&)>& condition,
                              double bound) {
    return wait_until([&] { return condition(transcript()); }, bound);
}

std::string CLIENT_SIM_RUN::output() const { return read_text(output_file); }

bool run_client_sim(const CLIENT_SIM_SETUP& setup, CLIENT_TRANSCRIPT& out, std::string* error) {
    CLIENT_SIM_RUN run(setup);
    if (!run.start(error)) return false;
    // The bound leaves the simulator time to finish after its own limit: with the default timeout
    // of 20 it is 50 seconds.
    if (!run.wait(setup.timeout + 30)) {
        run.stop();
        if (error) *error = "client_sim did not end in time; output:\n" + run.output();
        return false;
    }
    // With --prepare-only no transcript is read; sim_status is taken from the exit status instead.
    if (setup.program.empty()) {
        out = CLIENT_TRANSCRIPT();
        out.sim_status = run.status();
        if (run.status() != 0 && error) *error = "client_sim failed:\n" + run.output();
        return run.status() == 0;
    }
    std::string why;
    if (!read_client_transcript(run.transcript_path(), out, &why)) {
        if (error) *error = why + "; client_sim said:\n" + run.output();
        return false;
    }
    // A simulator that ended otherwise than its transcript says (a sanitizer report, a crash)
    // is a failure of the simulator, not a result of the program under test.
    if (out.complete && run.status() != out.sim_status) {
        if (error) {
            *error = "client_sim ended with " + std::to_string(run.status()) +
                     " but its transcript says " + std::to_string(out.sim_status) + ":\n" +
                     run.output();
        }
        return false;
    }
    return true;
}

// A missing file gives no lines. A last line without a line feed is included, so a line still
// being written can match.
std::vector<std::string> slot_stderr_lines(const std::string& slot, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(slot + "/stderr.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

bool wait_for_stderr_line(const std::string& slot, const std::string& text, double bound) {
    return wait_until([&] { return !slot_stderr_lines(slot, text).empty(); }, bound);
}
