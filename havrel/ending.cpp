/*
 * Builds, names, compares and finally carries out the value that says how a run ends. The
 * factories fill in the fields their kind uses and leave the rest at their defaults, which the
 * comparison and the printing rely on. end_run is the last step: it logs the summary line first,
 * because the runtime calls after it do not come back, and then acts on the kind. One table
 * supplies both the class names and the list of classes.
 */
#include "ending.h"

#include <stdio.h>

#include "msg_prefix.h"
#include "zelto_api.h"

namespace {

struct CLASS_NAME {
    ENDING_CLASS cls;
    const char* name;
};

// In the order of ENDING_CLASS; ending_test pins the list.
const CLASS_NAME CLASS_NAMES[] = {
    {ENDING_CLASS::NONE, "none"},
    {ENDING_CLASS::FINISHED, "finished"},
    {ENDING_CLASS::COMPLETED, "completed"},
    {ENDING_CLASS::VM_EXITED, "vm-exited"},
    {ENDING_CLASS::QUIT, "quit"},
    {ENDING_CLASS::CLIENT_LOST, "client-lost"},
    {ENDING_CLASS::ABORTED, "aborted"},
    {ENDING_CLASS::PREMATURE_SHUTDOWN, "premature-shutdown"},
    {ENDING_CLASS::GUEST_OUT_OF_MEMORY, "guest-out-of-memory"},
    {ENDING_CLASS::HOST_OUT_OF_MEMORY, "host-out-of-memory"},
    {ENDING_CLASS::UNMANAGEABLE, "unmanageable"},
    {ENDING_CLASS::CHECKPOINT_FAILED, "checkpoint-failed"},
    {ENDING_CLASS::HYPERVISOR_NOT_DETECTED, "hypervisor-not-detected"},
    {ENDING_CLASS::INCOMPATIBLE_CONFIGURATION, "incompatible-configuration"},
    {ENDING_CLASS::INCOMPATIBLE_VERSION, "incompatible-version"},
    {ENDING_CLASS::HYPERVISOR_UNREACHABLE, "hypervisor-unreachable"},
    {ENDING_CLASS::DRIVER_NOT_LOADED, "driver-not-loaded"},
    {ENDING_CLASS::BAD_JOB_DESCRIPTION, "bad-job-description"},
    {ENDING_CLASS::DURATION_USED_UP, "duration-used-up"},
    {ENDING_CLASS::SERVICE_CRASHED, "service-crashed"},
    {ENDING_CLASS::CLEANUP_NEEDED, "cleanup-needed"},
    {ENDING_CLASS::VM_ALREADY_RUNNING, "vm-already-running"},
    {ENDING_CLASS::ACCELERATION_REQUIRED, "acceleration-required"},
    {ENDING_CLASS::VT_X_DISABLED, "vt-x-disabled"},
    {ENDING_CLASS::VT_X_UNSUPPORTED, "vt-x-unsupported"},
    {ENDING_CLASS::VT_X_IN_USE, "vt-x-in-use"},
    {ENDING_CLASS::SESSION_LOCKED, "session-locked"},
    {ENDING_CLASS::VM_START_FAILED, "vm-start-failed"},
    {ENDING_CLASS::ONLINE_TIMEOUT, "online-timeout"},
    {ENDING_CLASS::LOCK_BUSY, "lock-busy"},
    {ENDING_CLASS::REGISTERED, "registered"},
    {ENDING_CLASS::CHECKPOINT_UNREADABLE, "checkpoint-unreadable"},
    {ENDING_CLASS::SIGNAL, "signal"},
    {ENDING_CLASS::SLOT_NOT_WRITABLE, "slot-not-writable"},
};

}  // namespace

// Searches by value instead of indexing, so a misplaced row cannot give a wrong name. A class
// without a row would be called "unknown" and be missing from all_ending_classes().
const char* ending_class_name(ENDING_CLASS c) {
    for (const CLASS_NAME& n : CLASS_NAMES) {
        if (n.cls == c) return n.name;
    }
    // Only a value cast from outside the enumeration gets here.
    return "unknown";
}

std::vector<ENDING_CLASS> all_ending_classes() {
    std::vector<ENDING_CLASS> all;
    for (const CLASS_NAME& n : CLASS_NAMES) {
        // NONE has a row so that it can be named, but it is no ending and is left out here. The
        // result follows the order of the table.
        if (n.cls != ENDING_CLASS::NONE) all.push_back(n.cls);
    }
    return all;
}

ENDING ENDING::finish(ENDING_CLASS cls, int status) {
    ENDING e;
    e.kind = FINISH;
    e.cls = cls;
    e.status = status;
    return e;
}

