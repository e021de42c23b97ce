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

// Runs a subcommand the simulator's way; returns its exit status.
typedef std::function<int(VBM&)> SUBCOMMAND;

// Answers this run of VBoxManage in replay mode (vbm.settings.replay_trace is set).
// `simulate` answers as the simulator always does (faults and warnings included); `execute`
// carries the command out without them. Returns the exit status for main to return (a
// recorded signal is raised instead).
int replay_answer(VBM& vbm, const SUBCOMMAND& simulate, const SUBCOMMAND& execute);

#endif
