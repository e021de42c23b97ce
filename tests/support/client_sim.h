// Running the client simulator (sim/client, executable client_sim) from tests, and reading
// what it wrote: the transcript of messages sent and seen per channel with their times, the
// program's exit status and the marker files, and the slot's stderr.txt.
//
// Waits are bounded polls on the real clock (wait_until); nothing here blocks without a
// bound. A CLIENT_SIM_RUN that is still running when it goes out of scope is stopped
// (SIGTERM, which makes the simulator kill its program and finish the transcript; SIGKILL
// after 5 seconds). One thread per object.
#ifndef HAVREL_TESTS_CLIENT_SIM_H
#define HAVREL_TESTS_CLIENT_SIM_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// HAVREL_SIM_BIN_DIR + "/" + name: client_sim, testapp, VBoxManage, ...
std::string sim_bin(const std::string& name);

struct CLIENT_SIM_SETUP {
    std::string slot;                     // slot directory (created by the simulator)
    std::vector<std::string> program;     // the program and its arguments; empty: --prepare-only
    std::vector<std::string> script;      // script lines ("1.5 suspend", "+1 resume")
    std::vector<std::string> settings;    // init-data settings, "NAME=VALUE" (--set)
    std::vector<std::string> options;     // further client_sim options ("--no-heartbeat")
    double timeout = 20;                  // bound on the program's run (--timeout), seconds
    std::vector<std::string> env;         // "NAME=VALUE" entries added to the environment
    std::string transcript;               // default: <slot>/client_transcript.txt
    std::string output;                   // client_sim's own stdout and stderr; default:
                                          // the transcript path + ".output"
};

// The environment entry that puts the simulators first on PATH ("PATH=<sim bin>:...").
std::string sim_path_env();

// One transcript line. For the message kinds (sent, seen, unsent, dropped) `channel` is the
// channel and `text` the message; for script and unplayed, `number` is the command's place in
// the script and `text` its source; for other kinds `text` is the rest of the line. Every
// text is un-escaped; `words` holds the rest of the line split at blanks, each un-escaped.
struct TRANSCRIPT_RECORD {
    double time = 0;
    std::string kind;
    std::string channel;
    std::string text;
    int number = 0;
    std::vector<std::string> words;
};

struct CLIENT_TRANSCRIPT {
    std::vector<TRANSCRIPT_RECORD> records;
    bool complete = false;      // the final "end" line was read
    int sim_status = -1;        // client_sim's result, from the "end" line
    pid_t pid = 0;              // the program's process id ("start")
    bool start_failed = false;
    bool exited = false;        // the program's end was seen
    int exit_code = -1;         // exit status, or -1 when it was killed by a signal
    int exit_signal = 0;        // the signal that killed it, or 0
    bool timed_out = false;     // killed at the bound
    std::map<std::string, bool> markers;       // marker file -> present at the end
    std::map<std::string, std::string> files;  // content of marker files (temporary exit)

    // Records of one kind (and channel, when given), in order.
    std::vector<TRANSCRIPT_RECORD> all(const std::string& kind,
                                       const std::string& channel = "") const;
    std::vector<TRANSCRIPT_RECORD> sent(const std::string& channel) const;
    std::vector<TRANSCRIPT_RECORD> seen(const std::string& channel) const;
    // The first record of `kind` on `channel` ("" for any) whose text contains `substring`
    // and whose time is at least `after`; null when there is none.
    const TRANSCRIPT_RECORD* first(const std::string& kind, const std::string& channel,
                                   const std::string& substring = "",
                                   double after = -1) const;
    // Whether the marker file was present when the program had ended.
    bool marker(const std::string& name) const;
};

// The transcript, one line per record ("<time> <kind> <channel> <text>"), for failure
// messages.
std::string transcript_text(const CLIENT_TRANSCRIPT& t);

// The number inside <element>...</element> of a message text ("fraction_done" of a status
// message). false when the element is missing or holds no number.
bool message_number(const std::string& text, const std::string& element, double& out);

// Un-escapes a transcript text (\\ \n \r \t \xHH; \0 is an empty word).
std::string unescape_transcript_text(const std::string& text);
// Parses a transcript. Lines not ended by a line feed (still being written) are ignored.
// false with a message in `error` for a malformed line.
bool parse_client_transcript(const std::string& text, CLIENT_TRANSCRIPT& out,
                             std::string* error = nullptr);
bool read_client_transcript(const std::string& path, CLIENT_TRANSCRIPT& out,
                            std::string* error = nullptr);

class CLIENT_SIM_RUN {
public:
    explicit CLIENT_SIM_RUN(const CLIENT_SIM_SETUP& setup);
    ~CLIENT_SIM_RUN();
    CLIENT_SIM_RUN(const CLIENT_SIM_RUN&) = delete;
    CLIENT_SIM_RUN& operator=(const CLIENT_SIM_RUN&) = delete;

    // The argument vector that start() runs.
    std::vector<std::string> command() const;
    // Starts client_sim. false with a message in `error` when it cannot be started.
    bool start(std::string* error = nullptr);
    // Waits up to `bound` seconds for client_sim to end. false when it is still running (it is
    // left running; stop() ends it).
    bool wait(double bound);
    // Ends a running client_sim: SIGTERM, then SIGKILL (and the program's process group)
    // after 5 seconds. Returns when it has ended.
    void stop();
    bool running();
    // client_sim's exit status once it has ended normally, else -1.
    int status() const { return exit_status; }
    // The transcript as written so far.
    CLIENT_TRANSCRIPT transcript() const;
    // Polls the transcript every 10 ms until `condition` holds or `bound` seconds have passed.
    bool wait_for(const std::function<bool(const CLIENT_TRANSCRIPT&)>& condition, double bound);
    // client_sim's own standard output and error.
    std::string output() const;
    const std::string& transcript_path() const { return transcript_file; }

private:
    CLIENT_SIM_SETUP setup;
    std::string transcript_file;
    std::string output_file;
    pid_t pid = -1;
    int exit_status = -1;
    bool reap(bool block);
};

// Runs client_sim to its end (bound: the setup's timeout plus 30 seconds) and parses the
// transcript. false with a message in `error` when it could not be started, did not end in
// time (it is then stopped), left no transcript, or ended with another status than its
// transcript's "end" line gives.
bool run_client_sim(const CLIENT_SIM_SETUP& setup, CLIENT_TRANSCRIPT& out,
                    std::string* error = nullptr);

// Lines of <slot>/stderr.txt that contain `text`, in order.
std::vector<std::string> slot_stderr_lines(const std::string& slot, const std::string& text);
// Polls <slot>/stderr.txt until a line contains `text`, for at most `bound` seconds.
bool wait_for_stderr_line(const std::string& slot, const std::string& text, double bound);

#endif
