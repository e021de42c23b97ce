// Running one VBoxManage command for the VM controller: time limit, result code, the retry
// policy for VirtualBox's transient failures, the failure log line and the trace files.
#include <errno.h>
#include <stdio.h>

#include "error_numbers.h"
#include "filesys.h"
#include "msg_prefix.h"
#include "stop_signal.h"
#include "util.h"
#include "vbox.h"
#include "warning_cap.h"

namespace {

const char* const LOCK_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ZELTO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const SERVICE_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

// Queries answer quickly even on a busy host; everything else may have to wait for disks,
// snapshots or the VM process.
bool is_query(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& s = args[0];
    return s == "--version" || s == "list" || s == "showvminfo" || s == "showhdinfo" ||
           s == "debugvm";
}

// How a run ended, for the trace: the tool's exit status, "signal N" when a signal ended it, or
// the runner's own code when the tool did not start or was stopped at its time limit.
std::string exit_code_text(const VBOX_RUN_RESULT& run, int result) {
    if (result == ERR_FOPEN || result == ERR_TIMEOUT) {
        if (run.status != 0) return std::to_string(run.status);
    }
    if (run.exit_signal != 0) return "signal " + std::to_string(run.exit_signal);
    return std::to_string(run.exit_status);
}

std::string refusal_note(const VBOX_RUN_RESULT& run) {
    char text[160];
    if (run.exit_signal != 0) {
        snprintf(text, sizeof(text), "VBoxManage was ended by signal %d and gave no result code.\n\n",
                 run.exit_signal);
    } else {
        snprintf(text, sizeof(text),
                 "VBoxManage exited with status %d and gave no result code.\n\n", run.exit_status);
    }
    return text;
}

void append_to(const char* path, const std::string& text) {
    // Close-on-exec: the descriptor must not leak into the tool we are about to start.
    FILE* f = zelto_fopen(path, "a");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Set by vbm_popen_raw when VBoxManage could not be found, so that vbm_popen neither retries
// nor dumps an empty output. The VM controller runs on the main thread only.
bool tool_missing = false;

}  // namespace

int VBOX_VM::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item,
                       bool log_error, bool retry_failures, bool log_trace,
                       const char* answer_text) {
    command.text = "VBoxManage -q " + command.text;
    double wait = 1.0;
    int retries = 0;
    bool stop_before = stop_signal() != 0;
    std::string notes;
    int result = 0;
    for (;;) {
        tool_missing = false;
        result = vbm_popen_raw(command, output);
        if (log_trace) vbm_trace(command.text, output, exit_code_text(last_run, result));
        // Some answers come with a non-zero exit status; the caller names their text.
        if (result == ERR_COMMAND_FAILED && answer_text &&
            output.find(answer_text) != std::string::npos) {
            result = 0;
        }
        if (result == 0) {
            WARNING_CAP& cap = failure_log_caps[item];
            if (cap.suppressed()) {
                char buf[256];
                havrel_log("%s %d more failures of %s were not shown\n",
                           havrel_msg_prefix(buf, sizeof(buf)), cap.suppressed(), item);
            }
            cap.reset();
            return 0;
        }
        if (tool_missing) return result;
        bool transient = false;
        if (result == VBOX_E_INVALID_OBJECT_STATE) {
            transient = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) notes += LOCK_NOTE;
            if (retries > 0) wait *= 2;
        }
        if (result == CO_E_SERVER_EXEC_FAILURE) {
            transient = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes += SERVICE_NOTE;
            }
            if (retries > 0) wait *= 2;
        }
        // A run stopped at its limit is not tried again: VirtualBox that did not answer for
        // minutes will not a second later, and each retry would add the whole limit. A command
        // under way when the wrapper was asked to stop is not retried either; the shutdown's
        // own commands, begun after the request, are.
        if (result == ERR_TIMEOUT || (!stop_before && stop_signal())) break;
        if ((retry_failures || transient) && retries < retry_limit) {
            if (stop_before) {
                zelto_sleep(wait);
            } else if (sleep_unless_stopped(wait)) {
                break;
            }
            ++retries;
            continue;
        }
        break;
    }
    // The loop repeats some commands every pass (a pause the VM keeps refusing): ten failure
    // reports in a row, then only a count, written once the command succeeds again.
    if (log_error && failure_log_caps[item].allow()) {
        if (result == ERR_COMMAND_FAILED) notes += refusal_note(last_run);
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        char buf[256];
        havrel_log("%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n",
                   havrel_msg_prefix(buf, sizeof(buf)), item, result, command.text.c_str(),
                   output.c_str());
    }
    return result;
}

int VBOX_VM::vbm_popen_raw(VBOX_COMMAND& command, std::string& output) {
    launch_vboxsvc();
    output.clear();
    double limit = is_query(command.args) ? query_time_limit : command_time_limit;
    VBOX_RUN_RESULT r = runner->run(command.args, limit, output);
    last_run = r;
    char buf[256];
    if (r.status == ERR_FOPEN) {
        output.clear();
        if (r.error == ENOENT) {
            // Nothing to retry and nothing for VirtualBox's logs: the tool is not there.
            tool_missing = true;
            havrel_log("%s VirtualBox is missing, or its VBoxManage is not on the search path "
                       "(PATH). Install VirtualBox, or add the directory that holds VBoxManage "
                       "to PATH.\n",
                       havrel_msg_prefix(buf, sizeof(buf)));
            return ERR_FOPEN;
        }
        havrel_log("%s vbm_popen popen failed! errno = %d\n", havrel_msg_prefix(buf, sizeof(buf)),
                   r.error);
        return ERR_FOPEN;
    }
    if (r.status == ERR_TIMEOUT) {
        if (r.stopped_early) {
            havrel_log("%s VBoxManage was still running when havrel was asked to stop, and was "
                       "stopped.\n",
                       havrel_msg_prefix(buf, sizeof(buf)));
        } else {
            havrel_log("%s VBoxManage did not finish within %g seconds and was stopped.\n",
                       havrel_msg_prefix(buf, sizeof(buf)), limit);
        }
        return ERR_TIMEOUT;
    }
    if (r.status != 0) return r.status;
    int code = vbox_result_code(output);
    // Many refusals (bad arguments, unknown controllers, syntax errors) carry no result code;
    // only the exit status tells them from success.
    if (code == 0 && (r.exit_status != 0 || r.exit_signal != 0)) code = ERR_COMMAND_FAILED;
    return code;
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output,
                        const std::string& exit_code) {
    vbm_replay(command);
    char buf[256];
    std::string record = havrel_msg_prefix(buf, sizeof(buf));
    record += "\nCommand: " + command + "\nExit Code: " + exit_code + "\nOutput:\n" + output +
              "\n";
    append_to("vbox_trace.txt", record);
}

void VBOX_VM::vbm_replay(const std::string& command) { append_to("vbox_replay.txt", command + "\n"); }
