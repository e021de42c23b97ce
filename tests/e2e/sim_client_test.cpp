// The client simulator end to end: slot preparation, the timed script, heartbeats, the
// channels in both directions, the bound on the program's run, the transcript; then the
// simulator against testapp, a small application built on the runtime.
//
// "fake_app" (a child mode of this binary) plays an application that speaks the channel
// protocol by hand, so the simulator's own behaviour is checked without the runtime.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "client_sim.h"
#include "clock.h"
#include "shmem.h"
#include "test_support.h"

namespace {

// Both readings come from process_clock, so start must be an earlier now() of that clock and the
// result is elapsed seconds.
double seconds_since(double start) { return process_clock().now() - start; }

// An application without the runtime: echoes control messages on control_reply, trickle-down
// messages on graphics_reply, logs heartbeats to heartbeats.txt, reports "ready" and a status
// with progress on app_status, sends one trickle-up, answers a reread with the preference it
// finds, and obeys quit (exit 0) and abort (exit 194). Runs for argv[1] seconds.
int fake_app(int argc, char** argv) {
    // A text that is not a number turns into 0 through atof, and the main loop then does not run
    // at all: the mode returns 0 at once.
    double duration = argc > 1 ? atof(argv[1]) : 3;
    void* p = nullptr;
    if (attach_shmem_mmap(MMAPPED_FILE_NAME, &p) != 0) {
        printf("fake_app: no shared memory\n");
        // The whole duration is slept away before returning 7, so script lines still fall due
        // while the program is alive. With argument 1, a message scripted at 0.1 s meets a running
        // program that has no channels.
        process_clock().sleep(duration);
        return 7;
    }
    SHARED_BLOCK* b = static_cast<SHARED_BLOCK*>(p);
    // Replies are queued here because send_msg can refuse a message while the channel still holds
    // one. The loop below retries every pass, so a slow reader delays a reply without losing it,
    // and the receiving side of the loop is not held up.
    std::deque<std::pair<MSG_CHANNEL*, std::string>> outbox;
    auto send = [&](MSG_CHANNEL* ch, const std::string& text) { outbox.emplace_back(ch, text); };
    double start = process_clock().now();
    bool status_sent = false, ready_sent = false, trickle_sent = false;
    int exit_code = 0;
    bool leaving = false;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    while (seconds_since(start) < duration) {
        double t = seconds_since(start);
        // Once leaving is set no further control request is taken. The exit code is then settled,
        // and no new echo can lengthen the queue that has to drain before the exit.
        if (!leaving && b->control_request.get_msg(buf)) {
            std::string text = buf;
            send(&b->control_reply, "got " + text);
            if (text.find("<reread_app_info/>") != std::string::npos) {
                // The file is parsed again at the moment the request is read, so the answer shows
                // what the simulator had on disk by then. %g drops trailing zeros, which makes a
                // limit of 42 come out as exactly "cpu_usage_limit=42", the text the reread test
                // looks for.
                APP_INIT_DATA aid;
                FILE* f = fopen(INIT_DATA_FILE, "r");
                if (f) {
                    parse_init_data_file(f, aid);
                    fclose(f);
                }
                char reply[128];
                snprintf(reply, sizeof(reply), "cpu_usage_limit=%g",
                         aid.global_prefs.cpu_usage_limit);
                send(&b->app_status, reply);
            }
            // Quit and abort only mark the wish to leave. Returning here would lose the "got
            // <quit/>" echo just queued, which the scripted-messages test expects to see on
            // control_reply.
            if (text.find("<quit/>") != std::string::npos) leaving = true;
            if (text.find("<abort/>") != std::string::npos) leaving = true, exit_code = 194;
        }
        if (b->heartbeat.get_msg(buf)) {
            // The file is opened and closed for each heartbeat, so the lines already received are
            // on disk however the process ends.
            FILE* f = fopen("heartbeats.txt", "a");
            if (f) {
                fprintf(f, "%.3f %s\n", t, buf);
                fclose(f);
            }
        }
        if (b->trickle_down.get_msg(buf)) send(&b->graphics_reply, std::string("down ") + buf);
        if (!status_sent && t >= 0.2) {
            send(&b->app_status,
                 "<current_cpu_time>1.5</current_cpu_time>\n<fraction_done>0.5</fraction_done>\n");
            status_sent = true;
        }
        if (!ready_sent && t >= 0.5) {
            send(&b->app_status, "ready");
            ready_sent = true;
        }
        if (!trickle_sent && t >= 1.0) {
            // The file has to exist before its notification is queued: a client that reacts to the
            // message at once must find it in the slot.
            write_text("trickle_up.xml", "<variety>fake</variety>\nhello trickle");
            send(&b->trickle_up, "<have_new_trickle_up/>\n");
            trickle_sent = true;
        }
        // One message per channel at a time: the client must take each before the next.
        for (auto it = outbox.begin(); it != outbox.end();) {
            bool busy = false;
            // An entry waits while an older one for the same channel is still queued, which keeps
            // each channel in order without blocking the others. With the queue reply A, status S,
            // reply B and A refused, S is still tried and B is held. Once A is erased, B is tried
            // too, and send_msg decides whether the channel is free.
            for (auto before = outbox.begin(); before != it; ++before) busy |= before->first == it->first;
            if (!busy && it->first->send_msg(it->second.c_str())) {
                // Erasing from a deque invalidates its iterators, so the walk goes on from the one
                // erase returns, and the inner scan starts again from begin() for each entry.
                it = outbox.erase(it);
            } else {
                ++it;
            }
        }
        // The exit waits until every queued reply has been accepted. If the client does not take
        // them, the loop runs to its duration and ends with 0, even after an abort.
        if (leaving && outbox.empty()) return exit_code;
        process_clock().nap(0.005);
    }
    return 0;
}
// Registers the function under the name that the tests hand to child_command; the two strings must
// stay equal.
CHILD_MODE fake_app_mode("fake_app", fake_app);

// Processes of the group that are alive (not zombies waiting to be reaped by init).
int live_group_members(pid_t pgid) {
    // The count is one pass over /proc and not an atomic snapshot, so processes can come and go
    // meanwhile. Callers that wait for a group to vanish should poll it. It is also 0 when /proc
    // cannot be opened.
    int live = 0;
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
            std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
            // The second field of a stat line is the command name in parentheses, and it may
            // itself hold spaces or parentheses. Searching from the end finds the real end of the
            // name: in "12 (a) b) S 1 12" the fields after the last ")" are state S, parent 1 and
            // group 12.
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            char state;
            int ppid, pgrp;
            if (sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
                pgrp == pgid && state != 'Z') {
                live++;
            }
        }
        closedir(d);
    }
    return live;
}

