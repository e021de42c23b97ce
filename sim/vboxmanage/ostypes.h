// The guest OS types the simulated VirtualBox knows: `list ostypes` in the layout of the
// pretended release, and the test createvm makes of --ostype. IDs are case-sensitive, as
// VirtualBox's are.
#ifndef SIM_VBOXMANAGE_OSTYPES_H
#define SIM_VBOXMANAGE_OSTYPES_H

#include <string>

#include "vbm.h"

// Whether the release knows the ID.
bool known_os_type(const sim::VBOX_VERSION& v, const std::string& id);
// `list ostypes`: five-line entries up to 7.0, "ID / Description:" entries from 7.1.
int list_ostypes(VBM& vbm);
// createvm's refusal of an ID the release does not know; returns the exit status.
int invalid_os_type(VBM& vbm, const std::string& id);

#endif
