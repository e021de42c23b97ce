// testapp (sim/testapp) under the client simulator, several runs at once: each run has a slot
// of its own, all start together and are waited for with one bound, and a run that does not
// end in time is reported with its transcript (it is then stopped). Also what the runtime's
// suites look at afterwards: process states, helper processes, progress the client saw.
// Main thread only.
#ifndef HAVREL_E2E_TESTAPP_RUNS_H
#define HAVREL_E2E_TESTAPP_RUNS_H

#include <memory>
#include <string>
#include <vector>

#include "client_sim.h"
#include "test_support.h"

struct TESTAPP_RUN {
    std::string name;
    std::string slot;
    std::unique_ptr<CLIENT_SIM_RUN> sim;
    CLIENT_TRANSCRIPT transcript;  // read by finish_all

    // The time of the first transcript record that matches, or -1.
    double time_of(const std::string& kind, const std::string& channel = "",
                   const std::string& text = "", double after = -1) const;
    // When the program ended (its "exit" record), or -1.
    double exit_time() const { return time_of("exit"); }
};

class TESTAPP_RUNS {
public:
    // A run of testapp with `args` in a slot named `name` under `dir`; the simulator bounds
    // the run at `timeout` seconds.
    TESTAPP_RUN& add(const TEMP_DIR& dir, const std::string& name, std::vector<std::string> args,
                     std::vector<std::string> script, std::vector<std::string> settings = {},
                     std::vector<std::string> env = {}, double timeout = 40);
    // Starts every run (a failure to start is a test failure).
    void start_all();
    // Waits for every run, all within `bound` seconds from now, and reads the transcripts.
    void finish_all(double bound);
    // Whether every run has logged `text` in its stderr.txt (polled up to `bound` seconds).
    bool all_logged(const std::string& text, double bound);

    std::vector<std::unique_ptr<TESTAPP_RUN>> runs;
};

// The transcript, one line per record, for failure messages.
inline std::string dump(const CLIENT_TRANSCRIPT& t) { return transcript_text(t); }
// The process ids listed one a line in a file.
std::vector<int> pids_in(const std::string& path);
// Expects `count` processes listed in `path` (by the run named `who`) and each of them to end
// within 5 seconds; one that does not is killed.
void expect_listed_processes_end(const std::string& path, const std::string& who, size_t count);
// The largest fraction_done the client saw in [from, to).
double fraction_seen(const CLIENT_TRANSCRIPT& t, double from, double to);

#endif
