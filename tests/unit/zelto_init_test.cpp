// ctest-label: tsan
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app_ipc.h"
#include "clock.h"
#include "error_numbers.h"
#include "filesys.h"
#include "util.h"
#include "runtime_slot.h"
#include "runtime_state.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
    // "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST(ZeltoInit, WithoutInitDataRunsStandaloneWithTheDefaultCheckpointPeriod) {
    RUNTIME_SLOT slot(false);
    ZELTO_OPTIONS opt = wrapper_options();
    EXPECT_EQ(0, zelto_init_options_general(opt));
    std::string log = slot.stderr_text();
    // Counts instead of merely finding, so a message written twice fails as well.
    EXPECT_EQ(1, count_of(log, "Can't open init data file - running in standalone mode\n"));
    EXPECT_EQ(1, zelto_is_standalone());
    EXPECT_EQ(0, options.watch_heartbeat);
    EXPECT_EQ(300, aid().checkpoint_period);
    EXPECT_EQ(300, time_until_checkpoint);
    // This 300 counts ticks of a tenth of a second, so 30 s, while the two checkpoint values above
    // count whole seconds.
    EXPECT_EQ(300, heartbeat_giveup_count);
    // -1 means that the application has not set a fraction yet; 0 would be a real value.
    EXPECT_EQ(-1, zelto_get_fraction_done());
    // DIAG_DEFAULTS: standard error went to the slot's stderr.txt.
    EXPECT_TRUE(diagnostics_is_initialized());
    EXPECT_TRUE(file_present(slot.file("zelto_lockfile")));
}

TEST(ZeltoInit, AttachesTheMappedBlockAndCopiesTheInitData) {
    RUNTIME_SLOT slot(true,
                      "<wu_cpu_time>12.5</wu_cpu_time>\n<checkpoint_period>60</checkpoint_period>\n"
                      "<result_name>r_1</result_name>\n<client_pid>4242</client_pid>\n");
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_EQ(0, zelto_is_standalone());
    ASSERT_NE(nullptr, app_client_shm.load());
    EXPECT_EQ(1, options.watch_heartbeat);
    EXPECT_EQ(12.5, initial_wu_cpu_time);
    // The job's CPU time from earlier runs also counts as its last checkpoint, so a restarted job
    // does not report a checkpoint at zero.
    EXPECT_EQ(12.5, last_checkpoint_cpu_time);
    EXPECT_EQ(60, time_until_checkpoint);
    EXPECT_EQ(4242, client_pid);
    // The record is fetched once through a pointer and once through a reference, and both must
    // give the same job.
    APP_INIT_DATA copy;
    EXPECT_EQ(0, zelto_get_init_data_p(&copy));
    EXPECT_STREQ("r_1", copy.result_name);
    EXPECT_EQ(12.5, copy.wu_cpu_time);
    APP_INIT_DATA other;
    EXPECT_EQ(0, zelto_get_init_data(other));
    EXPECT_STREQ("r_1", other.result_name);
    // The runtime's messages reach the client through the file the test mapped.
    EXPECT_EQ(0, zelto_report_app_status(1, 0, 0.25));
    // take reads the message and empties the channel, which shows that the report went into the
    // shared file and not only into runtime variables.
    EXPECT_NE(std::string::npos, slot.take(slot.block->app_status).find("<fraction_done>"));
}

