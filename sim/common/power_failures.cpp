#include "power_failures.h"

namespace sim {

POWER_FAILURE power_failure(const std::string& kind, const VBOX_VERSION& v) {
    POWER_FAILURE f;
    f.known = true;
    if (kind == "vtx-disabled") {
        if (v.at_least(5, 0, 0)) {
            f.status = "VERR_VMX_MSR_ALL_VMX_DISABLED";
            f.message = "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)";
            f.code = -4028;
        } else {
            // 4.x named the condition differently.
            f.status = "VERR_VMX_MSR_LOCKED_OR_DISABLED";
            f.message = "VT-x features locked or unavailable in MSR. (VERR_VMX_MSR_LOCKED_OR_DISABLED)";
            f.code = -4013;
        }
    } else if (kind == "vtx-missing") {
        f.status = "VERR_VMX_NO_VMX";
        f.message = "VT-x is not available (VERR_VMX_NO_VMX)";
        f.code = -4009;
    } else if (kind == "vtx-in-use") {
        f.status = "VERR_VMX_IN_VMX_ROOT_MODE";
        f.message =
            "VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\nVirtualBox can't operate in VMX root "
            "mode. Please disable the KVM kernel extension, recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)";
        f.code = -4011;
    } else if (kind == "amdv-disabled") {
        f.status = "VERR_SVM_DISABLED";
        f.message = "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)";
        f.code = -4056;
    } else if (kind == "amdv-missing") {
        f.status = "VERR_SVM_NO_SVM";
        f.message = "AMD-V is not available (VERR_SVM_NO_SVM)";
        f.code = -4050;
    } else if (kind == "amdv-in-use") {
        f.status = "VERR_SVM_IN_USE";
        f.message =
            "AMD-V is being used by another hypervisor (VERR_SVM_IN_USE).\nVirtualBox can't enable the AMD-V extension. "
            "Please disable the KVM kernel extension, recompile your kernel and reboot (VERR_SVM_IN_USE)";
        f.code = -4051;
    } else if (kind == "no-memory") {
        f.status = "VERR_NO_MEMORY";
        f.message = "Failed to allocate the guest RAM (VERR_NO_MEMORY)";
        f.code = -8;
    } else if (kind == "no-low-memory") {
        f.status = "VERR_NO_LOW_MEMORY";
        f.message = "Out of memory condition when allocating memory with low physical backing. (VERR_NO_LOW_MEMORY)";
        f.code = -88;
    } else {
        f.known = false;
    }
    return f;
}

}  // namespace sim
