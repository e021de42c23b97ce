// Running VirtualBox's command-line tool: one run of `VBoxManage -q <args...>` with its
// standard error joined to its standard output, read to the end, under a time limit.
//
// VBOX_RUNNER is the seam between the VM controller and the tool: VBOX_VM (vbox.h) calls it for
// every command; REAL_VBOX_RUNNER starts the real program found on PATH; tests hand VBOX_VM a
// SCRIPTED_VBOX_RUNNER (vbox_scripted_runner.h) instead. A runner only executes: result codes,
// retries, logging and the trace files belong to VBOX_VM::vbm_popen.
//
// Threads: one run at a time per runner object; the real runner keeps no state between runs,
// so separate objects may run from separate threads.
#ifndef HAVREL_VBOX_RUNNER_H
#define HAVREL_VBOX_RUNNER_H

#include <string>
#include <vector>

#include "clock.h"
#include "stop_signal.h"

// What became of one run.
struct VBOX_RUN_RESULT {
    // 0: the tool ran and its output was read (how it ended: exit_status, exit_signal);
    // ERR_FOPEN (-108): it could not be started (`error` holds the errno);
    // ERR_TIMEOUT (-182): it was still running at its time limit and was killed.
    int status = 0;
    int error = 0;
    // How the tool itself ended, once reaped: its exit status, or the signal that ended it
    // (exit_signal non-zero). Both stay 0 when it was not started or could not be reaped.
    int exit_status = 0;
    int exit_signal = 0;
    // ERR_TIMEOUT only: the run was stopped early because the wrapper was asked to stop
    // (stop_signal.h), not at its own time limit.
    bool stopped_early = false;
};

class VBOX_RUNNER {
public:
    virtual ~VBOX_RUNNER() {}
    // Runs VBoxManage with "-q" and then `args`, each element one argument exactly as given.
    // `output` receives what the tool wrote to standard output and standard error, in the
    // order it arrived (also what arrived before a time-out), bounded as CAPPED_OUTPUT keeps
    // it (capped_output.h): at most VBOX_OUTPUT_LIMIT bytes, the beginning and the end.
    // `time_limit` is in seconds.
    virtual VBOX_RUN_RESULT run(const std::vector<std::string>& args, double time_limit,
                                std::string& output) = 0;
};

// Starts the real tool. The program is looked up on PATH (posix_spawnp, never a shell), in a
// process group of its own, with stdin from /dev/null, stdout and stderr on one pipe, no other
// inherited descriptor, and LC_ALL=C.UTF-8 added to the environment so that its messages stay
// untranslated. A run past its limit gets SIGTERM for the whole group, `kill_grace` seconds,
// then SIGKILL, and is reaped. Once the tool itself has ended, output still arriving from a
// descendant that holds the pipe is read for at most `drain_grace` seconds.
//
// A run under way when the wrapper is asked to stop (stop_check turns non-zero) is given
// `stop_grace` seconds more, then stopped as at its limit, so that the shutdown neither waits
// for a tool that hangs nor leaves it behind. A run that begins after the request (the
// shutdown's own power-off) has its whole limit.
//
// Deadlines are measured on the real monotonic clock even when a test installed a virtual
// process clock: they govern a real process, which virtual time does not stop.
class REAL_VBOX_RUNNER : public VBOX_RUNNER {
public:
    explicit REAL_VBOX_RUNNER(const std::string& program = "VBoxManage");
    VBOX_RUN_RESULT run(const std::vector<std::string>& args, double time_limit,
                        std::string& output) override;

    // The program to start: a bare name is searched on PATH; a path is used as it is.
    std::string program;
    double kill_grace = 2.0;
    double drain_grace = 1.0;
    // Non-zero once the wrapper is asked to stop; null: never.
    int (*stop_check)() = stop_signal;
    double stop_grace = 5.0;
    // Extra arguments placed between the program and "-q" (tests re-run their own binary in a
    // child mode this way); empty for VBoxManage.
    std::vector<std::string> leading_args;
    // False: close inherited descriptors one by one, as builds on C libraries without the
    // closefrom spawn action do (tests run that path here too).
    bool use_closefrom = true;
    // False: notice the tool's end by looking now and then, as kernels before 5.3 (without
    // process descriptors) need; tests run that path here too.
    bool use_pidfd = true;

private:
    REAL_CLOCK clock;
};

// The runner VBOX_VM uses unless it was given another: one REAL_VBOX_RUNNER, never destroyed.
VBOX_RUNNER& default_vbox_runner();

#endif
