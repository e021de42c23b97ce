// VirtualBox's own logs: slot copies, tails, the guest-log echo, failure markers and dumps.
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"

namespace {

const size_t TAIL_BYTES = 8192;
const size_t WHOLE_LINE_LIMIT = 7999;

// A tail read from the middle of a line starts at the next line instead.
void trim_to_line_start(std::string& text) {
    if (text.size() <= WHOLE_LINE_LIMIT) return;
    size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        text.clear();
    } else {
        text.erase(0, nl + 1);
    }
}

int read_log(const std::string& path, std::string& log, bool tail) {
    int rc = read_file_string(path.c_str(), log, tail ? TAIL_BYTES : 0, tail);
    if (rc) {
        log.clear();
        return rc;
    }
    if (tail) trim_to_line_start(log);
    return 0;
}

// Identity, size and modification time of a file; empty when it cannot be examined.
std::string file_signature(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    char text[160];
    snprintf(text, sizeof(text), "%llu:%llu:%lld:%lld.%09ld", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec);
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
    for (const char* m : markers) {
        if (text.find(m) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int VBOX_VM::get_log(const std::string& source, const std::string& copy, const char* kind,
                     std::string& log, bool tail) {
    char buf[256];
    int& warned = stale_log_warnings[copy];
    if (zelto_file_exists(source.c_str())) {
        warned = 0;
        // The VM log is fetched every second; copying an unchanged log of some megabytes each
        // time would only wear the volunteer's disk.
        std::string from = file_signature(source);
        std::string& last = log_copy_signatures[copy];
        if (from.empty() || last != from + "|" + file_signature(copy)) {
            bool copied = zelto_copy(source.c_str(), copy.c_str()) == 0;
            last = copied && !from.empty() ? from + "|" + file_signature(copy) : "";
        }
    } else if (!(warned & 1)) {
        havrel_log("%s WARNING: Stale VirtualBox %s Log used.\n", havrel_msg_prefix(buf, sizeof(buf)),
                   kind);
        warned |= 1;
    }
    if (zelto_file_exists(copy.c_str())) {
        read_log(copy, log, tail);
        return 0;
    }
    if (!(warned & 2)) {
        havrel_log("%s WARNING: Stale VirtualBox %s Log Not Found.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), kind);
        warned |= 2;
    }
    log.clear();
    return ERR_NOT_FOUND;
}

int VBOX_VM::get_vm_log(std::string& log, bool tail) {
    return get_log(vm_registered_name + "/Logs/VBox.log", slot_path("VBox.log"), "VM", log, tail);
}

int VBOX_VM::get_system_log(std::string& log, bool tail) {
    return get_log(virtualbox_home_directory + "/VBoxSVC.log", slot_path("VBoxSVC.log"), "System",
                   log, tail);
}

int VBOX_VM::get_trace_log(std::string& log, bool tail) {
    std::string path = slot_path("vbox_trace.txt");
    if (!zelto_file_exists(path.c_str())) {
        log.clear();
        return ERR_NOT_FOUND;
    }
    read_log(path, log, tail);
    return 0;
}

void VBOX_VM::dump_hypervisor_logs(bool include_error_logs) {
    std::string system_log, vm_log_text, trace_log;
    get_system_log(system_log, true);
    get_vm_log(vm_log_text, true);
    get_trace_log(trace_log, true);
    unsigned long status = 0;
    get_vm_exit_code(status);
    if (include_error_logs) {
        havrel_log("\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
                   "    VM Trace Log:\n\n%s",
                   system_log.c_str(), vm_log_text.c_str(), trace_log.c_str());
    }
    if (status) {
        havrel_log("\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(status),
                   static_cast<unsigned>(status));
    }
}

void VBOX_VM::dump_hypervisor_status_reports() {}

void VBOX_VM::dump_vmguestlog_entries() {
    char buf[256];
    size_t start = 0;
    for (;;) {
        size_t end = vm_log.find('\n', start);
        // A line still being written is picked up by a later poll.
        if (end == std::string::npos) break;
        std::string line = vm_log.substr(start, end - start);
        start = end + 1;
        size_t at = line.find("Guest Log:");
        if (at == std::string::npos) continue;
        int h, m, s, f;
        // A line without a readable time stamp cannot be ordered; leave it out.
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f) != 4) continue;
        bool later = h != last_guest_log_hours     ? h > last_guest_log_hours
                     : m != last_guest_log_minutes ? m > last_guest_log_minutes
                     : s != last_guest_log_seconds ? s > last_guest_log_seconds
                                                   : f > last_guest_log_fraction;
        if (!later) continue;
        last_guest_log_hours = h;
        last_guest_log_minutes = m;
        last_guest_log_seconds = s;
        last_guest_log_fraction = f;
        havrel_log("%s %s\n", havrel_msg_prefix(buf, sizeof(buf)), line.c_str() + at);
    }
}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    // Current releases name a VT-x switched off in the firmware VERR_VMX_MSR_ALL_VMX_DISABLED
    // or VERR_VMX_MSR_VMX_DISABLED; the other names are those of older releases.
    return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                 "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_VM::is_virtualbox_error_recoverable(int code) {
    return code == VBOX_E_INVALID_OBJECT_STATE;
}
