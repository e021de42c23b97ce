// ctest-cost: 12
// Every ending of an application that does more than compute: testapp (sim/testapp) with a
// second thread blocked reading a pipe or standard input and a line left in a file of its
// own, ended every way (its finish, its temporary exit, the client's quit and abort, the
// client gone), acting directly (the runtime ends it) or reading flags (it ends itself); and
// a stream nobody can flush, a status of its own left in the channel, two threads finishing
// at once, idle plain sleeps, and suspends and resumes of a busy worker.
//
// All the runs start at once, before the first test, and are waited for with one bound; each
// test then checks what its runs left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client_sim.h"
#include "clock.h"
#include "test_support.h"
#include "testapp_runs.h"

namespace {

const char* const STARTED = "0 await stderr testapp: started";
const char* const OWN_LINE = "testapp own line\n";

// How a run is made to end, and what the client must then find.
struct ENDING {
    const char* name;
    std::vector<std::string> args;    // testapp options that bring the ending
    std::vector<std::string> script;  // after STARTED
    bool client_lost;                 // the client's process is killed
};

const ENDING endings[] = {
    {"finish", {"--duration", "1"}, {}, false},
    {"temporary_exit", {"--duration", "60", "--temporary-exit-at", "1"}, {}, false},
    {"quit", {"--duration", "60"}, {"+0.5 quit"}, false},
    {"abort", {"--duration", "60"}, {"+0.5 abort"}, false},
    {"client_lost", {"--duration", "60"}, {}, true},
};

// What the client must find after `ending` of an application in `mode`: the exit code and
// whether each marker file is there.
struct EXPECTED {
    int code;
    bool finish_marker;
    bool temporary_exit;
};

EXPECTED expected(const std::string& ending, const std::string& mode) {
    bool flags = mode == "flags";
    if (ending == "finish") return {0, true, false};
    if (ending == "temporary_exit") return {0, false, true};
    if (ending == "abort") return {194, false, false};
    // A quit or a lost client: the runtime exits with 0, a program reading flags asks to be
    // restarted.
    return {0, false, flags};
}

class RuntimeEndings : public testing::Test {
public:
    static void SetUpTestSuite() {
        if (access(sim_bin("testapp").c_str(), X_OK) != 0) return;
        tmp = new TEMP_DIR;
        set = new TESTAPP_RUNS;
        // The client's process, for the runs that lose it: the runtime probes it every ten
        // seconds.
        client = fork();
        if (client == 0) {
            for (;;) pause();
        }
        std::string client_setting = "client_pid=" + std::to_string(client);
        for (const char* reader : {"pipe", "stdin"}) {
            for (const char* mode : {"direct", "flags"}) {
                for (const ENDING& e : endings) {
                    std::vector<std::string> args = {"--mode", mode, "--reader", reader,
                                                     "--own-file", "yes"};
                    args.insert(args.end(), e.args.begin(), e.args.end());
                    std::vector<std::string> script = {STARTED};
                    script.insert(script.end(), e.script.begin(), e.script.end());
                    std::vector<std::string> settings;
                    if (e.client_lost) settings.push_back(client_setting);
                    std::string name = std::string(reader) + "_" + mode + "_" + e.name;
                    add(name, args, script, settings);
                }
            }
        }
        // A line of its own kept while the runtime holds the worker still.
        std::vector<std::string> held = {"--duration", "60", "--own-file", "yes"};
        add("held_quit", held, {STARTED, "+0.3 suspend", "+0.7 quit"});
        add("held_abort", held, {STARTED, "+0.3 suspend", "+0.7 abort"});
        add("held_client_lost", held, {STARTED, "+0.3 suspend"}, {client_setting});
        // A stream whose flush can never complete.
        add("stuck_finish", {"--duration", "1", "--stuck-pipe", "yes"}, {STARTED});
        add("stuck_quit", {"--duration", "60", "--stuck-pipe", "yes"}, {STARTED, "+0.5 quit"});
        add("stuck_flags_quit", {"--mode", "flags", "--duration", "60", "--stuck-pipe", "yes"},
            {STARTED, "+0.5 quit"});
        // The channel full of a status of the application's own when it finishes.
        for (int i = 0; i < 3; i++) {
            add("fill_status_" + std::to_string(i), {"--duration", "1", "--fill-status", "yes"},
                {STARTED});
        }
        // Two threads finishing at once.
        for (const char* mode : {"direct", "flags"}) {
            add(std::string("finishers_") + mode,
                {"--mode", mode, "--duration", "1", "--finishers", "2"}, {STARTED});
        }
        // Idle in plain sleeps, then asked to end while it sleeps.
        add("sleep_quit", {"--duration", "60", "--sleep", "2"}, {STARTED, "+4.5 quit"});
        add("sleep_flags_quit", {"--mode", "flags", "--duration", "60", "--sleep", "2"},
            {STARTED, "+4.5 quit"});
        // Suspended while it sleeps: held until the resume (the quit waits for the sleep cut
        // short after the resume: a sleep cut short before it would leave the run to time out).
        add("sleep_suspend", {"--duration", "60", "--sleep", "2"},
            {STARTED, "+0.5 suspend", "+1 resume", "+0 await stderr testapp: sleep cut short",
             "+0.5 quit"});
        // A worker suspended and resumed: it runs again within a tick of each resume.
        // Each hold lasts more than a second, and ends at another point of a second, so that
        // a worker that looked at the flag once a second would run late. The next suspend
        // waits for the worker's line about the last hold: on a loaded machine the worker
        // may take a while to write it, and a suspend sent meanwhile would merge two holds.
        std::vector<std::string> cycles = {STARTED};
        for (int i = 0; i < 4; i++) {
            cycles.push_back("+0.4 suspend");
            cycles.push_back("+" + std::to_string(1.3 + 0.1 * i) + " resume");
            cycles.push_back("+0 await stderr testapp: held ");
        }
        cycles.push_back("+0.5 quit");
        add("resumes", {"--duration", "60"}, cycles);

        set->start_all();
        EXPECT_TRUE(set->all_logged("testapp: started", 20));
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        client_killed = REAL_CLOCK().wall();
        set->finish_all(40);
    }
    static void TearDownTestSuite() {
        delete set;
        delete tmp;
        set = nullptr;
        tmp = nullptr;
    }

protected:
    void SetUp() override {
        if (!set) GTEST_SKIP() << "testapp is not built";
    }
    static void add(const std::string& name, const std::vector<std::string>& args,
                    const std::vector<std::string>& script,
                    const std::vector<std::string>& settings = {}) {
        index[name] = set->runs.size();
        set->add(*tmp, name, args, script, settings, {}, 30);
    }
    static TESTAPP_RUN& run(const std::string& name) { return *set->runs.at(index.at(name)); }
    static std::string log(const TESTAPP_RUN& r) { return read_text(r.slot + "/stderr.txt"); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }
    // The work ends one second after the program said it started (its start-up may take a
    // while on a loaded machine).
    static double work_end(const TESTAPP_RUN& r) {
        double started = r.time_of("script", "", "await stderr testapp: started");
        return (started > 0 ? started : 0) + 1;
    }
    // When the client asked for the ending: its control message, else when the work ended or
    // the runtime could first see the client gone (from the program's start, as the
    // transcript counts).
    static double asked_at(const TESTAPP_RUN& r, const std::string& ending) {
        if (ending == "quit") return r.time_of("sent", "control_request", "<quit/>");
        if (ending == "abort") return r.time_of("sent", "control_request", "<abort/>");
        if (ending != "client_lost") return work_end(r);
        // The client's process is probed every ten seconds from the program's start.
        const TRANSCRIPT_RECORD* wall = r.transcript.first("wall", "");
        double lost = wall ? client_killed - atof(wall->text.c_str()) : 0;
        return 10 * std::ceil(std::max(lost, 1.0) / 10);
    }

