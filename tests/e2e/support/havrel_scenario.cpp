/*
 * Runs the program under test against a simulated client in a private slot and checks each run as
 * it ends. setup() turns the scenario's fields into the client's settings, and run() or the pair
 * start() and finish_started() carry them out. Both ways note the log's size before the run, and
 * afterwards check the summary line and look for sanitizer reports, recording what they find as
 * test failures. The remaining methods read the slot's log, /proc and the simulated VirtualBox
 * home to show what the run did.
 */
#include "havrel_scenario.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "md5_file.h"

const char* const AWAIT_FIRST_PASS = "0 await stderr Checkpoint Interval is now";

std::string vm_name_for(const std::string& result_name) {
    // The name depends on the result name alone, so a test can work it out without asking the run.
    // It has 22 characters: 6 of prefix and 16 of the digest.
    return "zelto_" + md5_string(result_name).substr(0, 16);
}

// The slot is a subdirectory of tmp, while the simulated home uses tmp itself. Both are built from
// tmp, so tmp has to be initialised before them.
HAVREL_SCENARIO::HAVREL_SCENARIO(const std::string& slot_name)
    : slot_dir(tmp.file(slot_name)), sim(tmp.path()) {
    mkdir(slot_dir.c_str(), 0755);
}

namespace {
// Base name of the sanitizer report files in the scenario's directory.
const char* const SANITIZER_REPORT = "sanitizer-report";
}  // namespace

HAVREL_SCENARIO::~HAVREL_SCENARIO() {
    // The background run goes first, so that the reports are looked for after it. The members
    // outlive this body, so the directory is still there to be searched.
    delete background;
    check_sanitizer_reports();
    // ~SIM_HOME kills the VM processes that are still alive.
}

// Called after each run and once more on destruction. reports_seen and stderr_checked remember
// what was already handled, so the same report does not fail the test twice.
void HAVREL_SCENARIO::check_sanitizer_reports() {
    DIR* d = opendir(tmp.path().c_str());
    if (!d) return;
    std::vector<std::string> found;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Only the beginning is compared, because the names end in a process id.
        if (name.compare(0, strlen(SANITIZER_REPORT), SANITIZER_REPORT) == 0) found.push_back(name);
    }
    closedir(d);
    // readdir gives no particular order; sorting keeps the output the same from run to run.
    std::sort(found.begin(), found.end());
    for (const std::string& name : found) {
        if (std::find(reports_seen.begin(), reports_seen.end(), name) != reports_seen.end()) continue;
        reports_seen.push_back(name);
        std::string report = read_text(tmp.file(name));
        // A report is a few kilobytes; a runaway one is cut rather than flooding the output.
        if (report.size() > 65536) report = report.substr(0, 65536) + "\n[... cut]\n";
        fprintf(stderr, "==== sanitizer report %s ====\n%s==== end of report ====\n", name.c_str(),
                report.c_str());
        ADD_FAILURE() << "sanitizer report from a program of the run: " << name;
    }
    // Reports that ignore the log path (UndefinedBehaviorSanitizer's, with GCC) go to standard
    // error, which for havrel is the slot's stderr.txt.
    std::string log = file_present(slot_file("stderr.txt")) ? read_text(slot_file("stderr.txt")) : "";
    if (log.size() < stderr_checked) stderr_checked = 0;  // a new file
    size_t first = std::string::npos;
    for (const char* marker : {"runtime error:", "==ERROR: ", "WARNING: ThreadSanitizer"}) {
        size_t at = log.find(marker, stderr_checked);
        // npos is the largest size_t, so a marker that is not found never lowers first, and the
        // earliest of those found wins.
        if (at < first) first = at;
    }
    // Moved on before the return below, so that text without a report is not searched again
    // either.
    stderr_checked = log.size();
    if (first == std::string::npos) return;
    // Goes back to the start of the line, because the source position stands before "runtime
    // error:". With no newline before it the report starts at 0.
    size_t line = log.rfind('\n', first);
    std::string report = log.substr(line == std::string::npos ? 0 : line + 1, 65536);
    fprintf(stderr, "==== sanitizer report in stderr.txt ====\n%s\n==== end of report ====\n",
            report.c_str());
    ADD_FAILURE() << "sanitizer report in the slot's stderr.txt";
}

