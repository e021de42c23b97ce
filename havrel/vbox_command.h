// One VBoxManage command: its argument vector and the command text that the logs record.
//
// Both are built together, one argument at a time, so that a value inserted into a command
// (a VM name, a path, a job setting) reaches the tool as exactly one argument whatever it
// holds; the text is never split again. The text renders each argument followed by one blank,
// values in double quotes where the command line shows them quoted, e.g.
//   VBOX_COMMAND c; c.word("showvminfo").value(vm_name).word("--machinereadable");
//   c.text == "showvminfo \"<name>\" --machinereadable "
// and no_trailing_space() drops the last blank for the commands whose text ends directly
// after their last argument. VBOX_VM::vbm_popen prefixes the text with "VBoxManage -q ".
//
// Plain value type; no threads involved.
#ifndef HAVREL_VBOX_COMMAND_H
#define HAVREL_VBOX_COMMAND_H

#include <string>
#include <vector>

class VBOX_COMMAND {
public:
    VBOX_COMMAND() {}
    // Starts a command with the given bare words (typically the subcommand).
    explicit VBOX_COMMAND(const std::string& first_word) { word(first_word); }

    // A bare argument (option names, keywords, numbers): rendered as it is.
    VBOX_COMMAND& word(const std::string& w);
    // A value shown in double quotes in the text; the argument is the value itself.
    VBOX_COMMAND& value(const std::string& v);
    // The text ends directly after the last argument.
    VBOX_COMMAND& no_trailing_space();

    // The arguments after "VBoxManage -q".
    std::vector<std::string> args;
    // The command text as the trace and replay files record it.
    std::string text;
};

// The result code VirtualBox wrote into an output: the hexadecimal number after the first
// "(0x" up to the next ")" as a 32-bit signed value (0 when none or unreadable), overridden by
// 0x800706BA whenever the output mentions RPC_S_SERVER_UNAVAILABLE.
int vbox_result_code(const std::string& output);

// VirtualBox result codes the controller acts on.
constexpr int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007u);  // session locked
constexpr int CO_E_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005u);     // service unreachable
constexpr int RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);     // service gone
// run() asks the driver to clean up the VM environment (no text of its own).
constexpr int VBOX_CLEANUP_NEEDED = -1000;
// run() and start() stopped early because the wrapper was asked to stop (stop_signal.h).
constexpr int VBOX_STOP_REQUESTED = -1001;

#endif
