// One run of the program under test in a prepared slot, as the client runs a job: start it
// (in its own process group, working directory the slot, standard input /dev/null), send a
// heartbeat every second, play the script, read every application-to-client channel, kill the
// program when it outlives its bound, and write everything to the transcript, ending with the
// exit status, the marker files and "end".
//
// The loop wakes every 0.1 s, at script and heartbeat times, and when the child ends
// (SIGCHLD); it never spins. Times in the transcript and the script count from the moment the
// program is started. One thread; installs handlers for SIGCHLD, SIGINT, SIGTERM and SIGHUP.
#ifndef HAVREL_SIM_CLIENT_SESSION_H
#define HAVREL_SIM_CLIENT_SESSION_H

#include <string>
#include <vector>

#include "script.h"

class APP_INIT_DATA;
class TRANSCRIPT_WRITER;
struct SHARED_BLOCK;

// Exit statuses of the simulator.
enum {
    SIM_EXIT_OK = 0,           // the program ran and ended (on its own or by a scripted kill)
    SIM_EXIT_USAGE = 2,        // bad command line or script; nothing was started
    SIM_EXIT_SETUP = 3,        // the slot could not be prepared or the program not started
    SIM_EXIT_TIMEOUT = 4,      // the program outlived its bound and was killed
    SIM_EXIT_INTERRUPTED = 5,  // the simulator itself was told to stop; the program was killed
};

struct SESSION_OPTIONS {
    std::string slot_dir;
    std::vector<std::string> argv;     // the program and its arguments (searched on PATH)
    std::vector<SCRIPT_LINE> script;
    double timeout = 300;              // seconds the program may run before it is killed
    bool heartbeats = true;            // false: as if the script began with stop_heartbeats
    bool progress = false;             // live display on standard error
    std::string child_output;          // when set: the program's stdout and stderr, appended
};

// Runs the program to its end. `aid` is the record behind init_data.xml (script "set" lines
// change it and rewrite the file); `block` the mapped channels or null. Returns one of the
// SIM_EXIT values.
int run_session(const SESSION_OPTIONS& opt, APP_INIT_DATA& aid, SHARED_BLOCK* block,
                TRANSCRIPT_WRITER& transcript);

#endif
