/*
 * Reads the sim-faults file for two separate uses. load_settings gathers the settings and passes
 * over fail lines; take_failure looks only at fail lines and lowers the count of the one it picks.
 * Only take_failure holds the home lock, because it reads, changes and writes the file;
 * load_settings can do without, since the file is replaced atomically.
 */
#include "sim_faults.h"

#include <stdlib.h>

#include "sim_files.h"
#include "sim_text.h"

namespace sim {

namespace {

std::string faults_path(const std::string& home) { return home + "/sim-faults"; }

// Offset of the n-th blank-separated word of `line`.
size_t word_offset(const std::string& line, size_t n) {
    // For "fail startvm 2 hang 5" and n = 2 this returns 13, the position of the count. With too
    // few words it returns the length of the line.
    size_t i = 0, word = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= line.size() || word == n) return i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        word++;
    }
}

bool known_kind(const std::string& kind) {
    static const char* const kinds[] = {"locked", "service", "rpc", "silent", "garbage", "hang", "pass",
                                        "kill-caller"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return is_startvm_failure(kind);
}

}  // namespace

bool is_startvm_failure(const std::string& kind) {
    static const char* const kinds[] = {"vtx-disabled", "vtx-missing", "vtx-in-use", "amdv-disabled",
                                        "amdv-missing", "amdv-in-use", "no-memory", "no-low-memory",
                                        "crash-restoring"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return false;
}

SIM_SETTINGS load_settings(const std::string& home) {
    SIM_SETTINGS s;
    std::string text;
    if (!read_file(faults_path(home), text)) return s;
    for (const std::string& raw : split_lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> w = split_words(line);
        const std::string& key = w[0];
        std::string arg = w.size() > 1 ? w[1] : "";
        double d = 0;
        if (key == "fail") continue;
        // A known key with an unfit value, such as "transition -1", falls through to problems.
        // Repeated driver-warning lines accumulate instead of overwriting. version needs exactly
        // two words, while replay takes the rest of the line, so its path may contain blanks.
        if (key == "version" && w.size() == 2) s.version_text = arg;
        else if (key == "hostinfo" && arg == "no-processor-count") s.no_processor_count = true;
        else if (key == "driver-warning" && (arg == "vendor" || arg == "distro" || arg == "device-old" || arg == "libxml"))
            s.driver_warnings.push_back(arg);
        else if (key == "extpack" && (arg == "present" || arg == "absent" || arg == "vnc")) s.extpack = arg;
        else if (key == "vm" && arg == "ignore-poweroff") s.ignore_poweroff = true;
        else if (key == "vm" && arg == "stuck-saving") s.stuck_saving = true;
        else if (key == "transition" && parse_double(arg, d) && d >= 0) s.transition = d;
        else if (key == "restore" && parse_double(arg, d) && d >= 0) s.restore = d;
        else if (key == "allow" && arg == "modifyvm-running") s.allow_modifyvm_running = true;
        else if (key == "snapshot" && arg == "stale-current") s.stale_current_snapshot = true;
        else if (key == "replay" && w.size() > 1) s.replay_trace = trim(line.substr(key.size()));
        else s.problems.push_back(line);
    }
    return s;
}

double transition_seconds(const SIM_SETTINGS& settings) {
    // Zero is a valid setting, which is why unset is negative. A negative or unreadable
    // environment value is ignored.
    if (settings.transition >= 0) return settings.transition;
    double d = 0;
    const char* env = getenv("SIM_TRANSITION_SECONDS");
    if (env && parse_double(env, d) && d >= 0) return d;
    return 0.2;
}

bool driver_missing(const SIM_SETTINGS& settings) {
    for (const std::string& w : settings.driver_warnings)
        if (w != "libxml") return true;
    return false;
}

FAILURE take_failure(const std::string& home, const std::string& command, const std::string& action) {
    FAILURE f;
    // Taken before the read, so that two processes can't both see a count of 1 and both use it.
    HOME_LOCK lock(home);
    std::string text;
    if (!read_file(faults_path(home), text)) return f;
    std::vector<std::string> lines = split_lines(text);
    for (std::string& line : lines) {
        std::vector<std::string> w = split_words(line);
        if (w.size() < 4 || w[0] != "fail" || !known_kind(w[3])) continue;
        const std::string& target = w[1];
        // "controlvm" matches that command with whatever action, "controlvm/poweroff" only with
        // that one. The test for an empty action keeps a target of "controlvm/" from matching.
        bool match = target == "*" || target == command || (!action.empty() && target == command + "/" + action);
        if (!match) continue;
        // "fail * 1 no-memory" is passed over for other commands and keeps its count until a
        // startvm comes.
        if (is_startvm_failure(w[3]) && command != "startvm") continue;
        long long count = 0;
        bool always = w[2] == "*";
        // A used-up line stays in the file with count 0 and is skipped, so a later matching line
        // gets its turn.
        if (!always && (!parse_long(w[2], count) || count <= 0)) continue;
        f.kind = w[3];
        if (f.kind == "hang") {
            if (w.size() < 5 || !parse_double(w[4], f.seconds)) f.seconds = 0;
        }
        if (!always) {
            // Keep whatever followed the count (kind, seconds, a comment) as it was written.
            size_t pos = word_offset(line, 2);
            line = line.substr(0, pos) + format("%lld", count - 1) + line.substr(pos + w[2].size());
            // line refers into lines, so the join carries the new count and leaves the other
            // entries in place. A final line feed is added back because join only puts them
            // between lines.
            std::string out = join(lines, "\n");
            if (!text.empty() && text.back() == '\n') out += "\n";
            write_file_atomic(faults_path(home), out);
        }
        return f;
    }
    return f;
}

}  // namespace sim
