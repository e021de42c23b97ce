// The supervision pass, stepped on the virtual clock with the runtime's timer tick played
// alongside (ten ticks per virtual second): endings, suspension, pacing and time accounting,
// progress, checkpoints and their critical sections, status reports, triggers, network.
#include "supervisor.h"

#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "driver_fixture.h"
#include "error_numbers.h"
#include "procinfo.h"
#include "stop_signal.h"

class Supervisor : public DRIVER_TEST {
protected:
    SUPERVISOR_STATE s;
    std::string log;
    std::vector<std::string> statuses;  // what the client read on app_status
    bool client_reads = true;
    int ticks_done = 0;

    void SetUp() override {
        DRIVER_TEST::SetUp();
        write_running_vm_log();
        write_init_data("<checkpoint_period>60</checkpoint_period>\n");
        zelto_parse_init_data_file();
        zelto_get_init_data_p(&aid);
        zelto_runtime::time_until_checkpoint = 60;
        s = initial_supervisor_state(0, 0);
        vm.online = true;
        mkdir(SHARED_DIRECTORY, 0755);
    }

    // The timer thread's ticks up to the current virtual time, and the client taking the
    // status message as it does once a second.
    void catch_up() {
        int due = static_cast<int>(floor(clock.elapsed() * 10 + 1e-6));
        while (ticks_done < due) {
            zelto_timer_tick();
            ticks_done++;
        }
        if (client_reads) {
            std::string m = take(block.app_status);
            if (!m.empty()) statuses.push_back(m);
        }
    }

    // Runs passes until one ends the run, `stop` holds after a pass, or `max` passes ran.
    ENDING run(int max, std::function<bool()> stop = nullptr,
               std::function<void()> after_pass = nullptr) {
        ENDING ending;
        log += stderr_of([&] {
            for (int i = 0; i < max; i++) {
                ending = supervision_pass(s, vm, aid);
                catch_up();
                if (ending.ends()) return;
                if (after_pass) after_pass();
                if (stop && stop()) return;
            }
        });
        return ending;
    }
    ENDING pass() { return run(1); }

    // For a child process: runs passes as run() does, prints how the run ended, what was done
    // to the VM, the checkpoint written and the critical-section depth left, and exits with 3.
    // A child that made the slot itself (a threadsafe death test runs the fixture again)
    // removes it first, as the fixture's end would have.
    [[noreturn]] void run_and_report(int max) {
        ENDING ending = run(max);
        double et = 0, ct = 0;
        read_checkpoint(et, ct, vm);
        fprintf(stderr, "%s powered off %d cleaned up %d checkpoint %g depth %d\n",
                ending.describe().c_str(), powered_off(), cleaned_up(), et,
                zelto_critical_section_depth());
        fflush(stderr);
        if (getpid() == slot_maker && chdir("/") == 0) remove_tree(slot.path());
        _exit(3);
    }
    pid_t slot_maker = getpid();