TEST(ZeltoInit, CheckpointCountdownFollowsPeriodAndMinimum) {
    // The period is cut to whole seconds, so 59.9 gives 59, and held at INT_MAX when it would not
    // fit an int. The minimum applies before the default: period 0 with minimum 120 gives 120, and
    // only 0 without a minimum falls back to 300.
    struct CASE {
        const char* period;
        int minimum;
        int expected;
    } cases[] = {{"0", 0, 300},          {"59.9", 0, 59},      {"0", 120, 120},
                 {"200", 120, 200},      {"3e9", 0, INT_MAX},  {"1e12", 0, INT_MAX},
                 {"1e12", 120, INT_MAX}};
    for (const CASE& c : cases) {
        RUNTIME_SLOT slot(true, std::string("<checkpoint_period>") + c.period +
                                    "</checkpoint_period>\n");
        // Set before the initialisation, so this covers the start value of the countdown; the next
        // test covers a countdown that is already running. 0 in the table means that no minimum is
        // set.
        if (c.minimum) zelto_set_min_checkpoint_period(c.minimum);
        ZELTO_OPTIONS opt = wrapper_options();
        ASSERT_EQ(0, zelto_init_options_general(opt));
        EXPECT_EQ(c.expected, time_until_checkpoint) << c.period << " min " << c.minimum;
    }
}

TEST(ZeltoInit, MinimumCheckpointPeriodRaisesAShorterCountdown) {
    RUNTIME_SLOT slot(true, "<checkpoint_period>30</checkpoint_period>\n");
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_EQ(0, zelto_set_min_checkpoint_period(10));
    // A minimum of 10 is below the 30 s still to go and changes nothing, whereas 90 lifts the
    // running countdown at once. The minimum can lengthen the countdown but not shorten it.
    EXPECT_EQ(30, time_until_checkpoint);
    EXPECT_EQ(0, zelto_set_min_checkpoint_period(90));
    EXPECT_EQ(90, time_until_checkpoint);
    EXPECT_EQ(90, app_min_checkpoint_period);
}

TEST(ZeltoInit, MissingMappedFileMeansStandaloneWithMinusOne) {
    RUNTIME_SLOT slot(false);
    // The init data is now readable but there is still no mapped file, so the start gets past
    // parsing and fails at attaching the shared memory.
    slot.write_init_data("");
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_NE(std::string::npos,
              slot.stderr_text().find("Can't set up shared mem: -1. Will run in standalone mode.\n"));
    EXPECT_EQ(1, zelto_is_standalone());
    EXPECT_EQ(nullptr, app_client_shm.load());
    EXPECT_EQ(0, options.watch_heartbeat);
}

TEST(ZeltoInit, UnparsableInitDataIsStandalone) {
    RUNTIME_SLOT slot(false);
    // The file opens but lacks the expected element, which leads to the parse message instead of
    // the one for a file that cannot be opened.
    write_text(slot.file("init_data.xml"), "<not_init_data/>\n");
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_NE(std::string::npos,
              slot.stderr_text().find("Can't parse init data file - running in standalone mode"));
    EXPECT_EQ(1, zelto_is_standalone());
}

TEST(ZeltoInit, SecondInitialisationInStandaloneModeSaysSo) {
    RUNTIME_SLOT slot(false);
    ZELTO_OPTIONS opt = wrapper_options();
    opt.is_main_program = 0;
    ASSERT_EQ(0, zelto_init_options_general(opt));
    // By now everything a client would provide is in place. The second call must still not attach,
    // because the standalone mode decided by the first call stays in force.
    slot.write_init_data("");
    slot.create_block();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_NE(std::string::npos,
              slot.stderr_text().find("Standalone mode, so not using shared memory.\n"));
    EXPECT_EQ(nullptr, app_client_shm.load());
}

TEST(ZeltoInit, RereadingInitDataReplacesTheRecord) {
    RUNTIME_SLOT slot(true, "<client_pid>11</client_pid>\n");
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    EXPECT_EQ(11, client_pid);
    // The second text has another client_pid and a new field, so a record that was merely kept
    // would still show 11.
    slot.write_init_data("<client_pid>12</client_pid>\n<fraction_done_start>0.5</fraction_done_start>\n");
    EXPECT_EQ(0, zelto_parse_init_data_file());
    EXPECT_EQ(12, client_pid);
    EXPECT_EQ(0.5, fraction_done_start);
    unlink(slot.file("init_data.xml").c_str());
    EXPECT_EQ(ERR_FOPEN, zelto_parse_init_data_file());
    // After the failed read the record still holds a usable checkpoint period, the default of 300,
    // and not zero.
    EXPECT_EQ(300, aid().checkpoint_period);
}