// Each test gets a new fixture and with it its own temporary directory. The slot is only a path at
// first: a test that wants files in it before the run has to create the directory itself.
class SimClientTest : public ::testing::Test {
protected:
    TEMP_DIR tmp;
    // Members are initialised in declaration order, so tmp has to stay above slot, whose path is
    // built from it.
    std::string slot = tmp.file("slot");

    // An empty program means that the slot is prepared and nothing is started. The 10 s bound is
    // larger than the time the scripts here take, so a run that reaches it shows up as a timeout
    // and not as a hanging test.
    CLIENT_SIM_SETUP setup(std::vector<std::string> program) {
        CLIENT_SIM_SETUP s;
        s.slot = slot;
        s.program = program;
        s.timeout = 10;
        return s;
    }
    // Runs the simulator to its end and hands back the transcript. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value; after a failure the caller still
    // gets whatever was filled in. A test that declares a local CLIENT_SIM_RUN named run hides
    // this method.
    CLIENT_TRANSCRIPT run(const CLIENT_SIM_SETUP& s) {
        CLIENT_TRANSCRIPT t;
        std::string error;
        EXPECT_TRUE(run_client_sim(s, t, &error)) << error;
        EXPECT_TRUE(t.complete) << read_text(s.slot + "/client_transcript.txt");
        return t;
    }
    static std::string dump(const CLIENT_TRANSCRIPT& t) { return transcript_text(t); }
};

bool read_init_data(const std::string& path, APP_INIT_DATA& aid) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    // The result is kept until the file is closed, so a parse error does not leak the handle.
    // Callers see the same false for a missing file and for one that does not parse.
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    return rc == 0;
}

