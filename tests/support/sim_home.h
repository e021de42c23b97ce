// Helpers for tests that run the VirtualBox stand-ins (sim/README.md describes them): a fresh
// VirtualBox home, the sim-faults file, the argument log, guest-script disk images, and runs
// of VBoxManage without a shell.
//
// SIM_HOME changes the process environment (VBOX_USER_HOME, PATH) for its lifetime and
// restores it afterwards; use it from one thread, one at a time.
#ifndef HAVREL_TESTS_SIM_HOME_H
#define HAVREL_TESTS_SIM_HOME_H

#include <string>
#include <vector>

// The directory of the built simulators: $HAVREL_SIM_BIN_DIR when set, else the build's.
std::string sim_bin_dir();

class SIM_HOME {
public:
    // Makes `<dir>/vbox-home`, points VBOX_USER_HOME at it and puts sim_bin_dir() first on PATH.
    explicit SIM_HOME(const std::string& dir);
    // Kills the VM processes of this home that still run, then restores the environment.
    ~SIM_HOME();
    SIM_HOME(const SIM_HOME&) = delete;
    SIM_HOME& operator=(const SIM_HOME&) = delete;

    const std::string& path() const { return home; }
    std::string file(const std::string& name) const { return home + "/" + name; }
    // Appends one line to sim-faults, e.g. "fail startvm 1 vtx-disabled" or "version 4.3.0r91033".
    void add_fault(const std::string& line) const;
    // Replaces sim-faults.
    void set_faults(const std::string& text) const;
    std::string faults() const;
    // Every VBoxManage run so far: its arguments after the program name.
    std::vector<std::vector<std::string>> argv_log() const;
    // SIGKILL to every VM process of this home (as a crash would end them).
    void kill_vms() const;

private:
    std::string home;
    std::string old_home, old_path;
    bool had_home = false, had_path = false;
};

// Writes a simulated disk image holding a guest script, one command per line.
void write_guest_script(const std::string& path, const std::vector<std::string>& lines);

// Reads sim-argv.log text: one JSON array of strings per line.
std::vector<std::vector<std::string>> parse_argv_log(const std::string& text);

struct VBM_RESULT {
    int status = -1;     // exit status; -1 when it did not end within the time limit (it is killed then)
    std::string output;  // standard output and standard error joined, in order
};

// Runs `VBoxManage` (found on PATH) with `args`, each one argument, no shell.
VBM_RESULT run_vboxmanage(const std::vector<std::string>& args, double timeout = 60);
// The same with "-q" put first, as the wrapper runs it.
VBM_RESULT vbm(const std::vector<std::string>& args, double timeout = 60);

// Starts VBoxManage with `args` in the background (output discarded); returns its process id.
int spawn_vboxmanage(const std::vector<std::string>& args);
// Waits up to `timeout` seconds for a run started by spawn_vboxmanage; its exit status, or -1
// (and the run is killed) when it did not end in time.
int finish_vboxmanage(int pid, double timeout = 60);

// Creates and registers VM `name` with base folder `dir`: an IDE controller "Hard Disk
// Controller" with the boot disk `<dir>/<name>.vdi` written from `script`, and the shared folder
// "shared" at `<dir>/shared`. Returns "" on success, else the output of the command that failed.
std::string create_sim_vm(const std::string& dir, const std::string& name, const std::vector<std::string>& script);
// The VBox.log of a VM created in `dir`.
std::string sim_vm_log(const std::string& dir, const std::string& name);
// Polls showvminfo until the VM is in `state`; false when it is not within `timeout` seconds.
bool wait_vm_state(const std::string& vm, const std::string& state, double timeout = 5);

// The VMState value of showvminfo --machinereadable, or "" when there is none.
std::string vm_state_of(const std::string& vm);

#endif
