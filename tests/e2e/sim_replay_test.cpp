// ctest-cost: 30
// Replaying a volunteer's vbox_trace.txt on the VBoxManage stand-in (sim-faults "replay").
//
// The stand-in alone, on traces written here: recorded answers in the local names, a command
// the trace does not hold, state polls, a trace cut short, one run of the trace per run of
// the wrapper. Then round trips: the wrapper runs on the simulator with a fault injected, in a
// volunteer's slot under another result name; its trace is replayed in a fresh slot without
// the fault; the replay must end the same way after the same commands. And
// scripts/replay-trace.sh on such a trace.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_set.h"
#include "sim_home.h"
#include "test_support.h"

extern char** environ;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Lines of the replay log that begin with `start`.
std::vector<std::string> log_lines(const std::string& home, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& l : lines_of(read_text(home + "/sim-replay.log")))
        if (l.compare(0, start.size(), start) == 0) found.push_back(l);
    return found;
}

// One record as the wrapper writes it into vbox_trace.txt.
std::string record(int pid, const std::string& command, const std::string& exit_code, const std::string& output) {
    return "2026-05-02 13:45:07 (" + std::to_string(pid) + "):\nCommand: VBoxManage -q " + command +
           "\nExit Code: " + exit_code + "\nOutput:\n" + output + "\n";
}

const char* const VOLUNTEER_SLOT = "/var/lib/client/slots/7";
const char* const UNKNOWN_VM =
    "VBoxManage: error: Could not find a registered machine named 'zelto_0123456789abcdef'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface "
    "IVirtualBox, callee nsISupports\n";

// Runs `args` from a child of this process: VBoxManage then has another parent, as in a new
// run of the wrapper. Exits 0 when the output is argv[1].
// Commands are separated by ";".
CHILD_MODE vbm_from_child("vbm-from-child", [](int argc, char** argv) {
    if (argc < 3) return 2;
    std::string output;
    std::vector<std::string> args;
    for (int i = 2; i <= argc; i++) {
        if (i < argc && strcmp(argv[i], ";") != 0) {
            args.push_back(argv[i]);
            continue;
        }
        output += vbm(args).output;
        args.clear();
    }
    if (output == argv[1]) return 0;
    fprintf(stderr, "got: %s\n", output.c_str());
    return 1;
});

// The stand-in in a home of its own, with the working directory as the local slot (the
// wrapper runs VBoxManage in its slot).
class ReplayStandIn : public ::testing::Test {
protected:
    TEMP_DIR tmp;
    SIM_HOME home{tmp.path()};
    std::string slot = tmp.file("slot");
    std::string trace = tmp.file("vbox_trace.txt");
    std::string old_cwd;

    void SetUp() override {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
        mkdir(slot.c_str(), 0755);
        ASSERT_EQ(0, chdir(slot.c_str()));
    }
    void TearDown() override { EXPECT_EQ(0, chdir(old_cwd.c_str())); }

    void replay(const std::string& trace_text) {
        write_text(trace, trace_text);
        home.set_faults("replay " + trace + "\n");
    }
    std::vector<std::string> log(const std::string& start) { return log_lines(home.path(), start); }
};

