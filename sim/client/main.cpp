// client_sim: plays the volunteer-computing client for one job. It prepares a slot directory
// (init_data.xml, a zeroed zelto_mmap_file), starts the program under test there, sends
// heartbeats, plays a timed script of control messages, reads the application's channels and
// writes a transcript. See sim/client/README.md.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "clock.h"
#include "init_fields.h"
#include "number_text.h"
#include "script.h"
#include "session.h"
#include "slot.h"
#include "transcript.h"

namespace {

// Defaults are repeated here by hand. The slot directory's is set in parse_command_line and the
// transcript's in main, while the timeout and mmap size come from the option structs, so changing
// one means changing this text too.
const char* usage_text =
    "usage: client_sim [OPTIONS] [--] PROGRAM [ARGUMENT...]\n"
    "       client_sim --prepare-only [OPTIONS]\n"
    "\n"
    "  --slot DIR            slot directory (created when missing; default: .)\n"
    "  --set NAME=VALUE      set an init-data field (repeatable; see --list-fields)\n"
    "  --script FILE         timed script of client actions (repeatable)\n"
    "  --at 'TIME COMMAND'   one script line (repeatable, after the --script files)\n"
    "  --timeout SECONDS     bound on the program's run, then it is killed (default 300)\n"
    "  --transcript FILE     transcript file ('-': standard output;\n"
    "                        default: DIR/client_transcript.txt)\n"
    "  --progress            live one-line progress display on standard error\n"
    "  --prepare-only        prepare the slot, start nothing\n"
    "  --no-heartbeat        send no heartbeats (the script may start them)\n"
    "  --init-data FILE      copy FILE to init_data.xml instead of writing the record\n"
    "  --no-init-data        no init_data.xml (the program runs standalone)\n"
    "  --no-mmap             no zelto_mmap_file\n"
    "  --mmap-size BYTES     size of zelto_mmap_file (default 8192)\n"
    "  --keep-markers        keep finish and temporary-exit markers of an earlier run\n"
    "  --child-output FILE   append the program's standard output and error to FILE\n"
    "  --list-fields         list the settable init-data fields with their values\n"
    "  --help                this text\n";

// The --set and script texts are kept as given, because they can be checked only after main has
// built the default record they apply to.
struct COMMAND_LINE {
    SLOT_OPTIONS slot;
    SESSION_OPTIONS session;
    std::vector<std::string> sets;
    std::vector<std::string> script_files;
    std::vector<std::string> script_lines;
    std::string transcript;
    bool prepare_only = false;
    bool list_fields = false;
};

// The result goes back through parse_command_line to main, which takes a negative status as "go
// on", so SIM_EXIT_USAGE must not be negative.
int usage_error(const std::string& message) {
    fprintf(stderr, "client_sim: %s\n(client_sim --help shows the options)\n", message.c_str());
    return SIM_EXIT_USAGE;
}

// Returns -1 when the command line is good, else the exit status.
int parse_command_line(int argc, char** argv, COMMAND_LINE& cl) {
    cl.slot.dir = ".";
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        // The first word without a leading "--" is the program, even one like "-x". Everything
        // from there on is handed over unread, so the program's own options need no "--" before
        // them.
        if (arg.compare(0, 2, "--") != 0) break;
        std::string value;
        bool has_value = false;
        // Splitting at the first '=' lets "--set=ncpus=2" become the option "--set" with the value
        // "ncpus=2".
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Takes the value from after '=' or else consumes the next word, whatever it looks like.
        // "--set=" counts as a given but empty value, so options that can't use an empty one test
        // for that themselves.
        auto need = [&]() {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // A switch written with a value, such as "--progress=1", fails this test, matches no other
        // branch and ends as an unknown option.
        auto flag = [&]() { return !has_value; };
        if (arg == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--slot") {
            if (!need()) return usage_error("--slot needs a directory");
            cl.slot.dir = value;
        } else if (arg == "--set") {
            if (!need()) return usage_error("--set needs NAME=VALUE");
            cl.sets.push_back(value);
        } else if (arg == "--script") {
            if (!need()) return usage_error("--script needs a file");
            cl.script_files.push_back(value);
        } else if (arg == "--at") {
            if (!need()) return usage_error("--at needs a script line");
            cl.script_lines.push_back(value);
        } else if (arg == "--timeout") {
            if (!need() || !number_from_text(value, cl.session.timeout) ||
                cl.session.timeout <= 0) {
                return usage_error("--timeout needs a positive number of seconds");
            }
        } else if (arg == "--transcript") {
            // An empty name is refused because an empty cl.transcript means the default path in
            // main.
            if (!need() || value.empty()) return usage_error("--transcript needs a file");
            cl.transcript = value;
        } else if (arg == "--mmap-size") {
            double size;
            // The range is tested before the cast, since converting a double that doesn't fit a
            // long is undefined. The last test refuses fractions: "8e3" gives 8000, while "8192.5"
            // is an error. Zero is accepted and the upper limit is 1073741824.
            if (!need() || !number_from_text(value, size) || size < 0 || size > 1 << 30 ||
                size != static_cast<long>(size)) {
                return usage_error("--mmap-size needs a number of bytes");
            }
            cl.slot.mmap_size = static_cast<long>(size);
        } else if (arg == "--init-data") {
            if (!need() || value.empty()) return usage_error("--init-data needs a file");
            cl.slot.init_data_copy = value;
        } else if (arg == "--child-output") {
            if (!need() || value.empty()) return usage_error("--child-output needs a file");
            cl.session.child_output = value;
        } else if (arg == "--progress" && flag()) {
            cl.session.progress = true;
        } else if (arg == "--prepare-only" && flag()) {
            cl.prepare_only = true;
        } else if (arg == "--no-heartbeat" && flag()) {
            cl.session.heartbeats = false;
        } else if (arg == "--no-init-data" && flag()) {
            cl.slot.write_init_data = false;
        } else if (arg == "--no-mmap" && flag()) {
            cl.slot.create_mmap = false;
        } else if (arg == "--keep-markers" && flag()) {
            cl.slot.keep_markers = true;
        } else if (arg == "--list-fields" && flag()) {
            cl.list_fields = true;
        } else {
            return usage_error("unknown option " + std::string(argv[i]));
        }
    }
    for (; i < argc; i++) cl.session.argv.push_back(argv[i]);
    // Neither --prepare-only nor --list-fields starts a program, so both may go without one.
    if (!cl.prepare_only && !cl.list_fields && cl.session.argv.empty()) {
        return usage_error("no program to run (or --prepare-only)");
    }
    if (cl.prepare_only && !cl.session.argv.empty()) {
        return usage_error("--prepare-only starts nothing, but a program was given");
    }
    return -1;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    // The stream read from is tested, not `ss`: inserting an empty file sets failbit on `ss`, yet
    // an empty script is valid and gives an empty string.
    return !in.bad();
}

// Makes the path independent of later changes of the current directory. It only joins, so "../x"
// keeps its dots, and if getcwd fails the path is returned as it came.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return path;
    return path == "." ? cwd : std::string(cwd) + "/" + path;
}

