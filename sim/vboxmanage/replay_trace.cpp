/*
 * Reads a trace's text into records, and converts command lines to argument lists and back.
 * parse_trace first collects the offsets where records begin, then treats everything up to the
 * next offset as one record and reads its lines in fixed order. Output is therefore free to span
 * lines and hold blank ones, as its end comes from the next record's start and not from its
 * content. Run numbers come from comparing each complete record's process id with that of the
 * complete record before it.
 */
#include "replay_trace.h"

#include <ctype.h>
#include <stdlib.h>

namespace {

const char* const TOOL = "VBoxManage -q ";

bool digits_at(const std::string& s, size_t at, size_t count) {
    if (at + count > s.size()) return false;
    for (size_t i = at; i < at + count; i++)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "2027-01-03 11:37:40 (28250):", the wrapper's log-line prefix alone on its line; the pid, or
// 0 when `line` is no such prefix.
long prefix_pid(const std::string& line) {
    // The shortest prefix has 24 characters: 20 for date, time and blanks, then "(", one digit and
    // "):".
    if (line.size() < 24 || !digits_at(line, 0, 4) || line[4] != '-' || !digits_at(line, 5, 2) || line[7] != '-' ||
        !digits_at(line, 8, 2) || line[10] != ' ' || !digits_at(line, 11, 2) || line[13] != ':' ||
        !digits_at(line, 14, 2) || line[16] != ':' || !digits_at(line, 17, 2) || line[19] != ' ' || line[20] != '(')
        return 0;
    size_t close = line.size() - 2;
    if (line.compare(close, 2, "):") != 0 || close <= 21 || !digits_at(line, 21, close - 21)) return 0;
    // atol stops at the ")". A pid of 0 would read as no prefix at all.
    return atol(line.c_str() + 21);
}

// The line starting at `at` (without its line feed) and the offset after it.
std::string line_at(const std::string& text, size_t at, size_t& next) {
    // `at` is a copy, so callers may pass the same variable as `at` and `next` to step through the
    // lines.
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
        next = std::string::npos;
        return text.substr(at);
    }
    next = end + 1;
    return text.substr(at, end - at);
}

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; }

// Offsets where a record begins: a prefix line followed by a "Command: " line.
std::vector<size_t> record_starts(const std::string& text) {
    std::vector<size_t> starts;
    size_t at = 0;
    while (at < text.size()) {
        size_t next = 0;
        std::string line = line_at(text, at, next);
        // Both lines are required, so a line in some output that merely looks like a prefix
        // doesn't split its record.
        if (prefix_pid(line) && next != std::string::npos && text.compare(next, 9, "Command: ") == 0) starts.push_back(at);
        if (next == std::string::npos) break;
        at = next;
    }
    return starts;
}

}  // namespace

std::vector<std::string> split_command_text(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        if (text[i] == '"') {
            size_t close = i + 1;
            for (;;) {
                close = text.find('"', close);
                // A quote inside a value doesn't end it: "a"b" gives the single argument a"b,
                // because the second quote is followed by a letter. An empty pair of quotes gives
                // an empty argument.
                if (close == std::string::npos || close + 1 == text.size() || text[close + 1] == ' ') break;
                close++;
            }
            if (close != std::string::npos) {
                args.push_back(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            // No closing quote: the rest is one word, quote and all.
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(i, end - i));
        i = end;
    }
    return args;
}

std::string render_command(const std::vector<std::string>& args) {
    std::string text = TOOL;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Inner quotes are written as they are, without escapes; split_command_text tells them
        // from the closing one by what follows.
        bool quote = a.empty() || a.find_first_of(" \t\"") != std::string::npos;
        if (i) text += ' ';
        text += quote ? "\"" + a + "\"" : a;
    }
    return text;
}

TRACE parse_trace(const std::string& text) {
    TRACE trace;
    std::vector<size_t> starts = record_starts(text);
    long last_pid = 0;
    for (size_t k = 0; k < starts.size(); k++) {
        bool last = k + 1 == starts.size();
        size_t end = last ? text.size() : starts[k + 1];
        std::string body = text.substr(starts[k], end - starts[k]);
        size_t next = 0;
        TRACE_RECORD r;
        r.pid = prefix_pid(line_at(body, 0, next));
        std::string command = line_at(body, next, next).substr(9);
        // Once `next` is npos there is no further line, and line_at would throw on that offset.
        std::string exit_line = next == std::string::npos ? "" : line_at(body, next, next);
        std::string output_line = next == std::string::npos ? "" : line_at(body, next, next);
        // The wrapper ends every record with a line feed after the output; a record without
        // it, or without its Exit Code and Output lines, was cut off.
        bool complete = starts_with(exit_line, "Exit Code: ") && output_line == "Output:" && next != std::string::npos &&
                        next < body.size() && body.back() == '\n';
        if (!complete) {
            // An incomplete record in the middle is dropped without marking the trace as cut; the
            // records after it are still read.
            if (last) {
                trace.cut = true;
                trace.cut_command = command;
            }
            continue;
        }
        r.exit_code = exit_line.substr(11);
        // Takes off just the record's own closing line feed: "ok\n\n" after the Output line gives
        // "ok\n", and a lone "\n" gives an empty output.
        r.output = body.substr(next, body.size() - 1 - next);
        r.command = starts_with(command, TOOL) ? command.substr(14) : command;
        r.args = split_command_text(r.command);
        // Pids 500, 500, 620, 500 give runs 0, 0, 1, 2: a pid that returns later opens a new run.
        if (trace.records.empty() || r.pid != last_pid) trace.runs++;
        r.run = trace.runs - 1;
        last_pid = r.pid;
        trace.records.push_back(r);
    }
    return trace;
}