    // A daily transfer limit, the VM's network on, and its counters at 1000 bytes sent and
    // 2500 received.
    void count_network_traffic() {
        aid.global_prefs.daily_xfer_limit_mb = 100;
        vm.enable_network = true;
        runner.expect(vm_args("debugvm statistics --pattern /Devices/*/TransmitBytes"),
                      "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1000/0/TransmitBytes\"/>\n",
                      -1);
        runner.expect(vm_args("debugvm statistics --pattern /Devices/*/ReceiveBytes"),
                      "<Counter c=\"2500\" unit=\"bytes\" name=\"/Devices/E1000/0/ReceiveBytes\"/>\n",
                      -1);
    }

    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
    int count_logged(const std::string& text) const {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    std::vector<std::string> snapshots_taken() const {
        std::vector<std::string> r;
        for (auto& c : runner.calls_of("snapshot")) {
            if (c.size() == 4 && c[2] == "take") r.push_back(c[3]);
        }
        return r;
    }
};

TEST_F(Supervisor, FirstPassAppliesThePreferencesAsIfTheyHadChanged) {
    write_init_data("<checkpoint_period>120</checkpoint_period>\n"
                    "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                    "</global_preferences>\n");
    zelto_status.reread_init_data = 1;
    EXPECT_FALSE(pass().ends());
    EXPECT_TRUE(logged(" Preference change detected\n")) << log;
    EXPECT_TRUE(logged(" Checkpoint Interval is now 120 seconds.\n")) << log;
    EXPECT_EQ(1, runner.count({"controlvm", name, "cpuexecutioncap", "50"}));
    EXPECT_EQ(0, zelto_status.reread_init_data);
    EXPECT_EQ(120, aid.checkpoint_period);
    pass();
    EXPECT_EQ(1, count_logged("Preference change detected"));
}

TEST_F(Supervisor, SuspendedJobDefersThePreferenceChange) {
    zelto_status.reread_init_data = 1;
    zelto_status.suspended = 1;
    pass();
    EXPECT_FALSE(logged("Preference change detected"));
    EXPECT_EQ(1, zelto_status.reread_init_data);
    zelto_status.suspended = 0;
    pass();
    EXPECT_TRUE(logged("Preference change detected"));
}

// The monotonic clock stands still while the host sleeps: a pass that took long was a slow
// VirtualBox, and the VM ran all the while.
TEST_F(Supervisor, PassIsPacedToOneSecondAndCountsItsWholeLength) {
    struct CASE {
        double takes;       // how long the pass's work takes
        double wall;        // how long the whole pass lasts
        double counted;     // what it adds to elapsed_time
    };
    const CASE cases[] = {{0, 1, 1}, {0.3, 1, 1}, {5, 5, 5}, {59, 59, 59}, {90, 91, 91}};
    for (const CASE& c : cases) {
        state_entry->duration = c.takes;
        double before = elapsed_time, start = clock.elapsed();
        int passes = s.pass_count;
        pass();
        EXPECT_NEAR(c.wall, clock.elapsed() - start, 0.02) << c.takes;
        EXPECT_NEAR(c.counted, elapsed_time - before, 1e-9) << c.takes;
        EXPECT_EQ(passes + 1, s.pass_count);
    }
}

// An hour of passes whose work takes from nothing to nearly a second, with the runtime's
// SIGALRM cutting every nap short: elapsed time, and with it progress and checkpoints, keeps
// step with the clock, and every pass starts one second after the one before.
TEST_F(Supervisor, AnHourOfPassesKeepsElapsedTimeWithTheClock) {
    zelto_runtime::time_until_checkpoint = 1e9;
    vm.minimum_checkpoint_interval = 1e9;
    clock.interrupt_every(0.1);
    const double costs[] = {0, 0.013, 0.3, 0.0999, 0.75, 0.9, 0.999, 0.5, 0.2501, 0.05};
    std::vector<double> starts;
    state_entry->effect = [this, &starts, inner = state_entry->effect] {
        // The scripted run has taken its duration by now.
        starts.push_back(clock.elapsed() - state_entry->duration);
        inner();
    };
    double start = clock.elapsed();
    int i = 0;
    run(3600, nullptr, [&] { state_entry->duration = costs[i++ % 10]; });
    ASSERT_EQ(3601, s.pass_count);
    EXPECT_NEAR(3600.0, elapsed_time, 1e-6);
    EXPECT_NEAR(elapsed_time, clock.elapsed() - start, 1.0);
    for (size_t k = 1; k < starts.size(); k++) {
        ASSERT_NEAR(1.0, starts[k] - starts[k - 1], 1e-6) << k;
    }
}

// A steady pass asks VirtualBox one thing, the VM's state: one tool run a pass, the passes
// that also sum the CPU time and look for triggers included.
TEST_F(Supervisor, SteadyPassRunsTheToolExactlyOnce) {
    pass();  // applies the preferences, as every first pass does
    size_t before = runner.calls.size();
    run(30);
    ASSERT_EQ(before + 30, runner.calls.size());
    for (size_t k = before; k < runner.calls.size(); k++) {
        EXPECT_EQ(vm_args("showvminfo --machinereadable", name), runner.calls[k]) << k;
    }
}

// A pass that overran (a slow tool) is followed by the next pass at once, and then by one pass
// a second again: the missed seconds are not made up by a burst of passes.
TEST_F(Supervisor, OverrunIsNotFollowedByACatchUpBurst) {
    std::vector<double> starts;
    state_entry->effect = [this, &starts, inner = state_entry->effect] {
        // The scripted run has taken its duration by now.
        starts.push_back(clock.elapsed() - state_entry->duration);
        inner();
    };
    const double costs[] = {0.2, 0.2, 4.5, 0.2, 0.2, 0.2, 0.2};
    int i = 0;
    state_entry->duration = costs[i++];
    run(7, nullptr, [&] { if (i < 7) state_entry->duration = costs[i++]; });
    const std::vector<double> expected = {0, 1, 2, 6.5, 7.5, 8.5, 9.5};
    ASSERT_EQ(expected.size(), starts.size());
    for (size_t k = 0; k < starts.size(); k++) EXPECT_NEAR(expected[k], starts[k], 1e-6) << k;
    EXPECT_NEAR(1 + 1 + 4.5 + 1 + 1 + 1 + 1, elapsed_time, 1e-6);
}

TEST_F(Supervisor, SuspendedJobPausesTheVmOnceAndItsTimeStandsStill) {
    pass();
    statuses.clear();
    zelto_status.suspended = 1;
    double before = elapsed_time;
    run(5);
    EXPECT_EQ(1, runner.count({"controlvm", name, "pause"}));
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(before, elapsed_time);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(7, s.pass_count);

    zelto_status.suspended = 0;
    pass();
    EXPECT_EQ(1, runner.count({"controlvm", name, "resume"}));
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(before + 1, elapsed_time);
    EXPECT_EQ(1u, statuses.size());
}

TEST_F(Supervisor, PauseRefusedBecauseTheSessionIsLockedGivesUpForNow) {
    SCRIPTED_VBOX_RUNNER::ENTRY& e = runner.expect({"controlvm", name, "pause"},
                                                   vbox_sample("80-session-locked-modifyvm-old-wording.txt"), -1);
    runner.entries[1].times = 0;  // the fixture's well-behaved pause
    (void)e;
    zelto_status.suspended = 1;
    ENDING ending = pass();
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, 86400, "VM job unmanageable, restarting later."), ending);
    EXPECT_TRUE(logged(" ERROR: VM task failed to pause, rescheduling task for a later time.\n"));
    EXPECT_TRUE(powered_off());
}

TEST_F(Supervisor, OtherPauseFailuresAreIgnored) {
    runner.entries[1].times = 0;
    runner.expect({"controlvm", name, "pause"}, "VBoxManage: error: Details: code NS_ERROR_FAILURE "
                                                "(0x80004005)\n", -1);
    zelto_status.suspended = 1;
    EXPECT_FALSE(run(3).ends());
    EXPECT_EQ(3 * 6, runner.count({"controlvm", name, "pause"}));  // retried by the runner
    EXPECT_FALSE(powered_off());
}

