// Trickle and completion triggers: files the guest drops into the slot's "shared" directory to
// talk back to the project, and the periodic trickle-up of the elapsed time (--trickle).
//
// Trigger files are opened without following symbolic links and without blocking, and read
// only when they are regular files of at most TRIGGER_FILE_MAX_SIZE bytes (guest_file.h): a
// guest must not be able to make the wrapper send a host file to the project.
//
// VBOX_VM::check_trickle_triggers (declared in vbox.h) forwards each trigger file listed in
// trickle_trigger_files as a trickle-up of that variety and deletes it, whatever happened,
// except when the client has not yet collected the previous trickle-up: that trigger and the
// later ones are then kept for the next check.
// VBOX_VM::check_completion_trigger carries out check_completion's ending itself and so does
// not return once the job is complete; the supervision pass calls check_completion instead.
//
// Process-wide state below; main thread only.
#ifndef HAVREL_TRIGGERS_H
#define HAVREL_TRIGGERS_H

#include "ending.h"

class VBOX_VM;

#define SHARED_DIRECTORY "shared"
// Larger trigger files are logged, deleted and not sent.
#define TRIGGER_FILE_MAX_SIZE (1024 * 1024)

// Wall-clock seconds when the completion trigger was first seen; 0 until then.
extern double completion_detect_time;
// elapsed_time when the last periodic trickle-up was sent; 0 at first.
extern double last_trickle_report_time;

// One check of the completion trigger "shared/<completion_trigger_file>": the first call that
// finds it (a regular file) notes the time; the first call more than 60 seconds later cleans
// the VM up, dumps the logs and returns ENDING::finish(0). Otherwise no ending.
ENDING check_completion(VBOX_VM& vm);

// Sends "<cpu_time>elapsed_time</cpu_time>" as a trickle-up of variety "cpu_time" when at
// least trickle_period seconds of elapsed time have passed since the last one. A refused
// trickle is logged and not retried before the next period; one that must wait for the
// client to collect the previous trickle-up is tried again at the next pass.
void check_trickle_period();

#endif
