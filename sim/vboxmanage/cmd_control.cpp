// A VM's process: startvm starts it, controlvm and debugvm talk to it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "power_failures.h"
#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbox_home.h"

using sim::format;

namespace {

// Launches a VM as a separate process and then deals with it through a runtime record, kept per
// home and UUID, and through requests sent with vm_request. The start command spawns the process,
// saves the record and polls it until a power-up result appears. The other two commands first call
// find_running, then send one request and hand every answer but "ok" to request_failed. Registry,
// settings and record are read under HOME_LOCK, which is given up before each wait for the
// process, so whatever was read earlier may be out of date afterwards and is loaded again where it
// matters.
const char* CONTROL_FILE = "VBoxManageControlVM.cpp";

// Starts the VM process detached from this one (its own session, standard streams on
// /dev/null, no inherited descriptors, so a caller reading our output to its end never waits
// for the VM). Returns its process id, or -1.
long spawn_vm(const std::string& home, const std::string& name, const std::string& uuid) {
    // The same executable is launched for every session type; the type chosen in cmd_startvm only
    // changes the runtime record and the log line.
    std::string exe = sim::self_dir() + "/VBoxHeadless";
    int fds[2];
    // The pipe carries the process id of the grandchild back, because fork tells it only to the
    // middle child, which exits at once.
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        // The new session is made in the middle child, so the grandchild belongs to it without
        // leading it and cannot pick up a controlling terminal by opening one.
        setsid();
        pid_t grand = fork();
        if (grand == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
            }
            struct rlimit rl;
            // Descriptors are closed up to the soft limit, capped at 65536 so that an unlimited or
            // huge limit does not turn into an endless loop. With a limit of 1024 the loop closes
            // 3 to 1023. The grandchild's copies of both pipe ends go here too.
            int max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
            for (int fd = 3; fd < max_fd; fd++) close(fd);
            // Leaves the caller's working directory, which the long-lived process would otherwise
            // keep in use.
            if (chdir("/") != 0) _exit(127);
            // Blocked and ignored signals survive both fork and exec, so the mask is emptied and
            // SIGPIPE put back to its default before the new program starts.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            setenv("VBOX_USER_HOME", home.c_str(), 1);
            const char* argv[] = {"VBoxHeadless", "--comment", name.c_str(), "--startvm", uuid.c_str(),
                                  "--vrde",        "config",    nullptr};
            execv(exe.c_str(), const_cast<char* const*>(argv));
            // A failed exec shows up only as an early exit: the id has already been handed out as
            // a success, and wait_power_up later finds the process gone. _exit skips the exit
            // handlers and stdio buffers copied from the parent.
            _exit(127);
        }
        // Also sent when the second fork failed; the value is then -1, which the parent returns as
        // its own failure result.
        ssize_t w = write(fds[1], &grand, sizeof(grand));
        (void)w;
        _exit(grand < 0 ? 1 : 0);
    }
    // The parent must drop its write end, or the read below would never see end of file if the
    // middle child died without writing.
    close(fds[1]);
    pid_t grand = -1;
    ssize_t n;
    do {
        n = read(fds[0], &grand, sizeof(grand));
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    // Reaps the middle child so that no zombie stays behind. It exits right after its write, so
    // this wait is short and does not depend on how long the VM runs.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A short read or end of file means that no id arrived, and counts as a failure.
    return n == static_cast<ssize_t>(sizeof(grand)) ? static_cast<long>(grand) : -1;
}

// Shifts the logs by one place, oldest first: .3 is dropped, .2 becomes .3, .1 becomes .2 and
// VBox.log becomes .1. In the opposite order the newest log would be carried through every step
// and end up as .3, overwriting the others. Rename results are ignored, since on the first starts
// some of these files do not exist yet.
void rotate_logs(const std::string& logs) {
    sim::make_dirs(logs);
    std::string base = logs + "/VBox.log";
    sim::remove_file(base + ".3");
    rename((base + ".2").c_str(), (base + ".3").c_str());
    rename((base + ".1").c_str(), (base + ".2").c_str());
    rename(base.c_str(), (base + ".1").c_str());
}

