// The VirtualBox lines of havrel --check: asked through the VM controller, as start-up asks,
// each query with the check's short limit and no retry.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "error_numbers.h"
#include "host_check_steps.h"
#include "os_types.h"
#include "vbox_runner.h"

namespace {

const char* const VBOXMANAGE = "VBoxManage";

// %g drops trailing zeros: 15.0 prints as "15" and 0.5 as "0.5".
std::string seconds(double s) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", s);
    return buf;
}

// Where the program would be started from: the first PATH entry holding an executable file of
// that name (an empty entry is the current directory), made absolute.
std::string find_on_path(const char* name, const std::string& cwd) {
    const char* path = getenv("PATH");
    if (!path) return "";
    std::string entries = path;
    size_t start = 0;
    // The <= lets a trailing colon count as an empty entry. For "/usr/bin:" the size is 9 and the
    // second round starts at 9, giving an empty name and so the current directory.
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string dir = entries.substr(start, end - start);
        if (dir.empty()) dir = ".";
        // Relative entries are joined to the directory the check was started in, not the process's
        // present one, which is the temporary directory. With cwd /home/u, the entry "bin" gives
        // /home/u/bin/VBoxManage.
        std::string candidate = absolute(dir, cwd) + "/" + name;
        // The regular-file test is needed as well, because a directory can also pass access with
        // X_OK.
        if (is_regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// After a query that failed: when it ran into its limit, the one line that says VirtualBox
// does not answer, and nothing more is asked of it.
bool went_unanswered(CHECK_CONTEXT& c, const char* name, const char* query) {
    // Looks at the controller's last run, so it must be called straight after the failed query,
    // before another one is made. True means the FAIL line has been added and the caller should
    // return without adding its own.
    if (c.vm.last_run.status != ERR_TIMEOUT) return false;
    c.report.add(CHECK_RESULT::FAIL, name,
                 std::string("VirtualBox does not answer: VBoxManage ") + query +
                     " did not finish within " + seconds(c.vm.query_time_limit) + " seconds",
                 "restart VirtualBox's service (or the host) and check again; a job would wait "
                 "for it as well");
    // check_os_type and check_extension_pack test this flag and return without asking.
    c.virtualbox_silent = true;
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

// Works through a chain in which each stage needs the one before: program, HOME, version, host
// information. A FAIL ends the chain. virtualbox_usable is set only at its end, so the later
// VirtualBox steps stay silent after a failure already reported here.
void check_virtualbox(CHECK_CONTEXT& c) {
    HOST_CHECK_REPORT& report = c.report;
    VBOX_VM& vm = c.vm;
    std::string program = find_on_path(VBOXMANAGE, c.cwd);
    if (program.empty()) {
        report.add(CHECK_RESULT::FAIL, "VBoxManage", "not found on the search path (PATH)",
                   "install VirtualBox, or add the directory that holds VBoxManage to PATH");
        return;
    }
    report.add(CHECK_RESULT::OK, "VBoxManage", program);
    // Without HOME, detection moves VirtualBox's home beside the client's project directories,
    // which a check without the client's init data would create at the root.
    if (!getenv("HOME")) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox home", "HOME is not set",
                   "run the check as the user the client runs its jobs as, with HOME set");
        return;
    }

    // Static because vm keeps a pointer to it after this function returns: check_os_type and
    // check_extension_pack send their queries through the same vm.
    static REAL_VBOX_RUNNER runner;
    // The absolute path matters here, since the process no longer works in the directory where the
    // search path was resolved.
    runner.program = program;
    vm.runner = &runner;
    vm.query_time_limit = c.options.query_limit;
    // The limit and the retry count must be set before initialize(), which makes the first query.
    vm.retry_limit = 0;
    int rc = vm.initialize();
    if (rc) {
        // A timeout is sorted out first; otherwise it would be reported as a failed installation
        // with advice to reinstall.
        if (went_unanswered(c, "VirtualBox version", "--version")) return;
        report.add(CHECK_RESULT::FAIL, "VirtualBox version",
                   "VBoxManage --version failed (" + std::to_string(rc) +
                       "): Could not detect VM Hypervisor.",
                   "reinstall VirtualBox; VBoxManage's own output is above");
        return;
    }
    const std::string& version = vm.virtualbox_version;
    if (vm.is_virtualbox_version_refused()) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox version",
                   version + ": Incompatible version of VirtualBox detected.",
                   "Please upgrade to a later version.");
        return;
    }
    // A version that can be read is at least 0.0.0, so false here is taken to mean that the text
    // is no version number. That is only a warning, and the host query still follows.
    if (!vm.is_virtualbox_version_at_least(0, 0, 0)) {
        report.add(CHECK_RESULT::WARN, "VirtualBox version",
                   "\"" + version + "\" does not read as a version number",
                   "check that VBoxManage --version prints the installed release");
    } else {
        report.add(CHECK_RESULT::OK, "VirtualBox version", version);
    }

    std::string message;
    // One call answers for two lines, the host information and the kernel driver. On failure, the
    // timeout and then the message decide which of the two gets the FAIL.
    if (vm.is_system_ready(message)) {
        report.add(CHECK_RESULT::OK, "VirtualBox host information", "complete");
        report.add(CHECK_RESULT::OK, "VirtualBox kernel driver", "loaded");
        c.virtualbox_usable = true;
        return;
    }
    if (went_unanswered(c, "VirtualBox host information", "list hostinfo")) return;
    if (message == VBOX_DRIVER_MESSAGE) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox kernel driver",
                   "VirtualBox says its kernel driver (vboxdrv) is not loaded", message);
        return;
    }
    // An empty message gets a general text, so that the line still says what was seen.
    report.add(CHECK_RESULT::FAIL, "VirtualBox host information",
               message.empty() ? std::string("VBoxManage list hostinfo failed") : message,
               "check that VirtualBox starts (VBoxManage list hostinfo) and that the host has "
               "free memory");
}

