// Replay of a volunteer's run: with the setting "replay <path of a vbox_trace.txt>" in
// sim-faults, VBoxManage answers each command with the output and exit status that the trace
// recorded for the same command at that point, the volunteer's slot names mapped to the local
// ones (replay_names.h). Around that the simulator keeps playing the platform:
//
// - A served command that succeeded on the volunteer's host is also carried out here (its own
//   output discarded), so the simulated VM follows the trace; a refused one changes nothing,
//   except a refused startvm whose output names a power-up failure the simulator knows (VT-x
//   disabled, ...): the VM process fails the same way, so its VBox.log tells the same story.
// - State polls (showvminfo <vm> --machinereadable), which the wrapper does not trace, are
//   answered from the simulated VM unless the trace holds that very command next.
// - A command the trace does not hold at that point is answered as the simulator always
//   does and logged as a departure; when a later record (a few ahead) matches, the replay
//   goes on from there.
// - Each run of the wrapper (a new parent process) follows the next run of the trace.
// - Past the end of the trace (or of its run) the simulator answers, and the log says so.
//
// Where the replay stands is kept in "sim-replay" in the home, under the home lock; what it
// did goes to "sim-replay.log" there, one line per event (docs/operations.md, "Reproducing a
// volunteer's failure", shows them).
#ifndef SIM_VBOXMANAGE_REPLAY_H
#define SIM_VBOXMANAGE_REPLAY_H

#include <functional>

#include "vbm.h"

// Carries a subcommand out, without injected faults or warnings; returns its exit status.
typedef std::function<int(VBM&)> SUBCOMMAND;

// Answers this run of VBoxManage from the trace that vbm.settings.replay_trace names, when the
// trace holds it: true, with the exit status for main to return in `status` (a recorded signal
// is raised instead); `execute` carries the command out on the simulated VM. False when the
// simulator is to answer as it always does.
bool replay_answer(VBM& vbm, const SUBCOMMAND& execute, int& status);

#endif