// Waits for the VM process to report its power-up; returns "ok", "failed", "gone" or "timeout".
std::string wait_power_up(VBM& vbm, const std::string& uuid, sim::RUNTIME& rt) {
    // Uses the monotonic clock, so setting the wall clock does not stretch or cut the wait.
    double deadline = sim::mono_now() + request_timeout(vbm);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        {
            // The lock covers just this one look at the record and is released before the sleep,
            // so that others can take it between rounds.
            sim::HOME_LOCK lock(vbm.home);
            sim::load_runtime(vbm.home, uuid, rt);
            // The report is checked before the process: one that recorded "failed" and then exited
            // must give "failed", not "gone". The caller also relies on rt holding the record just
            // loaded, as it reads boot_fail from it.
            if (!rt.power_up.empty()) return rt.power_up;
            // The start ticks are compared along with the id, so that an unrelated process which
            // was given the same id later is not mistaken for the VM.
            if (!sim::process_alive(rt.pid, rt.start_ticks)) return "gone";
        }
        // Tested after the look at the record, so even a zero timeout gets one full check.
        if (sim::mono_now() > deadline) return "timeout";
        struct timespec ts = {0, 50 * 1000 * 1000};
        // Sleeps for up to 50 ms, or less when a SIGUSR2 is pending. The result is not needed,
        // because a signal, a timeout and an interruption all lead to another look at the record.
        sigtimedwait(&set, nullptr, &ts);
    }
}

}  // namespace

int cmd_startvm(VBM& vbm) {
    std::string name, type = "gui";
    for (size_t i = 1; i < vbm.args.size(); i++) {
        const std::string& a = vbm.args[i];
        if (a == "--type" || a == "-type") {
            if (i + 1 >= vbm.args.size()) return syntax_error(vbm, "Missing argument to '--type'");
            type = vbm.args[++i];
        } else if (sim::starts_with(a, "--type=")) {
            type = a.substr(7);
        } else if (a == "--putenv" || a == "-E") {
            // Skips the value of the option, which would otherwise be taken for the VM name.
            i++;
        } else if (!a.empty() && a[0] == '-') {
            return unknown_option(vbm, a);
        } else if (name.empty()) {
            name = a;
        }
    }
    if (name.empty()) return syntax_error(vbm, "VM name or UUID required");
    if (type != "gui" && type != "headless" && type != "sdl" && type != "separate" && type != "vrdp")
        return argument_error(vbm, "Invalid session type '" + type + "'");
    std::string uuid, vm_name;
    {
        // Held from the state check until the new record is saved, so two starts of the same VM
        // that both take this lock cannot both find it stopped. The block ends before the wait,
        // because wait_power_up takes the lock itself in each round.
        sim::HOME_LOCK lock(vbm.home);
        sim::REGISTRY reg;
        sim::load_registry(vbm.home, reg);
        VM_HANDLE vm;
        if (!open_vm(vbm, reg, name, vm, "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 645, "VBoxManageMisc.cpp"))
            return 1;
        if (!vm.accessible) return inaccessible(vbm, name);
        uuid = vm.reg.uuid;
        vm_name = vm.m.name;
        sim::RUNTIME rt;
        std::string state = vm_state(vbm, vm, rt);
        std::string launch = "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                             "progress.asOutParam())";
        if (sim::state_has_process(state)) return session_locked(vbm, vm_name, true, launch, 727, "VBoxManageMisc.cpp");
        if (sim::driver_missing(vbm.settings)) {
            vbm.out("Waiting for VM \"" + vm_name + "\" to power on...\n");
            return print_com_error(vbm, progress_error(format("The virtual machine '%s' has terminated unexpectedly during "
                                                              "startup with exit code 1 (0x1)",
                                                              vm_name.c_str()),
                                                       E_FAILURE, "Machine", "IMachine"));
        }
        // Done only after all refusals above, so a rejected start does not push out an old log.
        rotate_logs(vm.m.folder() + "/Logs");
        sim::RUNTIME fresh;
        // A VM with a saved state file begins as "restoring" and any other as "starting".
        fresh.state = vm.m.state_file.empty() ? "starting" : "restoring";
        fresh.since = sim::wall_now();
        fresh.session = type == "headless" ? "headless" : type == "sdl" ? "SDL" : "GUI/Qt";
        // Stored in the record so that, after a "failed" report, the message can be looked up from
        // the record that wait_power_up returns.
        fresh.boot_fail = vbm.power_failure;
        fresh.requester = static_cast<long>(getpid());
        fresh.requester_ticks = sim::process_start_ticks(fresh.requester);
        fresh.cpu_cap = atoi(vm.m.setting("cpuexecutioncap").c_str());
        fresh.cable = vm.m.nics[0].cable;
        // Carries the request counter on from the previous record instead of restarting it, with
        // both numbers equal. If the old req_seq was 7, the new record starts with 7 and 7.
        fresh.req_seq = fresh.ack_seq = rt.req_seq;
        long pid = spawn_vm(vbm.home, vm_name, uuid);
        if (pid <= 0)
            return print_com_error(vbm, com_error("Failed to start the VM process (VERR_FILE_NOT_FOUND)", E_FAILURE, "Machine",
                                                  "IMachine", launch, 727, "VBoxManageMisc.cpp"));
        fresh.pid = pid;
        fresh.start_ticks = sim::process_start_ticks(pid);
        // Saved only now because the record needs the process id and its start ticks, which
        // wait_power_up uses to tell whether the process still lives.
        sim::save_runtime(vbm.home, uuid, fresh);
        sim::svc_log(vbm.home, vbm.version, "SQW01",
                     format("Launched VM process %ld for machine '%s' {%s} (%s)", pid, vm_name.c_str(), uuid.c_str(),
                            type.c_str()));
    }
    vbm.out("Waiting for VM \"" + vm_name + "\" to power on...\n");
    sim::RUNTIME rt;
    std::string result = wait_power_up(vbm, uuid, rt);
    if (result == "ok") {
        vbm.out("VM \"" + vm_name + "\" has been successfully started.\n");
        return 0;
    }
    if (result == "failed") {
        sim::POWER_FAILURE f = sim::power_failure(rt.boot_fail, vbm.version);
        return print_com_error(vbm, progress_error(f.message, E_FAILURE, "Console", "IConsole"));
    }
    // Reached for both "gone" and "timeout", which give the same message.
    return print_com_error(vbm, progress_error(format("The virtual machine '%s' has terminated unexpectedly during startup "
                                                      "with exit code 1 (0x1)",
                                                      vm_name.c_str()),
                                               E_FAILURE, "Machine", "IMachine"));
}

namespace {

// What find_running learned about a VM. The fields are a snapshot from the time the lock was held;
// ok is true only if the VM had a process then.
struct RUNNING_VM {
    std::string uuid, name, state;
    bool ok = false;
};

// Finds the VM and checks that it has a process; prints the error and returns !ok otherwise.
RUNNING_VM find_running(VBM& vbm, const std::string& name, int& status) {
    RUNNING_VM r;
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, name, vm, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 99, CONTROL_FILE)) {
        status = 1;
        return r;
    }
    sim::RUNTIME rt;
    r.state = vm_state(vbm, vm, rt);
    r.uuid = vm.reg.uuid;
    r.name = vm.m.name;
    if (!sim::state_has_process(r.state)) {
        status = not_running(vbm, r.name);
        return r;
    }
    r.ok = true;
    return r;
}

