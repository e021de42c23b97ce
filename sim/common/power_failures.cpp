/*
 * Translates between a failure kind, as sim-faults names it, and the status, message and code
 * shown for it. Both directions use one table: power_failure looks up a kind, and
 * power_failure_named finds the kind again from printed text. The older name for vtx-disabled
 * stands outside the table, so both functions handle it separately.
 */
#include "power_failures.h"

namespace sim {

namespace {

struct KNOWN_FAILURE {
    const char* kind;
    const char* status;
    const char* message;  // without the " (STATUS)" the tool appends
    int code;
};

const KNOWN_FAILURE failures[] = {
    {"vtx-disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes", -4028},
    {"vtx-missing", "VERR_VMX_NO_VMX", "VT-x is not available", -4009},
    {"vtx-in-use", "VERR_VMX_IN_VMX_ROOT_MODE",
     "VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\nVirtualBox can't operate in VMX root mode. "
     "Please disable the KVM kernel extension, recompile your kernel and reboot",
     -4011},
    {"amdv-disabled", "VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)", -4056},
    {"amdv-missing", "VERR_SVM_NO_SVM", "AMD-V is not available", -4050},
    {"amdv-in-use", "VERR_SVM_IN_USE",
     "AMD-V is being used by another hypervisor (VERR_SVM_IN_USE).\nVirtualBox can't enable the AMD-V extension. Please "
     "disable the KVM kernel extension, recompile your kernel and reboot",
     -4051},
    {"no-memory", "VERR_NO_MEMORY", "Failed to allocate the guest RAM", -8},
    {"no-low-memory", "VERR_NO_LOW_MEMORY",
     "Out of memory condition when allocating memory with low physical backing.", -88},
};

// 4.x named a VT-x switched off in the firmware so.
const char* const OLD_VTX_DISABLED = "VERR_VMX_MSR_LOCKED_OR_DISABLED";

}  // namespace

// A kind without a table row, such as crash-restoring, gives known false, empty strings and code
// 0.
POWER_FAILURE power_failure(const std::string& kind, const VBOX_VERSION& v) {
    POWER_FAILURE f;
    for (const KNOWN_FAILURE& k : failures) {
        if (kind != k.kind) continue;
        f.known = true;
        f.status = k.status;
        f.message = std::string(k.message) + " (" + k.status + ")";
        f.code = k.code;
    }
    // For version 4.3 this replaces the row's status, message and code -4028; known stays true
    // from the loop.
    if (kind == "vtx-disabled" && v.below(5, 0, 0)) {
        // 4.x named the condition differently.
        f.status = OLD_VTX_DISABLED;
        // The status is spelled out here and must match OLD_VTX_DISABLED, or power_failure_named
        // no longer recognizes the message.
        f.message = "VT-x features locked or unavailable in MSR. (VERR_VMX_MSR_LOCKED_OR_DISABLED)";
        f.code = -4013;
    }
    return f;
}

std::string power_failure_named(const std::string& text) {
    if (text.find(std::string("(") + OLD_VTX_DISABLED + ")") != std::string::npos) return "vtx-disabled";
    // The parentheses keep a status from matching inside a longer name. If the text names several,
    // the earliest row wins.
    for (const KNOWN_FAILURE& k : failures)
        if (text.find(std::string("(") + k.status + ")") != std::string::npos) return k.kind;
    return "";
}

}  // namespace sim
