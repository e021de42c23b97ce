// Learning what the VM is doing: its state from VirtualBox, its process from the VM log.
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "clock.h"
#include "error_numbers.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"

std::string VBOX_VM::previous_vm_state = "poweroff";

namespace {

struct STATE_FLAGS {
    const char* name;
    bool online, saving, restoring, suspended, crashed;
};

const STATE_FLAGS STATE_TABLE[] = {
    {"running", true, false, false, false, false},
    {"paused", true, false, false, true, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, true, false, false, false},
    {"restoring", true, false, true, false, false},
    {"livesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    // A running VM passes through these too (a snapshot of a paused VM from 5.0 on, a
    // teleport); taking them for a stopped VM would end the job under a live VM.
    {"onlinesnapshotting", true, false, false, false, false},
    {"teleporting", true, false, false, false, false},
    {"teleportingpausedvm", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    // 7.0 and later: the VM crashed while it had a saved state.
    {"aborted-saved", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
};

}  // namespace

void VBOX_VM::poll(bool log_state) {
    char buf[256];
    // Once per process: a wait that polls every second would repeat it for minutes.
    if (vm_pid && vm_pid != vanished_vm_pid_reported && !process_exists(vm_pid)) {
        havrel_log("%s Status Report: virtualbox/vboxheadless is no longer running.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        vanished_vm_pid_reported = vm_pid;
    }
    double poll_start = process_clock().now();

    VBOX_COMMAND command = vm_command("showvminfo");
    command.word("--machinereadable");
    std::string output;
    int rc = vbm_popen(command, output, "VM state", false, false, false);
    const std::string marker = "VMState=\"";
    size_t at = output.find(marker);
    if (rc != 0 || at == std::string::npos) {
        if (state_poll_failing_since < 0) state_poll_failing_since = poll_start;
    } else {
        state_poll_failing_since = -1;
        size_t start = at + marker.size();
        size_t end = output.find('"', start);
        std::string state =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const STATE_FLAGS* flags = nullptr;
        for (const STATE_FLAGS& f : STATE_TABLE) {
            if (state == f.name) flags = &f;
        }
        if (flags) {
            online = flags->online;
            saving = flags->saving;
            restoring = flags->restoring;
            suspended = flags->suspended;
            crashed = flags->crashed;
        } else {
            online = saving = restoring = suspended = crashed = false;
            if (log_state) {
                havrel_log("%s VM is no longer is a running state. It is in '%s'.\n",
                           havrel_msg_prefix(buf, sizeof(buf)), state.c_str());
            }
        }
        if (log_state && state != previous_vm_state) {
            havrel_log("%s VM state change detected. (old = '%s', new = '%s')\n",
                       havrel_msg_prefix(buf, sizeof(buf)), previous_vm_state.c_str(),
                       state.c_str());
            previous_vm_state = state;
        }
    }

    // Guest lines are looked for only in a tail that changed since the last poll.
    std::string previous;
    previous.swap(vm_log);
    get_vm_log(vm_log, true);
    if (vm_log != previous) dump_vmguestlog_entries();
}

double VBOX_VM::state_poll_failure_duration() {
    if (state_poll_failing_since < 0) return 0;
    return process_clock().now() - state_poll_failing_since;
}

int VBOX_VM::get_vm_process_id() {
    std::string log;
    get_vm_log(log, false);
    const std::string marker = "Process ID: ";
    size_t at = log.find(marker);
    if (at == std::string::npos) return ERR_NOT_FOUND;
    size_t start = at + marker.size();
    size_t end = log.find('\n', start);
    std::string text = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.empty()) return ERR_NOT_FOUND;
    vm_pid = static_cast<int>(atol(text.c_str()));
    return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    // waitpid(0) or a negative id would reap any child of the wrapper, not the VM's.
    if (vm_pid <= 0) return 0;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(vm_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == vm_pid) exit_code = static_cast<unsigned long>(status);
    return 0;
}