int invalid_state(VBM& vbm, const std::string& text, const std::string& context, int line) {
    return print_com_error(vbm, com_error(text, E_INVALID_VM_STATE, "Console", "IConsole", context, line, CONTROL_FILE));
}

// Reports an answer of the VM process other than "ok".
int request_failed(VBM& vbm, const RUNNING_VM& vm, const std::string& answer, const std::string& context) {
    if (answer == "gone") return not_running(vbm, vm.name);
    if (answer == "timeout")
        return print_com_error(vbm, com_error("The VM process of '" + vm.name + "' did not answer in time", E_FAILURE,
                                              "Console", "IConsole", context, 120, CONTROL_FILE));
    // Cuts the six characters of the prefix, so "state:Paused" is reported as "Invalid machine
    // state: Paused". Any answer that matches none of these cases is itself used as the error
    // text.
    if (sim::starts_with(answer, "state:"))
        return invalid_state(vbm, "Invalid machine state: " + answer.substr(6), context, 120);
    return print_com_error(vbm, com_error(answer, E_FAILURE, "Console", "IConsole", context, 120, CONTROL_FILE));
}

}  // namespace

int cmd_controlvm(VBM& vbm) {
    std::string name = vbm.arg(1), action = vbm.arg(2);
    if (name.empty() || action.empty()) return syntax_error(vbm, "Not enough parameters");
    static const char* const known[] = {"pause", "resume", "poweroff", "savestate", "acpipowerbutton", "reset",
                                        "cpuexecutioncap", "setlinkstate1", "setlinkstate2", "setlinkstate3",
                                        "setlinkstate4", "acpisleepbutton"};
    bool is_known = false;
    for (const char* k : known) is_known = is_known || action == k;
    if (!is_known) return syntax_error(vbm, "Invalid parameter '" + action + "'");
    std::string value = vbm.arg(3);
    // Arguments are checked in full before the VM is looked up, so a bad value gives its own error
    // even if the VM does not exist.
    if (action == "cpuexecutioncap" || sim::starts_with(action, "setlinkstate")) {
        if (value.empty()) return syntax_error(vbm, "Missing argument to '" + action + "'. Expected on/off.");
    }
    long long cap = 0;
    // The cap must be a whole number from 1 to 100: "50" passes, while "0", "101" and "abc" are
    // refused.
    if (action == "cpuexecutioncap" && (!sim::parse_long(value, cap) || cap < 1 || cap > 100))
        return argument_error(vbm, "Invalid CPU execution cap value: '" + value + "'");
    if (sim::starts_with(action, "setlinkstate") && value != "on" && value != "off")
        return argument_error(vbm, "Invalid link state '" + value + "'");
    int status = 0;
    RUNNING_VM vm = find_running(vbm, name, status);
    if (!vm.ok) return status;
    double timeout = request_timeout(vbm);
    std::string s = vm.state;
    // These checks use the state seen by find_running. The actions poweroff, reset,
    // cpuexecutioncap and setlinkstate have no branch here and need only a VM with a process.
    if (action == "pause") {
        if (s != "running" && s != "livesnapshotting")
            return invalid_state(vbm, "Invalid machine state: " + sim::console_state_name(s) +
                                          " (must be Running, Teleporting or LiveSnapshotting)",
                                 "Pause()", 118);
    } else if (action == "resume") {
        if (s != "paused")
            return invalid_state(vbm, "Cannot resume the machine as it is not paused (machine state: " +
                                          sim::console_state_name(s) + ")",
                                 "Resume()", 125);
    } else if (action == "acpipowerbutton" || action == "acpisleepbutton") {
        if (s != "running") return invalid_state(vbm, "Invalid machine state: " + sim::console_state_name(s), "PowerButton()", 285);
    } else if (action == "savestate" && s != "running" && s != "paused") {
        return invalid_state(vbm, "Machine in invalid state " + sim::console_state_name(s) + " for saving", "SaveState()", 233);
    }
    // Most actions are sent under their own name; the cap and link actions are renamed and carry
    // their value along.
    std::string request = action, arg;
    if (action == "cpuexecutioncap") {
        request = "cap";
        arg = value;
    } else if (sim::starts_with(action, "setlinkstate")) {
        request = action == "setlinkstate1" ? "link" : "sync";
        arg = value;
        // The link state is also kept in the settings, as the real tool saves it.
        if (action == "setlinkstate1") {
            // find_running has given up its lock, so registry and settings are loaded afresh
            // before they are changed and saved. The lookup goes by UUID, which still fits if the
            // VM was renamed meanwhile. The block closes before vm_request, so the lock is not
            // held while waiting for the answer.
            sim::HOME_LOCK lock(vbm.home);
            sim::REGISTRY reg;
            sim::load_registry(vbm.home, reg);
            VM_HANDLE h;
            if (open_vm(vbm, reg, "{" + vm.uuid + "}", h, "", 0, "") && h.accessible) {
                h.m.nics[0].cable = value == "on";
                sim::save_machine(h.m);
            }
        }
    } else if (action == "acpisleepbutton") {
        // Ends after the state check, without sending a request.
        return 0;
    }
    std::string answer = vm_request(vbm, vm.uuid, request, arg, timeout);
    if (answer != "ok") return request_failed(vbm, vm, answer, action == "poweroff" ? "PowerDown(progress.asOutParam())" : action);
    // Only these two actions print progress, and only once the process has answered "ok".
    if (action == "poweroff" || action == "savestate") progress(vbm);
    return 0;
}