// All script lines, checked before anything is started: a typo must not surface half-way
// through a run. "set" lines are tried on a copy of the record.
bool load_script(const COMMAND_LINE& cl, const APP_INIT_DATA& aid,
                 std::vector<SCRIPT_LINE>& script, std::string& error) {
    for (const std::string& file : cl.script_files) {
        std::string text;
        if (!read_file(file, text)) {
            error = "can't read script " + file + ": " + strerror(errno);
            return false;
        }
        if (!parse_script(text, file, script, error)) return false;
    }
    for (const std::string& line : cl.script_lines) {
        if (!parse_script(line, "--at '" + line + "'", script, error)) return false;
    }
    // Lines are known in the transcript by their place in the whole script.
    for (size_t i = 0; i < script.size(); i++) script[i].number = static_cast<int>(i) + 1;
    // Setting project_preferences frees the old text, so this copy must hold its own duplicate and
    // not share the pointer with `aid`. Trials build up in script order, and the real record stays
    // as the command line left it.
    APP_INIT_DATA trial(aid);
    for (const SCRIPT_LINE& l : script) {
        if (l.op == OP_SET && !set_init_field(trial, l.name + "=" + l.text, error)) {
            error = "script command " + std::to_string(l.number) + " (" + l.source + "): " + error;
            return false;
        }
    }
    return true;
}

}  // namespace

