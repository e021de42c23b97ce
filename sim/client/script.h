// The client simulator's timed script: one command per line, each at a time relative to the
// start of the program under test ("12.5 suspend") or to the moment the previous line fired
// ("+2 resume"). Blank lines and lines starting with '#' are ignored. The language is
// described in sim/client/README.md.
//
// Parsing is pure (no I/O); the player in session.cpp runs the lines in order. A line fires at
// its due time or, when an earlier line fired later than that (an await), right after it.
#ifndef HAVREL_SIM_CLIENT_SCRIPT_H
#define HAVREL_SIM_CLIENT_SCRIPT_H

#include <string>
#include <vector>

enum SCRIPT_OP {
    OP_SEND,               // put `text` on the client-to-application channel `channel`
    OP_STOP_HEARTBEATS,    // no more heartbeats until start_heartbeats
    OP_START_HEARTBEATS,
    OP_SUSPEND_NETWORK,    // later heartbeats carry <suspend_network/>
    OP_RESUME_NETWORK,     // later heartbeats do not
    OP_WSS,                // later heartbeats carry <wss>`value`</wss>
    OP_MAX_WSS,            // later heartbeats carry <max_wss>`value`</max_wss>
    OP_SET,                // rewrite init_data.xml with `name` set to `text`
    OP_KILL,               // send `signal` to the program's process group
    OP_AWAIT_CHANNEL,      // wait until the application sends `text` on `channel`
    OP_AWAIT_STDERR,       // wait until the slot's stderr.txt receives `text`
    OP_WRITE,              // replace the slot file `name` with `text`
    OP_NOTE,               // copy `text` into the transcript
};

struct SCRIPT_LINE {
    int number = 0;        // line number in its source, from 1 (client_sim renumbers the
                           // whole script's commands 1, 2, ... for the transcript)
    std::string source;    // the line as written, without surrounding blanks
    bool relative = false; // the time counts from the previous line's firing
    double time = 0;       // seconds
    SCRIPT_OP op = OP_NOTE;
    std::string channel;   // OP_SEND, OP_AWAIT_CHANNEL
    std::string text;      // message text (escapes resolved), value of OP_SET, note text
    std::string name;      // OP_SET: the init-data field; OP_WRITE: the file
    double value = 0;      // OP_WSS, OP_MAX_WSS
    int signal = 0;        // OP_KILL
};

// Parses one line. Returns 1 and fills `out` for a command, 0 for a blank or comment line,
// -1 with a message in `error` for a malformed line.
int parse_script_line(const std::string& line, int number, SCRIPT_LINE& out,
                      std::string& error);

// Parses a whole script text, appending its commands to `out`. `origin` names the source in
// error messages ("script.txt:4: ..."). Absolute times must not go backwards, counting lines
// already in `out`. Returns false with a message in `error` at the first bad line.
bool parse_script(const std::string& text, const std::string& origin,
                  std::vector<SCRIPT_LINE>& out, std::string& error);

// Resolves the escapes \n, \t, \r, \\ and \xHH of a script text. Returns false for an
// unknown or incomplete escape.
bool unescape_script_text(const std::string& in, std::string& out);

// Signal number for a name ("KILL", "SIGTERM") or a decimal number; 0 when unknown.
int signal_by_name(const std::string& name);
// Name of a signal number without the SIG prefix ("TERM"), or the number itself.
std::string signal_name(int signal);

// A path relative to the slot without "." or ".." parts, as "write" takes it.
bool is_plain_slot_path(const std::string& name);

// Channel names the client writes to and the ones it reads, as in the shared block.
bool is_client_to_app_channel(const std::string& name);
bool is_app_to_client_channel(const std::string& name);

#endif