TEST_F(Supervisor, ResumeRefusedBecauseTheSessionIsLockedGivesUpForNow) {
    zelto_status.suspended = 1;
    pass();
    runner.entries[2].times = 0;  // the fixture's well-behaved resume
    runner.expect({"controlvm", name, "resume"},
                  vbox_sample("80-session-locked-modifyvm-old-wording.txt"), -1);
    zelto_status.suspended = 0;
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, 86400, "VM job unmanageable, restarting later."), pass());
    EXPECT_TRUE(logged(" ERROR: VM task failed to resume, rescheduling task for a later time.\n"));
}

TEST_F(Supervisor, ClientGoneOrQuittingPowersOffAndRetriesLater) {
    for (int which = 0; which < 2; which++) {
        zelto_status = ZELTO_STATUS();
        vm_state = "running";
        runner.calls.clear();
        (which ? zelto_status.quit_requested : zelto_status.heartbeat_lost) = 1;
        ENDING_CLASS cls = which ? ENDING_CLASS::QUIT : ENDING_CLASS::CLIENT_LOST;
        EXPECT_EQ(ENDING::temporary_exit(cls, 86400, nullptr), pass()) << which;
        EXPECT_TRUE(powered_off());
        EXPECT_FALSE(cleaned_up());
    }
}

// SIGTERM, SIGHUP or SIGINT: handled as a quit, with one line naming the signal; the VM stays
// registered for the next run.
TEST_F(Supervisor, StopSignalPowersOffAndRetriesLaterNamingTheSignal) {
    stop_signal_handler(SIGTERM);
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::SIGNAL, 86400, "Stopped by SIGTERM."), pass());
    reset_stop_signal_for_test();
    EXPECT_TRUE(powered_off());
    EXPECT_FALSE(cleaned_up());
    const std::string line = " Received SIGTERM: powering off the VM; the job will be restarted later.\n";
    EXPECT_TRUE(logged(line)) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
}

// A snapshot cut short by the shutdown is no failed checkpoint.
TEST_F(Supervisor, SnapshotStoppedByTheShutdownIsAStopNotAFailedCheckpoint) {
    vm.minimum_checkpoint_interval = 60;
    auto& cut = runner.expect({"snapshot", name, "take", "zelto_60"}, "0%...10%...", 1);
    cut.result.status = ERR_TIMEOUT;
    cut.result.stopped_early = true;
    cut.effect = [] { stop_signal_handler(SIGINT); };
    ENDING ending = run(100);
    reset_stop_signal_for_test();
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::SIGNAL, 86400, "Stopped by SIGINT."), ending);
    EXPECT_FALSE(logged("Checkpoint maintenance failed")) << log;
    EXPECT_TRUE(powered_off());
    EXPECT_FALSE(cleaned_up());
}

TEST_F(Supervisor, AbortCleansUpAndFinishesWith194) {
    zelto_status.abort_requested = 1;
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::ABORTED, 194), pass());
    EXPECT_TRUE(cleaned_up());
    EXPECT_TRUE(logged("VM Execution Log:"));
}

TEST_F(Supervisor, StoppedVmEndsTheJobByHowItStopped) {
    struct CASE {
        const char* state;
        double job_duration;
        const char* log_extra;
        ENDING ending;
        const char* line;
        bool cleanup;
    };
    const CASE cases[] = {
        {"poweroff", 0, "", ENDING::finish(ENDING_CLASS::VM_EXITED, 0), " Virtual machine exited.\n", true},
        {"poweroff", 3600, "", ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194), " VM Premature Shutdown Detected.\n", true},
        {"aborted", 0, "", ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194), " VM Premature Shutdown Detected.\n", true},
        // VirtualBox 7's name for a VM that crashed while it had a saved state.
        {"aborted-saved", 0, "", ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194), " VM Premature Shutdown Detected.\n", true},
        {"gurumeditation", 0, "", ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194), " VM Premature Shutdown Detected.\n", true},
        {"poweroff", 0, "00:00:01.000000 VMSetError: VERR_NO_MEMORY\n",
         ENDING::temporary_exit(ENDING_CLASS::HOST_OUT_OF_MEMORY, 86400,
                                "VM Hypervisor was unable to allocate enough memory."),
         " NOTE: VirtualBox has failed to allocate enough memory to continue.\n", false},
    };
    for (const CASE& c : cases) {
        runner.calls.clear();
        log.clear();
        vm_state = c.state;
        vm.job_duration = c.job_duration;
        write_running_vm_log(c.log_extra);
        EXPECT_EQ(c.ending, pass()) << c.state;
        EXPECT_TRUE(logged(c.line)) << c.state << log;
        EXPECT_EQ(c.cleanup, cleaned_up()) << c.state;
    }
}

TEST_F(Supervisor, TransientStatesOfARunningVmDoNotEndTheJob) {
    for (const char* state : {"onlinesnapshotting", "teleporting", "teleportingpausedvm", "livesnapshotting"}) {
        runner.calls.clear();
        vm_state = state;
        EXPECT_FALSE(pass().ends()) << state;
        EXPECT_TRUE(vm.online) << state;
        EXPECT_FALSE(cleaned_up()) << state;
        EXPECT_FALSE(logged("Virtual machine exited")) << state;
    }
}

TEST_F(Supervisor, ProgressSentToTheClientIsAlwaysWithinZeroAndOne) {
    vm.job_duration = 3600;
    elapsed_time = NAN;
    pass();
    ASSERT_FALSE(statuses.empty());
    EXPECT_NE(std::string::npos, statuses.back().find("<fraction_done>0.000000e+00")) << statuses.back();
    EXPECT_EQ(std::string::npos, statuses.back().find("nan")) << statuses.back();
}

TEST_F(Supervisor, GuestOutOfMemoryFinishesWith205) {
    write_running_vm_log("00:01:00.000000 Guest Log: EXIT_OUT_OF_MEMORY\n");
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::GUEST_OUT_OF_MEMORY, 205), pass());
    EXPECT_TRUE(logged(" ERROR: VM reports there is not enough memory to finish the task.\n"));
    EXPECT_TRUE(powered_off());
}

