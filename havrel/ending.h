// How a run of the wrapper ends.
//
// Start-up and the supervision pass never end the process themselves: they do every step that
// must precede an ending (power the VM off, clean it up, dump the logs, write the checkpoint)
// and hand back an ENDING. Only the entry point carries it out (end_run), so unit tests see the
// whole path to an ending without the process going away.
//
// Every ending carries its class: a stable short name that the run's last wrapper line,
// "Ending: <class> (status <n>, elapsed <s> s, CPU <s> s, checkpoints <k>)", gives to whoever
// counts endings over many results. The names are an interface: never rename one; a new kind
// of ending gets a new class, added at the end of ENDING_CLASS and of its name table.
//
// Plain value type; end_run runs on the main thread.
#ifndef HAVREL_ENDING_H
#define HAVREL_ENDING_H

#include <string>
#include <vector>

enum class ENDING_CLASS {
    NONE,                        // no ending yet
    FINISHED,                    // the job's duration was reached: done, status 0
    COMPLETED,                   // the guest's completion file: done, status 0
    VM_EXITED,                   // the VM stopped by itself, no duration set: status 0
    QUIT,                        // the client asked the job to quit for now
    CLIENT_LOST,                 // the client stopped sending heartbeats
    ABORTED,                     // the client aborted the job
    PREMATURE_SHUTDOWN,          // the VM stopped or crashed before the job was done
    GUEST_OUT_OF_MEMORY,         // the guest said it ran out of memory
    HOST_OUT_OF_MEMORY,          // VirtualBox could not get the host memory it needed
    UNMANAGEABLE,                // VirtualBox would not pause or resume the VM, or stopped answering
    CHECKPOINT_FAILED,           // a snapshot failed
    HYPERVISOR_NOT_DETECTED,     // VBoxManage --version failed
    INCOMPATIBLE_CONFIGURATION,  // the client runs as a service and wants the VM's window
    INCOMPATIBLE_VERSION,        // a VirtualBox release havrel refuses
    HYPERVISOR_UNREACHABLE,      // VirtualBox did not describe the host
    DRIVER_NOT_LOADED,           // VirtualBox's kernel driver is not loaded
    BAD_JOB_DESCRIPTION,         // the job description is missing or malformed
    DURATION_USED_UP,            // earlier runs used the whole duration
    SERVICE_CRASHED,             // VirtualBox's service died restoring the checkpoint
    CLEANUP_NEEDED,              // VirtualBox did not say whether the VM exists in time
    VM_ALREADY_RUNNING,          // the VM ran already and could not be powered off
    ACCELERATION_REQUIRED,       // a 64-bit guest where hardware acceleration is unusable
    VT_X_DISABLED,               // VT-x/AMD-V switched off in the firmware
    VT_X_UNSUPPORTED,            // the processor has no VT-x/AMD-V
    VT_X_IN_USE,                 // another hypervisor holds VT-x/AMD-V
    SESSION_LOCKED,              // another program held the VM's session at the start
    VM_START_FAILED,             // VirtualBox refused to create, register or start the VM
    ONLINE_TIMEOUT,              // the VM did not come online within five minutes
    LOCK_BUSY,                   // another process holds the slot's lock file
    REGISTERED,                  // --register_only: the VM is registered and kept
    CHECKPOINT_UNREADABLE,       // the checkpoint file is there but could not be read
    SIGNAL,                      // SIGTERM, SIGHUP or SIGINT asked the wrapper to stop
    SLOT_NOT_WRITABLE,           // the wrapper cannot write in the slot directory
};

// "finished", "vt-x-in-use", ...; "none" for NONE.
const char* ending_class_name(ENDING_CLASS c);
// Every class but NONE, in declaration order.
std::vector<ENDING_CLASS> all_ending_classes();

struct ENDING {
    enum KIND {
        NONE,            // the run goes on
        FINISH,          // zelto_finish(status): the job is over, successfully or not
        TEMPORARY_EXIT,  // zelto_temporary_exit(delay, reason, is_notice): retry later
        EXIT_STATUS,     // main returns `status` directly, without the runtime
    };
    KIND kind = NONE;
    ENDING_CLASS cls = ENDING_CLASS::NONE;
    int status = 0;           // FINISH and EXIT_STATUS
    int delay = 0;            // TEMPORARY_EXIT, seconds
    bool has_reason = false;  // TEMPORARY_EXIT: false means no reason line at all
    std::string reason;
    bool is_notice = false;  // TEMPORARY_EXIT: the client shows the reason to the user

    static ENDING finish(ENDING_CLASS cls, int status);
    // `reason` null: no reason.
    static ENDING temporary_exit(ENDING_CLASS cls, int delay, const char* reason,
                                 bool is_notice = false);
    static ENDING exit_status(ENDING_CLASS cls, int status);

    bool ends() const { return kind != NONE; }
    // The status the process ends with: that of a finish or a direct exit, 0 for a temporary
    // exit.
    int exit_code() const { return kind == TEMPORARY_EXIT ? 0 : status; }
    // "aborted: finish(194)", "quit: temporary_exit(86400, no reason)", ... for test messages.
    std::string describe() const;
};

bool operator==(const ENDING& a, const ENDING& b);
inline bool operator!=(const ENDING& a, const ENDING& b) { return !(a == b); }

// What the run did, for its summary line.
struct RUN_FIGURES {
    double elapsed = 0;   // seconds the VM has run over all runs of the job (elapsed_time)
    double cpu = 0;       // CPU time of the job so far, seconds
    int checkpoints = 0;  // checkpoints taken in this run
};

// "Ending: <class> (status <n>, elapsed <s> s, CPU <s> s, checkpoints <k>)", seconds rounded
// to whole ones; no prefix, no line break.
std::string ending_summary(ENDING_CLASS cls, int status, const RUN_FIGURES& figures);

// Logs the run's summary line, then carries the ending out through the runtime. FINISH and
// TEMPORARY_EXIT never return (should the temporary-exit file not be writable, the process
// still ends, with status 0 and no finish marker, which the client also restarts later).
// EXIT_STATUS returns the status for main to return; NONE logs nothing and returns 0.
int end_run(const ENDING& ending, const RUN_FIGURES& figures);

#endif
