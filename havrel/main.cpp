// The wrapper's executable: everything it does lives in havrel_core.
#include <stdio.h>

#include "command_line.h"
#include "havrel.h"

int main(int argc, char** argv) {
    // --help and --version come before the runtime, which takes the slot's lock.
    int status = answer_info_option(argc, argv, stdout);
    if (status >= 0) return status;
    return havrel_main(argc, argv);
}
