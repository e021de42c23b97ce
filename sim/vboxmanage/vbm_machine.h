// Looking up VMs and media for VBoxManage subcommands, the VM's current state, and requests
// to a running VM's process. Functions marked "locked" expect the caller to hold the
// HOME_LOCK; vm_request takes and drops it itself.
#ifndef SIM_VBOXMANAGE_VBM_MACHINE_H
#define SIM_VBOXMANAGE_VBM_MACHINE_H

#include <string>

#include "vbm.h"
#include "vbox_registry.h"
#include "vbox_runtime.h"
#include "vbox_settings.h"

struct VM_HANDLE {
    sim::REG_MACHINE reg;
    sim::MACHINE m;
    bool accessible = false;  // the settings file could be read
    std::string access_error;
};

// Locked. Finds the VM by UUID or name; prints the not-found error block with the given
// context and returns false when there is none.
bool open_vm(VBM& vbm, sim::REGISTRY& registry, const std::string& name, VM_HANDLE& vm, const std::string& context,
             int line, const std::string& file);
// Locked. Loads the VM's running state into `rt` and returns its state word. A VM whose
// process has ended without powering off is found "aborted" here, as VBoxSVC notices it.
std::string vm_state(VBM& vbm, const VM_HANDLE& vm, sim::RUNTIME& rt);
// Locked. Records a state change of a VM that has no process.
void set_offline_state(VBM& vbm, const std::string& uuid, sim::RUNTIME& rt, const std::string& state);

// Posts `request` to the VM's process and waits until it answers (at most `timeout` seconds).
// Returns the answer ("ok" or an error word), "gone" when the process ended first, or "timeout".
std::string vm_request(VBM& vbm, const std::string& uuid, const std::string& request, const std::string& arg,
                       double timeout);
// How long a request may take: a few transitions plus a margin.
double request_timeout(VBM& vbm);

// Locked. The medium at `path_or_uuid`, registering it (new UUID) when it is not yet known.
// `type` is "hdd", "dvd" or "floppy". Null when the file does not exist.
sim::REG_MEDIUM* open_medium(sim::REGISTRY& registry, const std::string& path_or_uuid, const std::string& type);

// Prints the error of a medium that cannot be found: an unknown UUID, a missing file, or an
// existing image that no registry knows; returns 1.
int medium_not_found(VBM& vbm, const std::string& target, const std::string& component, const std::string& context,
                     int line, const std::string& file);

#endif
