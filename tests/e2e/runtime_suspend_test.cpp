// ctest-cost: 30
// A suspended application of any kind resumes, quits, aborts and notices a lost client within
// seconds, and leaves no process stopped: testapp (sim/testapp), which acts directly as the
// runtime's defaults say, under the client simulator, its worker suspended while it owns a
// stream, a runtime lock or the heap (--work), or running under a fork-mode supervisor.
//
// Every run of a group is started at once and waited for with a bound; a run that does not
// end in time is reported with its transcript (it is then stopped).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_sim.h"
#include "test_support.h"
#include "testapp_runs.h"

namespace {

const char* const kinds[] = {"stdio", "stderr", "critical", "upload", "graphics", "helpers"};

const char* const STARTED = "0 await stderr testapp: started";

class RuntimeSuspend : public testing::Test {
protected:
    void SetUp() override {
        if (access(sim_bin("testapp").c_str(), X_OK) != 0) GTEST_SKIP() << "testapp is not built";
    }

    TESTAPP_RUN& add(const std::string& name, std::vector<std::string> args,
                     std::vector<std::string> script, std::vector<std::string> settings = {}) {
        // Long enough never to end by itself; busy all the time, so that a suspend finds the
        // worker inside what it owns.
        for (const char* a : {"--duration", "60", "--burn", "1"}) args.push_back(a);
        // One malloc arena: the worker and the timer thread share the heap's lock.
        return set.add(tmp, name, args, script, settings, {"MALLOC_ARENA_MAX=1"});
    }
    void start_all() { set.start_all(); }
    void finish_all(double bound) { set.finish_all(bound); }
    void expect_helpers_ended(const TESTAPP_RUN& r) {
        expect_listed_processes_end(r.slot + "/helpers", r.name, 2);
    }