TEST_F(Supervisor, JobWithADurationReportsProgressAndEndsPastIt) {
    vm.job_duration = 360;
    vm.enable_varn_dataformat = true;
    ENDING ending = run(400);
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::FINISHED, 0), ending);
    EXPECT_EQ(361, elapsed_time);
    EXPECT_TRUE(cleaned_up());
    EXPECT_EQ("Work Unit completed!\n", read_text("output"));
    // Pass n reports the elapsed time n - 1 seconds.
    ASSERT_GE(statuses.size(), 361u);
    EXPECT_NE(std::string::npos, statuses[180].find("<fraction_done>5.000000e-01</fraction_done>"))
        << statuses[180];
    EXPECT_NE(std::string::npos, statuses.back().find("<fraction_done>1.000000e+00</fraction_done>"))
        << statuses.back();
}

TEST_F(Supervisor, GuestPoweringOffBeforeTheDurationIsAPrematureShutdown) {
    vm.job_duration = 360;
    clock.at(180, [this] { vm_state = "poweroff"; });
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194), run(400));
    EXPECT_NEAR(180, elapsed_time, 1);
    EXPECT_TRUE(logged(" VM Premature Shutdown Detected.\n"));
}

TEST_F(Supervisor, ProgressComesFromTheGuestsFileWithoutADuration) {
    vm.fraction_done_filename = "shared/progress.txt";
    pass();
    EXPECT_NE(std::string::npos, statuses.back().find("<fraction_done>0.000000e+00"));
    write_text("shared/progress.txt", "0.1\n0.25\n");
    pass();
    EXPECT_NE(std::string::npos, statuses.back().find("<fraction_done>2.500000e-01"))
        << statuses.back();
    unlink("shared/progress.txt");
    pass();
    EXPECT_NE(std::string::npos, statuses.back().find("<fraction_done>2.500000e-01"));
}

TEST_F(Supervisor, CheckpointWaitsForTheIntervalAndKeepsNoCriticalSectionOpen) {
    // The client allows a checkpoint every 60 s; the job wants 600 s plus an offset of 250.
    s.checkpoint_offset = 250;
    std::vector<double> taken_at;
    size_t seen = 0;
    int max_depth = 0;
    run(1460, nullptr, [&] {
        max_depth = std::max(max_depth, zelto_critical_section_depth());
        if (snapshots_taken().size() > seen) {
            seen = snapshots_taken().size();
            taken_at.push_back(elapsed_time - 1);  // the pass already counted its second
        }
    });
    EXPECT_EQ(0, max_depth);
    EXPECT_EQ((std::vector<std::string>{"zelto_850", "zelto_1450"}), snapshots_taken());
    EXPECT_EQ((std::vector<double>{850, 1450}), taken_at);
    EXPECT_EQ(0, s.checkpoint_offset);
    EXPECT_EQ(1450, s.last_checkpoint_time);
    double et = 0, ct = 0;
    read_checkpoint(et, ct, vm);
    EXPECT_EQ(1450, et);
    EXPECT_EQ(2, count_logged(" Checkpoint completed.\n"));
}

TEST_F(Supervisor, CheckpointAlsoWaitsForTheClient) {
    // The client allows one only every 300 s; the job's interval of 100 s passed long before.
    write_init_data("<checkpoint_period>300</checkpoint_period>\n");
    zelto_status.reread_init_data = 1;
    zelto_runtime::time_until_checkpoint = 300;
    vm.minimum_checkpoint_interval = 100;
    int max_depth = 0;
    run(610, nullptr, [&] { max_depth = std::max(max_depth, zelto_critical_section_depth()); });
    EXPECT_EQ(0, max_depth);
    EXPECT_EQ((std::vector<std::string>{"zelto_300", "zelto_600"}), snapshots_taken());
    EXPECT_EQ(2, s.checkpoints_taken);
}

TEST_F(Supervisor, ResumedJobWaitsFromItsLastCheckpoint) {
    // Checkpoint CPU time 1000, interval 100, offset 100: not before an elapsed time of 1200.
    s = initial_supervisor_state(1000, 100);
    vm.minimum_checkpoint_interval = 100;
    elapsed_time = 1130;
    run(100, [&] { return !snapshots_taken().empty(); });
    EXPECT_EQ((std::vector<std::string>{"zelto_1200"}), snapshots_taken());
}

TEST_F(Supervisor, FailedSnapshotPowersOffAndRetriesLater) {
    vm.minimum_checkpoint_interval = 60;
    runner.expect({"snapshot", name, "take", "zelto_60"},
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n", -1);
    ENDING ending = run(100);
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_FAILED, 86400,
                                     "VM job unmanageable, restarting later."),
              ending);
    EXPECT_EQ(0, s.checkpoints_taken);
    EXPECT_TRUE(logged(" ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                       "(-2147467259)\n"))
        << log;
    EXPECT_TRUE(powered_off());
    EXPECT_FALSE(file_present(CHECKPOINT_FILENAME));
}

TEST_F(Supervisor, SnapshotWhoseToolDiedIsNoCheckpoint) {
    vm.minimum_checkpoint_interval = 60;
    runner.expect({"snapshot", name, "take", "zelto_60"}, "0%...10%...", -1).result.exit_signal = 9;
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_FAILED, 86400, "VM job unmanageable, restarting later."), run(100));
    EXPECT_TRUE(logged(" ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-240)\n"))
        << log;
    EXPECT_FALSE(logged("Checkpoint completed"));
    EXPECT_FALSE(file_present(CHECKPOINT_FILENAME));
    EXPECT_EQ(0, s.last_checkpoint_time);
}