TEST_F(ReplayStandIn, AnswersWithTheRecordedOutputAndStatusInTheLocalNames) {
    replay(record(40, "--version ", "0", "6.1.26_Ubuntur145957\n") +
           record(40, "showvminfo \"zelto_0123456789abcdef\" --machinereadable ", "1", UNKNOWN_VM) +
           record(40, "showhdinfo \"" + std::string(VOLUNTEER_SLOT) + "/vm_image.vdi\" ", "1",
                  "VBoxManage: error: Could not find file '" + std::string(VOLUNTEER_SLOT) + "/vm_image.vdi'\n"));
    VBM_RESULT version = vbm({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("6.1.26_Ubuntur145957\n", version.output);

    VBM_RESULT info = vbm({"showvminfo", "zelto_fedcba9876543210", "--machinereadable"});
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(
        "VBoxManage: error: Could not find a registered machine named 'zelto_fedcba9876543210'\n"
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface "
        "IVirtualBox, callee nsISupports\n",
        info.output);

    VBM_RESULT disk = vbm({"showhdinfo", slot + "/vm_image.vdi"});
    EXPECT_EQ(1, disk.status);
    EXPECT_EQ("VBoxManage: error: Could not find file '" + slot + "/vm_image.vdi'\n", disk.output);

    EXPECT_EQ(3u, log("served ").size());
    EXPECT_EQ(log("names: "), (std::vector<std::string>{
                                  "names: \"zelto_0123456789abcdef\" is \"zelto_fedcba9876543210\" here"}));
    EXPECT_TRUE(log("departed").empty());
}

TEST_F(ReplayStandIn, ACommandTheTraceDoesNotHoldIsSimulatedAndTheReplayGoesOn) {
    replay(record(40, "--version ", "0", "6.0.12r133076\n") + record(40, "list hostinfo ", "0", "Host Information:\n") +
           record(40, "list extpacks ", "0", "Extension Packs: 0\n") + record(40, "list vms ", "0", "\"recorded\" {x}\n"));
    EXPECT_EQ("6.0.12r133076\n", vbm({"--version"}).output);
    // Not in the trace here: the simulator's own answer, and the departure in the log.
    VBM_RESULT runningvms = vbm({"list", "runningvms"});
    EXPECT_EQ(0, runningvms.status);
    EXPECT_EQ("", runningvms.output);
    EXPECT_EQ(log("departed at 2: "),
              (std::vector<std::string>{"departed at 2: havrel ran VBoxManage -q list runningvms",
                                        "departed at 2: the trace holds VBoxManage -q list hostinfo"}));
    // A state poll the trace does not hold next is the simulator's, and no departure.
    VBM_RESULT poll = vbm({"showvminfo", "zelto_fedcba9876543210", "--machinereadable"});
    EXPECT_TRUE(contains(poll.output, "VBOX_E_OBJECT_NOT_FOUND")) << poll.output;
    EXPECT_EQ(2u, log("departed").size());
    // A command one record ahead is found there; the one it passed is named.
    EXPECT_EQ("Extension Packs: 0\n", vbm({"list", "extpacks"}).output);
    EXPECT_EQ(log("skipped "), (std::vector<std::string>{"skipped 2: VBoxManage -q list hostinfo"}));
    EXPECT_EQ("\"recorded\" {x}\n", vbm({"list", "vms"}).output);
}

TEST_F(ReplayStandIn, ATraceCutShortIsReplayedToItsEndThenTheSimulatorAnswers) {
    std::string text = record(40, "--version ", "0", "7.0.6r155176\n") +
                       record(40, "list hostinfo ", "0", "Host Information:\n\nProcessor count: 2\n");
    std::string third = record(40, "list extpacks ", "0", "Extension Packs: 1\n");
    replay(text + third.substr(0, third.find("Exit Code") + 5));
    EXPECT_EQ("7.0.6r155176\n", vbm({"--version"}).output);
    EXPECT_EQ("Host Information:\n\nProcessor count: 2\n", vbm({"list", "hostinfo"}).output);
    VBM_RESULT packs = vbm({"list", "extpacks"});
    EXPECT_EQ("Extension Packs: 0\n", packs.output);
    EXPECT_EQ(log("replay: the trace is cut short"),
              (std::vector<std::string>{"replay: the trace is cut short after record 2, inside the record of "
                                        "VBoxManage -q list extpacks "}));
    EXPECT_EQ(log("end of the trace"),
              (std::vector<std::string>{
                  "end of the trace (cut short) after record 2; the simulator answers from here"}));
    EXPECT_EQ(log("beyond the trace: "), (std::vector<std::string>{"beyond the trace: VBoxManage -q list extpacks"}));
    EXPECT_EQ("7.2.4r170995\n", vbm({"--version"}).output);
    EXPECT_EQ(2u, log("beyond the trace: ").size());
}

TEST_F(ReplayStandIn, EachRunOfTheWrapperFollowsTheNextRunOfTheTrace) {
    replay(record(40, "--version ", "0", "6.1.26r145957\n") + record(40, "list hostinfo ", "0", "first run\n") +
           record(41, "--version ", "0", "7.0.6r155176\n") + record(41, "list hostinfo ", "0", "second run\n"));
    EXPECT_EQ(0, run_command(child_command("vbm-from-child", {"6.1.26r145957\n", "--version"})));
    // The new parent leaves the rest of the first run and takes up the second.
    EXPECT_EQ(0, run_command(child_command("vbm-from-child",
                                           {"7.0.6r155176\nsecond run\n", "--version", ";", "list", "hostinfo"})));
    EXPECT_EQ(log("skipped "), (std::vector<std::string>{"skipped 2: VBoxManage -q list hostinfo"}));
    EXPECT_EQ(log("run 2 of the trace: "), (std::vector<std::string>{"run 2 of the trace: from record 3"}));
    // A third run finds no run of the trace left.
    EXPECT_EQ("7.2.4r170995\n", vbm({"--version"}).output);
    EXPECT_EQ(log("end of the trace"),
              (std::vector<std::string>{"end of the trace after record 4; the simulator answers from here"}));
}

TEST_F(ReplayStandIn, RecordedEndingsWithoutAnExitStatusArePlayedAsTheyHappened) {
    replay(record(40, "--version ", "-108", "") + record(40, "list hostinfo ", "-182", "Host Information:\n") +
           record(40, "list vms ", "signal 15", "") + record(40, "--version ", "3", "6.1.26r145957\n"));
    // The tool could not be started on the volunteer's host: no output, a failed run.
    VBM_RESULT missing = vbm({"--version"});
    EXPECT_EQ(127, missing.status);
    EXPECT_EQ("", missing.output);
    EXPECT_EQ(1u, log("record 1: VBoxManage could not be started").size());
    // It ran into the wrapper's time limit there: here it hangs until it is stopped.
    VBM_RESULT hung = vbm({"list", "hostinfo"}, 2);
    EXPECT_EQ(-1, hung.status);
    EXPECT_EQ("Host Information:\n", hung.output);
    EXPECT_EQ(1u, log("record 2 did not finish in the volunteer's time limit").size());
    EXPECT_EQ(-1, vbm({"list", "vms"}).status);
    VBM_RESULT version = vbm({"--version"});
    EXPECT_EQ(3, version.status);
    EXPECT_EQ("6.1.26r145957\n", version.output);
}

// ---- round trips with the wrapper

const std::vector<std::string> JOB = {"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                                      "<job_duration>1</job_duration>", "<enable_floppyio/>"};

void volunteer_job(HAVREL_SCENARIO& job, const std::string& fault) {
    job.write_job(JOB);
    job.write_guest({"log replayed guest", "cpu 60 20"});
    job.result_name = "volunteer_wu_7";
    job.settings = {"slot=7"};
    if (!fault.empty()) job.add_fault(fault);
}

void replay_job(HAVREL_SCENARIO& job, const std::string& trace) {
    job.write_job(JOB);
    job.write_guest({"log replayed guest", "cpu 60 20"});
    job.add_fault("replay " + trace);
}

struct ROUND_TRIP {
    const char* name;
    const char* fault;     // injected while recording the first run
    int recorded_runs;     // runs of the wrapper in the recording (the fault cleared for the
                           // second), and so in the replay
    const char* ending;    // the class of the first run
};

const ROUND_TRIP ROUND_TRIPS[] = {
    {"refused-start", "fail startvm 1 vtx-disabled", 1, "vt-x-disabled"},
    {"session-lock", "fail startvm 2 locked", 1, "finished"},
    // The warning in front of every answer; the client starts the job again once it is gone.
    {"driver-warning", "driver-warning vendor", 2, "driver-not-loaded"},
};
const size_t TRIPS = sizeof(ROUND_TRIPS) / sizeof(ROUND_TRIPS[0]);

// The whole-run scenarios: all recordings at once, then all replays at once, with the
// replay-trace.sh run going beside the replays.
class ReplayRoundTrips : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        S& s = state();
        s.recordings.reset(new SCENARIO_SET());
        std::vector<std::vector<SCENARIO_STEP>> steps;
        for (const ROUND_TRIP& trip : ROUND_TRIPS) {
            s.recordings->add(std::string("recording ") + trip.name, "volunteer-slot");
            std::string fault = trip.fault;
            std::vector<SCENARIO_STEP> runs = {[fault](HAVREL_SCENARIO& job) { volunteer_job(job, fault); }};
            if (trip.recorded_runs == 2)
                runs.push_back([](HAVREL_SCENARIO& job) { write_text(job.home() + "/sim-faults", ""); });
            steps.push_back(runs);
        }
        s.recorded = s.recordings->run_steps(steps);

        s.replays.reset(new SCENARIO_SET());
        steps.clear();
        for (size_t i = 0; i < TRIPS; i++) {
            HAVREL_SCENARIO& replay = s.replays->add(std::string("replay ") + ROUND_TRIPS[i].name);
            std::string trace = replay.dir() + "/volunteer_trace.txt";
            write_text(trace, read_text((*s.recordings)[i].slot_file("vbox_trace.txt")));
            std::vector<SCENARIO_STEP> runs = {[trace](HAVREL_SCENARIO& job) { replay_job(job, trace); }};
            for (int k = 1; k < ROUND_TRIPS[i].recorded_runs; k++) runs.push_back([](HAVREL_SCENARIO&) {});
            steps.push_back(runs);
        }
        // The session-lock trace, cut in the output of the start that worked.
        HAVREL_SCENARIO& cut = s.replays->add("replay cut short");
        std::string whole = read_text((*s.recordings)[1].slot_file("vbox_trace.txt"));
        size_t output = whole.find("Output:\n", whole.rfind("Command: VBoxManage -q startvm"));
        s.cut_trace = cut.dir() + "/volunteer_trace.txt";
        write_text(s.cut_trace, whole.substr(0, output == std::string::npos ? 0 : output + 20));
        std::string cut_trace = s.cut_trace;
        steps.push_back({[cut_trace](HAVREL_SCENARIO& job) { replay_job(job, cut_trace); }});

        s.script_dir.reset(new TEMP_DIR());
        s.script_pid = start_replay_script((*s.recordings)[0], *s.script_dir);
        s.replayed = s.replays->run_steps(steps);
        s.script_status = finish_script(s.script_pid);
        s.script_output = read_text(s.script_dir->file("output.txt"));
    }
    static void TearDownTestSuite() {
        S& s = state();
        s.replays.reset();
        s.recordings.reset();
        s.script_dir.reset();
    }

protected:
    struct S {
        std::unique_ptr<SCENARIO_SET> recordings, replays;
        std::vector<std::vector<CLIENT_TRANSCRIPT>> recorded, replayed;
        std::string cut_trace;
        std::unique_ptr<TEMP_DIR> script_dir;
        int script_pid = -1;
        int script_status = -1;
        std::string script_output;
    };
    static S& state() {
        static S s;
        return s;
    }
    HAVREL_SCENARIO& recording(size_t i) { return (*state().recordings)[i]; }
    HAVREL_SCENARIO& replay(size_t i) { return (*state().replays)[i]; }

    // scripts/replay-trace.sh on the recording's trace, with its job and stderr.txt, its
    // output to `dir`/output.txt and its work directory in `dir`.
    static int start_replay_script(HAVREL_SCENARIO& rec, TEMP_DIR& dir) {
        std::vector<std::string> args = {std::string(HAVREL_SOURCE_DIR) + "/scripts/replay-trace.sh",
                                         "--job", rec.slot_file("vbox_job.xml"),
                                         "--stderr", rec.slot_file("stderr.txt"),
                                         rec.slot_file("vbox_trace.txt"), HAVREL_BINARY_DIR};
        std::vector<std::string> env = {"TMPDIR=" + dir.path(), "REPLAY_TIMEOUT=60",
                                        std::string("SIM_TRANSITION_SECONDS=") + SIM_TRANSITION};
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "VBOX_USER_HOME=", 15) != 0) env.push_back(*e);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // A group of its own, so that a script past its bound goes with all it started.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // The script's exit status; -1 when it did not end within its bound (it is killed then).
    static int finish_script(int pid) {
        if (pid <= 0) return -1;
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180);
        if (!ended) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The recording's commands (state polls left out) in the replay's names.
    static std::vector<VBM_RUN> recorded_commands(const HAVREL_SCENARIO& rec, const HAVREL_SCENARIO& rep) {
        const std::vector<std::pair<std::string, std::string>> names = {
            {rec.slot(), rep.slot()},
            {rec.vm_name(), rep.vm_name()},
            {rec.result_name, rep.result_name},
            {"vm_floppy_7.img", "vm_floppy_0.img"}};
        std::vector<VBM_RUN> out;
        for (VBM_RUN run : rec.runs()) {
            if (is_state_poll(run)) continue;
            for (std::string& a : run) {
                for (const auto& n : names) {
                    for (size_t at = a.find(n.first); at != std::string::npos; at = a.find(n.first, at + n.second.size()))
                        a.replace(at, n.first.size(), n.second);
                }
            }
            out.push_back(run);
        }
        return out;
    }
    static std::vector<VBM_RUN> commands(const HAVREL_SCENARIO& job) {
        std::vector<VBM_RUN> out;
        for (const VBM_RUN& run : job.runs())
            if (!is_state_poll(run)) out.push_back(run);
        return out;
    }
    static std::string class_of(const std::string& line) {
        size_t at = line.find("Ending: ");
        size_t open = line.find(" (", at);
        return at != std::string::npos && open != std::string::npos ? line.substr(at + 8, open - at - 8) : line;
    }
    // The class of the last run, and of the first.
    static std::string ending_class(const HAVREL_SCENARIO& job) { return class_of(job.last_summary()); }
    static std::string first_ending_class(const HAVREL_SCENARIO& job) {
        std::vector<std::string> endings = job.logged("): Ending: ");
        return endings.empty() ? "" : class_of(endings[0]);
    }
};

