// The running state of a VM, "sim-run/<uuid>" in the home: what VBoxSVC would hold in memory.
// VBoxManage posts requests in it and the VM process answers them; both hold the HOME_LOCK for
// every load-modify-save, and the file is replaced atomically.
//
// Request protocol: the requester waits until no request is pending (ack_seq == req_seq),
// sets request/request_arg/requester, increments req_seq, saves, and sends SIGUSR1 to the VM
// process. The VM process handles it, records its answer ("ok" or an error text) under the
// request's number in `answers`, sets ack_seq to req_seq, saves, and sends SIGUSR2 to the
// requester. Answers are kept by number because the next requester may post before the
// previous one has read its answer.
#ifndef SIM_COMMON_VBOX_RUNTIME_H
#define SIM_COMMON_VBOX_RUNTIME_H

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct RUNTIME {
    std::string state = "poweroff";  // the VMState word of showvminfo
    double since = 0;                // wall time of the last state change
    long pid = 0;                    // the VM process, 0 when there is none
    unsigned long long start_ticks = 0;  // its start time in /proc, against pid reuse
    std::string session = "headless";
    std::string power_up;   // set by the VM process: "ok" or "failed"
    std::string boot_fail;  // power-up failure the VM process is to play
    long long req_seq = 0, ack_seq = 0;
    std::string request, request_arg;
    std::vector<std::pair<long long, std::string>> answers;  // the latest answers, by request number
    long requester = 0;                      // the VBoxManage run waiting for an answer
    unsigned long long requester_ticks = 0;  // its start time, so a reused pid is never signalled
    int cpu_cap = 100;
    bool cable = true;      // NIC 1 cable, as the running VM sees it
    double rx = 0, tx = 0;  // network counters, as last published by the VM process
    std::string script_position;  // "line N" of the guest script, for showvminfo
};

// Records the answer to request `seq` and marks it handled.
void answer_request(RUNTIME& rt, long long seq, const std::string& result);
// The answer to request `seq`; false when there is none (yet).
bool find_answer(const RUNTIME& rt, long long seq, std::string& result);

// Sends SIGUSR2 to the waiting requester when it is still the same process.
void notify_requester(long pid, unsigned long long ticks);

// A missing file gives a RUNTIME with `state` "poweroff" and false.
bool load_runtime(const std::string& home, const std::string& uuid, RUNTIME& rt);
bool save_runtime(const std::string& home, const std::string& uuid, const RUNTIME& rt);
void remove_runtime(const std::string& home, const std::string& uuid);

// States in which a VM process exists.
bool state_has_process(const std::string& state);
// Field 22 of /proc/<pid>/stat; 0 when the process is gone.
unsigned long long process_start_ticks(long pid);
// The process exists, is not a zombie, and started at `start_ticks` (when that is not 0).
bool process_alive(long pid, unsigned long long start_ticks);
// The name VBox.log writes for a state ("Running", "Paused", "PoweredOff", ...).
std::string console_state_name(const std::string& state);

}  // namespace sim

#endif