TEST_F(SimClientTest, PrepareOnlyWritesEveryRequestedInitDataFieldAndAZeroedBlock) {
    mkdir(slot.c_str(), 0755);
    write_text(slot + "/zelto_finish_called", "");
    write_text(slot + "/zelto_temporary_exit", "600\n");
    // The old block is filled with 'x', so finding zeros afterwards proves that preparation
    // rewrote it. The two markers planted above play the same part for the removal of an earlier
    // run's leftovers.
    write_text(slot + "/zelto_mmap_file", std::string(8192, 'x'));
    CLIENT_SIM_SETUP s = setup({});
    // The values cover the conversions as well as the fields: 1, yes and true all set a flag,
    // client_version 7.2.16 is split over three integers, the processor features come back in
    // lower case, and the names with & and <> must survive being written to and parsed from the
    // XML file.
    s.settings = {"result_name=job_7_0",          "slot=7",
                  "ncpus=2.5",                    "checkpoint_period=120",
                  "using_sandbox=1",              "vbox_window=yes",
                  "project_dir=/data/projects/p", "client_version=7.2.16",
                  "cpu_usage_limit=55",           "daily_xfer_limit_mb=100",
                  "max_bytes_sec_up=2048",        "user_name=A & B",
                  "team_name=Team <x>",           "host_info.p_features=SSE2 SVM",
                  "authenticator=key123",         "wu_cpu_time=12.5",
                  "vm_extensions_disabled=true",  "userid=42"};
    CLIENT_TRANSCRIPT t;
    std::string error;
    ASSERT_TRUE(run_client_sim(s, t, &error)) << error;

    APP_INIT_DATA aid;
    ASSERT_TRUE(read_init_data(slot + "/init_data.xml", aid));
    EXPECT_STREQ(aid.result_name, "job_7_0");
    EXPECT_EQ(aid.slot, 7);
    EXPECT_DOUBLE_EQ(aid.ncpus, 2.5);
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 120);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_STREQ(aid.project_dir, "/data/projects/p");
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 2);
    EXPECT_EQ(aid.release, 16);
    EXPECT_DOUBLE_EQ(aid.global_prefs.cpu_usage_limit, 55);
    EXPECT_DOUBLE_EQ(aid.global_prefs.daily_xfer_limit_mb, 100);
    EXPECT_DOUBLE_EQ(aid.global_prefs.max_bytes_sec_up, 2048);
    EXPECT_STREQ(aid.user_name, "A & B");
    EXPECT_STREQ(aid.team_name, "Team <x>");
    EXPECT_STREQ(aid.host_info.p_features, "sse2 svm");
    EXPECT_STREQ(aid.authenticator, "key123");
    EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 12.5);
    EXPECT_TRUE(aid.vm_extensions_disabled);
    EXPECT_EQ(aid.userid, 42);
    EXPECT_EQ(aid.shm_key, -1);

    std::string block = read_text(slot + "/zelto_mmap_file");
    // The comparison covers length and content together. The count constructor is needed, because
    // a literal of zero bytes would end at its first one.
    EXPECT_EQ(block, std::string(8192, '\0'));
    EXPECT_FALSE(file_present(slot + "/zelto_finish_called"));
    EXPECT_FALSE(file_present(slot + "/zelto_temporary_exit"));
    EXPECT_FALSE(file_present(slot + "/client_transcript.txt"));
}

TEST_F(SimClientTest, DefaultsDescribeAUsableClientAndHost) {
    CLIENT_TRANSCRIPT t;
    std::string error;
    ASSERT_TRUE(run_client_sim(setup({}), t, &error)) << error;
    APP_INIT_DATA aid;
    ASSERT_TRUE(read_init_data(slot + "/init_data.xml", aid));
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.client_pid, 0);
    EXPECT_GT(aid.checkpoint_period, 0);
    EXPECT_GE(aid.ncpus, 1);
    EXPECT_NE(std::string(aid.result_name), "");
    EXPECT_NE(std::string(aid.host_info.p_features).find("vmx"), std::string::npos);
    EXPECT_DOUBLE_EQ(aid.global_prefs.cpu_usage_limit, 100);
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 1);
}

TEST_F(SimClientTest, BadCommandLinesAndScriptsAreRefusedBeforeAnythingStarts) {
    // The arguments go to the simulator unchanged through options, and message is the part of its
    // output that names the reason. The cases cover times, command names, arguments, order, file
    // names that leave the slot, field names and values, and the options themselves.
    struct CASE {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--at", "soon suspend"}, "expected a time"},
        {{"--at", "1 suspendd"}, "unknown command \"suspendd\""},
        {{"--at", "1 suspend now"}, "takes no argument"},
        {{"--at", "2 quit", "--at", "1 abort"}, "earlier than"},
        {{"--at", "1 send app_status hi"}, "\"send\" needs a channel"},
        {{"--at", "1 await heartbeat x"}, "\"await\" needs stderr or a channel"},
        {{"--at", "1 kill NOPE"}, "unknown signal"},
        {{"--at", "1 write ../outside x"}, "\"write\" needs a file name inside the slot"},
        {{"--at", "1 write /etc/x x"}, "\"write\" needs a file name inside the slot"},
        {{"--at", "1 set no_such_field=1"}, "unknown init-data field"},
        {{"--at", "1 set ncpus=many"}, "ncpus needs a number"},
        {{"--set", "slot=seven"}, "slot needs an integer"},
        {{"--set", "result_name=" + std::string(300, 'r')}, "holds at most 255"},
        {{"--timeout", "-1"}, "--timeout needs a positive number"},
        {{"--bogus"}, "unknown option --bogus"},
    };
    for (const CASE& c : cases) {
        // The program would leave a file named started in the slot, its working directory. Its
        // absence after exit status 2 shows that the whole command line and script were checked
        // before the launch.
        CLIENT_SIM_SETUP s = setup({"sh", "-c", "touch started"});
        s.options = c.args;
        CLIENT_SIM_RUN run(s);
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.wait(10));
        EXPECT_EQ(run.status(), 2) << c.message;
        EXPECT_NE(run.output().find(c.message), std::string::npos)
            << "expected \"" << c.message << "\" in: " << run.output();
        EXPECT_FALSE(file_present(slot + "/started")) << c.message;
    }
}