// The order of steps matters. Options, --set values and the script are all checked before
// prepare_slot touches the disk, so a usage error leaves the slot as it was. The slot must be
// ready before the transcript is opened, because by default the transcript lies inside it. The
// record and `block` from these steps are then handed to run_session, whose result becomes the
// exit status.
int main(int argc, char** argv) {
    COMMAND_LINE cl;
    int status = parse_command_line(argc, argv, cl);
    if (status >= 0) return status;
    cl.slot.dir = absolute(cl.slot.dir);
    cl.session.slot_dir = cl.slot.dir;

    APP_INIT_DATA aid;
    sim_default_init_data(aid);
    std::string error;
    for (const std::string& s : cl.sets) {
        if (!set_init_field(aid, s, error)) return usage_error(error);
    }
    // Listed after the --set values are applied, so the output shows their effect and not just the
    // defaults.
    if (cl.list_fields) {
        for (const std::string& line : describe_init_fields(aid)) printf("%s\n", line.c_str());
        return 0;
    }
    if (!load_script(cl, aid, cl.session.script, error)) return usage_error(error);

    SHARED_BLOCK* block = nullptr;
    std::vector<std::string> removed;
    if (!prepare_slot(cl.slot, aid, block, removed, error)) {
        fprintf(stderr, "client_sim: %s\n", error.c_str());
        return SIM_EXIT_SETUP;
    }
    // Leaves before the transcript is opened, so preparing a slot writes no transcript.
    if (cl.prepare_only) return 0;

    std::string transcript_path =
        cl.transcript.empty() ? slot_path(cl.slot.dir, "client_transcript.txt") : cl.transcript;
    TRANSCRIPT_WRITER out;
    if (!out.open(transcript_path)) {
        fprintf(stderr, "client_sim: can't create transcript %s: %s\n", transcript_path.c_str(),
                strerror(errno));
        return SIM_EXIT_SETUP;
    }
    char text[64];
    out.event(0, "client_sim", "1");
    snprintf(text, sizeof(text), "%.6f", process_clock().wall());
    out.event(0, "wall", text);
    out.event(0, "slot", TRANSCRIPT_WRITER::escape(cl.slot.dir));
    for (const std::string& name : removed) out.event(0, "removed", name);
    for (const std::string& s : cl.sets) {
        // Each of these texts has already passed set_init_field, so an '=' is certain to be found.
        // The secret check must come before the value is written, as the transcript is a plain
        // file.
        std::string name = s.substr(0, s.find('='));
        std::string value = is_secret_field(name) ? "***" : s.substr(s.find('=') + 1);
        out.event(0, "setting", name + " " + TRANSCRIPT_WRITER::escape(value));
    }
    // A file given with --init-data is reported as "copied" even when --no-init-data was given
    // too.
    out.event(0, "init_data", !cl.slot.init_data_copy.empty() ? "copied"
                              : cl.slot.write_init_data       ? "written"
                                                              : "none");
    out.event(0, "mmap", cl.slot.create_mmap ? std::to_string(cl.slot.mmap_size) : "none");
    snprintf(text, sizeof(text), "%.3f", cl.session.timeout);
    out.event(0, "timeout_limit", text);
    status = run_session(cl.session, aid, block, out);
    out.close();
    return status;
}
