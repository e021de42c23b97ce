// The wrapper's executable: everything it does lives in havrel_core.
#include <stdio.h>

#include "command_line.h"
#include "havrel.h"
#include "host_check.h"

int main(int argc, char** argv) {
    // --help and --version come before the runtime, which takes the slot's lock.
    int status = answer_info_option(argc, argv, stdout);
    if (status >= 0) return status;
    // The host check runs before and without the runtime: no lock file, no slot, no VM.
    if (is_check_command(argc, argv)) return host_check_main(argc, argv);
    // Nothing to run: no slot, no job description; nothing is written either.
    status = refuse_directory_without_job(stderr);
    if (status >= 0) return status;
    return havrel_main(argc, argv);
}
