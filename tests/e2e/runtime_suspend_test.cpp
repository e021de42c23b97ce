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

namespace {

const char* const kinds[] = {"stdio", "stderr", "critical", "upload", "graphics", "helpers"};

const char* const STARTED = "0 await stderr testapp: started";

std::string dump(const CLIENT_TRANSCRIPT& t) {
    std::string out;
    for (const TRANSCRIPT_RECORD& r : t.records) {
        char head[64];
        snprintf(head, sizeof(head), "%.3f %s ", r.time, r.kind.c_str());
        out += head + r.channel + (r.channel.empty() ? "" : " ") + r.text + "\n";
    }
    return out;
}

char process_state(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
}

bool process_gone(int pid) {
    char s = process_state(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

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

// The largest fraction_done the client saw in [from, to).
double fraction_seen(const CLIENT_TRANSCRIPT& t, double from, double to) {
    double best = -1;
    for (const TRANSCRIPT_RECORD& r : t.seen("app_status")) {
        double f;
        if (r.time < from || r.time >= to) continue;
        if (message_number(r.text, "fraction_done", f) && f > best) best = f;
    }
    return best;
}

class RuntimeSuspend : public testing::Test {
protected:
    void SetUp() override {
        if (access(sim_bin("testapp").c_str(), X_OK) != 0) GTEST_SKIP() << "testapp is not built";
    }

    struct RUN {
        std::string name;
        std::string slot;
        std::unique_ptr<CLIENT_SIM_RUN> sim;
        CLIENT_TRANSCRIPT transcript;
    };

    RUN& add(const std::string& name, std::vector<std::string> args,
             std::vector<std::string> script, std::vector<std::string> settings = {}) {
        runs.emplace_back(new RUN);
        RUN& r = *runs.back();
        r.name = name;
        r.slot = tmp.file(name);
        CLIENT_SIM_SETUP s;
        s.slot = r.slot;
        args.insert(args.begin(), sim_bin("testapp"));
        // Long enough never to end by itself; busy all the time, so that a suspend finds the
        // worker inside what it owns.
        for (const char* a : {"--duration", "60", "--burn", "1"}) args.push_back(a);
        s.program = args;
        s.script = script;
        s.settings = settings;
        // One malloc arena: the worker and the timer thread share the heap's lock.
        s.env = {"MALLOC_ARENA_MAX=1"};
        s.timeout = 40;
        r.sim.reset(new CLIENT_SIM_RUN(s));
        return r;
    }
    void start_all() {
        for (auto& r : runs) {
            std::string error;
            ASSERT_TRUE(r->sim->start(&error)) << r->name << ": " << error;
        }
    }
    // Waits for every run (all within `bound` seconds from now) and reads its transcript.
    void finish_all(double bound) {
        double deadline = bound;
        for (auto& r : runs) {
            bool ended = wait_until([&] { return !r->sim->running(); }, deadline);
            r->transcript = r->sim->transcript();
            EXPECT_TRUE(ended) << r->name << " never ended\n" << dump(r->transcript);
            if (!ended) r->sim->stop();
            r->transcript = r->sim->transcript();
            deadline = 1;
        }
    }
    double time_of(const RUN& r, const std::string& kind, const std::string& channel,
                   const std::string& text, double after = -1) {
        const TRANSCRIPT_RECORD* rec = r.transcript.first(kind, channel, text, after);
        return rec ? rec->time : -1;
    }
    void expect_helpers_ended(const RUN& r) {
        std::vector<int> helpers = pids_in(r.slot + "/helpers");
        EXPECT_EQ(2u, helpers.size()) << r.name;
        for (int pid : helpers) {
            bool gone = wait_until([&] { return process_gone(pid); }, 5);
            EXPECT_TRUE(gone) << r.name << ": helper " << pid << " left in state "
                              << process_state(pid);
            if (!gone) {
                kill(pid, SIGKILL);
                kill(pid, SIGCONT);
            }
        }
    }

    TEMP_DIR tmp;
    std::vector<std::unique_ptr<RUN>> runs;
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
        double quit = time_of(*r, "sent", "control_request", "<quit/>");
        double exit_time = time_of(*r, "exit", "", "");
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
        double abort_time = time_of(*r, "sent", "control_request", "<abort/>");
        double exit_time = time_of(*r, "exit", "", "");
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
    RUN& r = add("finish", {"--work", "finish-on-suspend"},
                 {STARTED, "+0.3 suspend", "+10 resume"});
    start_all();
    finish_all(20);
    const CLIENT_TRANSCRIPT& t = r.transcript;
    SCOPED_TRACE(dump(t));
    EXPECT_EQ(0, t.exit_code);
    EXPECT_TRUE(t.marker("zelto_finish_called"));
    EXPECT_FALSE(t.marker("zelto_lockfile"));
    double suspend = time_of(r, "sent", "control_request", "<suspend/>");
    double exit_time = time_of(r, "exit", "", "");
    ASSERT_GT(suspend, 0);
    // Ended by its finish (two seconds of it), not by the resume.
    EXPECT_LT(exit_time, suspend + 5);
}

TEST_F(RuntimeSuspend, ForkedWorkerIsStoppedResumedAndEndsWithItsSupervisor) {
    RUN& quit = add("fork_quit", {"--fork", "yes"},
                    {STARTED, "+0.3 suspend", "+1 resume", "+1 quit"});
    RUN& killed = add("fork_killed", {"--fork", "yes"}, {STARTED});
    start_all();
    auto worker_of = [&](RUN& r) {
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
