// ctest-label: tsan
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "diagnostics.h"
#include "runtime_slot.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

// A runtime set up as the wrapper sets it up, without the thread: ticks are run by the test.
class TimerTick : public testing::Test {
protected:
    // A derived fixture passes init_extra to put more elements into the slot's init data, which
    // has to be in place before init() runs.
    explicit TimerTick(const std::string& init_extra = "") : slot(true, init_extra) {}
    // Attaches the runtime through zelto_init_options_general, which leaves ticking to the caller;
    // TimerThread uses zelto_init_options when it wants the real thread. The check on
    // app_client_shm matters because without the shared block the runtime runs standalone, and
    // tests that expect client messages would then prove nothing. A failed ASSERT here leaves only
    // this helper, not the calling test.
    void init(ZELTO_OPTIONS opt = wrapper_options()) {
        ASSERT_EQ(0, zelto_init_options_general(opt));
        ASSERT_NE(nullptr, app_client_shm.load());
    }
    // Delivers one control text and runs exactly one tick to read it. That tick counts like any
    // other, so tests that reckon in ticks must add one for each call.
    void control(const std::string& text) {
        ASSERT_TRUE(slot.send(slot.block->control_request, text));
        zelto_timer_tick();
    }
    RUNTIME_SLOT slot;
};

// Ticks are 5 + 1 (inside control) + 3 = 9. Running ticks stop growing after the one that read the
// suspend: 5 + 1 = 6. Elapsed time follows the running count at a tenth of a second per tick, so 6
// ticks give 0.6 s and suspended time is left out.
TEST_F(TimerTick, CountsTicksAndRunningTicks) {
    init();
    run_ticks(5);
    EXPECT_EQ(5, interrupt_count);
    control("<suspend/>");
    run_ticks(3);
    EXPECT_EQ(9, interrupt_count);
    // The tick that read the suspend still ran.
    EXPECT_EQ(6, running_interrupt_count);
    EXPECT_DOUBLE_EQ(0.6, zelto_elapsed_time());
}

// When one text holds both tags, the resume has to win. A reader that stopped at the first tag
// would leave the job suspended with no further message coming to free it.
TEST_F(TimerTick, SuspendAndResumeInOneTextLeaveTheJobResumed) {
    init();
    control("<suspend/>");
    EXPECT_EQ(1, zelto_status.suspended);
    control("<resume/>");
    EXPECT_EQ(0, zelto_status.suspended);
    control("<suspend/><resume/>");
    EXPECT_EQ(0, zelto_status.suspended);
}

TEST_F(TimerTick, ControlMessagesOnlySetFlagsWhenNotActingDirectly) {
    init();
    control("<reread_app_info/>");
    EXPECT_EQ(1, zelto_status.reread_init_data);
    control("<quit/>");
    EXPECT_EQ(1, zelto_status.quit_requested);
    // Once a quit is recorded, every later message repeats the quit step.
    control("<network_available/>");
    EXPECT_EQ(1, zelto_status.quit_requested);
    control("<abort/>");
    EXPECT_EQ(1, zelto_status.abort_requested);
    // Without act_directly the abort is only recorded for the application to read, so the
    // diagnostics are not told of it.
    EXPECT_EQ(0, diagnostics_is_aborted_via_gui());
    // The network_available sent earlier does not count for this request: asking for the network
    // starts a new wait, and the poll returns 1 until the next such message is read.
    zelto_need_network();
    EXPECT_EQ(1, zelto_network_poll());
    control("<network_available/>");
    EXPECT_EQ(0, zelto_network_poll());
}

// With the option off, the message is not merely ignored but left in the channel, so the text can
// still be taken unchanged after the tick.
TEST_F(TimerTick, ControlMessagesAreIgnoredWithoutObeyControlMessages) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.obey_control_messages = 0;
    init(opt);
    control("<suspend/>");
    EXPECT_EQ(0, zelto_status.suspended);
    EXPECT_EQ("<suspend/>", slot.take(slot.block->control_request));
}

// With act_directly set, a suspend that arrives inside a critical section is parked in
// suspend_request and the status flag stays 0. The test leaves the section open after the quit on
// purpose: closing it would carry out the quit and end the test process.
TEST_F(TimerTick, DeferredSuspendWithActDirectlyWaitsForTheCriticalSection) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.act_directly = 1;
    init(opt);
    zelto_begin_critical_section();
    control("<suspend/>");
    EXPECT_EQ(0, zelto_status.suspended);
    EXPECT_TRUE(suspend_request);
    // A resume before the end of the section cancels the deferred suspend.
    control("<resume/>");
    EXPECT_FALSE(suspend_request);
    // A quit during the section only records the request.
    control("<quit/>");
    EXPECT_EQ(1, zelto_status.quit_requested);
    EXPECT_EQ(1, zelto_critical_section_depth());
}

