// One run of the VBoxManage stand-in: its home, the version it pretends to be, the settings
// from sim-faults, its arguments, and its two output streams. Every subcommand is a function
// `int cmd_<name>(VBM&)` returning the exit status.
#ifndef SIM_VBOXMANAGE_VBM_H
#define SIM_VBOXMANAGE_VBM_H

#include <string>
#include <vector>

#include "sim_faults.h"
#include "sim_version.h"

struct VBM {
    std::string home;
    sim::VBOX_VERSION version;
    sim::SIM_SETTINGS settings;
    std::vector<std::string> args;  // args[0] is the subcommand
    bool logo_shown = false;
    std::string power_failure;  // a startvm failure kind taken from sim-faults for this run

    // Results go to standard output, errors, warnings and progress to standard error, each
    // written at once so that the order in a joined pipe is the order of the calls.
    void out(const std::string& text);
    void err(const std::string& text);
    // Argument i, or "" past the end.
    std::string arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
    double transition() const { return sim::transition_seconds(settings); }
};

// Subcommands (exit status 0 success, 1 failure, 2 syntax error).
int cmd_version(VBM& vbm);
int cmd_list(VBM& vbm);
int cmd_showvminfo(VBM& vbm);
int cmd_showmediuminfo(VBM& vbm);
int cmd_createvm(VBM& vbm);
int cmd_registervm(VBM& vbm);
int cmd_unregistervm(VBM& vbm);
int cmd_modifyvm(VBM& vbm);
int cmd_storagectl(VBM& vbm);
int cmd_storageattach(VBM& vbm);
int cmd_closemedium(VBM& vbm);
int cmd_bandwidthctl(VBM& vbm);
int cmd_sharedfolder(VBM& vbm);
int cmd_startvm(VBM& vbm);
int cmd_controlvm(VBM& vbm);
int cmd_debugvm(VBM& vbm);
int cmd_snapshot(VBM& vbm);

#endif