    TEMP_DIR tmp;
    TESTAPP_RUNS set;
    std::vector<std::unique_ptr<TESTAPP_RUN>>& runs = set.runs;
};

TEST_F(RuntimeSuspend, EveryKindOfWorkerResumesAgainAndQuitsWhileSuspended) {
    std::vector<std::string> script = {STARTED};
    // Three rounds: a worker is stopped where it happens to be, so the rounds catch it inside
    // what it owns. The upload results come while it is suspended.
    for (int i = 0; i < 3; i++) {
        for (const char* line : {"+0.3 suspend", "+0.2 upload_file_status", "+0.3 resume"}) {
            script.push_back(line);
        }
    }
    for (const char* line : {"+2.5 suspend", "+0.3 quit"}) script.push_back(line);
    for (const char* kind : kinds) add(kind, {"--work", kind}, script);
    start_all();
    finish_all(30);
    for (auto& r : runs) {
        const CLIENT_TRANSCRIPT& t = r->transcript;
        SCOPED_TRACE(r->name + "\n" + dump(t));
        EXPECT_EQ(0, t.exit_code);
        EXPECT_FALSE(t.marker("zelto_lockfile"));
        double last_resume = -1;
        for (const TRANSCRIPT_RECORD& rec : t.sent("control_request")) {
            if (rec.text == "<resume/>") last_resume = rec.time;
        }
        double quit = r->time_of("sent", "control_request", "<quit/>");
        double exit_time = r->exit_time();
        ASSERT_GT(last_resume, 0);
        ASSERT_GT(quit, 0);
        // The worker ran again after the last resume: its progress moved on.
        EXPECT_GT(fraction_seen(t, last_resume + 0.5, quit), fraction_seen(t, 0, last_resume));
        EXPECT_GT(exit_time, quit);
        EXPECT_LT(exit_time, quit + 5);
        if (r->name == "helpers") expect_helpers_ended(*r);
    }
}

TEST_F(RuntimeSuspend, EveryKindOfWorkerAbortsWhileSuspended) {
    std::vector<std::string> script = {STARTED, "+0.3 suspend", "+0.3 upload_file_status",
                                       "+0.7 abort"};
    for (const char* kind : kinds) add(kind, {"--work", kind}, script);
    start_all();
    finish_all(20);
    for (auto& r : runs) {
        const CLIENT_TRANSCRIPT& t = r->transcript;
        SCOPED_TRACE(r->name + "\n" + dump(t));
        EXPECT_EQ(194, t.exit_code);
        double abort_time = r->time_of("sent", "control_request", "<abort/>");
        double exit_time = r->exit_time();
        ASSERT_GT(abort_time, 0);
        EXPECT_LT(exit_time, abort_time + 5);
        if (r->name == "helpers") expect_helpers_ended(*r);
    }
}

TEST_F(RuntimeSuspend, EveryKindOfWorkerNoticesTheClientIsGoneWhileSuspended) {
    // The client's process: the runtime probes it every ten seconds.
    pid_t client = fork();
    if (client == 0) {
        for (;;) pause();
    }
    ASSERT_GT(client, 0);
    std::vector<std::string> script = {STARTED, "+0.3 suspend", "+0.3 upload_file_status"};
    std::vector<std::string> settings = {"client_pid=" + std::to_string(client)};
    for (const char* kind : kinds) add(kind, {"--work", kind}, script, settings);
    start_all();
    bool all_suspended = wait_until(
        [&] {
            for (auto& r : runs) {
                CLIENT_TRANSCRIPT t = r->sim->transcript();
                if (!t.first("sent", "trickle_down", "<upload_file_status/>")) return false;
            }
            return true;
        },
        15);
    EXPECT_TRUE(all_suspended);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    finish_all(30);
    for (auto& r : runs) {
        const CLIENT_TRANSCRIPT& t = r->transcript;
        SCOPED_TRACE(r->name + "\n" + dump(t));
        EXPECT_EQ(0, t.exit_code);
        EXPECT_EQ(1u, slot_stderr_lines(r->slot, "ZELTO client no longer exists - exiting").size());
        EXPECT_FALSE(t.marker("zelto_lockfile"));
        if (r->name == "helpers") expect_helpers_ended(*r);
    }
}

TEST_F(RuntimeSuspend, FinishJustAfterASuspendStillCompletes) {
    TESTAPP_RUN& r = add("finish", {"--work", "finish-on-suspend"},
                 {STARTED, "+0.3 suspend", "+10 resume"});
    start_all();
    finish_all(20);
    const CLIENT_TRANSCRIPT& t = r.transcript;
    SCOPED_TRACE(dump(t));
    EXPECT_EQ(0, t.exit_code);
    EXPECT_TRUE(t.marker("zelto_finish_called"));
    EXPECT_FALSE(t.marker("zelto_lockfile"));
    double suspend = r.time_of("sent", "control_request", "<suspend/>");
    double exit_time = r.exit_time();
    ASSERT_GT(suspend, 0);
    // Ended by its finish (two seconds of it), not by the resume.
    EXPECT_LT(exit_time, suspend + 5);
}

TEST_F(RuntimeSuspend, ForkedWorkerIsStoppedResumedAndEndsWithItsSupervisor) {
    TESTAPP_RUN& quit = add("fork_quit", {"--fork", "yes"},
                    {STARTED, "+0.3 suspend", "+1 resume", "+1 quit"});
    TESTAPP_RUN& killed = add("fork_killed", {"--fork", "yes"}, {STARTED});
    start_all();
    auto worker_of = [&](TESTAPP_RUN& r) {
        int pid = 0;
        wait_until(
            [&] {
                std::vector<int> pids = pids_in(r.slot + "/worker_pid");
                pid = pids.empty() ? 0 : pids[0];
                return pid > 0;
            },
            10);
        return pid;
    };
    int quit_worker = worker_of(quit);
    int killed_worker = worker_of(killed);
    ASSERT_GT(quit_worker, 0);
    ASSERT_GT(killed_worker, 0);
    EXPECT_TRUE(wait_until([&] { return process_state(quit_worker) == 'T'; }, 10));
    EXPECT_TRUE(wait_until([&] { return process_state(quit_worker) != 'T'; }, 10));

    // The client kills the job's own process only; its worker must not compute on.
    int supervisor = 0;
    ASSERT_TRUE(wait_until([&] { return (supervisor = killed.sim->transcript().pid) > 0; }, 5));
    EXPECT_NE(supervisor, killed_worker);
    kill(supervisor, SIGKILL);
    finish_all(15);
    EXPECT_EQ(0, quit.transcript.exit_code) << dump(quit.transcript);
    EXPECT_EQ(SIGKILL, killed.transcript.exit_signal) << dump(killed.transcript);
    for (int pid : {quit_worker, killed_worker}) {
        bool gone = wait_until([&] { return process_gone(pid); }, 5);
        EXPECT_TRUE(gone) << "worker " << pid << " in state " << process_state(pid);
        if (!gone) kill(pid, SIGKILL);
    }
}

}  // namespace