TEST_F(TimerTick, HeartbeatCarriesWorkingSetAndNetworkSuspension) {
    init();
    // The rows run in order against one status, so each expectation depends on the rows before it.
    // A missing or overflowing wss (1e400 does not fit a double) keeps the last good value, 2.5e9,
    // while an unreadable max_wss drops from 3e9 to 0. An empty suspend_network tag counts as 1, a
    // number counts as zero or non-zero (2 becomes 1), and a heartbeat without the tag clears it.
    struct CASE {
        const char* text;
        double wss, max_wss;
        int suspend_network;
    } cases[] = {
        {"<heartbeat/><wss>2.5e9</wss><max_wss>3e9</max_wss>", 2.5e9, 3e9, 0},
        {"<heartbeat/><wss>1e400</wss><max_wss>abc</max_wss>", 2.5e9, 0, 0},
        {"<heartbeat/><suspend_network/>", 2.5e9, 0, 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", 2.5e9, 0, 0},
        {"<heartbeat/><suspend_network>2</suspend_network>", 2.5e9, 0, 1},
        {"<heartbeat/>", 2.5e9, 0, 0},
    };
    for (const CASE& c : cases) {
        ASSERT_TRUE(slot.send(slot.block->heartbeat, c.text));
        zelto_timer_tick();
        EXPECT_EQ(c.wss, zelto_status.wss) << c.text;
        EXPECT_EQ(c.max_wss, zelto_status.max_wss) << c.text;
        EXPECT_EQ(c.suspend_network, zelto_status.suspend_network) << c.text;
    }
}

// The allowance is 300 ticks, which is the 30 seconds named in the log. Tick 300 itself is not yet
// late, and as the client is tested once in ten ticks, the loss shows at 310 and not at 301. With
// act_directly clear, the loss sets a flag and the process goes on, in spite of the log's wording.
TEST_F(TimerTick, MissingHeartbeatIsNoticedAtTick310) {
    init();
    run_ticks(309);
    EXPECT_EQ(0, zelto_status.heartbeat_lost);
    zelto_timer_tick();
    EXPECT_EQ(1, zelto_status.heartbeat_lost);
    std::string log = slot.stderr_text();
    EXPECT_NE(std::string::npos, log.find(" No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_NE(std::string::npos, log.find(" timer handler: client dead, exiting\n"));
}

// Sends one heartbeat per ten ticks for 600 ticks, well beyond the 310 at which silence would be
// noticed.
TEST_F(TimerTick, HeartbeatsKeepTheClientAlive) {
    init();
    for (int i = 0; i < 60; i++) {
        ASSERT_TRUE(slot.send(slot.block->heartbeat, "<heartbeat/>"));
        run_ticks(10);
    }
    EXPECT_EQ(0, zelto_status.heartbeat_lost);
    // Reading a heartbeat moves the limit to the current tick plus 300. The last heartbeat is read
    // on the first tick of the last group of ten, tick 591, so the limit is 591 + 300 = 891, which
    // is 600 + 300 - 9.
    EXPECT_EQ(600 + 300 - 9, heartbeat_giveup_count);
}

// The loss test is put off while the section is open, not dropped: 400 silent ticks go unnoticed,
// and the first test after the section ends reports the loss within ten ticks.
TEST_F(TimerTick, NoClientLossTestInsideACriticalSection) {
    init();
    zelto_begin_critical_section();
    run_ticks(400);
    EXPECT_EQ(0, zelto_status.heartbeat_lost);
    zelto_end_critical_section();
    run_ticks(10);
    EXPECT_EQ(1, zelto_status.heartbeat_lost);
}

TEST_F(TimerTick, StandaloneNeverWatchesTheHeartbeat) {
    // With the mailbox file gone before initialisation, the runtime finds no client and goes
    // standalone. The fixture's init() cannot be used here because it asserts that the shared
    // block is attached.
    unlink(slot.file("zelto_mmap_file").c_str());
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    run_ticks(400);
    EXPECT_EQ(0, zelto_status.heartbeat_lost);
}

// Names an already dead process as the client in the init data, so the runtime can tell by the pid
// that its client is gone instead of waiting for heartbeats to stop.
class ClientProcessTick : public TimerTick {
protected:
    ClientProcessTick() : TimerTick("<client_pid>" + std::to_string(dead_pid()) + "</client_pid>\n") {}
    // Yields the pid of a child that has exited. The waitpid is needed, since an unreaped child
    // keeps its pid and would still look present. The child leaves by _exit so that it does not
    // run the test program's exit handlers or flush its copied buffers. It is static because the
    // constructor calls it before the base class exists, and the inner static limits it to one
    // fork per test process.
    static int dead_pid() {
        static int pid = [] {
            pid_t p = fork();
            if (p == 0) _exit(0);
            waitpid(p, nullptr, 0);
            return static_cast<int>(p);
        }();
        return pid;
    }
};

// The pid is looked at on tick 100, ten seconds in, so a dead client is found long before the
// heartbeat limit at tick 310.
TEST_F(ClientProcessTick, VanishedClientProcessIsNoticedAtTick100) {
    init();
    run_ticks(99);
    EXPECT_EQ(0, zelto_status.heartbeat_lost);
    zelto_timer_tick();
    EXPECT_EQ(1, zelto_status.heartbeat_lost);
    EXPECT_NE(std::string::npos,
              slot.stderr_text().find(" ZELTO client no longer exists - exiting\n"));
}

TEST_F(TimerTick, LivingClientProcessIsNotLostWithoutHeartbeats) {
    // Uses the test's own pid as a client that is sure to be alive. This has to be written before
    // init(), which reads the file. With a living client process, 400 ticks without a heartbeat
    // are no loss.
    slot.write_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    init();
    run_ticks(400);
    EXPECT_EQ(0, zelto_status.heartbeat_lost);
}

// A period of 3 seconds is 30 ticks: after 29 ticks only two whole seconds are counted off and one
// is left, and tick 30 brings the countdown to 0.
TEST_F(TimerTick, CheckpointCountdownRunsOncePerSecond) {
    slot.write_init_data("<checkpoint_period>3</checkpoint_period>\n");
    init();
    run_ticks(29);
    EXPECT_EQ(0, zelto_time_to_checkpoint());
    zelto_timer_tick();
    EXPECT_EQ(1, zelto_time_to_checkpoint());
    // A call that answers 1 also opens a critical section, so that the checkpoint is not
    // interrupted, and zelto_checkpoint_completed() closes it and restarts the countdown at 3. The
    // earlier call that answered 0 opened none, or the depth would be 2.
    EXPECT_EQ(1, zelto_critical_section_depth());
    // The countdown stands still while a checkpoint is due.
    run_ticks(50);
    EXPECT_EQ(0, time_until_checkpoint);
    EXPECT_EQ(0, zelto_checkpoint_completed());
    EXPECT_EQ(0, zelto_critical_section_depth());
    EXPECT_EQ(3, time_until_checkpoint);
    EXPECT_EQ(0, zelto_time_to_checkpoint());
}

// The application's own fraction is scaled into the range from the init data: 0.5 + 0.5 * (0.7 -
// 0.5) = 0.6. The 100 seconds of wu_cpu_time are the base for both CPU times; the checkpoint time
// equals it exactly because no checkpoint was made. A byte count of zero is left out of the
// message.
TEST_F(TimerTick, SendsStatusOnceASecondWhenAskedTo) {
    slot.write_init_data("<fraction_done_start>0.5</fraction_done_start>\n"
                         "<fraction_done_end>0.7</fraction_done_end>\n"
                         "<wu_cpu_time>100</wu_cpu_time>\n");
    ZELTO_OPTIONS opt = wrapper_options();
    opt.send_status = 1;
    init(opt);
    // The first nine ticks send nothing; the status goes out with the tenth.
    run_ticks(9);
    EXPECT_EQ("", slot.take(slot.block->app_status));
    zelto_fraction_done(0.5);
    zelto_network_usage(1000, 0);
    zelto_need_network();
    zelto_timer_tick();
    std::string msg = slot.take(slot.block->app_status);
    double cpu = 0;
    ASSERT_EQ(1, sscanf(msg.c_str(), "<current_cpu_time>%lf</current_cpu_time>", &cpu)) << msg;
    EXPECT_GE(cpu, 100.0);
    EXPECT_NE(std::string::npos, msg.find("<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"));
    EXPECT_NE(std::string::npos, msg.find("<want_network>1</want_network>\n"));
    EXPECT_NE(std::string::npos, msg.find("<fraction_done>6.000000e-01</fraction_done>\n"));
    EXPECT_NE(std::string::npos, msg.find("<bytes_sent>1000.000000</bytes_sent>\n"));
    EXPECT_EQ(std::string::npos, msg.find("bytes_received"));
    // Suspended: no status.
    control("<suspend/>");
    // The control call used tick 11, so nine more reach tick 20, where the next status would be
    // due if the job were not suspended.
    run_ticks(9);
    EXPECT_EQ("", slot.take(slot.block->app_status));
}

// A notice that finds the channel full keeps its flag and is tried again a second later without
// overwriting the waiting text. By then an upload is pending too, so both notices share one
// message, after which the flags clear and nothing is repeated.
TEST_F(TimerTick, TrickleNotificationWaitsForAFreeChannel) {
    init();
    ASSERT_EQ(0, zelto_send_trickle_up("cpu_time", ""));
    ASSERT_TRUE(slot.send(slot.block->trickle_up, "<still_waiting/>"));
    run_ticks(10);
    EXPECT_TRUE(have_new_trickle_up);
    EXPECT_EQ("<still_waiting/>", slot.take(slot.block->trickle_up));
    ASSERT_EQ(0, zelto_upload_file("result.dat"));
    run_ticks(10);
    EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", slot.take(slot.block->trickle_up));
    EXPECT_FALSE(have_new_trickle_up);
    EXPECT_FALSE(have_new_upload_file);
    run_ticks(10);
    EXPECT_EQ("", slot.take(slot.block->trickle_up));
}

// Both texts are set at once, but the reply channel holds one message, so the URL goes out in the
// first second and the address in the next. Each is sent once: the third second sends nothing.
TEST_F(TimerTick, GraphicsTextsGoOutOneAfterTheOther) {
    init();
    zelto_web_graphics_url("http://localhost:5900/");
    zelto_remote_desktop_addr("localhost:5901");
    run_ticks(10);
    EXPECT_EQ("<web_graphics_url>http://localhost:5900/</web_graphics_url>",
              slot.take(slot.block->graphics_reply));
    run_ticks(10);
    EXPECT_EQ("<remote_desktop_addr>localhost:5901</remote_desktop_addr>",
              slot.take(slot.block->graphics_reply));
    run_ticks(10);
    EXPECT_EQ("", slot.take(slot.block->graphics_reply));
}

// Without a client the URL is not even stored. The final read of the block is still valid, because
// unlinking a file does not undo the test's mapping of it.
TEST_F(TimerTick, GraphicsTextsAreIgnoredInStandaloneMode) {
    unlink(slot.file("zelto_mmap_file").c_str());
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    zelto_web_graphics_url("http://localhost:5900/");
    EXPECT_FALSE(send_web_graphics_url);
    EXPECT_EQ(0, web_graphics_url[0]);
    run_ticks(10);
    EXPECT_EQ("", slot.take(slot.block->graphics_reply));
}

// At namespace scope because the callback is a plain function that takes no arguments and so
// cannot carry a counter of its own. The value outlives a test, hence the reset before use.
std::atomic<int> callback_calls{0};
void count_callback() { ++callback_calls; }

TEST_F(TimerTick, CallbackRunsOnceASecond) {
    init();
    callback_calls = 0;
    zelto_register_timer_callback(count_callback);
    // Callbacks fall on ticks 10, 20 and 30; the five ticks left over do not make another second.
    run_ticks(35);
    EXPECT_EQ(3, callback_calls);
}

// Once finishing is set, a tick sends the last status at once, without waiting for a whole second,
// and then sets zelto_disable_timer_thread. It does so before counting itself, which is why
// interrupt_count stays 0 and further ticks do nothing.
TEST_F(TimerTick, FinishingSendsOneLastStatusThenIdles) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.send_status = 1;
    init(opt);
    finishing = true;
    zelto_timer_tick();
    EXPECT_NE(std::string::npos, slot.take(slot.block->app_status).find("<current_cpu_time>"));
    EXPECT_TRUE(zelto_disable_timer_thread);
    run_ticks(20);
    EXPECT_EQ("", slot.take(slot.block->app_status));
    EXPECT_EQ(0, interrupt_count);
}

TEST_F(TimerTick, FinishingOffersTheLastStatusUntilTheChannelTakesIt) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.send_status = 1;
    init(opt);
    // The client has not taken the application's own last status yet.
    ASSERT_TRUE(slot.block->app_status.send_msg("<fraction_done>0.21</fraction_done>"));
    zelto_fraction_done(1);
    finishing = true;
    // The channel is full, so three ticks fail to send and the disable flag has to stay clear;
    // otherwise the final fraction of 1 would be lost. The first tick after the channel is emptied
    // delivers it.
    run_ticks(3);
    EXPECT_FALSE(zelto_disable_timer_thread);
    EXPECT_EQ("<fraction_done>0.21</fraction_done>", slot.take(slot.block->app_status));
    zelto_timer_tick();
    EXPECT_NE(std::string::npos, slot.take(slot.block->app_status)
                                     .find("<fraction_done>1.000000e+00</fraction_done>"));
    EXPECT_TRUE(zelto_disable_timer_thread);
    run_ticks(5);
    EXPECT_EQ("", slot.take(slot.block->app_status));
}

// Atomic because it is changed inside a signal handler.
std::atomic<int> alarms{0};
void count_alarm(int) { ++alarms; }

TEST_F(TimerTick, TheWorkerIsSignalledOnlyToHoldItForASuspend) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.act_directly = 1;
    init(opt);
    // This thread plays the worker; its handler only counts.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    // The handler must be in place before any tick that may signal, since the default action of
    // SIGALRM ends the process.
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, nullptr));
    // Points the runtime at this thread as the worker and claims its handler is installed, so
    // signals sent by the ticks land in count_alarm.
    worker_thread_handle = pthread_self();
    worker_handler_installed = true;
    alarms = 0;
    run_ticks(50);
    EXPECT_EQ(0, alarms);
    // The tick that reads the suspend leaves the worker a tick to see the flag itself; then
    // every tick signals it until it is held.
    control("<suspend/>");
    EXPECT_EQ(0, alarms);
    run_ticks(3);
    EXPECT_EQ(3, alarms);
    // Set by hand, as the counting handler does not hold the thread. A worker already held needs
    // no more signals, so the count stays at 3.
    worker_in_hold = true;
    run_ticks(3);
    EXPECT_EQ(3, alarms);
    worker_in_hold = false;
    // Inside a critical section the end of the section holds it.
    zelto_begin_critical_section();
    run_ticks(3);
    EXPECT_EQ(3, alarms);
    // Cleared directly, because zelto_end_critical_section() would hold this thread for the
    // standing suspend, and the same thread has to run the tick that resumes it.
    in_critical_section = 0;
    control("<resume/>");
    // The tick that reads the resume still signals once, as the worker was neither held nor in a
    // section; the 20 ticks after it add nothing.
    EXPECT_EQ(4, alarms);
    run_ticks(20);
    EXPECT_EQ(4, alarms);
}