void check_os_type(CHECK_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    // Without a job, an os_name or a working VirtualBox there is nothing to compare, and the cause
    // already has its own line elsewhere in the report.
    if (!c.job.read || vm.os_name.empty() || !c.virtualbox_usable || c.virtualbox_silent) return;
    VBOX_COMMAND command("list");
    command.word("ostypes");
    std::string output;
    if (vm.vbm_popen(command, output, "OS type list", false, false, true) != 0) {
        if (went_unanswered(c, "OS type", "list ostypes")) return;
        c.report.add(CHECK_RESULT::WARN, "OS type", "VBoxManage list ostypes failed",
                     "compare <os_name> " + vm.os_name +
                         " with the IDs VBoxManage list ostypes prints");
        return;
    }
    std::vector<std::string> known = os_type_ids(output);
    // An empty list proves nothing about the job's type, so this is a warning; going on would
    // reject every os_name.
    if (known.empty()) {
        c.report.add(CHECK_RESULT::WARN, "OS type", "VBoxManage list ostypes listed no type",
                     "compare <os_name> " + vm.os_name +
                         " with the IDs VBoxManage list ostypes prints");
        return;
    }
    for (const std::string& id : known) {
        // The comparison is exact, including case: "ubuntu_64" does not match "Ubuntu_64".
        if (id == vm.os_name) {
            c.report.add(CHECK_RESULT::OK, "OS type", vm.os_name);
            return;
        }
    }
    // The near matches only extend the text of the line; the verdict is FAIL with or without them.
    std::vector<std::string> closest = closest_os_types(vm.os_name, known);
    std::string saw = vm.os_name + " is no guest OS type of VirtualBox " +
                      vm.virtualbox_version + " (VBoxManage list ostypes)";
    if (!closest.empty()) saw += "; the closest: " + joined(closest);
    c.report.add(CHECK_RESULT::FAIL, "OS type", saw,
                 "the job description's <os_name> must be one of the IDs VBoxManage list "
                 "ostypes prints, in the same case");
}

void check_extension_pack(CHECK_CONTEXT& c) {
    VBOX_VM& vm = c.vm;
    if (!c.job.read || !vm.enable_remotedesktop || !c.virtualbox_usable || c.virtualbox_silent) {
        return;
    }
    if (vm.is_extpack_installed()) {
        c.report.add(CHECK_RESULT::OK, "extension pack", "installed (remote desktop)");
        return;
    }
    // is_extpack_installed() gives a plain false, so the last run is needed to tell a query that
    // timed out from a pack that is absent.
    if (went_unanswered(c, "extension pack", "list extpacks")) return;
    // A warning, not a failure: a missing pack costs the job its remote desktop, and this line
    // alone leaves the exit status at CHECK_EXIT_CAN_RUN.
    c.report.add(CHECK_RESULT::WARN, "extension pack",
                 "Required extension pack not installed, remote desktop not enabled.",
                 "install the VirtualBox Extension Pack of release " + vm.virtualbox_version +
                     " for the job's remote desktop");
}
