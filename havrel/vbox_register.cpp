// Bringing the job's VM into VirtualBox and starting it: re-use a registered VM, register a VM
// folder left in the slot, clear a stale registration of the disk, or create a new VM.
#include "error_numbers.h"
#include "filesys.h"
#include "msg_prefix.h"
#include "stop_signal.h"
#include "vbox.h"

// Asked to stop (stop_signal.h), run() goes no further than the step under way: a VM this run
// would create is not created, and one it created (whole or in part) is removed again before it
// ever ran, its media kept, so that the next run makes it afresh instead of re-using it half
// made.
int VBOX_VM::run(bool do_restore_snapshot) {
    bool created = false;
    auto stopped = [this, &created] {
        if (!stop_signal()) return false;
        if (created) deregister_vm(false);
        return true;
    };
    int rc = is_registered();
    if (stopped()) return VBOX_STOP_REQUESTED;
    if (rc == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            rc = register_vm();
        } else {
            if (is_hdd_registered()) {
                rc = deregister_stale_vm();
                if (rc) return rc;
            }
            if (stopped()) return VBOX_STOP_REQUESTED;
            created = true;
            rc = create_vm();
            if (rc && stopped()) return VBOX_STOP_REQUESTED;
        }
        if (rc) return rc;
    } else if (rc == ERR_TIMEOUT) {
        return VBOX_CLEANUP_NEEDED;
    }
    // Any other answer counts as registered.

    if (register_only) return ERR_FOPEN;
    vm_name = vm_registered_name;
    if (stopped()) return VBOX_STOP_REQUESTED;
    poll(false);
    if (online && poweroff()) return ERR_NOT_EXITED;
    if (do_restore_snapshot) {
        rc = restore_snapshot();
        if (rc) return rc;
    }
    if (stopped()) return VBOX_STOP_REQUESTED;
    return start();
}

int VBOX_VM::is_registered() {
    VBOX_COMMAND command("showvminfo");
    command.value(vm_registered_name).word("--machinereadable");
    std::string output;
    // An unregistered VM is answered with a non-zero exit status and VBOX_E_OBJECT_NOT_FOUND
    // (reference samples 40, 41); the output, not the result, tells that answer from a failure.
    int rc = vbm_popen(command, output, "registration detection", false, false, true);
    if (rc == ERR_TIMEOUT) return rc;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
    std::string name_line = "name=\"" + vm_registered_name + "\"";
    if (rc == 0 && output.find(name_line) != std::string::npos) return 0;
    char buf[256];
    havrel_log("%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n",
               havrel_msg_prefix(buf, sizeof(buf)), rc, command.text.c_str(), output.c_str());
    return rc;
}

bool VBOX_VM::is_vm_machine_configuration_available() {
    std::string path = slot_path(vm_registered_name + "/" + vm_registered_name + ".vbox");
    return zelto_file_exists(path.c_str());
}

bool VBOX_VM::is_hdd_registered() {
    VBOX_COMMAND command("showhdinfo");
    command.value(slot_path(image_filename));
    std::string output;
    // An image VirtualBox does not know is answered with a non-zero exit status: any failure,
    // with or without a code, means "not registered".
    int rc = vbm_popen(command, output, "hdd registration", false, false, true);
    if (rc) return false;
    for (const char* unknown : {"VBOX_E_FILE_ERROR", "VBOX_E_OBJECT_NOT_FOUND", "does not match the value"}) {
        if (output.find(unknown) != std::string::npos) return false;
    }
    return true;
}

int VBOX_VM::register_vm() {
    vm_name = vm_registered_name;
    APP_INIT_DATA aid;
    read_init_data(aid);
    char buf[256];
    havrel_log("%s Register VM. (%s, slot#%d) \n", havrel_msg_prefix(buf, sizeof(buf)),
               vm_name.c_str(), aid.slot);
    VBOX_COMMAND command("registervm");
    command.value(slot_path(vm_name + "/" + vm_name + ".vbox"));
    std::string output;
    return vbm_popen(command, output, "register", true, true, true);
}
