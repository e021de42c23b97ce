// The power-up failures a VM can meet (hardware virtualization unusable, host short of
// memory): the status name, the message VBoxManage and VBox.log show, the IPRT status code.
#ifndef SIM_COMMON_POWER_FAILURES_H
#define SIM_COMMON_POWER_FAILURES_H

#include <string>

#include "sim_version.h"

namespace sim {

struct POWER_FAILURE {
    bool known = false;
    std::string status;   // "VERR_VMX_MSR_ALL_VMX_DISABLED"
    std::string message;  // "VT-x is disabled in the BIOS for all CPU modes (VERR_...)"; may hold a line break
    int code = 0;         // -4028
};

// `kind` is one of the startvm failure kinds of sim-faults ("vtx-disabled", ...).
POWER_FAILURE power_failure(const std::string& kind, const VBOX_VERSION& v);
// The kind whose status `text` names in parentheses, as a refused startvm prints it, under the
// name of any release; "" for none.
std::string power_failure_named(const std::string& text);

}  // namespace sim

#endif