// status stays 0 here; the delay and the reason are what the client gets.
ENDING ENDING::temporary_exit(ENDING_CLASS cls, int delay, const char* reason, bool is_notice) {
    ENDING e;
    e.kind = TEMPORARY_EXIT;
    e.cls = cls;
    e.delay = delay;
    // Keeps a null reason apart from an empty one: both leave `reason` empty, and only this flag
    // tells them apart later.
    e.has_reason = reason != nullptr;
    // Assigning a null pointer to a std::string is undefined, hence the test.
    if (reason) e.reason = reason;
    e.is_notice = is_notice;
    return e;
}

ENDING ENDING::exit_status(ENDING_CLASS cls, int status) {
    ENDING e;
    e.kind = EXIT_STATUS;
    e.cls = cls;
    e.status = status;
    return e;
}

std::string ENDING::describe() const {
    // Holds only the fixed words and one number, at most 28 characters for a 32-bit int. The
    // reason can be of any length and is appended to the string instead.
    char buf[64];
    std::string text = std::string(ending_class_name(cls)) + ": ";
    switch (kind) {
        case NONE:
            // The class is ignored for this kind, so the prefix built above is dropped.
            return "none";
        case FINISH:
            snprintf(buf, sizeof(buf), "finish(%d)", status);
            return text + buf;
        case EXIT_STATUS:
            snprintf(buf, sizeof(buf), "exit_status(%d)", status);
            return text + buf;
        case TEMPORARY_EXIT:
            break;
    }
    snprintf(buf, sizeof(buf), "temporary_exit(%d, ", delay);
    text += buf;
    // The quotes make an empty reason visible: it prints as "" while a null one prints as no
    // reason. A notice with delay 60 and reason "busy" ends as temporary_exit(60, "busy", notice).
    text += has_reason ? "\"" + reason + "\"" : std::string("no reason");
    if (is_notice) text += ", notice";
    return text + ")";
}

bool operator==(const ENDING& a, const ENDING& b) {
    if (a.kind != b.kind) return false;
    // Two endings of kind NONE are equal whatever their classes, since neither ends anything.
    if (a.kind != ENDING::NONE && a.cls != b.cls) return false;
    switch (a.kind) {
        case ENDING::NONE:
            return true;
        case ENDING::FINISH:
        case ENDING::EXIT_STATUS:
            return a.status == b.status;
        case ENDING::TEMPORARY_EXIT:
            // has_reason has to be compared as well: a null and an empty reason have equal strings
            // but lead to different calls in end_run.
            return a.delay == b.delay && a.has_reason == b.has_reason && a.reason == b.reason &&
                   a.is_notice == b.is_notice;
    }
    // Reached only with a kind outside the enumeration.
    return false;
}

std::string ending_summary(ENDING_CLASS cls, int status, const RUN_FIGURES& figures) {
    char buf[256];
    // %.0f rounds, so 3599.6 seconds is logged as 3600. snprintf cuts the line at 255 characters
    // should a figure be absurdly large.
    snprintf(buf, sizeof(buf), "Ending: %s (status %d, elapsed %.0f s, CPU %.0f s, checkpoints %d)",
             ending_class_name(cls), status, figures.elapsed, figures.cpu, figures.checkpoints);
    return buf;
}

int end_run(const ENDING& ending, const RUN_FIGURES& figures) {
    // Must come before the logging, so that a run that goes on leaves no "Ending:" line.
    if (ending.kind == ENDING::NONE) return 0;
    char buf[256];
    // exit_code() is used instead of status, so that a temporary exit is logged with 0, the status
    // the process really ends with.
    havrel_log("%s %s\n", havrel_msg_prefix(buf, sizeof(buf)),
               ending_summary(ending.cls, ending.exit_code(), figures).c_str());
    switch (ending.kind) {
        // NONE has already returned above; the label only completes the switch.
        case ENDING::NONE:
        case ENDING::EXIT_STATUS:
            return ending.status;
        case ENDING::FINISH:
            // Does not return. If it did, control would run on into the temporary exit below.
            zelto_finish(ending.status);
        case ENDING::TEMPORARY_EXIT:
            break;
    }
    // Passes null instead of an empty string when there is no reason, keeping the difference the
    // factory recorded. Control comes back only on failure, with the error code in r.
    int r = zelto_temporary_exit(ending.delay, ending.has_reason ? ending.reason.c_str() : nullptr,
                                 ending.is_notice);
    // Going on would let the next supervision pass misread the powered-off VM as a finished
    // job; a plain exit without the finish marker is restarted by the client as well.
    havrel_log("%s Can't write the temporary exit file (%d); ending this run without it.\n",
               havrel_msg_prefix(buf, sizeof(buf)), r);
    // The 0 agrees with the status already logged for this ending. This call must not return
    // either, as no return value follows it.
    zelto_exit(0);
}
