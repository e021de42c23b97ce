// The guest script of a simulated disk image (language in sim/README.md) and the guest's
// saved state: where the script stands, its loops, its network counters and clock.
#ifndef SIM_VM_GUEST_SCRIPT_H
#define SIM_VM_GUEST_SCRIPT_H

#include <string>
#include <utility>
#include <vector>

struct GUEST_COMMAND {
    int line = 0;                   // 1-based line in the image
    std::string verb;
    std::vector<std::string> args;  // the words after the verb
    std::string rest;               // the text after the verb (or after the file name for write/append)
    size_t match = 0;               // for repeat: index of its end; for end: index of its repeat
};

struct GUEST_SCRIPT {
    std::vector<GUEST_COMMAND> commands;
    std::vector<std::string> problems;  // "line N: ..." for lines that cannot run
};

// Parses an image. An image with a zero byte in its first 4 KiB is not a script (a real disk
// image) and gives no commands.
GUEST_SCRIPT parse_guest_script(const std::string& text);

struct GUEST_STATE {
    size_t pc = 0;            // index of the command to run next (or the one in progress)
    double remaining = -1;    // seconds left of the timed command at pc; -1: not started
    std::vector<std::pair<size_t, long long>> loops;  // (index of repeat, runs left)
    double rx = 0, tx = 0;            // bytes received and sent
    double rx_rate = 0, tx_rate = 0;  // bytes per second of "traffic"
    double uptime = 0;                // seconds the guest has run
    int exit_status = 0;
};

std::string save_guest_state(const GUEST_STATE& g);
bool load_guest_state(const std::string& text, GUEST_STATE& g);

#endif
