// The checkpoint file and the guest's progress file, read from the slot.
#include "checkpoint.h"
#include "fuzz_support.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_work_dir();
    std::string bytes = fuzz_bytes(data, size);
    fuzz_write_file(CHECKPOINT_FILENAME, bytes);
    fuzz_write_file("progress.txt", bytes);
    SCRIPTED_VBOX_RUNNER runner;
    VBOX_VM vm(&runner);
    double elapsed = 0, cpu = 0, fraction = 0;
    read_checkpoint(elapsed, cpu, vm);
    vm.fraction_done_filename = "progress.txt";
    read_fraction_done(fraction, vm);
    return 0;
}
