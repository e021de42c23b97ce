/*
 * Turns script text into SCRIPT_LINE records and reports the first malformed line as an error.
 * parse_script cuts the text into lines, hands each to parse_script_line and checks that absolute
 * times do not go backwards. parse_script_line splits off the time, then the command word, and
 * matches the word against the fixed-message table before the commands with their own argument
 * rules. The channel, path, signal and escape helpers judge those arguments. Apart from constant
 * tables there is no shared state, so the calls need no particular order.
 */
#include "script.h"

#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>

#include "number_text.h"

namespace {

// A command without argument that becomes an OP_SEND: parse_script_line copies `channel` and
// `text` as they stand, with no escape handling. A new fixed message needs only a new row in the
// table.
struct CONTROL_WORD {
    const char* word;
    const char* channel;
    const char* text;
};

// Commands that stand for one fixed message, as the real client words them.
const CONTROL_WORD control_words[] = {
    {"suspend", "control_request", "<suspend/>"},
    {"resume", "control_request", "<resume/>"},
    {"quit", "control_request", "<quit/>"},
    {"abort", "control_request", "<abort/>"},
    {"reread_app_info", "control_request", "<reread_app_info/>"},
    {"network_available", "control_request", "<network_available/>"},
    {"have_trickle_down", "trickle_down", "<have_trickle_down/>"},
    {"upload_file_status", "trickle_down", "<upload_file_status/>"},
};

// Split by direction: "send" accepts only these names and "await" only those of app_channels, so a
// script can't wait on a channel the client itself writes.
const char* client_channels[] = {"control_request", "graphics_request", "heartbeat",
                                 "trickle_down"};
const char* app_channels[] = {"control_reply", "graphics_reply", "app_status", "trickle_up"};

struct SIGNAL_NAME {
    const char* name;
    int number;
};

// Searched both ways, by signal_by_name and signal_name. A signal that is not listed can still be
// given, and is shown, as its number.
const SIGNAL_NAME signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
    {"TERM", SIGTERM}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT},
};

// Also drops the '\r' of a line ending in "\r\n", which getline leaves in place. A string of
// blanks only gives "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits off the first blank-separated word; `rest` keeps the remainder without its leading
// blanks, so message texts keep their inner spacing.
std::string first_word(const std::string& s, std::string& rest) {
    size_t end = s.find_first_of(" \t");
    if (end == std::string::npos) {
        rest.clear();
        return s;
    }
    size_t next = s.find_first_not_of(" \t", end);
    rest = next == std::string::npos ? "" : s.substr(next);
    return s.substr(0, end);
}

bool in_list(const std::string& name, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (name == list[i]) return true;
    }
    return false;
}

}  // namespace

// Checks each part between slashes: "a/b" passes, while "/a", "a//b" and "a/../b" fail. It judges
// the text alone and does not look at the file system.
bool is_plain_slot_path(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    // With `<=` the empty part after a trailing slash is examined too: for "a/" the second round
    // starts at 2, the size, finds "" and refuses the name.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_client_to_app_channel(const std::string& name) {
    return in_list(name, client_channels, sizeof(client_channels) / sizeof(*client_channels));
}

bool is_app_to_client_channel(const std::string& name) {
    return in_list(name, app_channels, sizeof(app_channels) / sizeof(*app_channels));
}

// Takes "SIGTERM" and "TERM" alike, in upper case only. A text that is not in the table must be a
// whole number from 1 to 64, so "0" and "1.5" both give 0, which callers read as unknown.
int signal_by_name(const std::string& name) {
    std::string n = name;
    if (n.compare(0, 3, "SIG") == 0) n = n.substr(3);
    for (const SIGNAL_NAME& s : signal_names) {
        if (n == s.name) return s.number;
    }
    double v;
    if (number_from_text(n, v) && v >= 1 && v < 65 && v == std::floor(v)) return static_cast<int>(v);
    return 0;
}

