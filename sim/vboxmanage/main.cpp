// VBoxManage stand-in: logs its arguments, applies the injected faults of sim-faults, prints
// the driver warnings, and runs the subcommand; or answers from a recorded trace (replay.h).
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "host_info.h"
#include "replay.h"
#include "vbox_home.h"

using sim::format;

namespace {

typedef int (*COMMAND)(VBM&);

// The table is built on the first call and shared afterwards. Several words can lead to one
// handler, as with the three spellings of the version option.
const std::map<std::string, COMMAND>& commands() {
    static const std::map<std::string, COMMAND> table = {
        {"--version", cmd_version},     {"-version", cmd_version},         {"-v", cmd_version},
        {"list", cmd_list},             {"showvminfo", cmd_showvminfo},    {"showhdinfo", cmd_showmediuminfo},
        {"showmediuminfo", cmd_showmediuminfo}, {"createvm", cmd_createvm}, {"registervm", cmd_registervm},
        {"unregistervm", cmd_unregistervm}, {"modifyvm", cmd_modifyvm},   {"storagectl", cmd_storagectl},
        {"storageattach", cmd_storageattach}, {"closemedium", cmd_closemedium}, {"bandwidthctl", cmd_bandwidthctl},
        {"sharedfolder", cmd_sharedfolder}, {"startvm", cmd_startvm},     {"controlvm", cmd_controlvm},
        {"debugvm", cmd_debugvm},       {"snapshot", cmd_snapshot},
    };
    return table;
}

// The word after the subcommand that sim-faults can name ("controlvm/pause").
std::string action_of(const VBM& vbm) {
    // The position depends on whether a VM name comes first: "list vms" gives "vms", while
    // "controlvm vm1 pause" gives "pause" from the third word. Subcommands without such a word
    // give "".
    const std::string& sub = vbm.arg(0);
    if (sub == "list" || sub == "sharedfolder" || sub == "closemedium" || sub == "showmediuminfo") return vbm.arg(1);
    if (sub == "controlvm" || sub == "snapshot" || sub == "bandwidthctl" || sub == "debugvm") return vbm.arg(2);
    return "";
}

// The VM a faulted run names, for the wording of its error.
std::string vm_of(const VBM& vbm) {
    const std::string& sub = vbm.arg(0);
    // createvm names its VM through an option, so the arguments are searched for it. The loop
    // stops one short of the end so that the value after --name exists.
    if (sub == "createvm") {
        for (size_t i = 1; i + 1 < vbm.args.size(); i++)
            if (vbm.args[i] == "--name") return vbm.args[i + 1];
        return "";
    }
    if (sub == "sharedfolder") return vbm.arg(2);
    // These name no VM. Whatever is not listed here or above is taken to have the VM right after
    // the subcommand.
    if (sub == "list" || sub == "--version" || sub == "closemedium" || sub == "showhdinfo" || sub == "showmediuminfo" ||
        sub == "registervm")
        return "";
    return vbm.arg(1);
}

// Builds the text for one entry of the driver_warnings setting. A name that matches none of the
// tests falls through to the libxml warning.
std::string driver_warning(const VBM& vbm, const std::string& which) {
    if (which == "vendor") {
        std::string release = sim::host_release();
        std::string hint = vbm.version.at_least(5, 0, 0) ? "sudo /sbin/vboxconfig" : "sudo /etc/init.d/vboxdrv setup";
        return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
               "         available for the current kernel (" + release + ") or it failed to\n"
               "         load. Please recompile the kernel module and install it by\n\n"
               "           " + hint + "\n\n"
               "         You will not be able to start VMs until this problem is fixed.\n";
    }
    if (which == "distro")
        return "WARNING: The character device /dev/vboxdrv does not exist.\n"
               "\t Please install the virtualbox-dkms package and the appropriate\n"
               "\t headers, most likely linux-headers-generic.\n\n"
               "\t You will not be able to start VMs until this problem is fixed.\n";
    if (which == "device-old")
        return "WARNING: The character device /dev/vboxdrv does not exist. Try\n"
               "           sudo /etc/init.d/vboxdrv restart\n"
               "         and if that is not successful, try to re-install the package.\n"
               "         You will not be able to start VMs until this problem is fixed.\n";
    return "Warning: program compiled against libxml 212 using older 209\n";
}

// Output of a run that fails through sim-faults; returns the exit status.
int play_failure(VBM& vbm, const sim::FAILURE& f) {
    // Expects one of the four kinds main filters for. The last block has no test of its own, so
    // any other kind would come out as the RPC error.
    std::string sub = vbm.arg(0);
    if (f.kind == "garbage") {
        // Deterministic noise with high bytes, never a "(0x" code or a known key.
        std::string g;
        unsigned x = 0x2545F491u;
        for (int i = 0; i < 48; i++) {
            x = x * 1103515245u + 12345u;
            // The remainder is 0 to 126, so the bytes run from 0x80 to 0xFE. Every fifth
            // character, starting with the first, is '#' instead, which makes 10 of the 48. The
            // fixed seed and unsigned wrap-around give the same text on each run.
            unsigned char c = static_cast<unsigned char>(0x80 + ((x >> 16) % 0x7f));
            g += static_cast<char>(i % 5 == 0 ? '#' : c);
        }
        vbm.out("\x1b[0m" + g + "\n");
        return 1;
    }
    if (f.kind == "locked") {
        // startvm fails while launching the VM process, other subcommands while locking the
        // machine, so the quoted call, line and source file change together.
        bool launch = sub == "startvm";
        return session_locked(vbm, vm_of(vbm), launch,
                              launch ? "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                                       "progress.asOutParam())"
                                     : "LockMachine(a->session, LockType_Write)",
                              launch ? 881 : 547, launch ? "VBoxManageMisc.cpp" : "VBoxManageModifyVM.cpp");
    }
    if (f.kind == "service") {
        vbm.err("VBoxManage: error: Failed to create the VirtualBox object!\n"
                "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info "
                "not available)\n"
                "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n");
        return 1;
    }
    // rpc
    vbm.err("VBoxManage: error: The RPC server is unavailable.\n"
            "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba), component " +
            sim::component(vbm.version, "VirtualBox") + ", interface IVirtualBox\n");
    return 1;
}

