// Several scenarios whose runs go at the same time: scenarios that each spend their seconds
// waiting on the simulated platform, so that together they take as long as the slowest one
// rather than the sum of them all.
//
// Each scenario keeps its own slot and VirtualBox home (havrel_scenario.h), so the runs do not
// meet. Main thread only.
#ifndef HAVREL_E2E_SCENARIO_SET_H
#define HAVREL_E2E_SCENARIO_SET_H

#include <functional>
#include <string>
#include <vector>

#include "havrel_scenario.h"

// Prepares one run of a scenario (its job files, faults, script...), or acts between runs.
typedef std::function<void(HAVREL_SCENARIO&)> SCENARIO_STEP;

class SCENARIO_SET {
public:
    SCENARIO_SET() {}
    // Scenarios go in the reverse order of their making: each puts back the environment it
    // found.
    ~SCENARIO_SET();
    SCENARIO_SET(const SCENARIO_SET&) = delete;
    SCENARIO_SET& operator=(const SCENARIO_SET&) = delete;

    // A new scenario, named for failure messages, with its slot directory named `slot_name`.
    HAVREL_SCENARIO& add(const std::string& name, const std::string& slot_name = "slot");
    size_t size() const { return jobs.size(); }
    HAVREL_SCENARIO& operator[](size_t i) { return *jobs[i]; }
    const std::string& name(size_t i) const { return names[i]; }

    // Scenario i makes one run per step of steps[i], in order: the step prepares the run, the
    // run follows as soon as the previous run of that scenario has ended. All scenarios go at
    // once; each run is bounded by its scenario's timeout and 30 seconds more. The
    // transcripts, per scenario and run.
    std::vector<std::vector<CLIENT_TRANSCRIPT>> run_steps(
        const std::vector<std::vector<SCENARIO_STEP>>& steps);
    // Runs the checks of scenario i with its name traced; when they failed, prints what its
    // last run left.
    void check(size_t i, const std::function<void()>& checks);

private:
    std::vector<HAVREL_SCENARIO*> jobs;
    std::vector<std::string> names;
};

#endif