std::string signal_name(int signal) {
    for (const SIGNAL_NAME& s : signal_names) {
        if (s.number == signal) return s.name;
    }
    return std::to_string(signal);
}

// On failure `out` holds what was resolved up to the bad escape, so callers must not use it.
bool unescape_script_text(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= in.size()) return false;
        switch (in[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                // Exactly two hex digits: "\x41" gives 'A', and "\x4" at the end of the text fails
                // because substr returns a single character.
                std::string hex = in.substr(i + 1, 2);
                if (hex.size() != 2 || !isxdigit(static_cast<unsigned char>(hex[0])) ||
                    !isxdigit(static_cast<unsigned char>(hex[1]))) {
                    return false;
                }
                char v = static_cast<char>(strtol(hex.c_str(), nullptr, 16));
                if (v == 0) return false;  // a channel text ends at its first zero byte
                out += v;
                // Steps over the two digits; the loop's own increment then passes the 'x'.
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Builds the result in a local `l` and copies it to `out` only on success, so a malformed line
// leaves `out` untouched. Since the line is trimmed before its escapes are resolved, a message
// text can end in a blank only if that is written as "\x20".
int parse_script_line(const std::string& raw, int number, SCRIPT_LINE& out,
                      std::string& error) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') return 0;
    SCRIPT_LINE l;
    l.number = number;
    l.source = line;

    std::string rest;
    std::string when = first_word(line, rest);
    // `when` has at least one character here, because the trimmed line is not empty. "+2 resume"
    // gives relative = true and time 2; a negative time is refused in both forms.
    if (when[0] == '+') {
        l.relative = true;
        when = when.substr(1);
    }
    if (!number_from_text(when, l.time) || l.time < 0) {
        error = "expected a time in seconds (\"12.5\" or \"+2\") before the command, got \"" +
                first_word(line, rest) + "\"";
        return -1;
    }
    if (rest.empty()) {
        error = "no command after the time";
        return -1;
    }
    std::string args;
    std::string cmd = first_word(rest, args);

    for (const CONTROL_WORD& w : control_words) {
        if (cmd == w.word) {
            if (!args.empty()) {
                error = "\"" + cmd + "\" takes no argument";
                return -1;
            }
            l.op = OP_SEND;
            l.channel = w.channel;
            l.text = w.text;
            out = l;
            return 1;
        }
    }

    // Shared ending of the commands that only carry an opcode; its value is returned directly as
    // the result of the parse.
    auto no_args = [&](SCRIPT_OP op) {
        if (!args.empty()) {
            error = "\"" + cmd + "\" takes no argument";
            return -1;
        }
        l.op = op;
        out = l;
        return 1;
    };
    if (cmd == "stop_heartbeats") return no_args(OP_STOP_HEARTBEATS);
    if (cmd == "start_heartbeats") return no_args(OP_START_HEARTBEATS);
    if (cmd == "suspend_network") return no_args(OP_SUSPEND_NETWORK);
    if (cmd == "resume_network") return no_args(OP_RESUME_NETWORK);

    if (cmd == "wss" || cmd == "max_wss") {
        if (!number_from_text(args, l.value) || l.value < 0) {
            error = "\"" + cmd + "\" needs a number of bytes";
            return -1;
        }
        l.op = cmd == "wss" ? OP_WSS : OP_MAX_WSS;
        out = l;
        return 1;
    }
    if (cmd == "send") {
        std::string text;
        l.channel = first_word(args, text);
        if (!is_client_to_app_channel(l.channel)) {
            error = "\"send\" needs a channel the client writes (control_request, "
                    "graphics_request, heartbeat, trickle_down), got \"" + l.channel + "\"";
            return -1;
        }
        // Unlike "write", "send" refuses an empty text.
        if (text.empty() || !unescape_script_text(text, l.text)) {
            error = "\"send\" needs a message text (escapes: \\n \\t \\r \\\\ \\xHH)";
            return -1;
        }
        l.op = OP_SEND;
        out = l;
        return 1;
    }
    if (cmd == "set") {
        size_t eq = args.find('=');
        // A blank before the '=' is refused, so "set a b=c" fails. With no blank at all
        // find_first_of returns npos, which is never less than `eq`.
        if (eq == std::string::npos || eq == 0 || args.find_first_of(" \t") < eq) {
            error = "\"set\" needs NAME=VALUE";
            return -1;
        }
        l.op = OP_SET;
        l.name = args.substr(0, eq);
        // Everything after the first '=' is the value, taken literally: "x=a=b" sets x to "a=b",
        // blanks are kept, escapes are not resolved, and an empty value is allowed.
        l.text = args.substr(eq + 1);
        out = l;
        return 1;
    }
    if (cmd == "write") {
        std::string text;
        l.name = first_word(args, text);
        // The text may be empty here.
        if (!is_plain_slot_path(l.name) || !unescape_script_text(text, l.text)) {
            error = "\"write\" needs a file name inside the slot (no \"..\") and a text (escapes: "
                    "\\n \\t \\r \\\\ \\xHH)";
            return -1;
        }
        l.op = OP_WRITE;
        out = l;
        return 1;
    }
    if (cmd == "kill") {
        l.op = OP_KILL;
        // The whole argument must be the signal, so "kill TERM now" is refused; without an
        // argument the signal is SIGKILL.
        l.signal = args.empty() ? SIGKILL : signal_by_name(args);
        if (!l.signal) {
            error = "unknown signal \"" + args + "\"";
            return -1;
        }
        out = l;
        return 1;
    }
    if (cmd == "await") {
        std::string text;
        l.channel = first_word(args, text);
        if (l.channel == "stderr") {
            l.op = OP_AWAIT_STDERR;
            // A channel may be awaited without a text, and then any message on it matches; stderr
            // needs one.
            if (text.empty()) {
                error = "\"await stderr\" needs the text to wait for";
                return -1;
            }
        } else if (is_app_to_client_channel(l.channel)) {
            l.op = OP_AWAIT_CHANNEL;
        } else {
            error = "\"await\" needs stderr or a channel the application writes "
                    "(control_reply, graphics_reply, app_status, trickle_up), got \"" +
                    l.channel + "\"";
            return -1;
        }
        if (!unescape_script_text(text, l.text)) {
            error = "bad escape in the text to wait for";
            return -1;
        }
        out = l;
        return 1;
    }
    if (cmd == "note") {
        l.op = OP_NOTE;
        l.text = args;
        out = l;
        return 1;
    }
    error = "unknown command \"" + cmd + "\"";
    return -1;
}

// Lines before a bad one have already been appended when it returns false, so a caller that gets
// false must not treat `out` as unchanged.
bool parse_script(const std::string& text, const std::string& origin,
                  std::vector<SCRIPT_LINE>& out, std::string& error) {
    // Below every valid time, so a first line at 0 passes.
    double last_absolute = -1;
    for (const SCRIPT_LINE& l : out) {
        if (!l.relative) last_absolute = l.time;
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        SCRIPT_LINE l;
        std::string why;
        int r = parse_script_line(line, number, l, why);
        if (r < 0) {
            error = origin + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        if (r == 0) continue;
        // Relative lines are left out of the check, as their real time is known only when the
        // script runs. With "5", "+100", "6" the last line is compared with 5 and accepted; equal
        // times are accepted too.
        if (!l.relative) {
            if (l.time < last_absolute) {
                std::ostringstream why_time;
                why_time << origin << ":" << number << ": time " << l.time
                         << " is earlier than an earlier line's " << last_absolute
                         << "; use +SECONDS for a time after the previous line";
                error = why_time.str();
                return false;
            }
            last_absolute = l.time;
        }
        out.push_back(l);
    }
    return true;
}