void HAVREL_SCENARIO::write_job(const std::vector<std::string>& elements) const {
    std::string text = "<vbox_job>\n";
    // Elements go in as they are, without escaping, so a caller can write any markup, even a
    // malformed job.
    for (const std::string& e : elements) text += "  " + e + "\n";
    text += "</vbox_job>\n";
    write_text(slot_file("vbox_job.xml"), text);
}

void HAVREL_SCENARIO::write_guest(const std::vector<std::string>& lines,
                                  const std::string& image) const {
    write_guest_script(slot_file(image), lines);
}

void HAVREL_SCENARIO::write_checkpoint(const std::string& line) const {
    write_text(slot_file("vbox_checkpoint.txt"), line + "\n");
}

CLIENT_SIM_SETUP HAVREL_SCENARIO::setup() const {
    CLIENT_SIM_SETUP s;
    s.slot = slot_dir;
    // The launcher, if there is one, comes before the program and receives it as an argument. An
    // empty launcher starts the program directly.
    s.program = launcher;
    s.program.push_back(HAVREL_BIN);
    s.program.insert(s.program.end(), args.begin(), args.end());
    s.script = script;
    s.settings = {"result_name=" + result_name};
    s.settings.insert(s.settings.end(), settings.begin(), settings.end());
    s.options = client_options;
    s.timeout = timeout;
    s.env = {"VBOX_USER_HOME=" + home(), sim_path_env(),
             std::string("SIM_TRANSITION_SECONDS=") + SIM_TRANSITION, "HOME=" + tmp.path()};
    s.env.insert(s.env.end(), env.begin(), env.end());
    // In a sanitized build every program of the run writes its reports next to the slot, where
    // check_sanitizer_reports finds them (the name gets the process id appended).
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* old = getenv(var);
        // Options already set by the caller are kept. Sanitizer options are separated by colons,
        // so "a=1" becomes "a=1:log_path=...".
        std::string value = old && *old ? std::string(old) + ":" : std::string();
        s.env.push_back(std::string(var) + "=" + value + "log_path=" + tmp.file(SANITIZER_REPORT));
    }
    // Outside the slot: nothing of the test's own should sit among the job's files.
    s.transcript = tmp.file("client_transcript.txt");
    return s;
}

std::string HAVREL_SCENARIO::client_output() const {
    // The path must match the transcript path given in setup(), to which ".output" is added.
    return read_text(tmp.file("client_transcript.txt") + ".output");
}

std::vector<int> HAVREL_SCENARIO::vboxmanage_processes() const {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        // atoi gives 0 for entries of /proc that are not processes, such as "meminfo", and the
        // test below drops them.
        int pid = atoi(e->d_name);
        if (pid <= 0 || !process_alive(pid)) continue;
        std::string proc = "/proc/" + std::string(e->d_name);
        std::string cmdline = read_text(proc + "/cmdline");
        std::string environ_text = read_text(proc + "/environ");
        if (cmdline.find("VBoxManage") != std::string::npos &&
            environ_text.find("VBOX_USER_HOME=" + home() + '\0') != std::string::npos) {
            pids.push_back(pid);
        }
    }
    closedir(d);
    return pids;
}

// Has to run before the client starts: the size taken here separates this run's log lines from
// those of earlier runs in the same slot.
void HAVREL_SCENARIO::note_run_start() {
    log_size_before = stderr_text().size();
    summary.clear();
}