TEST_F(ReplayRoundTrips, EachReplayEndsAsItsRecordingAfterTheSameCommands) {
    for (size_t i = 0; i < TRIPS; i++) {
        SCOPED_TRACE(ROUND_TRIPS[i].name);
        HAVREL_SCENARIO& rec = recording(i);
        HAVREL_SCENARIO& rep = replay(i);
        ASSERT_EQ(static_cast<size_t>(ROUND_TRIPS[i].recorded_runs), state().recorded[i].size());
        EXPECT_EQ(ROUND_TRIPS[i].ending, first_ending_class(rec)) << rec.explain();
        EXPECT_EQ(first_ending_class(rec), first_ending_class(rep)) << rep.explain();
        EXPECT_EQ(ending_class(rec), ending_class(rep)) << rep.explain();
        EXPECT_EQ(state().recorded[i].size(), state().replayed[i].size());
        for (size_t k = 0; k < state().recorded[i].size() && k < state().replayed[i].size(); k++) {
            EXPECT_EQ(state().recorded[i][k].exit_code, state().replayed[i][k].exit_code) << "run " << k + 1;
            EXPECT_EQ(state().recorded[i][k].marker("zelto_temporary_exit"),
                      state().replayed[i][k].marker("zelto_temporary_exit"))
                << "run " << k + 1;
        }
        std::vector<VBM_RUN> expected = recorded_commands(rec, rep);
        EXPECT_EQ(expected, commands(rep)) << "recorded:\n" << describe_runs(expected) << "replayed:\n"
                                           << describe_runs(commands(rep));
        // Every command the wrapper traced came from the trace; nothing departed from it.
        EXPECT_EQ(log_lines(rep.home(), "served ").size(),
                  lines_of(read_text(rep.slot_file("vbox_replay.txt"))).size());
        for (const char* kind : {"departed", "skipped", "beyond the trace", "end of"})
            EXPECT_TRUE(log_lines(rep.home(), kind).empty()) << kind << "\n" << read_text(rep.home() + "/sim-replay.log");
    }
}

