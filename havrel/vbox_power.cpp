// Changing the running state of the VM: start, power off, save, pause, resume, remove, and the
// scheduling priority of its hypervisor process.
#include <sys/resource.h>

#include "error_numbers.h"
#include "msg_prefix.h"
#include "stop_signal.h"
#include "util.h"
#include "vbox.h"

namespace {

const int START_ATTEMPTS = 46;
const double STOP_TIMEOUT = 300;
const int NORMAL_PRIORITY = 0;
const int LOWERED_PRIORITY = 10;

}  // namespace

int VBOX_VM::start() {
    char buf[256];
    havrel_log("%s Starting VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND command = vm_command("startvm");
    if (headless) command.word("--type").word("headless");
    command.no_trailing_space();
    std::string output;
    int rc = vbm_popen(command, output, "start VM", true, false, true);
    if (rc) {
        havrel_log("%s VM failed to start.\n", havrel_msg_prefix(buf, sizeof(buf)));
        return rc;
    }
    // The hypervisor process writes its id into the VM log shortly after it starts.
    for (int i = 0; i < START_ATTEMPTS; ++i) {
        if (sleep_unless_stopped(1.0)) return VBOX_STOP_REQUESTED;
        get_vm_process_id();
        if (vm_pid) {
            havrel_log("%s Successfully started VM. (PID = '%d')\n",
                       havrel_msg_prefix(buf, sizeof(buf)), vm_pid);
            return 0;
        }
    }
    havrel_log("%s VM failed to start.\n", havrel_msg_prefix(buf, sizeof(buf)));
    return ERR_TIMEOUT;
}

namespace {

// What distinguishes poweroff from its saving twin.
struct STOP_KIND {
    const char* action;
    const char* item;
    const char* begin;
    const char* refused;
    const char* done;
};

const STOP_KIND POWER_OFF = {"poweroff", "poweroff VM", "%s Powering off VM.\n",
                             "%s VM did not power off when requested.\n",
                             "%s Successfully powered off VM.\n"};
const STOP_KIND SAVE_STATE = {"savestate", "stop VM", "%s Stopping VM.\n",
                              "%s VM did not stop when requested.\n",
                              "%s Successfully stopped VM.\n"};

}  // namespace

static int stop_vm(VBOX_VM& vm, const STOP_KIND& kind) {
    char buf[256];
    havrel_log(kind.begin, havrel_msg_prefix(buf, sizeof(buf)));
    // After a guru meditation the VM counts as stopped, yet its hypervisor process lives on
    // and holds the VM's session: unless it is powered off too, the teardown that follows
    // meets the session lock and the process is left running on the volunteer's host.
    auto crashed_and_alive = [&vm] {
        return vm.crashed && vm.vm_pid > 0 && process_exists(vm.vm_pid);
    };
    if (!vm.online && !crashed_and_alive()) return 0;
    VBOX_COMMAND command("controlvm");
    command.value(vm.vm_name).word(kind.action).no_trailing_space();
    std::string output;
    // A VM that stopped since the last poll is answered with "Machine '<name>' is not
    // currently running" and a non-zero exit status, without a result code (reference sample
    // 88): it is already where we want it, which the poll below confirms.
    int rc = vm.vbm_popen(command, output, kind.item, true, false, true,
                          "is not currently running");
    bool process_gone = false;
    if (rc == 0) {
        double deadline = process_clock().now() + STOP_TIMEOUT;
        do {
            vm.poll(false);
            // A crashed VM is down once VirtualBox leaves the crashed state or its process ends.
            if (!vm.online && !vm.saving && !crashed_and_alive()) break;
            // With its hypervisor process gone the VM has stopped, even while VirtualBox
            // itself does not answer and so never reports it.
            process_gone = vm.vm_pid > 0 && !process_exists(vm.vm_pid);
            if (process_gone) break;
            zelto_sleep(1.0);
        } while (!(process_clock().now() > deadline));
    }
    if (vm.online && !process_gone) {
        havrel_log(kind.refused, havrel_msg_prefix(buf, sizeof(buf)));
        if (kill_program(vm.vm_pid, 0) == 0) {
            havrel_log("%s VM was successfully terminated.\n", havrel_msg_prefix(buf, sizeof(buf)));
            return 0;
        }
        havrel_log("%s VM was NOT successfully terminated.\n", havrel_msg_prefix(buf, sizeof(buf)));
        return ERR_EXEC;
    }
    havrel_log(kind.done, havrel_msg_prefix(buf, sizeof(buf)));
    return 0;
}

int VBOX_VM::poweroff() { return stop_vm(*this, POWER_OFF); }

int VBOX_VM::stop() { return stop_vm(*this, SAVE_STATE); }

int VBOX_VM::pause() {
    reset_vm_process_priority();
    VBOX_COMMAND command = vm_command("controlvm");
    command.word("pause").no_trailing_space();
    std::string output;
    int rc = vbm_popen(command, output, "pause VM", true, true, true);
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    VBOX_COMMAND command = vm_command("controlvm");
    command.word("resume").no_trailing_space();
    std::string output;
    int rc = vbm_popen(command, output, "resume VM", true, true, true);
    if (rc == 0) suspended = false;
    return rc;
}

void VBOX_VM::cleanup() {
    poweroff();
    deregister_vm(true);
    // Give VirtualBox time to release the media before the client cleans the slot.
    zelto_sleep(5.0);
}

void VBOX_VM::reset_vm_process_priority() {
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), NORMAL_PRIORITY);
    char buf[256];
    havrel_log("%s Restoring VM Process priority.\n", havrel_msg_prefix(buf, sizeof(buf)));
}

void VBOX_VM::lower_vm_process_priority() {
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), LOWERED_PRIORITY);
    char buf[256];
    havrel_log("%s Lowering VM Process priority.\n", havrel_msg_prefix(buf, sizeof(buf)));
}