namespace {

// STAM pattern match: '*' and '?' wildcards; several patterns separated by '|'.
bool glob(const char* p, const char* s) {
    if (*p == 0) return *s == 0;
    if (*p == '*') return glob(p + 1, s) || (*s && glob(p, s + 1));
    if (*s && (*p == '?' || *p == *s)) return glob(p + 1, s + 1);
    return false;
}

// An empty pattern list selects everything; otherwise one matching alternative is enough.
bool matches(const std::string& patterns, const std::string& name) {
    if (patterns.empty()) return true;
    for (const std::string& p : sim::split(patterns, '|'))
        if (glob(p.c_str(), name.c_str())) return true;
    return false;
}

std::string device_name(const sim::VBOX_VERSION& v, const std::string& adapter, size_t index) {
    bool pcnet = adapter == "Am79C970A" || adapter == "Am79C973" || adapter == "Am79C960";
    bool virtio = adapter == "virtio";
    // 6.1 named the device instances "<device>#<n>"; older releases used short names.
    if (v.at_least(6, 1, 0)) return format("%s#%zu", pcnet ? "pcnet" : virtio ? "virtio-net" : "e1000", index);
    return format("%s%zu", pcnet ? "PCNet" : virtio ? "VNet" : "E1k", index);
}

}  // namespace