TEST_F(SimClientTest, PlainProgramRunsInTheSlotAndItsExitAndMarkersAreReported) {
    // The 1.2 s sleep spans the heartbeats due at 0 s and 1 s. The shell never attaches to the
    // block, so the first one fills the channel and the second has to be recorded as skipped.
    CLIENT_SIM_SETUP s = setup({"sh", "-c", "touch zelto_finish_called; pwd > where; sleep 1.2; exit 3"});
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_TRUE(t.exited);
    EXPECT_EQ(t.exit_code, 3);
    EXPECT_EQ(t.sim_status, 0);
    EXPECT_TRUE(t.marker("zelto_finish_called"));
    EXPECT_FALSE(t.marker("zelto_temporary_exit"));
    EXPECT_FALSE(t.marker("zelto_lockfile"));
    char real[4096];
    // The path is resolved first, since a temporary directory reached through a symbolic link
    // could otherwise differ from what pwd prints.
    ASSERT_TRUE(realpath(slot.c_str(), real));
    EXPECT_EQ(read_text(slot + "/where"), std::string(real) + "\n");
    // Nobody reads the heartbeat channel: the first heartbeat waits there, the next is skipped.
    ASSERT_EQ(t.sent("heartbeat").size(), 1u) << dump(t);
    EXPECT_NEAR(t.sent("heartbeat")[0].time, 0, 0.2);
    EXPECT_GE(t.all("skipped").size(), 1u) << dump(t);
    const TRANSCRIPT_RECORD* start = t.first("start", "");
    ASSERT_NE(start, nullptr);
    // The size is asserted before words is indexed. The script being a single word at index 3
    // shows that an argument with spaces is kept whole in the record.
    ASSERT_GE(start->words.size(), 4u);
    EXPECT_EQ(start->words[1], "sh");
    EXPECT_EQ(start->words[3], "touch zelto_finish_called; pwd > where; sleep 1.2; exit 3");
    EXPECT_GT(t.pid, 0);
}

TEST_F(SimClientTest, ProgramThatOutlivesItsBoundIsKilledAndTheTranscriptSaysSo) {
    // One sleep stays in the background, and the death of the shell alone would not end it. It
    // disappears in time only if the kill goes to the whole process group.
    CLIENT_SIM_SETUP s = setup({"sh", "-c", "sleep 30 & sleep 30"});
    s.timeout = 0.5;
    double start = process_clock().now();
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_LT(seconds_since(start), 5);
    EXPECT_TRUE(t.timed_out);
    EXPECT_EQ(t.exit_signal, SIGKILL);
    EXPECT_EQ(t.sim_status, 4);
    const TRANSCRIPT_RECORD* kill_record = t.first("kill", "", "KILL timeout");
    ASSERT_NE(kill_record, nullptr) << dump(t);
    // The wait polls because the members of a killed group need not all be gone at the moment the
    // simulator returns.
    EXPECT_NEAR(kill_record->time, 0.5, 0.3);
    // The whole process group went, including the background sleep.
    EXPECT_TRUE(wait_until([&] { return live_group_members(t.pid) == 0; }, 2));
}