TEST(ZeltoInit, ExecutableCarriesTheVersionText) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(std::string::npos, ss.str().find(std::string("API_VERSION_7.5.0") + '\0'));
    EXPECT_STREQ("API_VERSION_7.5.0", api_version);
}

// ---------------------------------------------------------------- lock file, in children

// Logs through the runtime, so the order against the runtime's own lines shows in stderr.txt.
void log_own_ending(ZELTO_OWN_ENDING ending, int status) {
    char buf[256];
    zelto_log("%s own ending %d, status %d\n", zelto_msg_prefix(buf, sizeof(buf)),
              static_cast<int>(ending), status);
}

int child_init_general(int, char**) {
    // Installed before the initialisation, because the ending to be logged happens inside that
    // call.
    zelto_set_own_ending_hook(log_own_ending);
    ZELTO_OPTIONS opt = wrapper_options();
    // The 35-second wait passes at once; no thread runs in this child.
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    zelto_init_options_general(opt);
    // Reached only when the initialisation returns, so a missing file proves that the process
    // ended inside it. The content is the virtual time slept, which tells whether the lock was
    // waited for.
    write_text("init_returned", std::to_string(clock.total_slept()));
    return 3;
}
CHILD_MODE child_init_general_mode("init_general", child_init_general);

// The slot belongs to the instance that holds the lock: the one that waited in vain leaves it
// as it was (a temporary-exit file of its own would sit beside the holder's ending).
TEST(ZeltoInitLock, HeldLockMeansOneWaitThenAnExitThatLeavesTheSlotAlone) {
    RUNTIME_SLOT slot(true);
    // This process holds the lock; the child cannot take it.
    FILE_LOCK holder;
    ASSERT_EQ(0, holder.lock(slot.file("zelto_lockfile").c_str()));
    EXPECT_EQ(0, run_child(slot.path(), "init_general"));
    EXPECT_FALSE(file_present(slot.file("init_returned")));
    EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
    EXPECT_FALSE(file_present(slot.file("zelto_finish_called")));
    std::string log = read_text(slot.file("stderr.txt"));
    std::regex first("\\(\\d+\\): Can't acquire lockfile \\(-154\\) - waiting 35s\n");
    std::regex second("\\(\\d+\\): Can't acquire lockfile \\(-154\\) - exiting\n");
    EXPECT_TRUE(std::regex_search(log, first)) << log;
    EXPECT_TRUE(std::regex_search(log, second)) << log;
    // The application hears of the ending after the runtime's reason and before it exits.
    std::string hook = "own ending " + std::to_string(ZELTO_ENDING_LOCK_BUSY) + ", status 0\n";
    size_t said = log.find(hook);
    ASSERT_NE(std::string::npos, said) << log;
    EXPECT_LT(log.find("- exiting"), said);
    EXPECT_EQ(std::string::npos, log.find(hook, said + 1));
    // The other process's lock file is left alone.
    EXPECT_TRUE(file_present(slot.file("zelto_lockfile")));
}

// A lock file that cannot be opened is held by nobody: waiting for it would only delay the
// same end. One line says why, in the log and on the standard error the child was given.
TEST(ZeltoInitLock, LockFileThatCannotBeOpenedEndsAtOnceSayingTheSlotMustBeWritable) {
    RUNTIME_SLOT slot(true);
    ASSERT_EQ(0, mkdir(slot.file("zelto_lockfile").c_str(), 0755));
    EXPECT_EQ(0, run_child(slot.path(), "init_general"));
    EXPECT_FALSE(file_present(slot.file("init_returned")));
    EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
    std::string log = read_text(slot.file("stderr.txt"));
    std::string line = "Can't open lockfile " + slot.path() +
                       "/zelto_lockfile (Is a directory): the slot directory must be writable - "
                       "exiting\n";
    EXPECT_EQ(1, count_of(log, line)) << log;
    EXPECT_EQ(std::string::npos, log.find("waiting 35s")) << log;
    EXPECT_EQ(1, count_of(log, "own ending " + std::to_string(ZELTO_ENDING_SLOT_NOT_WRITABLE) +
                                   ", status 0\n"))
        << log;
    EXPECT_EQ(1, count_of(read_text(slot.file("child_stderr.txt")), line));
}

