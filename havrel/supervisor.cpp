#include "supervisor.h"

#include <stdio.h>

#include <algorithm>

#include "app_ipc.h"
#include "checkpoint.h"
#include "clock.h"
#include "filesys.h"
#include "guest_services.h"
#include "havrel.h"
#include "msg_prefix.h"
#include "stop_signal.h"
#include "triggers.h"
#include "util.h"
#include "vbox.h"
#include "zelto_api.h"

namespace {

const int RETRY_DELAY = 86400;
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

char* prefix(char (&buf)[256]) { return havrel_msg_prefix(buf, sizeof(buf)); }

// VirtualBox has not answered a state query for this long: a pass then takes a minute or
// more yet counts as one second, so the job would otherwise run on for days. Long enough that
// a service restart of a few seconds passes unnoticed.
const double UNRESPONSIVE_LIMIT = 300;

// Tries one power-off (bounded by its own command and wait limits) and gives up for now; the
// VM is not cleaned up, so a later run can resume from its snapshot.
ENDING unresponsive_ending(VBOX_VM& vm) {
    char buf[256];
    havrel_log("%s ERROR: VirtualBox has not answered a state query for %d seconds, rescheduling "
               "task for a later time.\n",
               prefix(buf), clamp_to_int(vm.state_poll_failure_duration()));
    vm.reset_vm_process_priority();
    vm.poweroff();
    return ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, RETRY_DELAY, UNMANAGEABLE);
}

// Client gone or quitting, abort, VirtualBox not answering, the VM stopped, the guest out of
// memory.
ENDING check_for_endings(VBOX_VM& vm) {
    char buf[256];
    ENDING requested = client_request_ending(vm);
    if (requested.ends()) return requested;
    if (vm.state_poll_failure_duration() >= UNRESPONSIVE_LIMIT) return unresponsive_ending(vm);
    if (!vm.online) return vm_stopped_ending(vm);
    if (vm.is_logged_failure_guest_job_out_of_memory()) {
        havrel_log("%s ERROR: VM reports there is not enough memory to finish the task.\n",
                   prefix(buf));
        vm.reset_vm_process_priority();
        vm.dump_hypervisor_logs(true);
        vm.poweroff();
        return ENDING::finish(ENDING_CLASS::GUEST_OUT_OF_MEMORY, 205);
    }
    return ENDING();
}

// A pause or resume refused because another program holds the VM's session.
ENDING unmanageable(VBOX_VM& vm, const char* what) {
    char buf[256];
    havrel_log("%s ERROR: VM task failed to %s, rescheduling task for a later time.\n", prefix(buf),
               what);
    vm.poweroff();
    return ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, RETRY_DELAY, UNMANAGEABLE);
}

void status_report(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid) {
    char buf[256];
    if (vm.job_duration) {
        havrel_log("%s Status Report: Job Duration: '%f'\n", prefix(buf), vm.job_duration);
    }
    if (elapsed_time) {
        havrel_log("%s Status Report: Elapsed Time: '%f'\n", prefix(buf), elapsed_time);
    }
    havrel_log("%s Status Report: CPU Time: '%f'\n", prefix(buf), s.current_cpu_time);
    if (aid.global_prefs.daily_xfer_limit_mb) {
        havrel_log("%s Status Report: Network Bytes Sent (Total): '%f'\n", prefix(buf),
                   s.bytes_sent_total);
        havrel_log("%s Status Report: Network Bytes Received (Total): '%f'\n", prefix(buf),
                   s.bytes_received_total);
    }
    vm.dump_hypervisor_status_reports();
    s.last_status_report_time = elapsed_time;
}

