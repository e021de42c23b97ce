// The error output of VBoxManage: the three-line COM error block, single error lines, syntax
// errors with logo and usage, and the progress line. Each function prints and returns the
// exit status the real tool ends with (1 for errors, 2 for syntax errors).
#ifndef SIM_VBOXMANAGE_VBM_ERRORS_H
#define SIM_VBOXMANAGE_VBM_ERRORS_H

#include <string>
#include <vector>

#include "vbm.h"

// Result codes, as the real tool prints them (lower-case hexadecimal).
#define E_OBJECT_NOT_FOUND "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001u
#define E_INVALID_VM_STATE "VBOX_E_INVALID_VM_STATE", 0x80bb0002u
#define E_FILE_ERROR "VBOX_E_FILE_ERROR", 0x80bb0004u
#define E_INVALID_OBJECT_STATE "VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007u
#define E_OBJECT_IN_USE "VBOX_E_OBJECT_IN_USE", 0x80bb000cu
#define E_FAILURE "NS_ERROR_FAILURE", 0x80004005u
#define E_INVALID_ARG "NS_ERROR_INVALID_ARG", 0x80070057u
#define E_ACCESS_DENIED "E_ACCESSDENIED", 0x80070005u

struct COM_ERROR {
    std::string text;        // may hold line breaks: every line gets the prefix
    std::string code_name;
    unsigned long code = 0;
    std::string component;   // base name ("Machine", "Console"): the version adds "Wrap"
    bool plain_component = false;  // the name as it is in every release
    std::string interface_name;  // "IMachine"
    bool callee = true;      // ", callee nsISupports"; errors that come from a progress object have none
    std::string context;     // the C++ call; empty: no Context line
    int line = 0;
    std::string file;
    std::vector<std::string> after;  // further "VBoxManage: error: " lines
};

COM_ERROR com_error(const std::string& text, const char* code_name, unsigned long code, const std::string& component,
                    const std::string& interface_name, const std::string& context, int line, const std::string& file);
// The same for an error reported by a progress object: no callee part, no Context line.
COM_ERROR progress_error(const std::string& text, const char* code_name, unsigned long code, const std::string& component,
                         const std::string& interface_name);

int print_com_error(VBM& vbm, const COM_ERROR& e);
// "VBoxManage: error: <text>" for each line of text.
int error_line(VBM& vbm, const std::string& text);
// Could not find a registered machine named '<name>' (or "with UUID {...}").
int vm_not_found(VBM& vbm, const std::string& name, const std::string& context, int line, const std::string& file);
// The session lock, in the wording of LockMachine or (for startvm) LaunchVMProcess.
int session_locked(VBM& vbm, const std::string& name, bool launch, const std::string& context, int line,
                   const std::string& file);
// "Machine '<name>' is not currently running" (with a final '.' from 7.0).
int not_running(VBM& vbm, const std::string& name);
int inaccessible(VBM& vbm, const std::string& name);
// Logo, usage of the subcommand and the message, as for any syntax error.
int syntax_error(VBM& vbm, const std::string& message);
int unknown_option(VBM& vbm, const std::string& option);
// errorArgument: logo and one error line, exit status 1.
int argument_error(VBM& vbm, const std::string& message);
void progress(VBM& vbm);
void print_logo(VBM& vbm);

#endif
