// The process of one running VM. It is started detached by `VBoxManage startvm`, writes the
// VM's VBox.log, plays the guest script of the boot disk, and answers the requests VBoxManage
// posts in the VM's running-state file (sim-run/<uuid>; protocol in vbox_runtime.h).
//
// Single-threaded. SIGUSR1 (a request is waiting), SIGTERM and SIGINT (power off) stay blocked
// and are taken with sigtimedwait between guest steps, so the process sleeps whenever the guest
// does not burn CPU.
#ifndef SIM_VM_VM_PROCESS_H
#define SIM_VM_VM_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "guest_script.h"
#include "sim_faults.h"
#include "sim_version.h"
#include "vbox_settings.h"
#include "vm_log.h"

class VM_PROCESS {
public:
    VM_PROCESS(const std::string& home, const std::string& uuid);
    // Runs the VM until it powers off, saves its state or crashes; returns the exit status.
    int run();

private:
    enum PHASE { NONE, POWER_UP, STOP, SAVE, SNAPSHOT, DELETE_SNAPSHOT };

    // vm_process.cpp: life cycle, requests, transitions.
    bool boot();
    void handle_signal(int sig);
    void handle_request();
    void begin_phase(PHASE phase, const std::string& shown_state, const std::string& after, long long seq);
    void end_phase();
    void finish(const std::string& final_state, int status);
    // Writes the state (and counters) to the running-state file; answers request `seq` when >= 0.
    void publish(const std::string& new_state, long long seq, const std::string& result);
    void ack(long long seq, const std::string& result);
    void account();
    std::string save_state_file(const std::string& relative);
    void power_up_failed(const std::string& kind);
    void write_failure_lines(const std::string& kind);
    void write_statistics();

    // guest_runner.cpp: the guest script.
    void load_script();
    void run_guest();
    bool run_instant(const GUEST_COMMAND& c);
    void run_timed(const GUEST_COMMAND& c);
    void next_command();
    std::string shared_path(const std::string& name, std::string& problem);
    void guest_file(const GUEST_COMMAND& c, bool append);
    bool take_floppy(const GUEST_COMMAND& c);
    // Whether the file an "await" names is in the shared folder.
    bool shared_file_present(const GUEST_COMMAND& c);
    void marker(const std::string& kind);
    void guru();

    // Waits up to `seconds` for one of the blocked signals; returns it, or 0.
    int wait_signal(double seconds);

    std::string home, uuid;
    sim::VBOX_VERSION version;
    sim::SIM_SETTINGS settings;
    sim::MACHINE machine;
    std::unique_ptr<VM_LOG> log;
    std::vector<int> ports;      // listening sockets of NAT forwarding and remote desktop
    GUEST_SCRIPT script;
    GUEST_STATE g;
    std::string state;           // as last published
    int cpu_cap = 100;
    bool cable = true;
    bool stuck = false;          // "vm stuck-saving": saving for ever
    bool crash_while_restoring = false;  // startvm fault "crash-restoring"
    bool done = false;
    int exit_code = 0;
    double last_account = 0;     // monotonic time up to which uptime and traffic are counted
    bool script_ended_logged = false;
    long script_generation = 0;  // counts load_script calls

    PHASE phase = NONE;
    double phase_end = 0;
    std::string phase_after;     // state after the phase
    std::string phase_arg;       // snapshot UUID
    long long phase_seq = -1;    // request to answer when the phase ends (-1: none)
    long long current_seq = -1;  // request being handled
};

#endif
