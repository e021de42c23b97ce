// The wrapper's entry and start-up: the command line, the runtime, VirtualBox's detection and
// the refusals of set-ups it cannot run, the job description, the names of the VM and its
// files, the checkpoint, the VM's start and the sorting of a failed start, the wait for the VM
// to come online, the guest services; then the supervision loop (supervisor.h).
//
// Each start-up step that can end the run returns an ENDING (ending.h) after doing everything
// that precedes it; havrel_main alone carries endings out. Main thread only.
#ifndef HAVREL_HAVREL_H
#define HAVREL_HAVREL_H

#include <string>

#include "app_ipc.h"
#include "ending.h"
#include "vbox.h"

// Seconds the VM has run while neither the client nor the wrapper had it suspended, summed
// over all runs of the job: restored from the checkpoint, advanced by the supervision loop.
extern double elapsed_time;
// Seconds between periodic trickle-ups (--trickle); 0: none.
extern double trickle_period;

// HAVREL_VERSION_MAJOR, _MINOR, _RELEASE: the project's version, printed in the start line.
#include "havrel_version.h"

// Everything else on the command line is ignored; a value-taking option without a value
// after it is ignored as well.
struct COMMAND_LINE {
    double trickle_period = 0;  // --trickle <seconds>
    double requested_cpus = 0;  // --nthreads <number>
    int vm_image_number = 0;    // --vmimage <integer>
    bool register_only = false; // --register_only
};
void parse_command_line(int argc, char** argv, COMMAND_LINE& cl);

// What the entry point keeps for the whole run.
struct WRAPPER {
    // `runner` null: the real VBoxManage.
    explicit WRAPPER(VBOX_RUNNER* runner = nullptr) : vm(runner) {}
    VBOX_VM vm;
    APP_INIT_DATA aid;
    double requested_cpus = 0;
    int vm_image_number = 0;
    double checkpoint_offset = 0;   // seconds, 0..599: stagger of the first checkpoint
    double starting_cpu_time = 0;   // CPU time stored with the last checkpoint, seconds
    std::string system_ready_message;
};

// Copies the options into the globals, the wrapper and vm.register_only.
void apply_command_line(const COMMAND_LINE& cl, WRAPPER& w);

// The stagger of the first checkpoint: srand(seed), one rand(), then
// (int)(r / 2147483647.0 * 100000.0) % 600.
int checkpoint_offset_for_seed(unsigned int seed);
// The seed: the modification time of "vm_image.vdi" times the current time (32-bit, the
// product wrapping), or the current time alone when the file cannot be examined, mixed with
// the process id and the slot number. Jobs a client starts together, from images copied in
// the same second, differ only in those two, and must not all take their first snapshot at
// once.
unsigned int checkpoint_offset_seed(int pid, int slot);

// VirtualBox's detection and the refusals, in order: not detected (a version query that timed
// out: unmanageable), sandbox with a VM window, an incompatible version (4.2.6, 4.2.18, 4.3.0:
// the one notice shown to the user), not reachable. Also clears vm.headless for a visible VM.
// A stop signal during the queries ends the run (signal) before any refusal.
ENDING check_hypervisor(WRAPPER& w);
// With enable_shared_directory: makes "shared" and copies the copy_to_shared files into it
// (an existing target, even a symbolic link, is left alone). Problems are logged only.
void prepare_shared_directory(VBOX_VM& vm);
// vm_registered_name, vm_description and the names of the disk, floppy, cache and ISO files.
void name_vm_and_files(WRAPPER& w);
// vm_cpu_count: --nthreads, else the client's ncpus, rounded up, when either is above 1.
void set_vm_cpu_count(WRAPPER& w);
// Sorts a non-zero result of VBOX_VM::run into giving up (finish) or trying later, doing what
// precedes the ending. The VM log is read afresh first, so the log tests see this start's
// log, not one from before it. A stop signal comes first (the VM is powered off); a command
// stopped at its time limit (ERR_TIMEOUT) is an unmanageable VirtualBox, tried again later
// without cleanup.
ENDING classify_failed_start(WRAPPER& w, int result);
// Waits up to 300 seconds for the VM to be online and not restoring, then lowers its
// priority; after the deadline, powers it off and asks to be restarted later. Every second of
// the wait ends the run as the loop would for a quit, a lost client, an abort, a stop signal
// or a crashed VM (supervisor.h).
ENDING wait_for_online(WRAPPER& w);
// Whether the slot (the working directory) is writable; if not, one line in the log and on
// the inherited standard error, and a temporary exit (slot-not-writable).
ENDING check_slot_writable();

// For tests that make VirtualBox answer late on purpose: "<query>,<command>" in seconds lowers
// VBOX_VM's time limits for one tool run (a value not below the limit, or unreadable, is
// ignored: the variable can only shorten a wait).
#define TIME_LIMITS_VARIABLE "HAVREL_VBOXMANAGE_TIME_LIMITS"
void lower_time_limits_from_environment(VBOX_VM& vm);

// Start-up after the runtime is initialised and w.aid filled: from the "starting" line to the
// last checkpoint written and reread_init_data set. No ending: enter the supervision loop.
ENDING start_up(WRAPPER& w);

// The program: returns only the exit status of a job whose duration was already used up;
// every other run ends through the runtime.
int havrel_main(int argc, char** argv);

#endif
