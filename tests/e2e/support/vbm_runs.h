// The VBoxManage runs a scenario made, as the simulator recorded them (sim-argv.log): one
// argument vector per run, "-q" left out, so tests compare exactly what reached the tool.
//
// A pattern is a vector compared word by word with the start of a run ("controlvm", vm,
// "pause" matches every pause of that VM); "*" in a pattern matches any one word.
#ifndef HAVREL_E2E_VBM_RUNS_H
#define HAVREL_E2E_VBM_RUNS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

typedef std::vector<std::string> VBM_RUN;

// Every run recorded in the VirtualBox home `home`, oldest first, without a leading "-q".
std::vector<VBM_RUN> vbm_runs_in(const std::string& home);

bool run_matches(const VBM_RUN& run, const VBM_RUN& pattern);
// Index of the first run at or after `from` that matches, or -1.
int find_run(const std::vector<VBM_RUN>& runs, const VBM_RUN& pattern, size_t from = 0);
int count_runs(const std::vector<VBM_RUN>& runs, const VBM_RUN& pattern);
// A "showvminfo <vm> --machinereadable" run: the registration check and every state poll.
bool is_state_poll(const VBM_RUN& run);

// The runs split where each run of the wrapper begins (its version query), for scenarios that
// start the wrapper more than once; runs before the first version query (the test's own set-up)
// are left out.
std::vector<std::vector<VBM_RUN>> runs_per_start(const std::vector<VBM_RUN>& runs);

// Succeeds when the patterns match runs in this order (other runs may come between); names
// the first pattern not found otherwise.
::testing::AssertionResult runs_in_order(const std::vector<VBM_RUN>& runs,
                                         const std::vector<VBM_RUN>& patterns);
// One run per line, each word in brackets, for failure messages.
std::string describe_runs(const std::vector<VBM_RUN>& runs);
std::string describe_run(const VBM_RUN& run);

#endif
