// The client's mailboxes as the runtime's timer tick reads them: heartbeat, control and
// trickle-down messages, up to three texts separated by zero bytes in the input.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "runtime_state.h"
#include "shmem.h"
#include "zelto_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_enter_work_dir();
    std::string bytes = fuzz_bytes(data, size);
    std::string parts[3];
    size_t start = 0;
    // Input "a", zero, "b" gives "a", "b" and an empty third part. A zero as the last byte leaves
    // start equal to the size, which substr accepts and answers with an empty string.
    for (int i = 0; i < 3 && start <= bytes.size(); i++) {
        size_t zero = bytes.find('\0', start);
        parts[i] = bytes.substr(start, zero == std::string::npos ? std::string::npos : zero - start);
        if (zero == std::string::npos) break;
        start = zero + 1;
    }
    zelto_runtime::reset_for_test();
    static SHARED_BLOCK block;
    static APP_CLIENT_SHM shm;
    // The block is static and would otherwise carry the previous input's messages into this one.
    memset(&block, 0, sizeof(block));
    shm.block = &block;
    // The runtime reaches the mailboxes through this pointer, so it must be set before the ticks;
    // it is cleared again once they are done.
    zelto_runtime::app_client_shm = &shm;
    zelto_runtime::standalone = false;
    zelto_runtime::options.watch_heartbeat = true;
    zelto_runtime::options.obey_control_messages = true;
    zelto_runtime::options.act_directly = false;
    zelto_runtime::handle_trickle_downs = true;
    block.heartbeat.send_msg(parts[0].c_str());
    block.control_request.send_msg(parts[1].c_str());
    block.trickle_down.send_msg(parts[2].c_str());
    for (int i = 0; i < 10; i++) zelto_timer_tick();
    zelto_runtime::app_client_shm = nullptr;
    zelto_runtime::reset_for_test();
    return 0;
}
