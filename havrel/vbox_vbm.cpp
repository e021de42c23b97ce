// Running one VBoxManage command for the VM controller: time limit, result code, the retry
// policy for VirtualBox's transient failures, the failure log line and the trace files.
#include <errno.h>
#include <stdio.h>

#include "error_numbers.h"
#include "filesys.h"
#include "msg_prefix.h"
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

void append_to(const char* path, const std::string& text) {
    // Close-on-exec: the descriptor must not leak into the tool we are about to start.
    FILE* f = zelto_fopen(path, "a");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

int VBOX_VM::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item,
                       bool log_error, bool retry_failures, bool log_trace) {
    command.text = "VBoxManage -q " + command.text;
    double wait = 1.0;
    int retries = 0;
    std::string notes;
    int result = 0;
    for (;;) {
        result = vbm_popen_raw(command, output);
        if (log_trace) vbm_trace(command.text, output, result);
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
        if ((retry_failures || transient) && retries <= 4) {
            zelto_sleep(wait);
            ++retries;
            continue;
        }
        break;
    }
    // The loop repeats some commands every pass (a pause the VM keeps refusing): ten failure
    // reports in a row, then only a count, written once the command succeeds again.
    if (log_error && failure_log_caps[item].allow()) {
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
    char buf[256];
    if (r.status == ERR_FOPEN) {
        output.clear();
        havrel_log("%s vbm_popen popen failed! errno = %d\n", havrel_msg_prefix(buf, sizeof(buf)),
                   r.error);
        return ERR_FOPEN;
    }
    if (r.status == ERR_TIMEOUT) {
        havrel_log("%s VBoxManage did not finish within %g seconds and was stopped.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), limit);
        return ERR_TIMEOUT;
    }
    if (r.status != 0) return r.status;
    return vbox_result_code(output);
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int result) {
    vbm_replay(command);
    char buf[256];
    std::string record = havrel_msg_prefix(buf, sizeof(buf));
    record += "\nCommand: " + command + "\nExit Code: " + std::to_string(result) +
              "\nOutput:\n" + output + "\n";
    append_to("vbox_trace.txt", record);
}

void VBOX_VM::vbm_replay(const std::string& command) { append_to("vbox_replay.txt", command + "\n"); }