void HAVREL_SCENARIO::check_summary(const CLIENT_TRANSCRIPT& t) {
    // A run that was killed had no chance to write its summary, so none is demanded.
    if (!t.exited || t.exit_signal) return;
    std::string log = stderr_text();
    // A log that was archived in between starts afresh.
    std::string part = log.size() >= log_size_before ? log.substr(log_size_before) : log;
    static const std::regex line_format(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): (Ending: [a-z][a-z-]*[a-z] "
        "\\(status (-?\\d+), elapsed \\d+ s, CPU \\d+ s, checkpoints \\d+\\))$");
    std::istringstream in(part);
    std::string line;
    int found = 0;
    size_t at = std::string::npos, offset = 0;
    // The process id picks out this run's own line, since another instance may write to the same
    // log.
    const std::string own = " (" + std::to_string(t.pid) + "): Ending: ";
    while (std::getline(in, line)) {
        if (line.find(own) != std::string::npos) {
            found++;
            std::smatch m;
            if (!std::regex_match(line, m, line_format)) {
                ADD_FAILURE() << "malformed summary line: " << line;
            } else {
                // Stored before the status is compared, so the class can still be checked after a
                // mismatch.
                summary = m[1];
                // An exit status carries only the low 8 bits: a logged -1 matches 255, and 256
                // matches 0.
                if ((std::stoi(m[2]) & 0xff) != t.exit_code) {
                    ADD_FAILURE() << "summary status " << m[2] << ", exit status " << t.exit_code;
                }
            }
            at = offset;
        }
        // getline drops the newline, hence the extra 1. It keeps offset a position in part that
        // can be compared with the result of find below.
        offset += line.size() + 1;
    }
    if (!expect_summary) {
        if (found) ADD_FAILURE() << "the run logged " << found << " summary lines, not none";
        return;
    }
    if (found != 1) {
        ADD_FAILURE() << "the run logged " << found << " summary lines, not one";
        return;
    }
    size_t finish = part.find("called zelto_finish(");
    // The order matters only when a finish was logged; a run that ended without one passes here.
    if (finish != std::string::npos && finish < at) {
        ADD_FAILURE() << "the summary line comes after the runtime's finish";
    }
}

CLIENT_TRANSCRIPT HAVREL_SCENARIO::run() {
    CLIENT_TRANSCRIPT t;
    std::string error;
    note_run_start();
    if (!run_client_sim(setup(), t, &error)) ADD_FAILURE() << error;
    check_summary(t);
    // Kept even when the run failed, so that the output after a failure has something to show.
    last_transcript = t;
    check_sanitizer_reports();
    return t;
}

// The scenario owns the returned object, which lives until the next start() or the scenario's end.
// The summary is checked only by finish_started(), so a test that leaves that call out does not
// check it.
CLIENT_SIM_RUN* HAVREL_SCENARIO::start() {
    note_run_start();
    delete background;
    background = new CLIENT_SIM_RUN(setup());
    std::string error;
    if (!background->start(&error)) ADD_FAILURE() << error;
    return background;
}

CLIENT_TRANSCRIPT HAVREL_SCENARIO::finish_started(double bound) {
    CLIENT_TRANSCRIPT t;
    if (!background) {
        ADD_FAILURE() << "no run was started";
        return t;
    }
    if (!background->wait(bound)) {
        ADD_FAILURE() << "the run did not end within " << bound << " s";
        // A run that overstays is stopped rather than abandoned, so its transcript can still be
        // read and checked.
        background->stop();
    }
    t = background->transcript();
    if (!t.complete) ADD_FAILURE() << "incomplete transcript";
    check_summary(t);
    last_transcript = t;
    check_sanitizer_reports();
    return t;
}

std::vector<std::string> HAVREL_SCENARIO::logged(const std::string& text) const {
    return slot_stderr_lines(slot_dir, text);
}

// Line numbers count from 0, and -1 means not found. Passing the previous hit plus 1 as from finds
// the next one, which lets a test check the order of events.
int HAVREL_SCENARIO::log_line(const std::string& text, int from) const {
    std::istringstream in(stderr_text());
    std::string line;
    for (int i = 0; std::getline(in, line); i++) {
        if (i >= from && line.find(text) != std::string::npos) return i;
    }
    return -1;
}

