// A wrapper's "vbox_trace.txt" read back for replay: one record per VBoxManage command it ran,
//   "<date> <time> (<pid>):\nCommand: VBoxManage -q <text>\nExit Code: <how it ended>\nOutput:\n<output>\n"
// where the command text shows each value in double quotes and each bare word as it is. The
// records of one process id in a row are one run of the wrapper (a slot keeps the trace of
// every run of its job). A trace cut off in the middle of a record (an upload that was cut
// short) keeps the complete records before the cut.
//
// Plain values and pure functions; nothing here runs a command or reads the environment.
#ifndef SIM_VBOXMANAGE_REPLAY_TRACE_H
#define SIM_VBOXMANAGE_REPLAY_TRACE_H

#include <string>
#include <vector>

struct TRACE_RECORD {
    long pid = 0;                   // the wrapper's process id in the record's prefix
    int run = 0;                    // 0 for the first run in the trace, 1 for the next...
    std::string command;            // the command text after "VBoxManage -q "
    std::vector<std::string> args;  // that text split into the tool's arguments
    std::string exit_code;          // "0", "1", "signal 9", "-182" (time limit), "-108" (no tool)
    std::string output;             // the whole output, as the wrapper read it
};

struct TRACE {
    std::vector<TRACE_RECORD> records;  // the complete records, in order
    int runs = 0;                       // runs of the wrapper among them
    bool cut = false;                   // the text ends inside a record
    std::string cut_command;            // the command of that record, when it got that far
};

// Parses the text of a trace file. Text before the first record is ignored.
TRACE parse_trace(const std::string& text);

// Splits a command text as the wrapper wrote it: words at blanks, a value from an opening
// double quote to the next double quote that ends the text or is followed by a blank.
std::vector<std::string> split_command_text(const std::string& text);

// "VBoxManage -q " and the arguments, each as a reader would tell it apart: quoted when it is
// empty or holds a blank or a quote.
std::string render_command(const std::vector<std::string>& args);

#endif