// The interval is tested before the runtime is asked: each "yes" of zelto_time_to_checkpoint
// opens a critical section, which blinds the runtime's client-loss test until a completed
// checkpoint closes it. Asking only when a snapshot follows keeps every level matched.
//
// A checkpoint is complete only once its snapshot and the file that describes it both exist:
// the older snapshots are deleted, and the client told, only after the file was written. When
// the file cannot be written, the new snapshot (and only it, by the identity the take gave)
// is discarded, so that the snapshot kept is the one the old file describes, and the next
// attempt waits (CHECKPOINT_RETRY_WAIT).
ENDING checkpoint_if_due(SUPERVISOR_STATE& s, VBOX_VM& vm, const APP_INIT_DATA& aid) {
    if (!checkpoint_interval_passed(s, vm) || !zelto_time_to_checkpoint()) return ENDING();
    char buf[256];
    // The next run restores the snapshot only when the file's CPU time is above 0; the loop's
    // own measurement comes every tenth pass, so a checkpoint before the first one (a short
    // period, a slow first pass) would record 0 and the next run would boot the guest afresh.
    s.current_cpu_time = vm.get_vm_cpu_time() + s.starting_cpu_time;
    double cpu_time = std::max(s.current_cpu_time, CHECKPOINT_LEAST_CPU_TIME);
    std::string uuid;
    double paused_at = process_clock().now();
    int r = vm.take_snapshot(elapsed_time, uuid);
    s.snapshot_pause += process_clock().now() - paused_at;
    if (r == 0) {
        if (write_checkpoint(elapsed_time, cpu_time, vm) != 0) {
            double wait = std::max(std::max(CHECKPOINT_RETRY_WAIT, vm.minimum_checkpoint_interval),
                                   aid.checkpoint_period);
            havrel_log("%s Checkpoint not recorded: the new snapshot is discarded and the previous "
                       "checkpoint kept. Trying again in %d seconds.\n",
                       prefix(buf), clamp_to_int(wait));
            vm.discard_snapshot(uuid, elapsed_time);
            s.checkpoint_retry_time = elapsed_time + wait;
            if (s.checkpoint_offset > 0) s.checkpoint_offset = 0;
            // Closing the section lets a pending quit or abort end the process at once (below).
            ENDING requested = client_request_ending(vm);
            if (requested.ends()) return requested;
            zelto_end_critical_section();
            return ENDING();
        }
        // The file now describes the new snapshot, whatever becomes of the older ones.
        s.checkpoints_taken++;
        r = vm.cleanup_snapshots(false, uuid, snapshot_name_for(elapsed_time));
    }
    // A snapshot cut short by the shutdown is no failure of VirtualBox's.
    if (r && stop_signal()) return stop_signal_ending(vm, true);
    if (r) {
        havrel_log("%s ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                   "(%d)\n",
                   prefix(buf), r);
        vm.poweroff();
        return ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_FAILED, RETRY_DELAY, UNMANAGEABLE);
    }
    havrel_log("%s Checkpoint completed.\n", prefix(buf));
    s.last_checkpoint_time = elapsed_time;
    s.checkpoint_retry_time = -1;
    // A quit or abort that came in during the snapshot makes the runtime end the process the
    // moment the checkpoint closes its critical section, before the VM is powered off or
    // cleaned up. Take that ending here instead; finishing does not need the section closed.
    ENDING requested = client_request_ending(vm);
    if (requested.ends()) return requested;
    zelto_checkpoint_completed();
    if (s.checkpoint_offset > 0) s.checkpoint_offset = 0;
    return ENDING();
}

void apply_preference_change(VBOX_VM& vm, APP_INIT_DATA& aid) {
    char buf[256];
    zelto_status.reread_init_data = 0;
    havrel_log("%s Preference change detected\n", prefix(buf));
    zelto_parse_init_data_file();
    zelto_get_init_data_p(&aid);
    set_throttles(aid, vm);
    havrel_log("%s Checkpoint Interval is now %d seconds.\n", prefix(buf),
               clamp_to_int(aid.checkpoint_period));
}

