/*
 * Drives the runs of several scenarios from one thread by polling them. Each scenario has at most
 * one run going; when it ends, its transcript is collected and that scenario's next step is
 * launched, without waiting for the others. Scenarios are held by pointer, so references from
 * add() stay valid as more are added.
 */
#include "scenario_set.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "clock.h"

SCENARIO_SET::~SCENARIO_SET() {
    // Testing before decrementing keeps the unsigned index from wrapping, also for an empty set.
    for (size_t i = jobs.size(); i-- > 0;) delete jobs[i];
}

HAVREL_SCENARIO& SCENARIO_SET::add(const std::string& name, const std::string& slot_name) {
    jobs.push_back(new HAVREL_SCENARIO(slot_name));
    names.push_back(name);
    return *jobs.back();
}

std::vector<std::vector<CLIENT_TRANSCRIPT>> SCENARIO_SET::run_steps(
    const std::vector<std::vector<SCENARIO_STEP>>& steps) {
    std::vector<std::vector<CLIENT_TRANSCRIPT>> transcripts(jobs.size());
    std::vector<size_t> next(jobs.size(), 0);
    std::vector<double> deadline(jobs.size(), 0);
    auto launch = [&](size_t i) {
        if (i >= steps.size() || next[i] >= steps[i].size()) return false;
        // The step must come before start(), which copies the fields, and before the deadline,
        // since it may change the timeout. A timeout of 60 gives 90 seconds.
        steps[i][next[i]++](*jobs[i]);
        jobs[i]->start();
        deadline[i] = process_clock().now() + jobs[i]->timeout + 30;
        return true;
    };
    std::vector<bool> running(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) running[i] = launch(i);
    for (;;) {
        bool any = false;
        for (size_t i = 0; i < jobs.size(); i++) {
            if (!running[i]) continue;
            // Past its bound a run is stopped and reported by finish_started.
            if (jobs[i]->run_in_progress() && process_clock().now() < deadline[i]) {
                any = true;
                continue;
            }
            // The run has ended or is overdue here, so a bound of 0 keeps it from holding up the
            // others.
            transcripts[i].push_back(jobs[i]->finish_started(0));
            running[i] = launch(i);
            any |= running[i];
        }
        if (!any) break;
        process_clock().nap(0.05);
    }
    return transcripts;
}

void SCENARIO_SET::check(size_t i, const std::function<void()>& checks) {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    // Only results added after this count are looked at, so an earlier scenario's failure does not
    // print this one's output.
    int before = result->total_part_count();
    {
        SCOPED_TRACE(names[i]);
        checks();
    }
    bool failed = false;
    for (int k = before; k < result->total_part_count(); k++) {
        failed |= result->GetTestPartResult(k).failed();
    }
    if (failed) printf("---- %s\n%s\n", names[i].c_str(), jobs[i]->explain().c_str());
}
