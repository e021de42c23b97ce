// One job of the running-cost benchmark: the real havrel binary started by the client
// simulator in a slot of its own, on the simulated VirtualBox home the caller set up
// (SIM_HOME). The job never checkpoints while it is measured, and its guest writes a log line
// every second, as a running VM's log grows. The client quits the job a given time after its
// first supervision pass.
#ifndef HAVREL_BENCH_SIM_JOB_H
#define HAVREL_BENCH_SIM_JOB_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "client_sim.h"

class SIM_JOB {
public:
    // The slot is <dir>/slot<number>; the job's result name and slot number follow `number`.
    SIM_JOB(const std::string& dir, int number);
    SIM_JOB(const SIM_JOB&) = delete;
    SIM_JOB& operator=(const SIM_JOB&) = delete;

    // The slot's files; a disk image made by an earlier job is copied (so that jobs prepared
    // together have images of the same age), else written.
    void prepare(const std::string& image_to_copy = "");
    // Starts the client simulator with `havrel`; the client quits the job `quit_after`
    // seconds after its first pass. false with a message when it cannot be started.
    bool start(const std::string& havrel, double quit_after, std::string& error);
    // Waits for the first supervision pass; false when it did not come within `bound` seconds.
    bool wait_for_first_pass(double bound);
    // havrel's process id, once started.
    pid_t pid();
    // Waits for the job to end; false when it did not within `bound` (it is stopped then).
    bool finish(double bound, CLIENT_TRANSCRIPT& transcript);

    const std::string& slot() const { return slot_dir; }
    std::string image() const { return slot_dir + "/vm_image.vdi"; }
    const std::string& vm_name() const { return name; }
    // The VM's own log, which the VM process writes.
    std::string vm_log() const;
    // The offset the job logged for its first checkpoint, or -1.
    int checkpoint_offset() const;
    // VBoxManage runs that named this job's VM, and of those the state queries, in the text
    // of the simulated home's argument log from byte `from` up to byte `to`.
    struct RUNS {
        long all = 0, state_queries = 0;
    };
    RUNS runs_in(const std::string& argv_log_text, long long from, long long to) const;

private:
    std::string slot_dir;
    int number;
    std::string name;
    std::unique_ptr<CLIENT_SIM_RUN> run;
    pid_t havrel_pid = 0;
};

// Size of a file, or 0.
long long file_size(const std::string& path);

#endif
