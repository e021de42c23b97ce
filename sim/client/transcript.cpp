/*
 * Turns events into text lines and sends them to a descriptor that is either a file opened here or
 * borrowed standard output. `fd` and `owned` record which: open() sets them, event() relies on
 * `fd`, and close() resets both. The static escape() and words() share one escaping routine and
 * use no writer state. event() escapes nothing itself, so its text must already be free of line
 * feeds.
 */
#include "transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "write_fully.h"

TRANSCRIPT_WRITER::~TRANSCRIPT_WRITER() { close(); }

bool TRANSCRIPT_WRITER::open(const std::string& path) {
    close();
    if (path == "-") {
        fd = STDOUT_FILENO;
        owned = false;
        return true;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    owned = fd >= 0;
    return fd >= 0;
}

void TRANSCRIPT_WRITER::event(double t, const std::string& kind, const std::string& rest) {
    // Events before open(), after close() or after a failed open are dropped silently.
    if (fd < 0) return;
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%.3f ", t);
    std::string line = stamp + kind;
    if (!rest.empty()) line += " " + rest;
    line += "\n";
    // One write per line keeps lines whole for readers that poll the file.
    write_fully(fd, line.data(), line.size());
}

void TRANSCRIPT_WRITER::close() {
    if (owned && fd >= 0) ::close(fd);
    // Resetting makes a second call harmless, as when the destructor follows an explicit close().
    fd = -1;
    owned = false;
}

namespace {

std::string escape_with(const std::string& text, bool blank) {
    std::string out;
    out.reserve(text.size());
    // unsigned char keeps bytes from 0x80 up from turning negative and passing the c < 0x20 test,
    // so UTF-8 text goes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f || (blank && c == ' ')) {
                    char hex[8];
                    snprintf(hex, sizeof(hex), "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace

std::string TRANSCRIPT_WRITER::escape(const std::string& text) { return escape_with(text, false); }

std::string TRANSCRIPT_WRITER::words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        // An empty argument must stay visible as a word.
        out += w.empty() ? "\\0" : escape_with(w, true);
    }
    return out;
}
