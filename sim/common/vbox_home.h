// The VirtualBox home directory of the simulators and the files in it (layout in
// sim/README.md), and the service log "VBoxSVC.log".
#ifndef SIM_COMMON_VBOX_HOME_H
#define SIM_COMMON_VBOX_HOME_H

#include <string>

#include "sim_version.h"

namespace sim {

// $VBOX_USER_HOME, else $HOME/.VirtualBox (absolute; created when missing).
std::string find_vbox_home();
// $HOME/VirtualBox VMs: where createvm puts a VM without --basefolder.
std::string default_machine_folder();

std::string registry_path(const std::string& home);  // VirtualBox.xml
std::string svc_log_path(const std::string& home);   // VBoxSVC.log
std::string argv_log_path(const std::string& home);  // sim-argv.log
std::string run_dir(const std::string& home);        // sim-run
std::string run_path(const std::string& home, const std::string& uuid);  // sim-run/<uuid>

// Appends one line to VBoxSVC.log, stamped with the time since the service "started" (the
// first line ever written to this home), after writing the log header if the log is new.
// `thread` is the 8-column thread name ("main", "Watcher", ...).
void svc_log(const std::string& home, const VBOX_VERSION& v, const std::string& thread, const std::string& text);

}  // namespace sim

#endif
