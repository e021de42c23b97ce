// The supervision loop: one pass about every second from the end of start-up until the job
// ends. A pass polls the VM, ends the job when the client asks or the VM stops, mirrors the
// client's suspend and resume onto the VM, counts the VM's running time (elapsed_time),
// reports CPU time and progress, takes snapshots as checkpoints, fires the triggers, applies
// new preferences, switches the VM's network as the client demands and reports its traffic.
//
// One pass is a plain function over SUPERVISOR_STATE, so tests step it on a virtual clock;
// supervise() only repeats it. Every way out is an ENDING, returned after everything that
// precedes it has been done (ending.h).
//
// Main thread only. The flags of zelto_status are written by the runtime's timer thread and
// read here once or twice per pass without locks; reread_init_data is cleared here.
#ifndef HAVREL_SUPERVISOR_H
#define HAVREL_SUPERVISOR_H

#include "ending.h"

class APP_INIT_DATA;
class VBOX_VM;

// Passes between two fetches of the VM's network counters.
#define NETWORK_STATS_PASSES 600
// Seconds of elapsed time between two status reports in the log.
#define STATUS_REPORT_INTERVAL 6000.0

struct SUPERVISOR_STATE {
    int pass_count = 1;              // 1 in the first pass
    double starting_cpu_time = 0;    // CPU time stored with the last checkpoint of a prior run
    double current_cpu_time = 0;     // VM CPU time + starting_cpu_time, every tenth pass
    double last_checkpoint_time = 0; // base of the checkpoint rule; reported as checkpoint CPU time
    double checkpoint_offset = 0;    // stagger of the first checkpoint; 0 once one was attempted
    double fraction_done = 0;        // progress reported to the client, 0..1
    double last_status_report_time = 0;  // elapsed_time at the last status report
    double bytes_sent_total = 0;     // VM network bytes as last fetched
    double bytes_received_total = 0;
    int network_stats_countdown = NETWORK_STATS_PASSES;
    bool network_report_pending = false;  // new totals not yet accepted by the client
    // After a checkpoint whose file could not be written: the elapsed_time before which no
    // other is tried (CHECKPOINT_RETRY_WAIT); -1 when none.
    double checkpoint_retry_time = -1;
    int checkpoints_taken = 0;       // checkpoints whose file was written in this run
    // Monotonic time (process clock) at which the next pass is due: the deadline the last
    // pass slept to, or the moment it ended when it overran. 0 before the first pass.
    double next_pass_start = 0;
    // Seconds of the current pass the VM spent paused for a snapshot: not running time.
    double snapshot_pause = 0;
};

// After a checkpoint whose file could not be written, the next try waits at least this many
// seconds of elapsed time, and at least the client's checkpoint period and the job's minimum
// interval: each try writes the VM's memory to disk.
#define CHECKPOINT_RETRY_WAIT 60.0

// The state at the first pass of a run.
SUPERVISOR_STATE initial_supervisor_state(double starting_cpu_time, double checkpoint_offset);

// Whether the checkpoint rule's interval has passed: elapsed_time at least the job's minimum
// interval plus the last checkpoint time plus the offset, and, after a checkpoint whose file
// could not be written, at least checkpoint_retry_time.
bool checkpoint_interval_passed(const SUPERVISOR_STATE& s, const VBOX_VM& vm);

// One pass, including its pacing sleep and its time accounting. Passes are paced to absolute
// deadlines one second apart, so late wake-ups do not add up; a pass that overran is followed
// by the next one at once and then by one per second again, never by a burst. elapsed_time
// grows by the monotonic time from this pass's start to the next one's, less a snapshot's
// pause, unless the client or VirtualBox has the VM paused: the monotonic clock stands still
// while the host sleeps, so a slow VirtualBox still counts the time its VM ran. A checkpoint
// or the job's end that falls due in a pass whose state query went unanswered waits for the
// next pass that is answered. No ending: the loop goes on. `aid` is refreshed from the
// runtime on a preference change.
ENDING supervision_pass(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid);

// Repeats supervision_pass until it returns an ending.
ENDING supervise(SUPERVISOR_STATE& s, VBOX_VM& vm, APP_INIT_DATA& aid);

// The endings the loop shares with start-up's wait for the VM (havrel.h), each returned after
// what must precede it:
// What the client asks or the wrapper was told: a quit or a lost client (power-off, temporary
// exit), an abort (clean-up, logs dumped, finish 194), a stop signal (stop_signal_ending).
// None when nothing was asked.
ENDING client_request_ending(VBOX_VM& vm);
// The VM is no longer online: VirtualBox out of host memory (power-off, temporary exit), a
// crash or a stop before a set duration was reached (clean-up, logs dumped, finish with the VM
// process's code or 194), or a VM that stopped on its own (clean-up, finish 0).
ENDING vm_stopped_ending(VBOX_VM& vm);
// A stop signal was received: one line naming it; when the VM may run, priority reset and
// power-off; then a temporary exit. The VM stays registered, as after a quit.
ENDING stop_signal_ending(VBOX_VM& vm, bool vm_may_run);

#endif
