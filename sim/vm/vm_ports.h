// The host ports a running VM holds: the NAT port-forwarding rules of its network adapters
// and the remote-desktop server. They are bound and listening for the life of the process,
// so that a port a VM uses is really taken on the host.
#ifndef SIM_VM_VM_PORTS_H
#define SIM_VM_VM_PORTS_H

#include <vector>

#include "sim_faults.h"
#include "sim_version.h"
#include "vbox_settings.h"
#include "vm_log.h"

// Binds the ports and logs each one (or why it could not be bound); returns the descriptors,
// which the caller keeps open.
std::vector<int> open_vm_ports(const sim::MACHINE& m, const sim::VBOX_VERSION& v, const sim::SIM_SETTINGS& s, VM_LOG& log);

#endif
