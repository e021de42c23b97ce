// One end-to-end scenario of the wrapper: a fresh temporary directory with a slot and a
// VirtualBox home for the simulators, the job's files in the slot, and runs of the real
// `havrel` binary under the client simulator. What a run leaves behind is read back for
// assertions: the client's transcript, the slot's stderr.txt, the VBoxManage argument vectors
// and the slot's files.
//
// Every run gets the scenario's VirtualBox home (VBOX_USER_HOME) and the simulators first on
// PATH in its own environment, and the scenario's vbm() queries the same home, so several
// scenarios may live and run at once (scenario_set.h); state transitions of the simulated VMs
// take SIM_TRANSITION seconds. VM processes still alive when the scenario ends are killed.
// Main thread only.
#ifndef HAVREL_E2E_HAVREL_SCENARIO_H
#define HAVREL_E2E_HAVREL_SCENARIO_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_sim.h"
#include "sim_home.h"
#include "test_support.h"
#include "vbm_runs.h"

// Seconds a simulated VM takes to change state in these scenarios.
#define SIM_TRANSITION "0.05"

// A client script line that holds the script until the wrapper's first supervision pass has
// applied the throttles (its last line), so the VM is running when the next line fires.
extern const char* const AWAIT_FIRST_PASS;

// Exit statuses as the client sees them: the low 8 bits of a finish code.
inline int exit_status_of(int finish_code) { return finish_code & 0xff; }

// "zelto_" and the first 16 hexadecimal digits of the MD5 digest of the result name.
std::string vm_name_for(const std::string& result_name);

class HAVREL_SCENARIO {
public:
    // `slot_name` is the slot directory's name inside the temporary directory.
    explicit HAVREL_SCENARIO(const std::string& slot_name = "slot");
    ~HAVREL_SCENARIO();
    HAVREL_SCENARIO(const HAVREL_SCENARIO&) = delete;
    HAVREL_SCENARIO& operator=(const HAVREL_SCENARIO&) = delete;

    // ---- preparing the slot and the home
    // vbox_job.xml holding these lines between <vbox_job> and </vbox_job>.
    void write_job(const std::vector<std::string>& elements) const;
    // A simulated disk image (a guest script, sim/README.md) in the slot.
    void write_guest(const std::vector<std::string>& lines,
                     const std::string& image = "vm_image.vdi") const;
    // A line of the simulator's sim-faults file ("fail startvm 1 no-memory", "version ...").
    void add_fault(const std::string& line) const { sim.add_fault(line); }
    void write_checkpoint(const std::string& line) const;

    // ---- how the next run is made
    std::string result_name = "sim_wu_0";     // sent as the init data's result_name
    std::vector<std::string> args;            // havrel's command line after the program name
    std::vector<std::string> script;          // client simulator script lines
    std::vector<std::string> settings;        // further init-data settings, "NAME=VALUE"
    std::vector<std::string> client_options;  // further client_sim options
    // A program (and its arguments) that client_sim starts instead, with havrel's path and
    // command line after it: one that changes the process's user, say, and then runs havrel.
    std::vector<std::string> launcher;
    std::vector<std::string> env;             // further environment entries, "NAME=VALUE"
    double timeout = 60;                      // bound on havrel's run, seconds

    CLIENT_SIM_SETUP setup() const;
    // Runs havrel to its end under the client simulator; a run that could not be made or did
    // not end adds a test failure. Clears nothing: runs accumulate in the argument log.
    CLIENT_TRANSCRIPT run();
    // Starts a run in the background, for tests that act while it goes on.
    CLIENT_SIM_RUN* start();
    // Waits for the background run and returns its transcript.
    CLIENT_TRANSCRIPT finish_started(double bound);
    // A run started with start() that has not ended yet.
    bool run_in_progress() { return background && background->running(); }