TEST_F(SimClientTest, ScriptedMessagesReachTheApplicationAtTheirTimesAndRepliesAreSeen) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"3"}));
    // A time with + counts from the line before it: +0.5 after 0.3 gives 0.8, and +0 shares the
    // 1.4 of its predecessor. The doubled backslash puts the two characters \t into the script,
    // and the simulator turns them into a tab, while the script record checked at the end keeps
    // the line as written.
    s.script = {"0.3 suspend",
                "+0.5 resume",
                "1.2 have_trickle_down",
                "1.4 suspend_network",
                "+0 wss 1000",
                "1.6 send graphics_request hello\\tgraphics",
                "2.5 quit"};
    CLIENT_TRANSCRIPT t = run(s);
    ASSERT_EQ(t.exit_code, 0) << dump(t);

    std::vector<TRANSCRIPT_RECORD> control = t.sent("control_request");
    ASSERT_EQ(control.size(), 3u) << dump(t);
    double expected[] = {0.3, 0.8, 2.5};
    const char* texts[] = {"<suspend/>", "<resume/>", "<quit/>"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(control[i].text, texts[i]);
        // A message may not leave before its time, apart from a millisecond of tolerance, and may
        // be up to 0.3 s late to allow for a loaded machine.
        EXPECT_GE(control[i].time, expected[i] - 0.001) << texts[i];
        EXPECT_LT(control[i].time, expected[i] + 0.3) << texts[i];
        const TRANSCRIPT_RECORD* echo =
            t.first("seen", "control_reply", std::string("got ") + texts[i]);
        ASSERT_NE(echo, nullptr) << texts[i] << "\n" << dump(t);
        EXPECT_GE(echo->time, control[i].time);
    }
    ASSERT_NE(t.first("sent", "trickle_down", "<have_trickle_down/>"), nullptr);
    EXPECT_NE(t.first("seen", "graphics_reply", "down <have_trickle_down/>"), nullptr) << dump(t);
    const TRANSCRIPT_RECORD* graphics = t.first("sent", "graphics_request");
    ASSERT_NE(graphics, nullptr);
    EXPECT_EQ(graphics->text, "hello\tgraphics");

    // Status, trickle-up notification and the collected trickle file.
    EXPECT_NE(t.first("seen", "app_status", "<fraction_done>0.5</fraction_done>"), nullptr);
    EXPECT_NE(t.first("seen", "trickle_up", "<have_new_trickle_up/>"), nullptr);
    const TRANSCRIPT_RECORD* file = t.first("trickle_up_file", "");
    ASSERT_NE(file, nullptr) << dump(t);
    EXPECT_EQ(file->text, "<variety>fake</variety>\nhello trickle");
    // The content is in the transcript and the file is gone from the slot, so the simulator takes
    // the trickle over instead of only reading it.
    EXPECT_FALSE(file_present(slot + "/trickle_up.xml"));

    // Heartbeats once a second; after 1.4 they carry the network suspension and the wss.
    std::vector<TRANSCRIPT_RECORD> beats = t.sent("heartbeat");
    ASSERT_GE(beats.size(), 3u) << dump(t);
    for (size_t i = 0; i < beats.size(); i++) {
        EXPECT_NEAR(beats[i].time, static_cast<double>(i), 0.2);
        // Beats fall near 0, 1 and 2 s, and the quit comes at 2.5. The first two must be without
        // the additions made at 1.4, and the one at 2 s must carry both.
        bool late = beats[i].time > 1.4;
        EXPECT_EQ(beats[i].text.find("<suspend_network/>") != std::string::npos, late)
            << beats[i].text;
        EXPECT_EQ(beats[i].text.find("<wss>1000") != std::string::npos, late) << beats[i].text;
        EXPECT_EQ(beats[i].text.find("<heartbeat/>"), 0u);
    }
    // This looks at the application's own log, so the beats are checked as received and not only
    // as the simulator recorded them.
    std::string received = read_text(slot + "/heartbeats.txt");
    EXPECT_NE(received.find("<heartbeat/><wss>1000"), std::string::npos) << received;

    // Every script command is reported when it fires, numbered by its place in the script.
    std::vector<TRANSCRIPT_RECORD> fired = t.all("script");
    ASSERT_EQ(fired.size(), s.script.size());
    for (size_t i = 0; i < fired.size(); i++) EXPECT_EQ(fired[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(fired[5].text, "1.6 send graphics_request hello\\tgraphics");
}

TEST_F(SimClientTest, AwaitHoldsTheScriptUntilTheApplicationSpeaks) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"3"}));
    // The delay after an await runs from the moment the awaited message is seen. "ready" comes at
    // 0.5 s at the earliest, so the abort leaves at about 0.7 s and not at 0.2. The third line
    // would be due more than 5 s later, long after the program has exited with 194.
    s.script = {"0 await app_status ready", "+0.2 abort", "+5 note never"};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_EQ(t.exit_code, 194) << dump(t);
    const TRANSCRIPT_RECORD* ready = t.first("seen", "app_status", "ready");
    const TRANSCRIPT_RECORD* abort_msg = t.first("sent", "control_request", "<abort/>");
    ASSERT_NE(ready, nullptr) << dump(t);
    ASSERT_NE(abort_msg, nullptr) << dump(t);
    EXPECT_GE(ready->time, 0.5);
    EXPECT_GE(abort_msg->time, ready->time + 0.2 - 0.001);
    EXPECT_LT(abort_msg->time, ready->time + 0.5);
    // The program ended before the last line was due.
    std::vector<TRANSCRIPT_RECORD> unplayed = t.all("unplayed");
    ASSERT_EQ(unplayed.size(), 1u);
    EXPECT_EQ(unplayed[0].number, 3);
}

TEST_F(SimClientTest, ScriptCanChangePreferencesAndAskForAReread) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"3"}));
    std::string script = tmp.file("prefs.script");
    // The script file mixes in a comment, an empty line, and leading and trailing blanks, all of
    // which must be tolerated. The set comes before the reread at the same instant, so the new
    // value has to be in the file before the application is told to read it.
    write_text(script, "# the user lowers the CPU limit\n\n  0.5 set cpu_usage_limit=42\n"
                       "+0 reread_app_info   \n+0.5 quit\n");
    s.options = {"--script", script};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_NE(t.first("set", "", "cpu_usage_limit 42"), nullptr) << dump(t);
    EXPECT_NE(t.first("seen", "app_status", "cpu_usage_limit=42"), nullptr) << dump(t);
    APP_INIT_DATA aid;
    ASSERT_TRUE(read_init_data(slot + "/init_data.xml", aid));
    EXPECT_DOUBLE_EQ(aid.global_prefs.cpu_usage_limit, 42);
}

TEST_F(SimClientTest, HeartbeatsStopAndStartAsScripted) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"2.5"}));
    // Only two beats fit. The one at 0 s is sent, those due while stopped are not, and starting
    // again sends one at once at 1.7 s. The next would be due at about 2.7 s, after the
    // application has ended at 2.5.
    s.script = {"0.5 stop_heartbeats", "1.7 start_heartbeats"};
    CLIENT_TRANSCRIPT t = run(s);
    std::vector<TRANSCRIPT_RECORD> beats = t.sent("heartbeat");
    ASSERT_EQ(beats.size(), 2u) << dump(t);
    EXPECT_NEAR(beats[0].time, 0, 0.2);
    EXPECT_NEAR(beats[1].time, 1.7, 0.2);
}