// The file that describes a snapshot cannot be written: the client is not told, the new
// snapshot goes and the one the old file describes stays; the next try waits. VirtualBox's
// listing still marks the old snapshot current (it could not record the new one on a full
// disk): the snapshots are told apart by the UUIDs the takes printed, never by that marker.
TEST_F(Supervisor, UnwrittenCheckpointFileKeepsThePreviousCheckpoint) {
    vm.minimum_checkpoint_interval = 60;
    write_text(CHECKPOINT_FILENAME, "5.000000 5.000000 0 0\n");
    // A directory in the way of the temporary file makes every write fail.
    ASSERT_EQ(0, mkdir(CHECKPOINT_FILENAME ".tmp", 0755));
    runner.expect({"snapshot", name, "take", "zelto_60"}, "Snapshot taken. UUID: bbbb\n");
    runner.expect({"snapshot", name, "take", "zelto_120"}, "Snapshot taken. UUID: cccc\n");
    runner.expect({"snapshot", name, "list"},
                  "   Name: zelto_5 (UUID: aaaa) *\n      Name: zelto_120 (UUID: cccc)\n", -1);
    clock.at(90, [] { rmdir(CHECKPOINT_FILENAME ".tmp"); });
    int max_depth = 0;
    std::vector<double> taken_at;
    size_t seen = 0;
    run(200, [&] { return elapsed_time > 121; }, [&] {
        max_depth = std::max(max_depth, zelto_critical_section_depth());
        if (snapshots_taken().size() > seen) {
            seen = snapshots_taken().size();
            taken_at.push_back(elapsed_time - 1);
            if (seen == 1) {
                // Right after the failed attempt: nothing reported, the old file in place.
                EXPECT_EQ("5.000000 5.000000 0 0\n", read_text(CHECKPOINT_FILENAME));
                EXPECT_EQ(0, s.last_checkpoint_time);
                EXPECT_FALSE(logged("Checkpoint completed"));
                EXPECT_EQ(1, runner.count({"snapshot", name, "delete", "bbbb"}));
                EXPECT_EQ(0, runner.count({"snapshot", name, "delete", "aaaa"}));
                EXPECT_EQ(0, runner.count({"snapshot", name, "list"}));
            }
        }
    });
    EXPECT_EQ(0, max_depth);
    EXPECT_TRUE(logged(" Checkpoint not recorded: the new snapshot is discarded and the previous checkpoint "
                       "kept. Trying again in 60 seconds.\n"))
        << log;
    EXPECT_EQ((std::vector<double>{60, 120}), taken_at);
    EXPECT_EQ(1, count_logged(" Checkpoint completed.\n"));
    EXPECT_EQ(120, s.last_checkpoint_time);
    double et = 0, ct = 0;
    read_checkpoint(et, ct, vm);
    EXPECT_EQ(120, et);
    // Only now are the older snapshots deleted, and the new one kept.
    EXPECT_EQ(1, runner.count({"snapshot", name, "delete", "aaaa"}));
    EXPECT_EQ(0, runner.count({"snapshot", name, "delete", "cccc"}));
}

// With no minimum interval, a checkpoint whose file cannot be written is not tried again at
// every pass: each try writes the VM's memory to disk.
TEST_F(Supervisor, FailedCheckpointWaitsForTheClientsPeriodAndAtLeastAMinute) {
    struct CASE {
        double minimum_interval, client_period;
        double spacing;  // elapsed seconds between two tries
    };
    const CASE cases[] = {{0, 5, 60}, {0, 300, 300}, {600, 5, 600}};
    ASSERT_EQ(0, mkdir(CHECKPOINT_FILENAME ".tmp", 0755));
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.client_period);
        runner.calls.clear();
        log.clear();
        s = initial_supervisor_state(0, 0);
        elapsed_time = 0;
        vm.minimum_checkpoint_interval = c.minimum_interval;
        aid.checkpoint_period = c.client_period;
        zelto_runtime::time_until_checkpoint = static_cast<int>(c.client_period);
        std::vector<double> taken_at;
        size_t seen = 0;
        run(static_cast<int>(c.spacing * 2 + c.minimum_interval + 10), nullptr, [&] {
            if (snapshots_taken().size() > seen) {
                seen = snapshots_taken().size();
                taken_at.push_back(elapsed_time - 1);
            }
        });
        ASSERT_EQ(3u, taken_at.size()) << log;
        EXPECT_EQ(c.spacing, taken_at[1] - taken_at[0]);
        EXPECT_EQ(c.spacing, taken_at[2] - taken_at[1]);
        EXPECT_TRUE(logged("Trying again in " + std::to_string(static_cast<int>(c.spacing)) +
                           " seconds.\n"))
            << log;
        EXPECT_EQ(0, s.checkpoints_taken);
    }
}

// Deleting the older snapshot fails after the second checkpoint's file was written: the run
// ends, and its summary counts both checkpoints.
TEST_F(Supervisor, CheckpointWhoseOlderSnapshotStaysIsCounted) {
    vm.minimum_checkpoint_interval = 60;
    runner.expect({"snapshot", name, "take", "zelto_60"}, "Snapshot taken. UUID: 6060\n");
    runner.expect({"snapshot", name, "take", "zelto_120"}, "Snapshot taken. UUID: 1212\n");
    runner.expect({"snapshot", name, "list"}, "   Name: zelto_60 (UUID: 6060) *\n");
    runner.expect({"snapshot", name, "list"},
                  "   Name: zelto_60 (UUID: 6060)\n      Name: zelto_120 (UUID: 1212) *\n");
    runner.expect({"snapshot", name, "delete", "6060"}, "VBoxManage: error: no space left\n", -1)
        .result.exit_status = 1;
    ENDING ending = run(200);
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_FAILED, 86400,
                                     "VM job unmanageable, restarting later."),
              ending);
    EXPECT_EQ(2, s.checkpoints_taken);
    double et = 0, ct = 0;
    read_checkpoint(et, ct, vm);
    EXPECT_EQ(120, et);
    EXPECT_NE(std::string::npos,
              ending_summary(ending.cls, ending.exit_code(), RUN_FIGURES{elapsed_time, ct, s.checkpoints_taken})
                  .find(", checkpoints 2)"));
}