TEST(ZeltoInitLock, FreeLockIsTakenWithoutWaiting) {
    RUNTIME_SLOT slot(true);
    // 3 is the child's own return value: the initialisation came back instead of ending the
    // process.
    EXPECT_EQ(3, run_child(slot.path(), "init_general"));
    EXPECT_EQ(std::string::npos, read_text(slot.file("stderr.txt")).find("own ending"));
    EXPECT_EQ(0.0, std::stod(read_text(slot.file("init_returned"))));
}

// ---------------------------------------------------------------- the whole start-up

int child_full_init(int, char**) {
    int retval = zelto_init();
    ZELTO_STATUS s;
    zelto_get_status(&s);
    // No interval timer: the worker is signalled only when the runtime needs it.
    struct itimerval timer;
    getitimer(ITIMER_REAL, &timer);
    bool ticking = timer.it_interval.tv_sec || timer.it_interval.tv_usec ||
                   timer.it_value.tv_sec || timer.it_value.tv_usec;
    write_text("init_result", std::to_string(retval) + " " +
                                  std::to_string(zelto_runtime::timer_thread_running.load()) + " " +
                                  std::to_string(zelto_runtime::worker_handler_installed.load()) +
                                  " " + std::to_string(ticking));
    // Wait for the client's quit (act_directly: the runtime ends the process).
    for (int i = 0; i < 200; i++) zelto_sleep(0.05);
    return 9;
}
CHILD_MODE child_full_init_mode("full_init", child_full_init);

TEST(ZeltoInitFull, StartsTheTimerThreadAndTheWorkersHandlerWithoutAnIntervalTimer) {
    RUNTIME_SLOT slot(true);
    pid_t pid = spawn_in(slot.path(), child_command("full_init"));
    ASSERT_TRUE(wait_until([&] { return !read_text(slot.file("init_result")).empty(); }, 10));
    EXPECT_EQ("0 1 1 0", read_text(slot.file("init_result")));
    // The defaults act directly: a quit ends the process with 0 and releases the lock.
    ASSERT_TRUE(slot.send(slot.block->control_request, "<quit/>"));
    EXPECT_EQ(0, wait_child(pid, 10));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
}

// A log file that cannot be opened must not switch supervision off: the lock, the init data
// and the timer thread are there as usual, and the lines go to the inherited standard error.
TEST(ZeltoInitFull, LogThatCannotBeOpenedLeavesTheJobSupervised) {
    RUNTIME_SLOT slot(true, "<result_name>r_7</result_name>\n");
    ASSERT_EQ(0, mkdir(slot.file("stderr.txt").c_str(), 0755));
    pid_t pid = spawn_in(slot.path(), child_command("full_init"));
    ASSERT_TRUE(wait_until([&] { return !read_text(slot.file("init_result")).empty(); }, 10));
    EXPECT_EQ("0 1 1 0", read_text(slot.file("init_result")));
    EXPECT_TRUE(file_present(slot.file("zelto_lockfile")));
    // The timer thread reads the channels: the quit is obeyed.
    ASSERT_TRUE(slot.send(slot.block->control_request, "<quit/>"));
    EXPECT_EQ(0, wait_child(pid, 10));
    EXPECT_FALSE(file_present(slot.file("zelto_lockfile")));
    std::string inherited = read_text(slot.file("child_stderr.txt"));
    EXPECT_EQ(1, count_of(inherited, "Cannot open the log file " + slot.path() + "/stderr.txt"))
        << inherited;
    EXPECT_EQ(0, count_of(inherited, "standalone")) << inherited;
}

}  // namespace