TEST_F(SimClientTest, AwaitedLogLineAndScriptedSignal) {
    CLIENT_SIM_SETUP s = setup(
        {"sh", "-c", "sleep 0.3; echo 'old line' >> stderr.txt; sleep 0.3; "
                     "echo 'the VM is running' >> stderr.txt; sleep 5"});
    // The matching line is written about 0.6 s into the run, so with the 0.1 s delay the signal
    // cannot come before about 0.7 s. A match on the earlier run's text would send it near 0.1 s.
    // The final sleep keeps the shell alive to receive it.
    s.script = {"0 await stderr VM is running", "+0.1 kill TERM"};
    mkdir(slot.c_str(), 0755);
    write_text(slot + "/stderr.txt", "the VM is running (an earlier run)\n");
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_EQ(t.exit_signal, SIGTERM) << dump(t);
    const TRANSCRIPT_RECORD* kill_record = t.first("kill", "", "TERM script");
    ASSERT_NE(kill_record, nullptr) << dump(t);
    // Only text written after the previous line fired counts, not the earlier run's.
    EXPECT_GE(kill_record->time, 0.7);
    EXPECT_LT(kill_record->time, 1.5);
    // Two matches, the planted line and the new one, show that the simulator leaves an existing
    // stderr.txt in place.
    EXPECT_EQ(slot_stderr_lines(slot, "VM is running").size(), 2u);
}

TEST_F(SimClientTest, SecretsAreNotCopiedIntoTheTranscript) {
    CLIENT_SIM_SETUP s = setup({"true"});
    s.settings = {"authenticator=topsecret"};
    // A secret can arrive by two ways, as a setting before the start and as a scripted set. The
    // second is harder to hide, since fired script lines are themselves copied into the
    // transcript.
    s.script = {"0 set proxy_info.http_user_passwd=hunter2"};
    CLIENT_TRANSCRIPT t = run(s);
    std::string text = read_text(slot + "/client_transcript.txt");
    EXPECT_EQ(text.find("topsecret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The field name must still be there with its value masked; otherwise the searches above would
    // also pass on a transcript that left the setting out.
    EXPECT_NE(text.find("authenticator ***"), std::string::npos) << text;
}

TEST_F(SimClientTest, StoppingTheSimulatorKillsTheProgramAndFinishesTheTranscript) {
    CLIENT_SIM_SETUP s = setup({"sleep", "30"});
    CLIENT_SIM_RUN run(s);
    ASSERT_TRUE(run.start());
    // Stopping before the program exists would test something else, so the test first waits for
    // the transcript to give a process id.
    ASSERT_TRUE(run.wait_for([](const CLIENT_TRANSCRIPT& t) { return t.pid > 0; }, 5));
    run.stop();
    // The simulator's own status is separate from the program's: in these tests 0 is a normal run,
    // 2 a refused command line, 3 a program that could not be started, 4 a timeout and 5 an
    // interruption.
    EXPECT_EQ(run.status(), 5);
    CLIENT_TRANSCRIPT t = run.transcript();
    EXPECT_TRUE(t.complete);
    EXPECT_NE(t.first("interrupted", ""), nullptr);
    EXPECT_EQ(t.exit_signal, SIGKILL);
}

TEST_F(SimClientTest, ProgramThatCannotBeStartedIsReported) {
    CLIENT_SIM_SETUP s = setup({"/nonexistent/program"});
    CLIENT_SIM_RUN run(s);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait(10));
    EXPECT_EQ(run.status(), 3);
    CLIENT_TRANSCRIPT t = run.transcript();
    EXPECT_TRUE(t.start_failed);
    EXPECT_NE(t.first("start_failed", "", "No such file"), nullptr);
}

TEST_F(SimClientTest, WithoutUsableSharedMemoryMessagesAreDropped) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"1"}));
    // A file of 100 bytes is too small for the shared block. The application cannot attach, sleeps
    // out its second and returns 7, and the suspend due at 0.1 s is recorded as dropped.
    s.options = {"--mmap-size", "100"};
    s.script = {"0.1 suspend"};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_EQ(t.exit_code, 7);
    EXPECT_NE(t.first("dropped", "control_request", "<suspend/>"), nullptr) << dump(t);
    EXPECT_TRUE(t.sent("heartbeat").empty());
}

