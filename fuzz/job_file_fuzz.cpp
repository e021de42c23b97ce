// The job description, read from the slot as at start-up.
#include "fuzz_support.h"
#include "job_file.h"
#include "vbox.h"
#include "vbox_scripted_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_work_dir();
    fuzz_write_file(JOB_FILENAME, fuzz_bytes(data, size));
    SCRIPTED_VBOX_RUNNER runner;
    VBOX_VM vm(&runner);
    parse_job_file(vm);
    return 0;
}
