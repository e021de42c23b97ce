// What VBoxManage prints, as every parser of its output sees it: the result code, the
// machine-readable state, the version, the extension packs, the snapshot list, showhdinfo and
// the network counters. The scripted runner gives the input as the answer to every command,
// on a virtual clock so retries cost nothing.
#include "fuzz_support.h"
#include "vbox.h"
#include "vbox_command.h"
#include "vbox_scripted_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_work_dir();
    fuzz_use_virtual_clock();
    SCRIPTED_VBOX_RUNNER runner;
    runner.default_output = fuzz_bytes(data, size);
    VBOX_VM vm(&runner);
    vm.vm_name = vm.vm_registered_name = "zelto_0123456789abcdef";
    vm.image_filename = "vm_image.vdi";
    vbox_result_code(runner.default_output);
    vm.poll(false);
    vm.poll(true);
    vm.initialize();
    vm.is_virtualbox_version_newer(4, 2, 0);
    vm.is_virtualbox_version_at_least(5, 0, 0);
    vm.is_extpack_installed();
    vm.is_hdd_registered();
    vm.is_registered();
    vm.cleanup_snapshots(false);
    double sent = 0, received = 0;
    vm.get_vm_network_bytes_sent(sent);
    vm.get_vm_network_bytes_received(received);
    // The trace files grow with every command; one input's worth is enough.
    fuzz_remove("vbox_trace.txt");
    fuzz_remove("vbox_replay.txt");
    return 0;
}
