// The names in a wrapper's commands that belong to the slot it ran in, not to what it did:
// the slot directory, the VM name (from the result name), the VM description (the result name
// itself), file names that carry the slot number (the floppy image) and snapshot names (the
// elapsed time). A replay maps the volunteer's names to the local ones, in the recorded
// commands and in their output, so a trace from any slot replays in a fresh one.
//
// Plain values and pure functions.
#ifndef SIM_VBOXMANAGE_REPLAY_NAMES_H
#define SIM_VBOXMANAGE_REPLAY_NAMES_H

#include <string>
#include <vector>

#include "replay_trace.h"

struct NAME_PAIR {
    std::string from;  // the volunteer's name
    std::string to;    // the local one
};

class NAME_MAP {
public:
    std::vector<NAME_PAIR> pairs;

    // Adds or replaces the pair for `from`; a pair that changes nothing is left out.
    void add(const std::string& from, const std::string& to);
    bool has(const std::string& from) const;
    // `text` with every volunteer's name replaced by its local one, in one pass: a name counts
    // where it stands on its own (no letter or digit right before or after it), the longest
    // name wins, and a replacement is never replaced again.
    std::string apply(const std::string& text) const;
};

// The volunteer's slot directory and VM name, as the trace's commands give them (createvm's
// --name and --basefolder, else the first command that names the VM or the disk image);
// empty when the trace has no such command.
struct TRACE_NAMES {
    std::string vm;
    std::string slot;
};
TRACE_NAMES trace_names(const TRACE& trace);

// Whether the recorded arguments `recorded` stand for the arguments `current` of this run once
// the volunteer's names are mapped. Names met here for the first time are learned into `map`
// (only when the whole command matches): the VM name, the description, a snapshot name, and
// a file in the local slot `local_slot` whose name differs only in its numbers.
bool match_command(const std::vector<std::string>& recorded, const std::vector<std::string>& current,
                   const TRACE_NAMES& volunteer, const std::string& local_slot, NAME_MAP& map);

#endif