int cmd_debugvm(VBM& vbm) {
    std::string name = vbm.arg(1), action = vbm.arg(2);
    if (name.empty() || action.empty()) return syntax_error(vbm, "Not enough parameters");
    if (action != "statistics") return syntax_error(vbm, "Invalid parameter '" + action + "'");
    std::string pattern;
    bool reset = false;
    for (size_t i = 3; i < vbm.args.size(); i++) {
        const std::string& a = vbm.args[i];
        if (a == "--pattern" || a == "-p") {
            if (i + 1 >= vbm.args.size()) return syntax_error(vbm, "Missing argument to '--pattern'");
            pattern = vbm.args[++i];
        } else if (sim::starts_with(a, "--pattern=")) {
            pattern = a.substr(10);
        } else if (a == "--reset" || a == "-r") {
            reset = true;
        } else if (a == "--descriptions" || a == "-d") {
            continue;
        } else {
            return unknown_option(vbm, a);
        }
    }
    int status = 0;
    RUNNING_VM vm = find_running(vbm, name, status);
    if (!vm.ok) return status;
    // The process has to answer before the record is loaded below, so the counters printed come
    // from a record read after that answer.
    std::string answer = vm_request(vbm, vm.uuid, reset ? "reset-stats" : "sync", pattern, request_timeout(vbm));
    if (answer != "ok") return request_failed(vbm, vm, answer, "GetStats(Bstr(pszPattern).raw(), fWithDescriptions, "
                                                               "pszStats.asOutParam())");
    if (reset) return 0;
    // Taken only after the request is done; registry and machine are loaded again because
    // find_running returned just a few strings.
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE h;
    sim::RUNTIME rt;
    if (!open_vm(vbm, reg, "{" + vm.uuid + "}", h, "", 0, "")) return 1;
    sim::load_runtime(vbm.home, vm.uuid, rt);
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    // Appends one counter if its full name passes the pattern; the value is printed without
    // decimals.
    auto counter = [&](double value, const std::string& counter_name) {
        if (matches(pattern, counter_name))
            o += format("<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", value, counter_name.c_str());
    };
    for (size_t i = 0; i < h.m.nics.size(); i++) {
        if (h.m.nics[i].attachment == "none") continue;
        // The record holds a single pair of byte counts, credited to the first adapter; other
        // attached adapters are listed with 0.
        double rx = i == 0 ? rt.rx : 0, tx = i == 0 ? rt.tx : 0;
        std::string dev = device_name(vbm.version, h.m.nics[i].adapter, i);
        counter(rx, "/Devices/" + dev + "/ReceiveBytes");
        counter(tx, "/Devices/" + dev + "/TransmitBytes");
    }
    // A second pass, so that all /Devices counters come before the /Public ones. Both passes skip
    // unattached adapters but keep the slot number, so with only slots 0 and 2 attached the names
    // end in 0 and 2.
    for (size_t i = 0; i < h.m.nics.size(); i++) {
        if (h.m.nics[i].attachment == "none") continue;
        counter(i == 0 ? rt.rx : 0, format("/Public/NetAdapter/%zu/BytesReceived", i));
        counter(i == 0 ? rt.tx : 0, format("/Public/NetAdapter/%zu/BytesTransmitted", i));
    }
    o += "</Statistics>\n";
    vbm.out(o);
    return 0;
}
