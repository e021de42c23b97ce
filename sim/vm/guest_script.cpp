/*
 * Turns the text of a boot image into a list of commands with their loops already linked, and
 * turns the guest's state into "key=value" text and back. The parser pairs each end with its
 * repeat by index, so the runner can jump without searching. Lines it cannot pair are reported in
 * problems, not treated as fatal. The loop entries saved here are indices into the command list,
 * so they fit only the script they were taken from.
 */
#include "guest_script.h"

#include <stdlib.h>

#include "sim_text.h"

using sim::format;

GUEST_SCRIPT parse_guest_script(const std::string& text) {
    GUEST_SCRIPT s;
    if (text.substr(0, 4096).find('\0') != std::string::npos) return s;
    // Indices of the repeats still waiting for their end, innermost last.
    std::vector<size_t> open;
    std::vector<std::string> lines = sim::split_lines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        std::string line = sim::trim(lines[i]);
        if (line.empty() || line[0] == '#') continue;
        GUEST_COMMAND c;
        // Blank and comment lines count too, so messages match the line in the image.
        c.line = static_cast<int>(i + 1);
        std::vector<std::string> w = sim::split_words(line);
        c.verb = w[0];
        c.args.assign(w.begin() + 1, w.end());
        size_t after_verb = line.find_first_of(" \t");
        c.rest = after_verb == std::string::npos ? "" : sim::trim(line.substr(after_verb));
        if (c.verb == "write" || c.verb == "append") {
            // The text is everything after the file name, blanks included.
            size_t after_file = c.rest.find_first_of(" \t");
            // Drops exactly one blank after the file name: "write a.txt", two blanks and "hi" give
            // a text of one blank and "hi".
            c.rest = after_file == std::string::npos ? "" : c.rest.substr(after_file + 1);
        }
        if (c.verb == "repeat") {
            open.push_back(s.commands.size());
        } else if (c.verb == "end") {
            if (open.empty()) {
                s.problems.push_back(format("line %d: 'end' without 'repeat'", c.line));
                // The stray end is not stored, so the runner never meets an end without a partner.
                continue;
            }
            c.match = open.back();
            // The end is not pushed yet, so size() is the index it is about to get. For repeat,
            // sleep, end this links 0 and 2 to each other.
            s.commands[open.back()].match = s.commands.size();
            open.pop_back();
        }
        s.commands.push_back(c);
    }
    for (size_t r : open) {
        // An unclosed repeat runs to the end of the script.
        s.problems.push_back(format("line %d: 'repeat' without 'end'", s.commands[r].line));
        // A match equal to the command count is what run_guest tests to loop back from the end.
        s.commands[r].match = s.commands.size();
    }
    return s;
}

std::string save_guest_state(const GUEST_STATE& g) {
    std::string out = "# VirtualBox saved state (simulated guest)\n";
    out += format("pc=%zu\nremaining=%.6f\n", g.pc, g.remaining);
    std::vector<std::string> loops;
    for (const auto& l : g.loops) loops.push_back(format("%zu:%lld", l.first, l.second));
    out += "loops=" + sim::join(loops, ",") + "\n";
    out += format("rx=%.0f\ntx=%.0f\nrx_rate=%.6f\ntx_rate=%.6f\nuptime=%.6f\nexit_status=%d\n", g.rx, g.tx, g.rx_rate,
                  g.tx_rate, g.uptime, g.exit_status);
    return out;
}

// Starts from a fresh state, so missing keys keep their defaults; unknown keys are ignored.
// Returns whether some "key=value" line was found, not whether the values made sense.
bool load_guest_state(const std::string& text, GUEST_STATE& g) {
    g = GUEST_STATE();
    bool any = false;
    for (const std::string& line : sim::split_lines(text)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        any = true;
        if (k == "pc") g.pc = static_cast<size_t>(strtoull(v.c_str(), nullptr, 10));
        else if (k == "remaining") g.remaining = atof(v.c_str());
        else if (k == "rx") g.rx = atof(v.c_str());
        else if (k == "tx") g.tx = atof(v.c_str());
        else if (k == "rx_rate") g.rx_rate = atof(v.c_str());
        else if (k == "tx_rate") g.tx_rate = atof(v.c_str());
        else if (k == "uptime") g.uptime = atof(v.c_str());
        else if (k == "exit_status") g.exit_status = atoi(v.c_str());
        else if (k == "loops") {
            for (const std::string& item : sim::split(v, ',')) {
                size_t colon = item.find(':');
                // Also skips the empty item of a state saved outside any loop.
                if (colon == std::string::npos) continue;
                // strtoull stops at the colon, so "2:3" gives repeat 2 with three runs left.
                g.loops.emplace_back(static_cast<size_t>(strtoull(item.c_str(), nullptr, 10)),
                                     atoll(item.c_str() + colon + 1));
            }
        }
    }
    return any;
}