// A checkpoint before the loop's first measurement of the VM's CPU time (every tenth pass)
// still records a CPU time above 0, so the next run restores its snapshot rather than boot
// the guest afresh while counting the checkpoint's elapsed time as done.
TEST_F(Supervisor, EarlyCheckpointRecordsAMeasuredCpuTime) {
    vm.minimum_checkpoint_interval = 0;
    zelto_runtime::time_until_checkpoint = 2;
    // The test process plays the VM's process; reading its own figures uses CPU time until
    // the first clock tick of it shows.
    for (int i = 0; i < 1000000 && process_tree_cpu_time(getpid()) <= 0; i++) {
    }
    ASSERT_GT(process_tree_cpu_time(getpid()), 0);
    struct CASE {
        const char* what;
        int vm_pid;
    } cases[] = {{"measured", getpid()}, {"not measurable", 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        s = initial_supervisor_state(0, 0);
        vm.vm_pid = c.vm_pid;
        vm.vm_cpu_time = 0;
        run(9, [&] { return !snapshots_taken().empty(); });
        ASSERT_EQ(1u, snapshots_taken().size()) << log;
        ASSERT_LT(s.pass_count, 10);
        double et = 0, ct = 0;
        read_checkpoint(et, ct, vm);
        EXPECT_GT(ct, 0);
        if (c.vm_pid) {
            EXPECT_EQ(ct, s.current_cpu_time);
        } else {
            EXPECT_EQ(CHECKPOINT_LEAST_CPU_TIME, ct);
        }
        runner.calls.clear();
        zelto_runtime::time_until_checkpoint = 2;
    }
}

// VirtualBox answers only some state queries, each of the others stopped at its 60-second
// limit: the VM computes all along, and the job's elapsed time keeps step with it.
TEST_F(Supervisor, PollsThatHangAtRandomStillCountTheVmsRunningTime) {
    vm.job_duration = 600;
    vm.minimum_checkpoint_interval = 1e9;
    std::mt19937 random(20);
    int in_a_row = 0, hung = 0;
    state_entry->effect = [&, inner = state_entry->effect] {
        inner();
        // Never five in a row: that is VirtualBox not answering at all (another ending).
        bool hang = random() % 2 == 0 && in_a_row < 2;
        in_a_row = hang ? in_a_row + 1 : 0;
        hung += hang;
        state_entry->result.status = hang ? ERR_TIMEOUT : 0;
        state_entry->duration = hang ? 60.1 : 0.05;
    };
    double start = clock.elapsed(), last_pass_start = start;
    ENDING ending = run(2000, nullptr, [&] { last_pass_start = clock.elapsed(); });
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::FINISHED, 0), ending);
    EXPECT_GT(hung, 5);
    EXPECT_GT(elapsed_time, 600);
    // The end waits for an answered pass: at most two hung ones after the duration was passed.
    EXPECT_LT(elapsed_time, 600 + 1 + 2 * 61.1 + 1);
    // Every pass counted whole, up to the one that ended the job.
    EXPECT_NEAR(last_pass_start - start, elapsed_time, 1e-6);
}

// A checkpoint, or the job's end, that falls due while VirtualBox does not answer waits for
// the next pass whose state query is answered.
TEST_F(Supervisor, CheckpointAndTheEndWaitForAnAnsweredPass) {
    // The runtime allows the checkpoint at 60 s, the job is done after 100 s; VirtualBox is
    // silent from 55 to 80 s and from 95 to 110 s.
    vm.minimum_checkpoint_interval = 30;
    vm.job_duration = 100;
    bool answering = true;
    state_entry->effect = [&, inner = state_entry->effect] {
        inner();
        if (!answering) state_entry->output = "";
    };
    clock.at(55, [&] { answering = false; });
    clock.at(80, [&] { answering = true; });
    clock.at(95, [&] { answering = false; });
    clock.at(110, [&] { answering = true; });
    double taken_at = -1, cleaned_up_at = -1;
    runner.expect({"unregistervm", name, "--delete"}).effect = [&] {
        cleaned_up_at = clock.elapsed();
    };
    ENDING ending = run(300, nullptr, [&] {
        if (taken_at < 0 && !snapshots_taken().empty()) taken_at = clock.elapsed();
    });
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::FINISHED, 0), ending);
    EXPECT_EQ(1u, snapshots_taken().size());
    EXPECT_GE(taken_at, 80);
    EXPECT_LT(taken_at, 82);
    EXPECT_GE(cleaned_up_at, 110);
    EXPECT_LT(cleaned_up_at, 112);
}