// Step 7 of a pass: everything that only happens while the client lets the job run.
ENDING running_pass(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid) {
    if (vm.suspended) {
        int r = vm.resume();
        if (r && vm.is_virtualbox_error_recoverable(r)) return unmanageable(vm, "resume");
    }
    if (s.pass_count % 10 == 0) {
        s.current_cpu_time = vm.get_vm_cpu_time() + s.starting_cpu_time;
        vm.check_trickle_triggers();
        if (!vm.completion_trigger_file.empty()) {
            ENDING done = check_completion(vm);
            if (done.ends()) return done;
        }
    }

    if (vm.job_duration != 0) {
        s.fraction_done = elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(s.fraction_done, vm);
    }
    if (s.fraction_done > 1) s.fraction_done = 1;
    // The client takes the progress as it comes; NaN or a negative value must not reach it.
    if (!(s.fraction_done >= 0)) s.fraction_done = 0;
    if (s.network_report_pending) {
        // The regular report fills the status channel every running pass, so waiting network
        // totals ride on it; a report of their own would find the channel still full.
        if (zelto_report_app_status_aux(s.current_cpu_time, s.last_checkpoint_time,
                                        s.fraction_done, 0, s.bytes_sent_total,
                                        s.bytes_received_total) == 0) {
            s.network_report_pending = false;
        }
    } else {
        zelto_report_app_status(s.current_cpu_time, s.last_checkpoint_time, s.fraction_done);
    }

    if (elapsed_time - s.last_status_report_time >= STATUS_REPORT_INTERVAL) status_report(s, vm, aid);

    // Unanswered, the VM's state is a guess: a snapshot would meet the same silence, and a
    // clean-up could leave the VM running with nobody to stop it.
    bool answered = vm.state_poll_failing_since < 0;
    if (answered) {
        ENDING failed = checkpoint_if_due(s, vm, aid);
        if (failed.ends()) return failed;
    }

    if (trickle_period != 0) check_trickle_period();
    if (zelto_status.reread_init_data) apply_preference_change(vm, aid);

    if (answered && vm.job_duration != 0 && elapsed_time > vm.job_duration) {
        vm.cleanup();
        if (vm.enable_varn_dataformat) {
            FILE* f = zelto_fopen("output", "w");
            if (f) {
                fputs("Work Unit completed!\n", f);
                fclose(f);
            }
        }
        return ENDING::finish(ENDING_CLASS::FINISHED, 0);
    }
    return ENDING();
}

void mirror_network_access(VBOX_VM& vm) {
    if (!vm.enable_network) return;
    bool wanted_off = zelto_status.suspend_network != 0;
    if (wanted_off && !vm.network_suspended) vm.set_network_access(false);
    if (!wanted_off && vm.network_suspended) vm.set_network_access(true);
}

void report_network_traffic(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid) {
    double received = s.bytes_received_total;
    if (aid.global_prefs.daily_xfer_limit_mb && vm.enable_network && !vm.suspended) {
        if (--s.network_stats_countdown <= 0) {
            double sent = 0;
            if (vm.get_vm_network_bytes_sent(sent) == 0 && sent != s.bytes_sent_total) {
                s.bytes_sent_total = sent;
                s.network_report_pending = true;
            }
            double fetched = 0;
            if (vm.get_vm_network_bytes_received(fetched) == 0) {
                if (fetched != s.bytes_received_total) s.network_report_pending = true;
                received = fetched;
            }
            s.network_stats_countdown = NETWORK_STATS_PASSES;
        }
    }
    if (!s.network_report_pending) return;
    // Carries elapsed_time where the regular report carries the CPU time; the client only
    // looks at the byte counts and the process id here.
    if (zelto_report_app_status_aux(elapsed_time, s.last_checkpoint_time, s.fraction_done,
                                    vm.vm_pid, s.bytes_sent_total, received) == 0) {
        s.network_report_pending = false;
    }
    s.bytes_received_total = received;
}

// Paces the pass to one second and counts the VM's running time. The sleep ends at an
// absolute deadline, which the next pass takes as its start, so a sleep that ends late
// shortens the next one instead of pushing every later pass back. A pass longer than a minute
// is followed by a one-second sleep, as any pass that left no time of its own.
//
// The running time is the monotonic time from this pass's start to the next one's: it does
// not advance while the host sleeps, so a long pass means a slow VirtualBox, whose VM went on
// computing all along. The snapshot's pause is left out.
void pace_and_account(SUPERVISOR_STATE& s, VBOX_VM& vm, double pass_start) {
    CLOCK& clock = process_clock();
    double now = clock.now();
    double length = now - pass_start;
    if (length < 0) length = 0;
    double d = length > 60 ? 0 : length;
    double ran;
    if (1 - d > 0) {
        double deadline = now + (1 - d);
        clock.sleep_until(deadline);
        s.next_pass_start = deadline;
        // Exactly the pass's second, so that elapsed time does not drift from rounding.
        ran = length > 60 ? length + 1 : 1;
    } else {
        // Overran: the next pass starts now; missed seconds are not made up.
        s.next_pass_start = now;
        ran = length;
    }
    ran -= s.snapshot_pause;
    s.snapshot_pause = 0;
    if (!zelto_status.suspended && !vm.suspended && ran > 0) elapsed_time += ran;
    s.pass_count++;
}

}  // namespace

