// The VM log as VirtualBox writes it: the process id, the failure predicates and the echo of
// guest log lines.
#include <sys/stat.h>

#include "fuzz_support.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_work_dir();
    fuzz_use_virtual_clock();
    const std::string name = "zelto_0123456789abcdef";
    mkdir(name.c_str(), 0755);
    mkdir((name + "/Logs").c_str(), 0755);
    fuzz_write_file(name + "/Logs/VBox.log", fuzz_bytes(data, size));
    fuzz_remove("VBox.log");
    SCRIPTED_VBOX_RUNNER runner;
    VBOX_VM vm(&runner);
    vm.vm_name = vm.vm_registered_name = name;
    vm.get_vm_process_id();
    vm.get_vm_log(vm.vm_log, true);
    vm.is_logged_failure_vm_extensions_disabled();
    vm.is_logged_failure_vm_extensions_in_use();
    vm.is_logged_failure_vm_extensions_not_supported();
    vm.is_logged_failure_host_out_of_memory();
    vm.is_logged_failure_guest_job_out_of_memory();
    vm.dump_vmguestlog_entries();
    vm.dump_vmguestlog_entries();
    return 0;
}