    static TEMP_DIR* tmp;
    static TESTAPP_RUNS* set;
    static std::map<std::string, size_t> index;
    static pid_t client;
    static double client_killed;  // wall-clock seconds
};

TEMP_DIR* RuntimeEndings::tmp = nullptr;
TESTAPP_RUNS* RuntimeEndings::set = nullptr;
std::map<std::string, size_t> RuntimeEndings::index;
pid_t RuntimeEndings::client = -1;
double RuntimeEndings::client_killed = 0;

TEST_F(RuntimeEndings, EveryEndingBesideABlockedReaderEndsAtOnceAndKeepsTheOwnFile) {
    for (const char* reader : {"pipe", "stdin"}) {
        for (const char* mode : {"direct", "flags"}) {
            for (const ENDING& e : endings) {
                const TESTAPP_RUN& r = run(std::string(reader) + "_" + mode + "_" + e.name);
                const CLIENT_TRANSCRIPT& t = r.transcript;
                SCOPED_TRACE(r.name + "\n" + dump(t));
                EXPECTED x = expected(e.name, mode);
                EXPECT_FALSE(t.timed_out);
                EXPECT_EQ(x.code, t.exit_code);
                EXPECT_EQ(x.finish_marker, t.marker("zelto_finish_called"));
                EXPECT_EQ(x.temporary_exit, t.marker("zelto_temporary_exit"));
                EXPECT_FALSE(t.marker("zelto_lockfile"));
                // A finish takes its two seconds; nothing else may hold the exit up.
                double asked = asked_at(r, e.name);
                ASSERT_GT(asked, 0);
                EXPECT_LT(r.exit_time(), asked + 2 + 3);
                EXPECT_EQ(OWN_LINE, read_text(r.slot + "/own.txt"));
                expect_listed_processes_end(r.slot + "/pipe_helpers", r.name, 1);
            }
        }
    }
}

TEST_F(RuntimeEndings, OwnFileIsKeptWhenTheRuntimeEndsAHeldWorker) {
    const struct {
        const char* name;
        int code;
    } cases[] = {{"held_quit", 0}, {"held_abort", 194}, {"held_client_lost", 0}};
    for (const auto& c : cases) {
        const TESTAPP_RUN& r = run(c.name);
        SCOPED_TRACE(r.name + "\n" + dump(r.transcript));
        EXPECT_EQ(c.code, r.transcript.exit_code);
        EXPECT_EQ(OWN_LINE, read_text(r.slot + "/own.txt"));
        EXPECT_FALSE(r.transcript.marker("zelto_lockfile"));
    }
}

TEST_F(RuntimeEndings, AnExitWhoseFlushCannotCompleteStillEndsWithItsStatus) {
    for (const char* name : {"stuck_finish", "stuck_quit", "stuck_flags_quit"}) {
        const TESTAPP_RUN& r = run(name);
        const CLIENT_TRANSCRIPT& t = r.transcript;
        SCOPED_TRACE(r.name + "\n" + dump(t));
        bool finish = std::string(name) == "stuck_finish";
        EXPECT_FALSE(t.timed_out);
        EXPECT_EQ(0, t.exit_code);
        EXPECT_EQ(finish, t.marker("zelto_finish_called"));
        EXPECT_EQ(std::string(name) == "stuck_flags_quit", t.marker("zelto_temporary_exit"));
        EXPECT_FALSE(t.marker("zelto_lockfile"));
        double asked = finish ? work_end(r) : r.time_of("sent", "control_request", "<quit/>");
        ASSERT_GT(asked, 0);
        // The finish's two seconds, and the few the exit allows itself.
        EXPECT_LT(r.exit_time(), asked + 2 + 8);
        expect_listed_processes_end(r.slot + "/pipe_helpers", r.name, 1);
    }
}

TEST_F(RuntimeEndings, FinalStatusReachesTheClientPastAStatusOfTheApplicationsOwn) {
    for (int i = 0; i < 3; i++) {
        const TESTAPP_RUN& r = run("fill_status_" + std::to_string(i));
        const CLIENT_TRANSCRIPT& t = r.transcript;
        SCOPED_TRACE(r.name + "\n" + dump(t));
        EXPECT_EQ(0, t.exit_code);
        std::vector<TRANSCRIPT_RECORD> seen = t.seen("app_status");
        ASSERT_FALSE(seen.empty());
        double last = -1;
        EXPECT_TRUE(message_number(seen.back().text, "fraction_done", last));
        EXPECT_EQ(1.0, last);
        // The application's own status went out before it.
        EXPECT_TRUE(t.first("seen", "app_status", "<fraction_done>2.100000e-01</fraction_done>"));
        EXPECT_EQ(1u, slot_stderr_lines(r.slot, "testapp: status of its own sent").size());
    }
}

TEST_F(RuntimeEndings, TwoThreadsFinishingAtOnceAgreeOnTheEnding) {
    for (const char* name : {"finishers_direct", "finishers_flags"}) {
        const TESTAPP_RUN& r = run(name);
        const CLIENT_TRANSCRIPT& t = r.transcript;
        SCOPED_TRACE(r.name + "\n" + dump(t));
        ASSERT_TRUE(t.exit_code == 0 || t.exit_code == 5) << t.exit_code;
        // The marker goes with the status that won.
        EXPECT_EQ(t.exit_code == 0, t.marker("zelto_finish_called"));
        EXPECT_FALSE(t.marker("zelto_lockfile"));
    }
}

TEST_F(RuntimeEndings, IdleSleepsAreNotCutShortAndAQuitEndsASleepingWorker) {
    for (const char* name : {"sleep_quit", "sleep_flags_quit"}) {
        const TESTAPP_RUN& r = run(name);
        const CLIENT_TRANSCRIPT& t = r.transcript;
        SCOPED_TRACE(r.name + "\n" + dump(t) + log(r));
        bool flags = std::string(name) == "sleep_flags_quit";
        EXPECT_EQ(0, t.exit_code);
        EXPECT_EQ(flags, t.marker("zelto_temporary_exit"));
        EXPECT_EQ(0u, count(log(r), "testapp: sleep cut short"));
        double quit = r.time_of("sent", "control_request", "<quit/>");
        ASSERT_GT(quit, 0);
        // The runtime ends a worker that sleeps at once; one reading flags notices the quit
        // when its sleep is over.
        EXPECT_LT(r.exit_time(), quit + (flags ? 2 : 0) + 2);
    }
}

TEST_F(RuntimeEndings, ASuspendHoldsASleepingWorkerUntilTheResume) {
    const TESTAPP_RUN& r = run("sleep_suspend");
    const CLIENT_TRANSCRIPT& t = r.transcript;
    std::string text = log(r);
    SCOPED_TRACE(dump(t) + text);
    EXPECT_EQ(0, t.exit_code);
    // The suspend interrupts the sleep to hold the worker, once; nothing else does.
    EXPECT_EQ(1u, count(text, "testapp: sleep cut short"));
}

TEST_F(RuntimeEndings, AHeldWorkerRunsAgainWithinATickOfTheResume) {
    const TESTAPP_RUN& r = run("resumes");
    const CLIENT_TRANSCRIPT& t = r.transcript;
    SCOPED_TRACE(dump(t) + log(r));
    EXPECT_EQ(0, t.exit_code);
    int holds = 0;
    for (const std::string& line : slot_stderr_lines(r.slot, "testapp: held ")) {
        double held = 0, moved = 0;
        size_t p = line.find("testapp: held ");
        ASSERT_EQ(2, sscanf(line.c_str() + p, "testapp: held %lf s, elapsed moved %lf", &held,
                            &moved))
            << line;
        // Every suspend holds the worker for 1.3 s or more; a shorter stop is the machine's
        // doing.
        if (held < 1.0) continue;
        holds++;
        // Elapsed time counts the ticks while the worker is not suspended: after the resume it
        // may count the tick in which the worker comes back, and part of the pass it was held
        // in, hardly more.
        EXPECT_LE(moved, 0.4) << line;
    }
    EXPECT_EQ(4, holds);
}

}  // namespace
