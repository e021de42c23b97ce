/*
 * Composes the messages of failing VBoxManage commands, sends them to standard error and returns
 * the exit status, 1 for a failed operation and 2 for wrong usage, so a subcommand can return the
 * call directly. COM failures are first built as a COM_ERROR and then go through print_com_error,
 * which also adds an entry to the service log; plain failures go through error_line and leave no
 * entry there. Several texts and layouts depend on vbm.version.
 */
#include "vbm_errors.h"

#include "sim_text.h"
#include "sim_uuid.h"
#include "vbm_usage.h"
#include "vbox_home.h"

using sim::format;

namespace {

const char* PREFIX = "VBoxManage: error: ";

// Each line of a multi-line text gets its own prefix.
std::string prefixed(const std::string& text) {
    std::string out;
    for (const std::string& line : sim::split(text, '\n')) out += PREFIX + line + "\n";
    return out;
}

}  // namespace

// Leaves callee, plain_component and after at their defaults; a caller that needs other values
// sets them on the result before printing, as progress_error does.
COM_ERROR com_error(const std::string& text, const char* code_name, unsigned long code, const std::string& component,
                    const std::string& interface_name, const std::string& context, int line, const std::string& file) {
    COM_ERROR e;
    e.text = text;
    e.code_name = code_name;
    e.code = code;
    e.component = component;
    e.interface_name = interface_name;
    e.context = context;
    e.line = line;
    e.file = file;
    return e;
}

// The empty context suppresses the Context line, and the cleared callee ends the Details line
// after the interface name.
COM_ERROR progress_error(const std::string& text, const char* code_name, unsigned long code, const std::string& component,
                         const std::string& interface_name) {
    COM_ERROR e = com_error(text, code_name, code, component, interface_name, "", 0, "");
    e.callee = false;
    return e;
}

int print_com_error(VBM& vbm, const COM_ERROR& e) {
    // The component name depends on the version unless the error marks it as plain; the same
    // result is used on standard error and in the log.
    std::string comp = e.plain_component ? e.component : sim::component(vbm.version, e.component);
    std::string out = prefixed(e.text);
    out += PREFIX + format("Details: code %s (0x%08lx), component %s, interface %s", e.code_name.c_str(), e.code,
                           comp.c_str(), e.interface_name.c_str());
    if (e.callee) out += ", callee nsISupports";
    out += "\n";
    if (!e.context.empty()) {
        // 4.0 and 4.1 printed the Context line without the prefix.
        if (vbm.version.at_least(4, 2, 0)) out += PREFIX;
        out += format("Context: \"%s\" at line %d of file %s\n", e.context.c_str(), e.line, e.file.c_str());
    }
    for (const std::string& a : e.after) out += prefixed(a);
    vbm.err(out);
    // The log entry has to stay on one line, so line feeds become blanks in this copy; the printed
    // text keeps its lines.
    std::string flat = e.text;
    for (char& c : flat)
        if (c == '\n') c = ' ';
    sim::svc_log(vbm.home, vbm.version, "main",
                 format("ERROR [COM]: aRC=%s (0x%08lx) aIID={%s} aComponent={%s} aText={%s}, preserve=false aResultDetail=0",
                        e.code_name.c_str(), e.code, sim::name_uuid(e.interface_name).c_str(), comp.c_str(), flat.c_str()));
    return 1;
}

int error_line(VBM& vbm, const std::string& text) {
    vbm.err(prefixed(text));
    return 1;
}

int vm_not_found(VBM& vbm, const std::string& name, const std::string& context, int line, const std::string& file) {
    std::string uuid;
    // A name that parses as a UUID is reported in the form parse_uuid stored, not as it was typed.
    std::string text = sim::parse_uuid(name, uuid) ? "Could not find a registered machine with UUID {" + uuid + "}"
                                                   : "Could not find a registered machine named '" + name + "'";
    return print_com_error(vbm, com_error(text, E_OBJECT_NOT_FOUND, "VirtualBox", "IVirtualBox", context, line, file));
}

int session_locked(VBM& vbm, const std::string& name, bool launch, const std::string& context, int line,
                   const std::string& file) {
    // The wording tells a failed launch from a failed attempt to lock the machine; code and
    // component are the same for both.
    std::string text = launch ? "The machine '" + name + "' is already locked by a session (or being locked or unlocked)"
                              : "The machine '" + name + "' is already locked for a session (or being unlocked)";
    return print_com_error(vbm, com_error(text, E_INVALID_OBJECT_STATE, "Machine", "IMachine", context, line, file));
}

int not_running(VBM& vbm, const std::string& name) {
    return error_line(vbm, "Machine '" + name + "' is not currently running" + (vbm.version.at_least(7, 0, 0) ? "." : ""));
}

// The message doesn't mention the machine, so the name goes unused.
int inaccessible(VBM& vbm, const std::string& name) {
    (void)name;
    return print_com_error(vbm, com_error("The object is not ready", E_ACCESS_DENIED, "Machine", "IMachine", "", 0, ""));
}

void print_logo(VBM& vbm) {
    // The flag keeps the logo to one showing per run, even when a syntax error follows an earlier
    // print.
    if (vbm.logo_shown) return;
    vbm.logo_shown = true;
    std::string out;
    for (const std::string& l : sim::logo_lines(vbm.version)) out += l + "\n";
    vbm.err(out);
}

int syntax_error(VBM& vbm, const std::string& message) {
    print_logo(vbm);
    // With no arguments at all, arg(0) is "" and the usage is looked up for that.
    std::vector<std::string> usage = usage_lines(vbm.version, vbm.arg(0));
    std::string body;
    for (const std::string& l : usage) body += l + "\n";
    std::string error = std::string(PREFIX) + message + "\n";
    if (vbm.version.at_least(7, 0, 0)) {
        // 7.x: the error, the usage, and for a long usage the error once more at the end.
        std::string out = error + "Usage:\n" + body;
        // Counts usage lines: 15 give the error once, 16 repeat it after a blank line.
        if (usage.size() >= 16) out += "\n" + error;
        vbm.err(out);
    } else {
        // Before 7.0 the order is reversed, with the usage first and the error once at the end.
        vbm.err("Usage:\n\n" + body + "\n" + error);
    }
    return 2;
}

int unknown_option(VBM& vbm, const std::string& option) { return syntax_error(vbm, "Unknown option: " + option); }

// Shares status 2 with syntax_error but prints neither logo nor usage.
int argument_error(VBM& vbm, const std::string& message) {
    vbm.err(prefixed(message));
    return 2;
}

// Written whole in one call, so no partial bar appears.
void progress(VBM& vbm) { vbm.err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"); }
