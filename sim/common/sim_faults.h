// The file "sim-faults" in a VirtualBox home: injected failures and simulator settings.
// Format (documented in sim/README.md): one entry per line, '#' comments, words separated by
// blanks. "fail <command> <count> <kind> [<seconds>]" lines are counted failures; the other
// lines are settings, the last of a kind winning.
#ifndef SIM_COMMON_SIM_FAULTS_H
#define SIM_COMMON_SIM_FAULTS_H

#include <string>
#include <vector>

namespace sim {

struct SIM_SETTINGS {
    std::string version_text;                  // empty: the default version
    bool no_processor_count = false;           // hostinfo no-processor-count
    std::vector<std::string> driver_warnings;  // vendor, distro, device-old, libxml
    std::string extpack = "absent";            // present, absent, vnc
    bool ignore_poweroff = false;              // vm ignore-poweroff
    bool stuck_saving = false;                 // vm stuck-saving
    double transition = -1;                    // transition <s>; -1 = not set
    double restore = -1;                       // restore <s>: a power-up from a saved state
    bool allow_modifyvm_running = false;       // allow modifyvm-running
    bool stale_current_snapshot = false;       // snapshot stale-current
    std::string replay_trace;                  // replay <path of a vbox_trace.txt>
    std::vector<std::string> problems;         // lines that could not be read
};

// Reads the settings of `home` (a missing file gives the defaults). Needs no lock.
SIM_SETTINGS load_settings(const std::string& home);
// Seconds a state transition takes: the setting, else $SIM_TRANSITION_SECONDS, else 0.2.
double transition_seconds(const SIM_SETTINGS& settings);
// True when some driver warning is set that keeps VMs from starting (all but libxml).
bool driver_missing(const SIM_SETTINGS& settings);

struct FAILURE {
    // empty: no failure for this run; "pass" and "kill-caller" still run the command
    std::string kind;
    double seconds = 0;   // for "hang"
};

// Finds the first counted failure for this run and uses it up (count lowered by one and the
// file rewritten atomically). `command` is the subcommand word, `action` its action word or
// empty. Takes the home lock itself.
FAILURE take_failure(const std::string& home, const std::string& command, const std::string& action);

// The power-up failure kinds that only startvm takes.
bool is_startvm_failure(const std::string& kind);

}  // namespace sim

#endif
