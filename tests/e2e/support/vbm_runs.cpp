/*
 * Reads the simulator's argument log into vectors of words and searches them. vbm_runs_in()
 * produces the list that the other functions work on; run_matches() is the one pattern test, which
 * find_run() and count_runs() apply run by run and runs_in_order() reaches through find_run().
 * Nothing is cached, so a list shows the log as it was when read.
 */
#include "vbm_runs.h"

#include "sim_home.h"
#include "test_support.h"

std::vector<VBM_RUN> vbm_runs_in(const std::string& home) {
    std::vector<VBM_RUN> runs = parse_argv_log(read_text(home + "/sim-argv.log"));
    for (VBM_RUN& r : runs) {
        // A log line with an empty list gives an empty vector, so r[0] needs the check before it.
        if (!r.empty() && r[0] == "-q") r.erase(r.begin());
    }
    return runs;
}

bool run_matches(const VBM_RUN& run, const VBM_RUN& pattern) {
    // A pattern may be shorter than the run but not longer: {"controlvm", "*"} matches
    // {"controlvm", "vm1", "pause"} but not {"controlvm"}.
    if (run.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] != "*" && pattern[i] != run[i]) return false;
    }
    return true;
}

int find_run(const std::vector<VBM_RUN>& runs, const VBM_RUN& pattern, size_t from) {
    for (size_t i = from; i < runs.size(); i++) {
        if (run_matches(runs[i], pattern)) return static_cast<int>(i);
    }
    return -1;
}

int count_runs(const std::vector<VBM_RUN>& runs, const VBM_RUN& pattern) {
    int n = 0;
    for (const VBM_RUN& r : runs) n += run_matches(r, pattern);
    return n;
}

bool is_state_poll(const VBM_RUN& run) {
    return run.size() == 3 && run[0] == "showvminfo" && run[2] == "--machinereadable";
}

std::vector<std::vector<VBM_RUN>> runs_per_start(const std::vector<VBM_RUN>& runs) {
    std::vector<std::vector<VBM_RUN>> starts;
    for (const VBM_RUN& r : runs) {
        if (r == VBM_RUN{"--version"}) starts.emplace_back();
        if (!starts.empty()) starts.back().push_back(r);
    }
    return starts;
}

std::string describe_run(const VBM_RUN& run) {
    std::string text;
    for (const std::string& w : run) text += "[" + w + "]";
    return text;
}

std::string describe_runs(const std::vector<VBM_RUN>& runs) {
    std::string text;
    for (const VBM_RUN& r : runs) text += describe_run(r) + "\n";
    return text;
}

::testing::AssertionResult runs_in_order(const std::vector<VBM_RUN>& runs,
                                         const std::vector<VBM_RUN>& patterns) {
    size_t from = 0;
    for (const VBM_RUN& p : patterns) {
        int at = find_run(runs, p, from);
        if (at < 0) {
            return ::testing::AssertionFailure()
                   << "no run " << describe_run(p) << " after run " << from << " of:\n"
                   << describe_runs(runs);
        }
        // The search resumes behind the match, so two equal patterns need two separate runs.
        from = static_cast<size_t>(at) + 1;
    }
    return ::testing::AssertionSuccess();
}
