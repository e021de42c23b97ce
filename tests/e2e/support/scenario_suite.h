// A test suite whose scenarios all run at the same time, before its first test, while each
// test still checks one behaviour under its own name.
//
//   class ClientRequestsTest : public SCENARIO_SUITE<ClientRequestsTest> {
//   public:
//       static void prepare(HAVREL_SCENARIO& job) { ... }  // optional: common to all plans
//   };
//   const SCENARIO_PLAN<ClientRequestsTest> QUIT("quit", {[](HAVREL_SCENARIO& job) {
//       job.script = {"0 await stderr ...", "+1 quit"};
//   }});
//   TEST_F(ClientRequestsTest, QuitPowersTheVmOff) {
//       HAVREL_SCENARIO& job = scenario(QUIT);
//       const CLIENT_TRANSCRIPT& t = last_run(QUIT);
//       ...
//   }
//
// A plan is a list of steps, one per run of its scenario (SCENARIO_STEP, scenario_set.h): a
// scenario that runs the job twice, changing something between the runs, has two steps. Plans
// register themselves at static initialisation, so they must be namespace-scope objects of the
// test file (or made by a namespace-scope initialiser, for a table of cases). Every plan of the suite runs, whichever of its tests a filter selects. A failed
// test prints what its scenario's last run left. Main thread only.
#ifndef HAVREL_E2E_SCENARIO_SUITE_H
#define HAVREL_E2E_SCENARIO_SUITE_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "havrel_scenario.h"
#include "scenario_set.h"

template <class SUITE>
class SCENARIO_PLAN;

template <class SUITE>
class SCENARIO_SUITE : public ::testing::Test {
public:
    // Common preparation applied to every scenario before its plan's first step.
    static void prepare(HAVREL_SCENARIO&) {}

    static void SetUpTestSuite() {
        state().set = new SCENARIO_SET();
        std::vector<std::vector<SCENARIO_STEP>> steps;
        for (const SCENARIO_PLAN<SUITE>* plan : plans()) {
            state().index[plan->name] = state().set->size();
            HAVREL_SCENARIO& job = state().set->add(plan->name, plan->slot_name);
            SUITE::prepare(job);
            steps.push_back(plan->steps);
        }
        state().transcripts = state().set->run_steps(steps);
    }
    static void TearDownTestSuite() {
        delete state().set;
        state().set = nullptr;
        state().index.clear();
        state().transcripts.clear();
    }

    static std::vector<const SCENARIO_PLAN<SUITE>*>& plans() {
        static std::vector<const SCENARIO_PLAN<SUITE>*> list;
        return list;
    }

protected:
    // The scenario of a plan, after all its runs.
    HAVREL_SCENARIO& scenario(const SCENARIO_PLAN<SUITE>& plan) {
        checked = &plan;
        return (*state().set)[state().index.at(plan.name)];
    }
    // The transcripts of a plan's runs, one per step.
    const std::vector<CLIENT_TRANSCRIPT>& runs_of(const SCENARIO_PLAN<SUITE>& plan) {
        checked = &plan;
        return state().transcripts.at(state().index.at(plan.name));
    }
    const CLIENT_TRANSCRIPT& last_run(const SCENARIO_PLAN<SUITE>& plan) {
        return runs_of(plan).back();
    }
    // For tests that check several plans: runs `checks` on one plan's scenario and last run
    // with the plan's name traced, and prints what that run left if the checks failed.
    void check(const SCENARIO_PLAN<SUITE>& plan,
               const std::function<void(HAVREL_SCENARIO&, const CLIENT_TRANSCRIPT&)>& checks) {
        size_t i = state().index.at(plan.name);
        HAVREL_SCENARIO& job = (*state().set)[i];
        const CLIENT_TRANSCRIPT& t = state().transcripts.at(i).back();
        state().set->check(i, [&] { checks(job, t); });
    }

    void TearDown() override {
        if (HasFailure() && checked) {
            printf("---- %s\n%s\n", checked->name.c_str(), scenario(*checked).explain().c_str());
        }
    }

private:
    struct STATE {
        SCENARIO_SET* set = nullptr;
        std::map<std::string, size_t> index;
        std::vector<std::vector<CLIENT_TRANSCRIPT>> transcripts;
    };
    static STATE& state() {
        static STATE s;
        return s;
    }
    const SCENARIO_PLAN<SUITE>* checked = nullptr;
};

template <class SUITE>
class SCENARIO_PLAN {
public:
    // `slot` names the scenario's slot directory.
    SCENARIO_PLAN(const std::string& plan_name, const std::vector<SCENARIO_STEP>& plan_steps,
                  const std::string& slot = "slot")
        : name(plan_name), steps(plan_steps), slot_name(slot) {
        SUITE::plans().push_back(this);
    }
    SCENARIO_PLAN(const SCENARIO_PLAN&) = delete;
    SCENARIO_PLAN& operator=(const SCENARIO_PLAN&) = delete;

    const std::string name;
    const std::vector<SCENARIO_STEP> steps;
    const std::string slot_name;
};

#endif