ENDING client_request_ending(VBOX_VM& vm) {
    if (zelto_status.heartbeat_lost || zelto_status.quit_requested) {
        vm.reset_vm_process_priority();
        vm.poweroff();
        // A quit wins: the client that asked for it may stop its heartbeats right after.
        return ENDING::temporary_exit(
            zelto_status.quit_requested ? ENDING_CLASS::QUIT : ENDING_CLASS::CLIENT_LOST,
            RETRY_DELAY, nullptr);
    }
    if (zelto_status.abort_requested) {
        vm.reset_vm_process_priority();
        vm.cleanup();
        vm.dump_hypervisor_logs(true);
        return ENDING::finish(ENDING_CLASS::ABORTED, 194);
    }
    if (stop_signal()) return stop_signal_ending(vm, true);
    return ENDING();
}

ENDING vm_stopped_ending(VBOX_VM& vm) {
    char buf[256], buf2[256];
    if (vm.is_logged_failure_host_out_of_memory()) {
        havrel_log("%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                   "%s   This might be a temporary problem and so this job will be "
                   "rescheduled for another time.\n",
                   prefix(buf), prefix(buf2));
        vm.reset_vm_process_priority();
        vm.poweroff();
        return ENDING::temporary_exit(ENDING_CLASS::HOST_OUT_OF_MEMORY, RETRY_DELAY,
                                      "VM Hypervisor was unable to allocate enough memory.");
    }
    vm.cleanup();
    if (vm.crashed || vm.job_duration > elapsed_time) {
        havrel_log("%s VM Premature Shutdown Detected.\n", prefix(buf));
        vm.dump_hypervisor_logs(true);
        unsigned long exit_code = 0;
        vm.get_vm_exit_code(exit_code);
        return ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN,
                              exit_code ? static_cast<int>(exit_code) : 194);
    }
    havrel_log("%s Virtual machine exited.\n", prefix(buf));
    vm.dump_hypervisor_logs(false);
    return ENDING::finish(ENDING_CLASS::VM_EXITED, 0);
}

ENDING stop_signal_ending(VBOX_VM& vm, bool vm_may_run) {
    char buf[256], name[32];
    int sig = stop_signal();
    const char* what = stop_signal_name(sig, name, sizeof(name));
    havrel_log("%s Received %s: %sthe job will be restarted later.\n", prefix(buf), what,
               vm_may_run ? "powering off the VM; " : "");
    if (vm_may_run) {
        vm.reset_vm_process_priority();
        vm.poweroff();
    }
    std::string reason = std::string("Stopped by ") + what + ".";
    return ENDING::temporary_exit(ENDING_CLASS::SIGNAL, RETRY_DELAY, reason.c_str());
}

SUPERVISOR_STATE initial_supervisor_state(double starting_cpu_time, double checkpoint_offset) {
    SUPERVISOR_STATE s;
    s.starting_cpu_time = starting_cpu_time;
    s.current_cpu_time = starting_cpu_time;
    s.last_checkpoint_time = starting_cpu_time;
    s.checkpoint_offset = checkpoint_offset;
    return s;
}

bool checkpoint_interval_passed(const SUPERVISOR_STATE& s, const VBOX_VM& vm) {
    if (s.checkpoint_retry_time >= 0 && elapsed_time < s.checkpoint_retry_time) return false;
    return elapsed_time >= vm.minimum_checkpoint_interval + s.last_checkpoint_time +
                               s.checkpoint_offset;
}

ENDING supervision_pass(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid) {
    double now = process_clock().now();
    // Due at the deadline the previous pass slept to; waking after it counts to this pass.
    double pass_start =
        s.next_pass_start > 0 && s.next_pass_start <= now ? s.next_pass_start : now;
    vm.poll(true);

    ENDING ending = check_for_endings(vm);
    if (ending.ends()) return ending;

    if (zelto_status.suspended) {
        if (!vm.suspended) {
            int r = vm.pause();
            if (r && vm.is_virtualbox_error_recoverable(r)) return unmanageable(vm, "pause");
        }
    } else {
        ending = running_pass(s, vm, aid);
        if (ending.ends()) return ending;
    }

    mirror_network_access(vm);
    report_network_traffic(s, vm, aid);
    pace_and_account(s, vm, pass_start);
    return ENDING();
}

ENDING supervise(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid) {
    while (true) {
        ENDING ending = supervision_pass(s, vm, aid);
        if (ending.ends()) return ending;
    }
}