int HAVREL_SCENARIO::started_vm_pid() const {
    const std::string mark = "Successfully started VM. (PID = '";
    std::vector<std::string> lines = logged(mark);
    if (lines.empty()) return 0;
    // The slot's log may hold several starts, so the last one counts. atoi stops at the quote that
    // closes the number.
    return atoi(lines.back().c_str() + lines.back().find(mark) + mark.size());
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or a ")", so the last
    // one is taken. The state letter comes two characters later: in "12 (a) b) S" it is the S. Z
    // is a zombie, which counts as dead.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

VBM_RESULT HAVREL_SCENARIO::vbm(const std::vector<std::string>& args) const {
    // The tool takes its home from the environment; another scenario alive beside this one
    // may have pointed it elsewhere. The test process is single-threaded, so the switch is
    // seen by nothing but this run.
    const char* old = getenv("VBOX_USER_HOME");
    // Copied at once, because the pointer from getenv may not survive the setenv below.
    std::string saved = old ? old : "";
    setenv("VBOX_USER_HOME", home().c_str(), 1);
    // The leading :: calls the free function; without it this method would call itself.
    VBM_RESULT r = ::vbm(args);
    // An unset variable is removed again rather than left empty, as the two are not the same to a
    // program that reads it.
    if (old) {
        setenv("VBOX_USER_HOME", saved.c_str(), 1);
    } else {
        unsetenv("VBOX_USER_HOME");
    }
    return r;
}

std::string HAVREL_SCENARIO::vm_state() const {
    std::string out = vbm({"showvminfo", vm_name(), "--machinereadable"}).output;
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "";
    // 9 is the length of VMState=" with its quote, so at now stands on the first letter of the
    // state.
    at += 9;
    return out.substr(at, out.find('"', at) - at);
}

bool HAVREL_SCENARIO::vm_registered() const {
    VBM_RESULT r = vbm({"showvminfo", vm_name(), "--machinereadable"});
    // Both tests are needed: an output that failed for some other reason lacks the error code, but
    // it lacks the VM's name line too.
    return r.output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           r.output.find("name=\"" + vm_name() + "\"") != std::string::npos;
}

std::string HAVREL_SCENARIO::explain(const CLIENT_TRANSCRIPT& t) const {
    std::string text = "---- transcript\n";
    for (const TRANSCRIPT_RECORD& r : t.records) {
        char head[64];
        snprintf(head, sizeof(head), "%.3f %s ", r.time, r.kind.c_str());
        std::string body = r.channel.empty() ? r.text : r.channel + " " + r.text;
        if (body.size() > 300) body = body.substr(0, 300) + "...";
        text += head + body + "\n";
    }
    std::vector<VBM_RUN> all = runs();
    std::vector<VBM_RUN> shown;
    for (const VBM_RUN& r : all) {
        // State polls would bury the few commands that changed something.
        if (!is_state_poll(r)) shown.push_back(r);
    }
    text += "---- VBoxManage runs (state polls left out)\n" + describe_runs(shown);
    std::string log = stderr_text();
    // The end of the log is kept rather than its beginning, since a failure usually shows in the
    // last lines.
    if (log.size() > 12000) log = "...\n" + log.substr(log.size() - 12000);
    text += "---- stderr.txt\n" + log;
    return text;
}

std::vector<double> message_numbers(const CLIENT_TRANSCRIPT& t, const std::string& channel,
                                    const std::string& element) {
    std::vector<double> values;
    for (const TRANSCRIPT_RECORD& r : t.seen(channel)) {
        double v;
        // Messages without the element are skipped, so the result can be shorter than the list of
        // messages and its indexes need not agree with theirs.
        if (message_number(r.text, element, v)) values.push_back(v);
    }
    return values;
}

// The result is null when no such script line fired, so callers test it before they read the time.
const TRANSCRIPT_RECORD* fired(const CLIENT_TRANSCRIPT& t, const std::string& text) {
    return t.first("script", "", text);
}

void HAVREL_TEST::TearDown() {
    // TearDown runs before the fixture is destroyed, so the slot's files can still be read. A
    // failure that is found only in the scenario's destructor comes too late for this output.
    if (HasFailure()) printf("%s\n", job.explain().c_str());
}