// ---------------------------------------------------------------- the real thread

// The whole runtime as the wrapper starts it, the client played by a second thread of the
// test writing the real mailbox file.
class TimerThread : public testing::Test {
protected:
    RUNTIME_SLOT slot;
    void start() {
        ZELTO_OPTIONS opt = wrapper_options();
        ASSERT_EQ(0, zelto_init_options(&opt));
    }
};

// Checks the path from the mailbox through the timer thread to the status flags. The quit is last
// in the script and the heartbeat follows it, so seeing quit_requested and then suspend_network
// means that all messages were handled.
TEST_F(TimerThread, ClientMessagesReachTheStatusFlags) {
    start();
    std::atomic<bool> stop{false};
    std::thread client([&] {
        const char* script[] = {"<suspend/>", "<resume/>", "<reread_app_info/>", "<quit/>"};
        for (const char* text : script) {
            // A send fails while the previous message is still in the channel, hence the retry.
            // Each loop also watches stop, so that the join below cannot hang when one of the
            // waits has timed out.
            while (!stop && !slot.block->control_request.send_msg(text)) {
                REAL_CLOCK().nap(0.005);
            }
            // Wait until the runtime took it before sending the next.
            while (!stop && slot.block->control_request.has_msg()) REAL_CLOCK().nap(0.005);
        }
        slot.block->heartbeat.send_msg("<heartbeat/><wss>4096</wss><suspend_network/>");
    });
    EXPECT_TRUE(wait_until([] { return zelto_status.quit_requested == 1; }, 5));
    EXPECT_TRUE(wait_until([] { return zelto_status.suspend_network == 1; }, 5));
    stop = true;
    client.join();
    EXPECT_EQ(0, zelto_status.suspended);
    EXPECT_EQ(1, zelto_status.reread_init_data);
    EXPECT_EQ(4096, zelto_status.wss);
    // The worker keeps running (act_directly is clear), its sleeps unbroken by SIGALRM.
    double before = process_clock().now();
    zelto_sleep(0.2);
    // Asks for slightly less than the 0.2 s slept, to leave room for clock and timer rounding.
    EXPECT_GE(process_clock().now() - before, 0.18);
}