// The subcommand itself, as asked.
int dispatch(VBM& vbm, bool quiet) {
    // Old builds printed the logo on every run unless asked not to.
    if (!quiet && vbm.version.below(4, 3, 0) && vbm.arg(0) != "--version") print_logo(vbm);
    if (vbm.args.empty()) {
        print_logo(vbm);
        return syntax_error(vbm, "No command given");
    }
    // The match is exact. main has already stripped the global options, so the first argument must
    // be the subcommand itself.
    auto it = commands().find(vbm.arg(0));
    if (it == commands().end()) return syntax_error(vbm, "Invalid command '" + vbm.arg(0) + "'");
    return it->second(vbm);
}

}  // namespace

void VBM::out(const std::string& text) { sim::write_all(1, text); }
void VBM::err(const std::string& text) { sim::write_all(2, text); }

int main(int argc, char** argv) {
    // Writing to a pipe whose reader has gone then fails with an error instead of ending the
    // process, so a command can still finish its changes.
    signal(SIGPIPE, SIG_IGN);
    // The VM process answers requests with SIGUSR2; it stays blocked and is taken with
    // sigtimedwait, so it can never kill a run.
    sigset_t set;
    // The mask has to be set before dispatch, since a request may be sent from there and an
    // unblocked SIGUSR2 ends a process by default.
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    VBM vbm;
    vbm.home = sim::find_vbox_home();
    std::vector<std::string> all(argv + 1, argv + argc);
    // Logged before options are stripped and before replay or faults are considered, so silent,
    // hanging and replayed runs appear too, with their full arguments.
    sim::append_file(sim::argv_log_path(vbm.home), sim::json_string_array(all) + "\n");

    vbm.settings = sim::load_settings(vbm.home);
    vbm.version = sim::version_from_text(vbm.settings.version_text);
    bool quiet = false;
    size_t i = 0;
    // Global options count only in front of the subcommand: "-q list vms" leaves "list vms". A
    // password option is skipped together with its value; without a value it stops the loop and is
    // then treated as the subcommand.
    while (i < all.size()) {
        if (all[i] == "-q" || all[i] == "--nologo") {
            quiet = true;
            i++;
        } else if ((all[i] == "--settingspw" || all[i] == "--settingspwfile") && i + 1 < all.size()) {
            i += 2;
        } else {
            break;
        }
    }
    vbm.args.assign(all.begin() + static_cast<long>(i), all.end());

    int replayed = 0;
    // A run answered from the trace returns here, before a failure is taken or a warning printed.
    // The lambda lets the replay code run the real subcommand; if it returns false, the normal
    // path continues.
    if (!vbm.settings.replay_trace.empty() &&
        replay_answer(vbm, [quiet](VBM& v) { return dispatch(v, quiet); }, replayed))
        return replayed;

    sim::FAILURE failure = sim::take_failure(vbm.home, vbm.arg(0), action_of(vbm));
    // A silent run reports success without doing anything or printing the warnings. A hang only
    // delays: after the sleep the run carries on below.
    if (failure.kind == "silent") return 0;
    if (failure.kind == "hang") sim::sleep_for(failure.seconds);

    std::string warnings;
    // Warnings go to the error stream ahead of the command's output, and ahead of an injected
    // error as well.
    for (const std::string& w : vbm.settings.driver_warnings) warnings += driver_warning(vbm, w);
    if (!warnings.empty()) vbm.err(warnings);

    if (failure.kind == "locked" || failure.kind == "service" || failure.kind == "rpc" || failure.kind == "garbage")
        return play_failure(vbm, failure);
    // Only noted here; the command still runs through dispatch with the kind stored in vbm. It
    // must be set before that call.
    if (sim::is_startvm_failure(failure.kind)) vbm.power_failure = failure.kind;
    int status = dispatch(vbm, quiet);
    // The caller dies while the tool finishes its work: it never learns how the command ended
    // (its output ends only when this process does).
    if (failure.kind == "kill-caller") kill(getppid(), SIGKILL);
    return status;
}
