// The VM's log "Logs/VBox.log": every line stamped with the time since the process started,
// written in one append so that readers never see half a line.
#ifndef SIM_VM_VM_LOG_H
#define SIM_VM_VM_LOG_H

#include <string>

#include "sim_version.h"

class VM_LOG {
public:
    VM_LOG(const std::string& path, const sim::VBOX_VERSION& version);
    // One host line; a text with line breaks gives one stamped line each.
    void line(const std::string& text);
    // A guest line: "VMMDev: Guest Log: <guest time> main     <text>" (5.2 on), "Guest Log: <text>" before.
    void guest(const std::string& text, double guest_uptime);
    // A line the guest's firmware writes: "[VMMDev: ]Guest Log: BIOS: <text>".
    void bios(const std::string& text);
    void state_change(const std::string& from, const std::string& to);  // "Changing the VM state from 'X' to 'Y'"
    void console_state(const std::string& state);  // "Console: Machine state changed to '<Name>'" for a VMState word

private:
    std::string path;
    sim::VBOX_VERSION version;
    double start;
};

#endif
