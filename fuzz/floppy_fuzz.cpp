// The floppy mailbox image as the guest may leave it: read from both ends.
#include "floppyio.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_work_dir();
    fuzz_use_virtual_clock();
    for (int end : {0, F_GUEST}) {
        fuzz_write_file("floppy.img", fuzz_bytes(data, size));
        FloppyIO image("floppy.img", F_NOCREATE | F_NORESET | end);
        std::string answer;
        image.receive(&answer);
        image.send("reply");
        image.receive(&answer);
    }
    return 0;
}
