#include "scenario_set.h"

#include <gtest/gtest.h>
#include <stdio.h>

SCENARIO_SET::~SCENARIO_SET() {
    for (size_t i = jobs.size(); i-- > 0;) delete jobs[i];
}

HAVREL_SCENARIO& SCENARIO_SET::add(const std::string& name) {
    jobs.push_back(new HAVREL_SCENARIO());
    names.push_back(name);
    return *jobs.back();
}

std::vector<CLIENT_TRANSCRIPT> SCENARIO_SET::run_all() {
    for (HAVREL_SCENARIO* job : jobs) job->start();
    std::vector<CLIENT_TRANSCRIPT> transcripts;
    for (HAVREL_SCENARIO* job : jobs) transcripts.push_back(job->finish_started(job->timeout + 30));
    return transcripts;
}

void SCENARIO_SET::check(size_t i, const std::function<void()>& checks) {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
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