TEST_F(ReplayRoundTrips, TheReplayRunsInItsOwnSlotUnderItsOwnNames) {
    HAVREL_SCENARIO& rec = recording(1);
    HAVREL_SCENARIO& rep = replay(1);
    ASSERT_NE(rec.vm_name(), rep.vm_name());
    std::vector<VBM_RUN> runs = rep.runs();
    EXPECT_TRUE(runs_in_order(runs, {{"createvm", "--name", rep.vm_name(), "--basefolder", rep.slot(), "*"},
                                     {"modifyvm", rep.vm_name(), "--description", "sim_wu_0"},
                                     {"storageattach", rep.vm_name(), "--storagectl", "Floppy Controller", "--port", "0",
                                      "--device", "0", "--medium", rep.slot() + "/vm_floppy_0.img"},
                                     {"startvm", rep.vm_name()}}));
    for (const VBM_RUN& run : runs)
        for (const std::string& a : run) EXPECT_FALSE(contains(a, "volunteer")) << describe_run(run);
    // Served answers speak of the local VM: the wrapper found its own name in them.
    EXPECT_TRUE(rep.was_logged("Successfully started VM.")) << rep.explain();
    EXPECT_FALSE(contains(rep.stderr_text(), rec.vm_name()));
    // The session lock came from the trace, twice, before the start that worked, naming the
    // local VM.
    std::string own_trace = read_text(rep.slot_file("vbox_trace.txt"));
    std::string locked = "The machine '" + rep.vm_name() + "' is already locked by a session";
    size_t count = 0;
    for (size_t at = own_trace.find(locked); at != std::string::npos; at = own_trace.find(locked, at + 1)) count++;
    EXPECT_EQ(2u, count) << own_trace;
}