// A quit or abort that the timer thread flags while a snapshot is being taken: closing the
// checkpoint's critical section would end the process on the spot, leaving the VM running.
// Each case runs in a child process, so such an exit shows as its exit status.
TEST_F(Supervisor, QuitOrAbortDuringASnapshotIsHandledBeforeTheCheckpointCloses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children make their temporary directories here, which must be empty afterwards.
    std::string children = slot.file("children");
    ASSERT_EQ(0, mkdir(children.c_str(), 0755));
    const char* tmpdir = getenv("TMPDIR");
    std::string old_tmpdir = tmpdir ? tmpdir : "";
    setenv("TMPDIR", children.c_str(), 1);
    struct CASE {
        std::atomic<int>* flag;
        const char* outcome;  // what the child reports once the pass has returned
    };
    const CASE cases[] = {
        {&zelto_status.quit_requested,
         "temporary_exit\\(86400, no reason\\) powered off 1 cleaned up 0 checkpoint 60 depth 1"},
        {&zelto_status.abort_requested,
         "finish\\(194\\) powered off 1 cleaned up 1 checkpoint 60 depth 1"},
    };
    for (const CASE& c : cases) {
        EXPECT_EXIT(
            {
                vm.minimum_checkpoint_interval = 60;
                runner.expect({"snapshot", name, "take", "zelto_60"}).effect = [&c] {
                    *c.flag = 1;
                };
                run_and_report(100);
            },
            ::testing::ExitedWithCode(3), c.outcome);
    }
    if (old_tmpdir.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
    EXPECT_EQ(std::vector<std::string>{}, dir_entries(children));
}

TEST_F(Supervisor, StatusReportEvery6000SecondsOfElapsedTime) {
    elapsed_time = 5990;
    run(10);
    EXPECT_FALSE(logged("Status Report"));
    run(1);
    EXPECT_EQ(1, count_logged(" Status Report: CPU Time: '"));
    EXPECT_TRUE(logged(" Status Report: Elapsed Time: '6000.000000'\n")) << log;
    EXPECT_FALSE(logged("Status Report: Job Duration"));
    EXPECT_FALSE(logged("Network Bytes"));
    EXPECT_EQ(6000, s.last_status_report_time);
    elapsed_time = 11990;
    run(10);
    EXPECT_EQ(1, count_logged(" Status Report: CPU Time: '"));
    run(1);
    EXPECT_TRUE(logged(" Status Report: Elapsed Time: '12000.000000'\n")) << log;
}

TEST_F(Supervisor, StatusReportShowsTheDurationAndNetworkTotalsWhenSet) {
    vm.job_duration = 90000;
    aid.global_prefs.daily_xfer_limit_mb = 100;
    s.bytes_sent_total = 1000;
    elapsed_time = 5999;
    run(2);
    EXPECT_TRUE(logged(" Status Report: Job Duration: '90000.000000'\n"));
    EXPECT_TRUE(logged(" Status Report: Network Bytes Sent (Total): '1000.000000'\n"));
    EXPECT_TRUE(logged(" Status Report: Network Bytes Received (Total): '0.000000'\n"));
}

TEST_F(Supervisor, NetworkCountersAreFetchedEvery600PassesAndReportedUntilTaken) {
    count_network_traffic();
    run(599);
    EXPECT_TRUE(runner.calls_of("debugvm").empty());
    run(1);
    EXPECT_EQ(2u, runner.calls_of("debugvm").size());
    EXPECT_EQ(1000, s.bytes_sent_total);
    EXPECT_EQ(2500, s.bytes_received_total);
    // The fetching pass had already filled the status channel with its regular report; a
    // suspended pass sends none, so the totals go out on their own.
    EXPECT_TRUE(s.network_report_pending);
    zelto_status.suspended = 1;
    pass();
    EXPECT_FALSE(s.network_report_pending);
    EXPECT_NE(std::string::npos, statuses.back().find("<bytes_sent>1000.000000</bytes_sent>"))
        << statuses.back();
    EXPECT_NE(std::string::npos, statuses.back().find("<bytes_received>2500.000000</bytes_received>"));
    // Unchanged counters raise no new report (the next fetch brought forward).
    zelto_status.suspended = 0;
    EXPECT_EQ(NETWORK_STATS_PASSES, s.network_stats_countdown);
    s.network_stats_countdown = 1;
    run(1);
    EXPECT_EQ(4u, runner.calls_of("debugvm").size());
    EXPECT_EQ(NETWORK_STATS_PASSES, s.network_stats_countdown);
    EXPECT_FALSE(s.network_report_pending);
}

TEST_F(Supervisor, NetworkTotalsReachTheClientWhileTheJobRuns) {
    count_network_traffic();
    run(NETWORK_STATS_PASSES);
    ASSERT_EQ(2u, runner.calls_of("debugvm").size());
    statuses.clear();
    run(2, [&] { return !s.network_report_pending; });
    EXPECT_FALSE(s.network_report_pending);
    ASSERT_FALSE(statuses.empty());
    // The regular report (CPU time, not elapsed time), carrying the totals, no process id.
    char cpu_time[64];
    snprintf(cpu_time, sizeof(cpu_time), "<current_cpu_time>%e</current_cpu_time>\n",
             s.current_cpu_time);
    const std::string& sent = statuses.back();
    EXPECT_EQ(0u, sent.find(cpu_time)) << sent;
    EXPECT_NE(std::string::npos,
              sent.find("<bytes_sent>1000.000000</bytes_sent>\n"
                        "<bytes_received>2500.000000</bytes_received>\n"))
        << sent;
    EXPECT_EQ(std::string::npos, sent.find("<other_pid>")) << sent;
    // Once taken, the regular reports go back to carrying no totals.
    pass();
    EXPECT_EQ(std::string::npos, statuses.back().find("<bytes_sent>")) << statuses.back();
}

TEST_F(Supervisor, NoTransferLimitMeansNoNetworkStatistics) {
    vm.enable_network = true;
    run(NETWORK_STATS_PASSES + 1);
    EXPECT_TRUE(runner.calls_of("debugvm").empty());
}

TEST_F(Supervisor, NetworkCableFollowsTheClientsPermission) {
    // The controller's commands that switch the link, counted by the state they ask for.
    auto link_commands = [this](const std::string& state) {
        int n = 0;
        for (auto& c : runner.calls) {
            bool link = std::find(c.begin(), c.end(), "--cableconnected1") != c.end() ||
                        std::find(c.begin(), c.end(), "setlinkstate1") != c.end();
            n += link && c.back() == state;
        }
        return n;
    };
    vm.enable_network = true;
    zelto_status.suspend_network = 1;
    run(3);
    EXPECT_EQ(1, link_commands("off"));
    EXPECT_TRUE(vm.network_suspended);
    zelto_status.suspend_network = 0;
    run(3);
    EXPECT_EQ(1, link_commands("on"));
    EXPECT_FALSE(vm.network_suspended);

    vm.enable_network = false;
    zelto_status.suspend_network = 1;
    run(2);
    EXPECT_EQ(1, link_commands("off"));
}

TEST_F(Supervisor, TriggersAreLookedForEveryTenthPass) {
    vm.trickle_trigger_files = {"t.xml"};
    write_text("shared/t.xml", "<n>1</n>");
    run(9);
    EXPECT_TRUE(file_present("shared/t.xml"));
    run(1);
    EXPECT_FALSE(file_present("shared/t.xml"));
    EXPECT_EQ("<variety>t.xml</variety>\n<n>1</n>", read_text("trickle_up.xml"));
}

TEST_F(Supervisor, CompletionTriggerEndsTheJobAMinuteAfterItAppears) {
    vm.completion_trigger_file = "done.txt";
    clock.at(15.5, [] { write_text("shared/done.txt", "ok"); });
    ENDING ending = run(200);
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::COMPLETED, 0), ending);
    // Seen at the check of pass 20, ended at the first check more than 60 s later.
    EXPECT_EQ(90, s.pass_count);
    EXPECT_TRUE(cleaned_up());
}