    // ---- what the runs left
    const std::string& dir() const { return tmp.path(); }
    const std::string& slot() const { return slot_dir; }
    const std::string& home() const { return sim.path(); }
    std::string slot_file(const std::string& name) const { return slot_dir + "/" + name; }
    std::string vm_name() const { return vm_name_for(result_name); }
    std::string stderr_text() const { return read_text(slot_file("stderr.txt")); }
    // What client_sim and the program it ran wrote to their inherited standard output and
    // error, over all runs: where havrel's lines go when stderr.txt cannot be opened.
    std::string client_output() const;
    // Lines of stderr.txt containing `text`.
    std::vector<std::string> logged(const std::string& text) const;
    bool was_logged(const std::string& text) const { return !logged(text).empty(); }
    // Index of the first stderr.txt line at or after line `from` containing `text`, or -1.
    int log_line(const std::string& text, int from = 0) const;
    std::vector<VBM_RUN> runs() const { return vbm_runs_in(home()); }
    // The transcript of the last run (empty before the first).
    const CLIENT_TRANSCRIPT& last() const { return last_transcript; }
    // The summary line of the last run ("Ending: <class> (status ...)", from "Ending:" on),
    // or "" when it logged none. Every run that ends is checked to log exactly one, in the
    // summary line's format, with the status the client saw, before the runtime's last lines.
    // Lines of other processes in the same log (another instance started in the slot) are
    // not the run's.
    const std::string& last_summary() const { return summary; }
    // False for a run that cannot log its summary line into stderr.txt (a crash, a log file
    // that cannot be opened): such a run is checked to log none there.
    bool expect_summary = true;
    // Transcript, argument vectors and the end of stderr.txt, for failure messages.
    std::string explain(const CLIENT_TRANSCRIPT& t) const;
    std::string explain() const { return explain(last_transcript); }

    // The VM process id the wrapper logged after the last start ("Successfully started VM."),
    // or 0.
    int started_vm_pid() const;
    // VBoxManage -q <args> on this scenario's VirtualBox home, no shell.
    VBM_RESULT vbm(const std::vector<std::string>& args) const;
    // Processes still running VBoxManage on this scenario's VirtualBox home.
    std::vector<int> vboxmanage_processes() const;
    // The VM's state as the simulated VirtualBox now reports it ("" when unknown to it).
    std::string vm_state() const;
    bool vm_registered() const;

    // Sanitizer reports that the programs of this scenario's runs (client simulator, havrel,
    // the VirtualBox simulators) wrote since the last call, to report files next to the slot or
    // to the slot's stderr.txt: each is printed to the test output and fails the test. Without
    // this a report would only sit in those files. Called after every run and when the
    // scenario ends.
    void check_sanitizer_reports();

private:
    TEMP_DIR tmp;
    std::string slot_dir;
    SIM_HOME sim;
    CLIENT_SIM_RUN* background = nullptr;
    CLIENT_TRANSCRIPT last_transcript;
    size_t log_size_before = 0;
    std::string summary;
    void note_run_start();
    void check_summary(const CLIENT_TRANSCRIPT& t);
    std::vector<std::string> reports_seen;
    size_t stderr_checked = 0;  // bytes of stderr.txt already looked through for reports
};

// Fixture for scenario tests: one scenario per test; when the test failed, what its last run
// left is printed once at the end instead of with every assertion.
class HAVREL_TEST : public ::testing::Test {
protected:
    HAVREL_SCENARIO job;
    void TearDown() override;
};

// Whether the process exists and is not a zombie.
bool process_alive(int pid);

// Values of one element in the messages of a channel, in order ("fraction_done" of every
// app_status message that has one).
std::vector<double> message_numbers(const CLIENT_TRANSCRIPT& t, const std::string& channel,
                                    const std::string& element);
// The script record whose source contains `text` (its firing time), or null.
const TRANSCRIPT_RECORD* fired(const CLIENT_TRANSCRIPT& t, const std::string& text);

#endif
