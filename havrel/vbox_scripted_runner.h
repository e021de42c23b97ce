// A table-driven stand-in for VBoxManage, for unit tests of the VM controller and its callers.
//
// Each entry maps one exact argument vector (the arguments after "-q") to a canned output,
// usually a real sample from the reference folder, with an optional simulated duration (a nap
// on the process clock, so tests run it on a VIRTUAL_CLOCK), an optional run status (start
// failure or time-out) and an optional side effect (for example writing the VM log that the
// real tool would make appear). Entries for the same vector are used in the order they were
// added; an entry added with times = -1 answers for ever once reached. A vector without an
// entry gets `default_output` and is also listed in `unexpected`.
//
// Canned output reaches the caller capped as the real runner caps it (capped_output.h).
// Every run is recorded in `calls` (arguments) and `limits` (the time limit it was given).
// Not thread-safe; used from the test's thread only.
#ifndef HAVREL_VBOX_SCRIPTED_RUNNER_H
#define HAVREL_VBOX_SCRIPTED_RUNNER_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "vbox_runner.h"

class SCRIPTED_VBOX_RUNNER : public VBOX_RUNNER {
public:
    struct ENTRY {
        std::vector<std::string> args;
        std::string output;
        int times = 1;
        double duration = 0;
        VBOX_RUN_RESULT result;
        std::function<void()> effect;
    };

    // Adds an answer for `args`; returns it so a test can set duration, result or effect.
    ENTRY& expect(const std::vector<std::string>& args, const std::string& output = "",
                  int times = 1);
    VBOX_RUN_RESULT run(const std::vector<std::string>& args, double time_limit,
                        std::string& output) override;

    // How many runs had exactly these arguments.
    int count(const std::vector<std::string>& args) const;
    // The recorded argument vectors whose first argument is `subcommand`.
    std::vector<std::vector<std::string>> calls_of(const std::string& subcommand) const;

    // A deque, so that the reference expect() returned stays valid as entries are added.
    std::deque<ENTRY> entries;
    std::vector<std::vector<std::string>> calls;
    std::vector<double> limits;
    std::vector<std::vector<std::string>> unexpected;
    std::string default_output;
};

// Splits a test's command into words on blanks, for writing expectations compactly
// ("showvminfo zelto_x --machinereadable"). Only for literal test data, never for text that
// holds outside values.
std::vector<std::string> words(const std::string& text);

#endif