// A sleep of 350 ms spans about three ticks. The test calls nanosleep directly because a handled
// signal makes it fail with EINTR even when the handler was installed to restart calls, so a
// single stray signal would show.
TEST_F(TimerThread, NothingCutsTheWorkersPlainSleepsShort) {
    start();
    // Several of the timer thread's ticks: none of them signals a worker nothing is asked of.
    struct timespec nap = {0, 350 * 1000 * 1000};
    EXPECT_EQ(0, nanosleep(&nap, nullptr)) << strerror(errno);
}

// Exists to have both threads touch the status at the same time, so that a thread sanitizer build
// can report unguarded access. The values read matter little; counting the reads only proves that
// the loop ran.
TEST_F(TimerThread, WorkerReadsFlagsWhileTheThreadWritesThem) {
    start();
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; i < 6 && !done; i++) {
            const char* text = i % 2 ? "<resume/>" : "<suspend/>";
            while (!done && !slot.block->control_request.send_msg(text)) REAL_CLOCK().nap(0.002);
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        ZELTO_STATUS snapshot;
        zelto_get_status(&snapshot);
        reads += snapshot.suspended >= 0;
        (void)zelto_critical_section_depth();
        REAL_CLOCK().nap(0.001);
    }
    client.join();
    EXPECT_GT(reads, 0);
    // The client stops once its sixth text is sent, not once it is read, so the last one is given
    // time to be taken.
    EXPECT_TRUE(wait_until([&] { return !slot.block->control_request.has_msg(); }, 2));
}