// A script line can leave a file in the slot (where a simulated guest may wait for it).
TEST_F(SimClientTest, ScriptWritesAFileInTheSlot) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"1"}));
    mkdir(slot.c_str(), 0755);
    mkdir((slot + "/shared").c_str(), 0755);
    // Here \t is a real tab inside the script line. Everything after the file name is the content,
    // tab included, and one newline is added at the end.
    s.script = {"0 await app_status ready", "+0 write shared/seen.txt 0.25\tseen"};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_NE(t.first("wrote", "", "shared/seen.txt"), nullptr) << dump(t);
    EXPECT_EQ("0.25\tseen\n", read_text(slot + "/shared/seen.txt"));
    std::vector<std::string> left = dir_entries(slot + "/shared");
    // Listing the directory also shows that no temporary file stays behind next to the finished
    // one, where a reader polling the directory could pick it up.
    EXPECT_EQ(std::vector<std::string>{"seen.txt"}, left);
}

// Not on a terminal (a pipe here, a CI log, a file), the display is plain lines: no carriage
// return, no erase sequence, each line ended.
TEST_F(SimClientTest, ProgressDisplayShowsFractionCpuAndState) {
    CLIENT_SIM_SETUP s = setup(child_command("fake_app", {"1"}));
    s.options = {"--progress"};
    CLIENT_SIM_RUN run(s);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait(10));
    std::string out = run.output();
    // 50.0% and 1.5 s are the fraction and CPU time that fake_app reports at 0.2 s, so the display
    // is checked against the application's message.
    EXPECT_NE(out.find(" 50.0%"), std::string::npos) << out;
    EXPECT_NE(out.find("cpu 1.5 s"), std::string::npos) << out;
    EXPECT_NE(out.find("exited 0"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find("\033["), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ('\n', out.back());
    // Not twice a second: the first line, one per change of state, the last.
    int lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_LE(lines, 4) << out;
}

// On a terminal the line is redrawn in place.
TEST_F(SimClientTest, ProgressDisplayRedrawsInPlaceOnATerminal) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process. The
    // other side can be opened only after grantpt and unlockpt.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    std::string pts = ptsname(master);
    mkdir(slot.c_str(), 0755);
    std::vector<std::string> args = {sim_bin("client_sim"), "--slot", slot, "--progress",
                                     "--timeout", "10", "--", "sleep", "1.2"};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int tty = open(pts.c_str(), O_RDWR | O_NOCTTY);
        int null = open("/dev/null", O_WRONLY);
        // Only standard error is put on the terminal, because that is where the display is drawn;
        // standard output is discarded. The codes 120 and 121 tell a failed redirection from a
        // failed exec when the exit status is checked.
        if (tty < 0 || null < 0 || dup2(tty, 2) < 0 || dup2(null, 1) < 0) _exit(120);
        std::vector<char*> v;
        for (std::string& a : args) v.push_back(&a[0]);
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(121);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        // The terminal is drained before the child is waited for. In the other order a child that
        // filled the terminal's buffer would block in its write and the wait would not end. The
        // parent never opens the other side itself, since its own handle would keep the read from
        // ending.
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the last writer of the terminal has gone
        }
    }
    close(master);
    EXPECT_EQ(0, wait_exit_status(pid));
    // The first draw's time depends on how soon it came; its shape does not.
    EXPECT_NE(out.find("\r\033[K["), std::string::npos) << out;
    EXPECT_NE(out.find(" s] done    - %"), std::string::npos) << out;
    EXPECT_NE(out.find("exited 0"), std::string::npos) << out;
}

// ---------------------------------------------------------------- against testapp

class SimClientTestApp : public SimClientTest {
protected:
    void SetUp() override {
        if (access(sim_bin("testapp").c_str(), X_OK) != 0) {
            // A skip issued in SetUp keeps the test body from running, so these tests need no
            // check of their own for the program.
            GTEST_SKIP() << "testapp is not built (the runtime library has no sources yet)";
        }
    }
    std::vector<std::string> testapp(std::vector<std::string> args) {
        args.insert(args.begin(), sim_bin("testapp"));
        return args;
    }
};

TEST_F(SimClientTestApp, DirectModeFinishesWithStatusReportsAndTheFinishMarker) {
    CLIENT_TRANSCRIPT t = run(setup(testapp({"--duration", "0.8"})));
    EXPECT_EQ(t.exit_code, 0) << dump(t);
    EXPECT_TRUE(t.marker("zelto_finish_called"));
    EXPECT_FALSE(t.marker("zelto_lockfile"));
    std::vector<TRANSCRIPT_RECORD> status = t.seen("app_status");
    ASSERT_GE(status.size(), 1u) << dump(t);
    EXPECT_NE(status.back().text.find("<current_cpu_time>"), std::string::npos);
    double fraction = -1;
    EXPECT_TRUE(message_number(status.back().text, "fraction_done", fraction)) << dump(t);
    // The last status must say exactly 1, so finishing has to send a final report and not leave
    // the last periodic one standing.
    EXPECT_DOUBLE_EQ(fraction, 1);
    double cpu = -1;
    EXPECT_TRUE(message_number(status.back().text, "current_cpu_time", cpu));
    EXPECT_GE(cpu, 0);
    // The helper must refuse a value that is not a number, and a tag that merely begins like the
    // wanted one.
    EXPECT_FALSE(message_number("<fraction_done>x</fraction_done>", "fraction_done", fraction));
    EXPECT_FALSE(message_number("<fraction>1</fraction>", "fraction_done", fraction));
}