TEST_F(ReplayRoundTrips, ARefusedStartIsPlayedByTheVmProcessToo) {
    HAVREL_SCENARIO& rep = replay(0);
    // The wrapper tells VT-x switched off from the VM's own log, which the trace does not hold.
    EXPECT_TRUE(contains(read_text(rep.slot_file("VBox.log")), "VERR_VMX_MSR_ALL_VMX_DISABLED"));
    EXPECT_TRUE(rep.was_logged("Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED")) << rep.explain();
}

TEST_F(ReplayRoundTrips, ATraceCutShortReplaysToItsEndThenSaysSo) {
    HAVREL_SCENARIO& cut = replay(TRIPS);
    const std::string home = cut.home();
    std::vector<std::string> told = log_lines(home, "replay: the trace is cut short after record ");
    ASSERT_EQ(1u, told.size()) << read_text(home + "/sim-replay.log");
    EXPECT_TRUE(contains(told[0], ", inside the record of VBoxManage -q startvm \"" + vm_name_for("volunteer_wu_7")))
        << told[0];
    std::vector<std::string> served = log_lines(home, "served ");
    std::vector<std::string> ends = log_lines(home, "end of the trace (cut short) after record ");
    ASSERT_EQ(1u, ends.size());
    EXPECT_TRUE(contains(ends[0], "after record " + std::to_string(served.size()) + ";")) << ends[0];
    // Up to the cut the trace answered: two refused starts; the third start is the simulator's.
    size_t starts = 0;
    for (const std::string& l : served) starts += contains(l, " startvm ");
    EXPECT_EQ(2u, starts) << read_text(home + "/sim-replay.log");
    std::vector<std::string> beyond = log_lines(home, "beyond the trace: ");
    ASSERT_FALSE(beyond.empty());
    EXPECT_EQ("beyond the trace: VBoxManage -q startvm " + cut.vm_name() + " --type headless", beyond[0]);
    EXPECT_TRUE(ended_as(cut, "finished")) << cut.explain();
}

TEST_F(ReplayRoundTrips, ReplayScriptShowsTheCommandsAndBothEndings) {
    const S& s = state();
    EXPECT_EQ(0, s.script_status) << s.script_output;
    EXPECT_TRUE(contains(s.script_output, "havrel ran the trace's commands in the trace's order.")) << s.script_output;
    EXPECT_TRUE(contains(s.script_output, "    1  =  VBoxManage -q --version\n")) << s.script_output;
    EXPECT_TRUE(contains(s.script_output, "=  VBoxManage -q startvm ")) << s.script_output;
    EXPECT_TRUE(contains(s.script_output, "Run 1, this replay:      Ending: vt-x-disabled (status -148,"))
        << s.script_output;
    EXPECT_TRUE(contains(s.script_output, "Run 1, the volunteer's:  Ending: vt-x-disabled (status -148,"))
        << s.script_output;
    EXPECT_TRUE(contains(s.script_output, "\"" + recording(0).vm_name() + "\" is \"zelto_")) << s.script_output;
}

}  // namespace
