/*
 * Drives batches of testapp runs through one path: add builds a run's simulator setup without
 * starting it, start_all launches the runs, and finish_all waits and fills in the transcripts that
 * time_of and fraction_seen search. all_logged can be polled between starting and finishing, since
 * it reads the slots' logs and not the transcripts. The process helpers work from a file of
 * process ids instead and need no run object.
 */
#include "testapp_runs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "clock.h"

double TESTAPP_RUN::time_of(const std::string& kind, const std::string& channel,
                            const std::string& text, double after) const {
    const TRANSCRIPT_RECORD* rec = transcript.first(kind, channel, text, after);
    return rec ? rec->time : -1;
}

TESTAPP_RUN& TESTAPP_RUNS::add(const TEMP_DIR& dir, const std::string& name,
                               std::vector<std::string> args, std::vector<std::string> script,
                               std::vector<std::string> settings, std::vector<std::string> env,
                               double timeout) {
    // Each run is its own heap object, so the returned reference stays valid when later adds grow
    // the vector.
    runs.emplace_back(new TESTAPP_RUN);
    TESTAPP_RUN& r = *runs.back();
    r.name = name;
    r.slot = dir.file(name);
    CLIENT_SIM_SETUP s;
    s.slot = r.slot;
    args.insert(args.begin(), sim_bin("testapp"));
    s.program = args;
    s.script = script;
    s.settings = settings;
    s.env = env;
    s.timeout = timeout;
    r.sim.reset(new CLIENT_SIM_RUN(s));
    return r;
}

void TESTAPP_RUNS::start_all() {
    for (auto& r : runs) {
        std::string error;
        EXPECT_TRUE(r->sim->start(&error)) << r->name << ": " << error;
    }
}

void TESTAPP_RUNS::finish_all(double bound) {
    REAL_CLOCK clock;
    // One deadline is shared: with a bound of 10, a first run that takes 8 seconds leaves 2 for
    // the next.
    double deadline = clock.now() + bound;
    for (auto& r : runs) {
        // A run still going past the deadline gets a moment: the others had the same time.
        double left = std::max(deadline - clock.now(), 1.0);
        bool ended = wait_until([&] { return !r->sim->running(); }, left);
        r->transcript = r->sim->transcript();
        EXPECT_TRUE(ended) << r->name << " never ended\n" << dump(r->transcript);
        if (!ended) r->sim->stop();
        // Read again because the copy above, needed for the failure message, predates the stop.
        r->transcript = r->sim->transcript();
    }
}

bool TESTAPP_RUNS::all_logged(const std::string& text, double bound) {
    return wait_until(
        [&] {
            for (auto& r : runs) {
                if (slot_stderr_lines(r->slot, text).empty()) return false;
            }
            return true;
        },
        bound);
}

// Blank lines are skipped and a last line without a newline still counts: "12\n\n34" gives 12 and
// 34.
std::vector<int> pids_in(const std::string& path) {
    std::vector<int> pids;
    std::string text = read_text(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pids.push_back(atoi(text.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return pids;
}

void expect_listed_processes_end(const std::string& path, const std::string& who, size_t count) {
    std::vector<int> pids = pids_in(path);
    EXPECT_EQ(count, pids.size()) << who;
    for (int pid : pids) {
        // The 5 seconds apply to each process in turn, so three stuck ones take 15.
        bool gone = wait_until([&] { return process_gone(pid); }, 5);
        EXPECT_TRUE(gone) << who << ": process " << pid << " left in state " << process_state(pid);
        if (!gone) {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
        }
    }
}

// Returns -1 when no message in the window carries a fraction.
double fraction_seen(const CLIENT_TRANSCRIPT& t, double from, double to) {
    double best = -1;
    for (const TRANSCRIPT_RECORD& r : t.seen("app_status")) {
        double f;
        if (r.time < from || r.time >= to) continue;
        if (message_number(r.text, "fraction_done", f) && f > best) best = f;
    }
    return best;
}