TEST_F(SimClientTestApp, DirectModeStandsStillWhileSuspended) {
    CLIENT_SIM_SETUP s = setup(testapp({"--duration", "1"}));
    s.script = {"0.3 suspend", "1.5 resume"};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_EQ(t.exit_code, 0) << dump(t);
    const TRANSCRIPT_RECORD* exit_record = t.first("exit", "");
    ASSERT_NE(exit_record, nullptr);
    // 1 s of work plus the 1.2 s suspension, plus the finish's own pause.
    EXPECT_GT(exit_record->time, 2.1) << dump(t);
    // The runtime sends no status while the job is suspended.
    for (const TRANSCRIPT_RECORD& r : t.seen("app_status")) {
        // The window lies inside the suspension from 0.3 to 1.5 s. It leaves 0.3 s for a status
        // already under way when the suspend arrives, and 0.1 s before the resume.
        EXPECT_FALSE(r.time > 0.6 && r.time < 1.4) << dump(t);
    }
}

TEST_F(SimClientTestApp, QuitAndAbortEndTheRunAsTheClientExpects) {
    struct CASE {
        const char* mode;
        const char* command;
        int exit_code;
        bool temporary_exit;
    } cases[] = {
        {"direct", "quit", 0, false},
        {"direct", "abort", 194, false},
        {"flags", "quit", 0, true},
        {"flags", "abort", 194, false},
    };
    for (const CASE& c : cases) {
        // The 20 s of work exceed the simulator's 10 s bound, so the run cannot end by finishing.
        // An exit before 5 s with the expected code must come from the command.
        CLIENT_SIM_SETUP s = setup(testapp({"--mode", c.mode, "--duration", "20"}));
        // An await without a text is met by any message on the channel. The first status shows
        // that the application is up, so the command does not arrive during its start.
        s.script = {"0 await app_status", std::string("+0.2 ") + c.command};
        CLIENT_TRANSCRIPT t = run(s);
        SCOPED_TRACE(std::string(c.mode) + " " + c.command + "\n" + dump(t));
        EXPECT_EQ(t.exit_code, c.exit_code);
        EXPECT_FALSE(t.marker("zelto_finish_called"));
        // Only quit in flags mode leaves the temporary-exit marker, and its content is compared
        // exactly, newline included. Direct mode ends with the same exit code 0 but without a
        // marker, so the code alone does not tell the two apart.
        EXPECT_EQ(t.marker("zelto_temporary_exit"), c.temporary_exit);
        if (c.temporary_exit) {
            EXPECT_EQ(t.files["zelto_temporary_exit"], "86400\n");
        }
        const TRANSCRIPT_RECORD* exit_record = t.first("exit", "");
        ASSERT_NE(exit_record, nullptr);
        EXPECT_LT(exit_record->time, 5);
    }
}

TEST_F(SimClientTestApp, FlagsModeReportsWhatTheClientAsked) {
    CLIENT_SIM_SETUP s = setup(testapp({"--mode", "flags", "--duration", "1.5", "--trickle-at", "0.3"}));
    // The set stands before the reread so that the application finds 42 in the file. The last four
    // lines share one instant, and each must still produce its own log line exactly once.
    s.script = {"0 await app_status",
                "+0.2 suspend",
                "+0.5 resume",
                "+0 set cpu_usage_limit=42",
                "+0 reread_app_info",
                "+0 suspend_network"};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_EQ(t.exit_code, 0) << dump(t);
    EXPECT_TRUE(t.marker("zelto_finish_called"));
    const char* lines[] = {"testapp: suspended", "testapp: resumed",
                           "testapp: init data re-read, cpu_usage_limit 42",
                           "testapp: network suspended", "testapp: trickle sent"};
    for (const char* line : lines) {
        EXPECT_EQ(slot_stderr_lines(slot, line).size(), 1u) << line << "\n"
                                                            << read_text(slot + "/stderr.txt");
    }
    const TRANSCRIPT_RECORD* trickle = t.first("trickle_up_file", "");
    ASSERT_NE(trickle, nullptr) << dump(t);
    EXPECT_NE(trickle->text.find("<variety>testapp</variety>"), std::string::npos);
}

TEST_F(SimClientTestApp, WithoutInitDataTheApplicationRunsStandalone) {
    CLIENT_SIM_SETUP s = setup(testapp({"--mode", "flags", "--duration", "0.5"}));
    s.options = {"--no-init-data"};
    CLIENT_TRANSCRIPT t = run(s);
    EXPECT_EQ(t.exit_code, 0) << dump(t);
    // Without the init data file the application has no client to report to, so the silence on
    // app_status is the expected result, together with the log line that names the standalone
    // start.
    EXPECT_TRUE(t.seen("app_status").empty()) << dump(t);
    EXPECT_EQ(slot_stderr_lines(slot, "testapp: started standalone").size(), 1u)
        << read_text(slot + "/stderr.txt");
}

}  // namespace
