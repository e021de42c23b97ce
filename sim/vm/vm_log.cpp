/*
 * Builds the stamped lines of the VM log in the wording of the simulated version; all other
 * methods format a text and hand it to line(), which appends it to the file.
 */
#include "vm_log.h"

#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vbox_runtime.h"

// Real logs start a little after zero: the runtime initialises before the log is opened.
static const double LOG_OFFSET = 0.553785;

VM_LOG::VM_LOG(const std::string& p, const sim::VBOX_VERSION& v) : path(p), version(v), start(sim::mono_now()) {}

void VM_LOG::line(const std::string& text) {
    std::string out;
    // Each piece gets its own stamp, but all are gathered in one string for a single append.
    for (const std::string& l : sim::split(text, '\n')) out += sim::elapsed_stamp(sim::mono_now() - start + LOG_OFFSET) + " " + l + "\n";
    sim::append_file(path, out);
}

void VM_LOG::guest(const std::string& text, double guest_uptime) {
    // Such a line carries two clocks: the host stamp from line() and the guest's own uptime.
    if (version.at_least(5, 2, 0)) line("VMMDev: Guest Log: " + sim::elapsed_stamp(guest_uptime) + " main     " + text);
    else line("Guest Log: " + text);
}

void VM_LOG::bios(const std::string& text) { line(std::string(version.at_least(5, 2, 0) ? "VMMDev: " : "") + "Guest Log: BIOS: " + text); }

void VM_LOG::state_change(const std::string& from, const std::string& to) {
    line("Changing the VM state from '" + from + "' to '" + to + "'");
}

void VM_LOG::console_state(const std::string& state) { line("Console: Machine state changed to '" + sim::console_state_name(state) + "'"); }
