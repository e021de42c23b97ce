// Finding and checking the VirtualBox installation before anything else is done.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "client_version.h"
#include "error_numbers.h"
#include "filesys.h"
#include "msg_prefix.h"
#include "vbox.h"

namespace {

// On Linux the launcher script and libraries may print warnings before the version line, so
// the version is the last line that holds anything.
std::string last_non_empty_line(const std::string& text) {
    // Walks the text line by line, dropping carriage returns and overwriting `last` at each line
    // that holds more than blanks. "WARNING: x\n7.0.14r1\n" gives "7.0.14r1"; text with nothing
    // but blanks gives an empty string.
    std::string last;
    size_t start = 0;
    // The `<=` lets start equal the size after a final newline, which yields one empty line that
    // is ignored. Without a final newline, end becomes the size and start passes it, which ends
    // the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        std::string kept;
        for (char c : line) {
            if (c != '\r') kept += c;
        }
        if (kept.find_first_not_of(" \t") != std::string::npos) last = kept;
        start = end + 1;
    }
    size_t b = last.find_first_not_of(" \t");
    size_t e = last.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : last.substr(b, e - b + 1);
}

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

}  // namespace

// Settles the VirtualBox home first, then runs the version command, so a changed VBOX_USER_HOME is
// already in the environment. The version comparisons and get_system_log() depend on the members
// filled here.
int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    read_init_data(aid);
    virtualbox_install_directory.clear();

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        virtualbox_home_directory = user_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    // This overrides both choices above: without HOME, even a VBOX_USER_HOME that was already set
    // is replaced.
    if (aid.using_sandbox || !home) {
        // Sandboxed jobs run under an account whose home is not theirs: keep VirtualBox's
        // state beside the client's project directories instead.
        virtualbox_home_directory = std::string(aid.project_dir) + "/../virtualbox";
        zelto_mkdir(virtualbox_home_directory.c_str());
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
            char buf[256];
            havrel_log("%s Failed to modify the VBOX_USER_HOME path.\n",
                       havrel_msg_prefix(buf, sizeof(buf)));
        }
    }

    VBOX_COMMAND command("--version");
    std::string output;
    int rc = vbm_popen(command, output, "version check", true, true, true);
    // Stored whatever rc is. Text that does not begin with three dotted numbers makes both version
    // comparisons answer false.
    virtualbox_version = last_non_empty_line(output);
    return rc;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    char buf[256];
    VBOX_COMMAND command("list");
    command.word("hostinfo");
    std::string output;
    // Starts from the command's result; the checks below can only turn it to false, and they alone
    // write `message`.
    bool ready = vbm_popen(command, output, "host info", true, true, true) == 0;

    if (output.empty()) {
        havrel_log("%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        havrel_log("%s WARNING: Communication with VM Hypervisor failed.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The driver checks come after the general ones so that their more specific message replaces
    // any set before.
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.")) {
        // The second %s reads `buf` directly: the prefix call has filled it before havrel_log
        // runs, whatever order the arguments are evaluated in.
        havrel_log("%s WARNING: The vboxdrv kernel module is not loaded.\n"
                   "%s WARNING: Please update/recompile VirtualBox kernel drivers.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), buf);
        message = VBOX_DRIVER_MESSAGE;
        ready = false;
    }
    // Distribution packages word the missing driver differently.
    if (contains(output, "WARNING: The character device /dev/vboxdrv does not exist.")) {
        havrel_log("%s WARNING: The character device /dev/vboxdrv does not exist.\n"
                   "%s WARNING: Please update/recompile VirtualBox kernel drivers.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), buf);
        message = VBOX_DRIVER_MESSAGE;
        ready = false;
    }
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    VBOX_COMMAND command("list");
    command.word("extpacks").no_trailing_space();
    std::string output;
    if (vbm_popen(command, output, "extpack detection", false, false, true) != 0) return false;
    // The pack was renamed in 7.1; from 7.2.6 on the remote-desktop server ships with
    // VirtualBox itself and the pack lists no VRDE module.
    bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
                contains(output, "Oracle VirtualBox Extension Pack");
    // With 7.1.4 the list must name VBoxVRDP; with 7.2.6 the version alone satisfies this half. It
    // relies on initialize() having stored the version.
    bool vrde = contains(output, "VBoxVRDP") || is_virtualbox_version_at_least(7, 2, 6);
    return pack && vrde;
}

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
    int a, b, c;
    // Parsing stops at the first character that is not a digit, so "7.0.14r1" gives 7, 0, 14. An
    // unreadable version returns false, which sends set_network_usage() down its modifyvm branch.
    if (sscanf(virtualbox_version.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return false;
    return is_version_newer(a, b, c, major, minor, release);
}

bool VBOX_VM::is_virtualbox_version_at_least(int major, int minor, int release) {
    int a, b, c;
    if (sscanf(virtualbox_version.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return false;
    // Swapping the two versions and negating makes an equal one pass: 7.2.6 is not newer than
    // itself, so asking for 7, 2, 6 gives true.
    return !is_version_newer(major, minor, release, a, b, c);
}

bool VBOX_VM::is_virtualbox_version_refused() const {
    // Searching for the number inside the text lets a revision suffix follow it. An empty version
    // is not refused.
    return contains(virtualbox_version, "4.2.6") || contains(virtualbox_version, "4.2.18") ||
           contains(virtualbox_version, "4.3.0");
}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    // Slot paths can be longer than a short fixed buffer; a cut-off path would send every
    // medium path to the wrong place.
    std::vector<char> buf(1024);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            dir = buf.data();
            return !dir.empty();
        }
        // Only ERANGE means the buffer was too small; any other error ends the search at once. The
        // size doubles from 1024 bytes, and the last attempt is made with 2 MiB.
        if (errno != ERANGE || buf.size() > (1u << 20)) break;
        buf.resize(buf.size() * 2);
    }
    // Cleared so that a caller cannot go on with an earlier path after a failure.
    dir.clear();
    return false;
}

int VBOX_VM::launch_vboxsvc() { return ERR_EXEC; }