TEST_F(Supervisor, PeriodicTrickleGoesOutEveryPeriodWhileRunning) {
    trickle_period = 30;
    run(29);
    EXPECT_FALSE(file_present("trickle_up.xml"));
    run(2);
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>30.000000</cpu_time>",
              read_text("trickle_up.xml"));
}

// VirtualBox stops answering: every state query hangs until its one-minute limit, so a pass
// takes a minute yet counts one second. After five minutes without an answer the job tries one
// power-off and gives up for now, without cleaning the VM up.
TEST_F(Supervisor, VirtualBoxThatStopsAnsweringGivesUpAfterFiveMinutes) {
    double hang_from = 20, gave_up_at = -1;
    clock.at(hang_from, [this] {
        state_entry->result.status = ERR_TIMEOUT;
        state_entry->duration = 61;  // the limit plus the kill and the reaping
    });
    SCRIPTED_VBOX_RUNNER::ENTRY& off = runner.entries[3];  // the fixture's power-off
    off.effect = [&] { gave_up_at = clock.elapsed(); };
    off.result.status = ERR_TIMEOUT;
    off.duration = 600;
    ENDING ending = run(100);
    EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, 86400, "VM job unmanageable, restarting later."), ending);
    EXPECT_TRUE(logged(" ERROR: VirtualBox has not answered a state query for ")) << log;
    EXPECT_EQ(1, runner.count({"controlvm", name, "poweroff"}));
    EXPECT_FALSE(cleaned_up());
    EXPECT_GE(gave_up_at - 600, hang_from + 300);
    EXPECT_LT(gave_up_at - 600, hang_from + 300 + 62);
    // Nothing said the VM stopped meanwhile: its time counts, up to the pass that gave up.
    EXPECT_GE(elapsed_time, hang_from + 300 - 62);
    EXPECT_LE(elapsed_time, gave_up_at - 600);
}

TEST_F(Supervisor, VirtualBoxThatAnswersAgainInTimeKeepsTheJob) {
    struct CASE {
        const char* what;
        std::vector<std::pair<double, double>> silent;  // windows without an answer
        double ends_at;                                  // < 0: the job goes on
    };
    const CASE cases[] = {
        {"service restart of ten seconds", {{50, 60}}, -1},
        {"one answer between two long silences", {{50, 340}, {342, 632}}, -1},
        {"five minutes without an answer", {{50, 1000}}, 350},
    };
    bool answering = true;
    double powered_off_at = -1;
    runner.entries[3].effect = [&] { powered_off_at = clock.elapsed(); };  // keeps it running
    state_entry->effect = [&] { state_entry->output = answering ? "VMState=\"running\"\n" : ""; };
    for (const CASE& c : cases) {
        double start = clock.elapsed();
        for (auto& w : c.silent) {
            clock.at(start + w.first, [&answering] { answering = false; });
            clock.at(start + w.second, [&answering] { answering = true; });
        }
        ENDING ending = run(700);
        if (c.ends_at < 0) {
            EXPECT_FALSE(ending.ends()) << c.what << ": " << ending.describe();
            EXPECT_EQ(-1, powered_off_at) << c.what;
        } else {
            EXPECT_EQ(ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, 86400, "VM job unmanageable, restarting later."),
                      ending)
                << c.what;
            EXPECT_GE(powered_off_at - start, c.ends_at) << c.what;
            EXPECT_LT(powered_off_at - start, c.ends_at + 3) << c.what;
            EXPECT_EQ(1, runner.count({"controlvm", name, "poweroff"})) << c.what;
            EXPECT_FALSE(cleaned_up()) << c.what;
        }
        answering = true;
        vm.poll(false);
    }
    clock.advance(2000);  // the silences scheduled past the last run
}