// ---------------------------------------------------------------- acting directly, in children

// A program that acts directly (the defaults): it works until the runtime ends it.
int child_act_directly(int argc, char** argv) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.act_directly = 1;
    // Exit codes tell the outcomes apart: 2 means initialisation failed and 9 that the runtime did
    // not end the process in time, while the parents expect 0 or 194.
    if (zelto_init_options(&opt)) return 2;
    // Written only after initialisation, so a parent that waits for this file sends its message to
    // a runtime that is already listening. The names are relative because the child is started in
    // the slot's directory.
    write_text("started", "1");
    bool critical = argc > 1 && std::string(argv[1]) == "critical";
    if (critical) zelto_begin_critical_section();
    // Work: a counter the parent can watch, until the runtime ends the process.
    for (int i = 0; i < 2000; i++) {
        // Replaced whole, so the parent never reads a half-written counter.
        write_text("progress.tmp", std::to_string(i));
        rename("progress.tmp", "progress");
        zelto_sleep(0.01);
        if (critical && file_present("end_section")) {
            zelto_end_critical_section();
            critical = false;
        }
    }
    return 9;
}
// Registers the function under the name that child_command uses to start it.
CHILD_MODE child_act_directly_mode("act_directly", child_act_directly);

TEST(TimerActDirectly, QuitEndsTheProcessWithZeroAndReleasesTheLock) {
    RUNTIME_SLOT slot;
    pid_t pid = spawn_in(slot.path(), child_command("act_directly"));
    ASSERT_TRUE(wait_until([&] { return file_present(slot.file("started")); }, 10));
    ASSERT_TRUE(slot.send(slot.block->control_request, "<quit/>"));
    EXPECT_EQ(0, wait_child(pid, 10));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

TEST(TimerActDirectly, AbortEndsWith194AndABacktrace) {
    RUNTIME_SLOT slot;
    pid_t pid = spawn_in(slot.path(), child_command("act_directly"));
    ASSERT_TRUE(wait_until([&] { return file_present(slot.file("started")); }, 10));
    ASSERT_TRUE(slot.send(slot.block->control_request, "<abort/>"));
    EXPECT_EQ(194, wait_child(pid, 10));
    std::string log = read_text(slot.file("stderr.txt"));
    EXPECT_NE(std::string::npos, log.find("Reporting:")) << log;
    // The abort is carried out on the timer thread, so its function has to appear in the
    // backtrace.
    EXPECT_NE(std::string::npos, log.find("timer_thread")) << log;
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

TEST(TimerActDirectly, QuitInACriticalSectionWaitsForItsEnd) {
    RUNTIME_SLOT slot;
    pid_t pid = spawn_in(slot.path(), child_command("act_directly", {"critical"}));
    ASSERT_TRUE(wait_until([&] { return file_present(slot.file("started")); }, 10));
    ASSERT_TRUE(slot.send(slot.block->control_request, "<quit/>"));
    ASSERT_TRUE(wait_until([&] { return !slot.block->control_request.has_msg(); }, 5));
    // Taken, but the section is open: the process goes on.
    std::string seen = read_text(slot.file("progress"));
    // A counter that still changes after the message was taken proves that the quit was put off,
    // not lost. Only then does the test create the file that makes the child close its section.
    EXPECT_TRUE(wait_until([&] { return read_text(slot.file("progress")) != seen; }, 5));
    write_text(slot.file("end_section"), "");
    EXPECT_EQ(0, wait_child(pid, 10));
}

TEST(TimerActDirectly, SuspendHoldsTheWorkerUntilResume) {
    RUNTIME_SLOT slot;
    pid_t pid = spawn_in(slot.path(), child_command("act_directly"));
    ASSERT_TRUE(wait_until([&] { return file_present(slot.file("started")); }, 10));
    ASSERT_TRUE(slot.send(slot.block->control_request, "<suspend/>"));
    // Held: the counter stops moving.
    std::string last;
    // The worker writes about every 0.01 s, so two equal readings 0.15 s apart mean it has
    // stopped. The frozen value stays in last for the comparison after the resume.
    bool held = wait_until(
        [&] {
            last = read_text(slot.file("progress"));
            REAL_CLOCK().nap(0.15);
            return read_text(slot.file("progress")) == last;
        },
        5);
    EXPECT_TRUE(held);
    ASSERT_TRUE(slot.send(slot.block->control_request, "<resume/>"));
    EXPECT_TRUE(wait_until([&] { return read_text(slot.file("progress")) != last; }, 5));
    ASSERT_TRUE(slot.send(slot.block->control_request, "<quit/>"));
    EXPECT_EQ(0, wait_child(pid, 10));
}

// A program that acts directly and, when suspended, is held where it happens to be: inside a
// stream it keeps locked, between critical sections, polling an upload, publishing a
// graphics URL, or about to finish. argv[1] names the kind.
int child_held_worker(int argc, char** argv) {
    std::string kind = argc > 1 ? argv[1] : "";
    ZELTO_OPTIONS opt = wrapper_options();
    opt.act_directly = 1;
    if (zelto_init_options(&opt)) return 2;
    // The file has to be announced first, so that the status polling below has an upload to ask
    // about.
    if (kind == "upload") zelto_upload_file("out");
    write_text("started", "1");
    if (kind == "finish") {
        // "go": the test's way on when a suspend held the worker before it saw the flag.
        while (!zelto_status.suspended && !file_present("go")) {
        }
        // Tells the parent that the worker got past the loop, so it has to be created before
        // zelto_finish(), which does not come back.
        close(open("saw_suspend", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        zelto_finish(0);
    }
    REAL_CLOCK clock;
    for (int i = 0; i < 100000; i++) {
        if (kind == "stderr") {
            // Naps with the stream locked, so a suspend will often stop the worker while it owns
            // the lock. Any other thread that writes to stderr then blocks until the resume, which
            // is the deadlock this kind would expose.
            flockfile(stderr);
            clock.nap(0.01);
            funlockfile(stderr);
        } else if (kind == "critical") {
            // Opens and closes sections in a tight run, so a suspend can arrive at any point of
            // entering or leaving one.
            for (int k = 0; k < 200; k++) {
                zelto_begin_critical_section();
                zelto_end_critical_section();
            }
        } else if (kind == "upload") {
            for (int k = 0; k < 200; k++) zelto_upload_status("out");
        } else if (kind == "graphics") {
            for (int k = 0; k < 200; k++) zelto_web_graphics_url("http://localhost/g");
        }
        // Only every tenth round reports progress, which for the stderr kind is about every 0.1 s.
        if (i % 10 == 0) {
            write_text("progress.tmp", std::to_string(i));
            rename("progress.tmp", "progress");
        }
    }
    return 9;
}
CHILD_MODE child_held_worker_mode("held_worker", child_held_worker);

// A slot of its own for one child, beside the test's RUNTIME_SLOT: init data and the block.
struct CHILD_SLOT {
    // Sets up everything before the child starts, since a child that finds no mailbox file would
    // run standalone. Failures abort because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    explicit CHILD_SLOT(const std::string& path) : dir(path) {
        if (mkdir(dir.c_str(), 0755) != 0) abort();
        write_text(dir + "/init_data.xml",
                   "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
        void* p = nullptr;
        std::string block_file = dir + "/zelto_mmap_file";
        if (create_shmem_mmap(block_file.c_str(), sizeof(SHARED_BLOCK), &p)) abort();
        block = static_cast<SHARED_BLOCK*>(p);
    }
    // Removes only this process's mapping; the directory and its files stay.
    ~CHILD_SLOT() { detach_shmem_mmap(block, sizeof(SHARED_BLOCK)); }
    std::string dir;
    SHARED_BLOCK* block;
};

// Runs one child per kind side by side, each with its own directory and client thread. A worker
// stopped at an awkward place must not block the timer thread, so the resume, and later the quit
// during a suspend, have to take effect within 5 s.
TEST(TimerActDirectly, WorkerHeldWhereverItIsResumesAndQuits) {
    RUNTIME_SLOT slot;
    const char* kinds[] = {"stderr", "critical", "upload", "graphics"};
    std::vector<std::thread> clients;
    for (const char* kind : kinds) {
        // kind is captured by value because the loop variable changes, while slot can be shared by
        // reference since the threads are joined before it goes away. A failed ASSERT ends only
        // its own lambda.
        clients.emplace_back([&slot, kind] {
            SCOPED_TRACE(kind);
            CHILD_SLOT child(slot.file(kind));
            pid_t pid = spawn_in(child.dir, child_command("held_worker", {kind}));
            ASSERT_TRUE(wait_until([&] { return file_present(child.dir + "/started"); }, 10));
            auto control = [&](const char* text) {
                MSG_CHANNEL& channel = child.block->control_request;
                ASSERT_TRUE(wait_until([&] { return channel.send_msg(text); }, 5));
                ASSERT_TRUE(wait_until([&] { return !channel.has_msg(); }, 5)) << text;
            };
            // Two rounds: each suspend stops the worker somewhere else.
            for (int round = 0; round < 2; round++) {
                control("<suspend/>");
                REAL_CLOCK().nap(0.2);
                // Sent while the worker is held, so for the upload kind there is upload news
                // waiting while the worker may be stopped inside zelto_upload_status.
                child.block->trickle_down.send_msg("<upload_file_status/>");
                REAL_CLOCK().nap(0.2);
                std::string before = read_text(child.dir + "/progress");
                control("<resume/>");
                auto moved = [&] { return read_text(child.dir + "/progress") != before; };
                EXPECT_TRUE(wait_until(moved, 5));
            }
            control("<suspend/>");
            REAL_CLOCK().nap(0.2);
            // No resume comes first: the quit has to end a process whose worker is still held.
            EXPECT_TRUE(child.block->control_request.send_msg("<quit/>"));
            EXPECT_EQ(0, wait_child(pid, 5));
            EXPECT_FALSE(file_present(child.dir + "/zelto_lockfile"));
        });
    }
    for (std::thread& t : clients) t.join();
}

TEST(TimerActDirectly, FinishJustAfterASuspendCompletes) {
    RUNTIME_SLOT slot;
    pid_t pid = spawn_in(slot.path(), child_command("held_worker", {"finish"}));
    ASSERT_TRUE(wait_until([&] { return file_present(slot.file("started")); }, 10));
    ASSERT_TRUE(slot.send(slot.block->control_request, "<suspend/>"));
    // The worker calls zelto_finish the moment it sees the suspend, and that finish must end
    // the process although the suspend stands. On a loaded machine the suspend can hold the
    // worker before it sees the flag, which is an ordinary suspend: then it is let on and
    // resumed, and its finish must still complete.
    int status = 0;
    // A successful poll has already reaped the child, so wait_child is called only on the other
    // path.
    if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 8)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        // The marker shows that the worker had left its loop and entered the finish, so being
        // stuck now is a real failure and not an ordinary suspend.
        if (file_present(slot.file("saw_suspend"))) {
            ADD_FAILURE() << "the worker was held while finishing";
            wait_child(pid, 0);
            return;
        }
        // Has to exist before the resume: the resume clears the suspended flag, and then this file
        // is the only way out of the child's loop.
        write_text(slot.file("go"), "1");
        ASSERT_TRUE(slot.send(slot.block->control_request, "<resume/>"));
        EXPECT_EQ(0, wait_child(pid, 8));
    }
    // Shows that the process ended through zelto_finish and not in some other way that also gives
    // 0.
    EXPECT_TRUE(file_present(slot.file("zelto_finish_called")));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

// Runs the ticks back to back without a timer thread, so the 30 silent seconds pass without real
// waiting. With act_directly set, the loss at tick 310 ends the process inside the tick; coming to
// the return of 9 means that it did not.
int child_client_loss(int, char**) {
    ZELTO_OPTIONS opt = wrapper_options();
    opt.act_directly = 1;
    if (zelto_init_options_general(opt)) return 2;
    for (int i = 0; i < 1000; i++) zelto_timer_tick();
    return 9;
}
CHILD_MODE child_client_loss_mode("client_loss", child_client_loss);

TEST(TimerActDirectly, LostClientEndsTheProcessWithZero) {
    RUNTIME_SLOT slot;
    EXPECT_EQ(0, run_child(slot.path(), "client_loss"));
    std::string log = read_text(slot.file("stderr.txt"));
    EXPECT_NE(std::string::npos, log.find("No heartbeat from client for 30 sec - exiting"));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

}  // namespace
