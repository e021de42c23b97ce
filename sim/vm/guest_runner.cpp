// The guest: runs the script of the boot disk one step at a time, sleeping between steps.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vm_process.h"

using sim::format;

namespace {

const double CPU_SLICE = 0.02;  // seconds per duty cycle of a CPU burn

// False covers both a missing word and one that is not a number, so callers can treat an argument
// as optional with one test.
bool number(const std::vector<std::string>& args, size_t i, double& value) {
    return i < args.size() && sim::parse_double(args[i], value);
}

// Only looks: the signals are blocked for the whole process and stay pending until wait_signal
// takes one. The three must match the set in wait_signal, or a pending signal would be seen here
// and not be taken there.
bool signal_pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGUSR1) || sigismember(&set, SIGTERM) || sigismember(&set, SIGINT);
}

}  // namespace

// Lists the candidate images in boot order and takes the first one that yields commands; with
// none, the script stays empty and the guest idles. The generation goes up even then, so that
// run_timed can tell a reloaded script from the old one. The guest state g is left alone: a reset
// clears it before the call, a restore fills it before.
void VM_PROCESS::load_script() {
    script = GUEST_SCRIPT();
    script_generation++;
    std::vector<const sim::ATTACHMENT*> order;
    // Appends the attachments of one type, controller by controller in the machine's order, sorted
    // within each by port and then device. The pointers lead into machine.attachments, which must
    // not change while they are in use.
    auto add = [&](const std::string& type) {
        for (const sim::CONTROLLER& c : machine.controllers) {
            std::vector<const sim::ATTACHMENT*> on;
            for (const sim::ATTACHMENT& a : machine.attachments)
                if (a.controller == c.name && a.type == type && !a.location.empty()) on.push_back(&a);
            std::sort(on.begin(), on.end(), [](const sim::ATTACHMENT* x, const sim::ATTACHMENT* y) {
                return x->port != y->port ? x->port < y->port : x->device < y->device;
            });
            order.insert(order.end(), on.begin(), on.end());
        }
    };
    // With boot1 "dvd" and boot2 "disk" the DVDs are tried before the disks; other words add
    // nothing. An image listed twice does no harm, because the second entry is reached only if the
    // first gave no commands.
    for (int b = 1; b <= 4; b++) {
        std::string dev = machine.setting(format("boot%d", b));
        if (dev == "disk") add("HardDisk");
        if (dev == "dvd") add("DVD");
    }
    // A blank disk is skipped like one without a boot sector; then any other image is tried.
    add("HardDisk");
    add("DVD");
    for (const sim::ATTACHMENT* a : order) {
        std::string text;
        if (!sim::read_file(a->location, text, 1 << 20)) continue;
        GUEST_SCRIPT s = parse_guest_script(text);
        if (s.commands.empty()) continue;
        script = s;
        // Problems are logged for the chosen script alone; images that were passed over leave no
        // trace in the log.
        for (const std::string& p : script.problems) log->guest("guest-script: " + p, g.uptime);
        return;
    }
}

// Resetting remaining to -1 marks the next command as not started. Without it a timed command
// would inherit the rest of the one before instead of reading its own duration.
void VM_PROCESS::next_command() {
    g.pc++;
    g.remaining = -1;
}

// Does one step and returns, so that run() can look at phase and state between steps. Accounting
// comes first to bring the uptime in guest log lines up to date.
void VM_PROCESS::run_guest() {
    account();
    if (g.pc >= script.commands.size()) {
        // An unclosed repeat loops back from the end of the script.
        if (!g.loops.empty() && script.commands[g.loops.back().first].match >= script.commands.size()) {
            // The count includes the run just finished. "repeat 3" pushes 3; the passes leave 2, 1
            // and 0, and at 0 the entry is dropped, so the body has run three times. An outer loop
            // that is also unclosed gets its turn on the next call.
            auto& top = g.loops.back();
            if (--top.second > 0) g.pc = top.first + 1;
            else g.loops.pop_back();
            return;
        }
        if (!script_ended_logged && !script.commands.empty()) log->guest("guest-script: finished, idling", g.uptime);
        script_ended_logged = true;
        // The hour is no deadline: on a timeout run() simply comes back here. A signal ends the
        // wait at once.
        if (int sig = wait_signal(3600)) handle_signal(sig);
        return;
    }
    // A copy: a request handled meanwhile (reset) may replace the script.
    GUEST_COMMAND c = script.commands[g.pc];
    if (run_instant(c)) {
        // Instant commands do not wait, so a loop made of them alone would leave signals pending
        // for good without this check.
        if (signal_pending())
            if (int sig = wait_signal(0)) handle_signal(sig);
        return;
    }
    run_timed(c);
}

// Returns false for the timed verbs, leaving pc on the command for run_timed. True means the
// command is dealt with and pc already points at what comes next; unknown verbs are logged and
// stepped over.
bool VM_PROCESS::run_instant(const GUEST_COMMAND& c) {
    const std::string& v = c.verb;
    double a = 0, b = 0;
    if (v == "log") {
        log->guest(sim::unescape_text(c.rest), g.uptime);
    } else if (v == "hostlog") {
        log->line(sim::unescape_text(c.rest));
    } else if (v == "write" || v == "append") {
        guest_file(c, v == "append");
    } else if (v == "net" || v == "traffic") {
        if (!number(c.args, 0, a) || !number(c.args, 1, b) || a < 0 || b < 0) {
            log->guest(format("guest-script: line %d: '%s' needs two byte counts", c.line, v.c_str()), g.uptime);
        } else if (v == "net") {
            // Bytes sent while the link is down are lost, not held back until it comes up.
            if (cable) {
                g.rx += a;
                g.tx += b;
            }
        } else {
            // Books the time so far at the old rates before they change. After 5 seconds at 100
            // bytes per second, "traffic 200 0" first adds 500 to rx and then counts at 200.
            account();
            g.rx_rate = a;
            g.tx_rate = b;
        }
    } else if (v == "repeat") {
        // An unreadable count pushes no loop entry, so the body runs once and its end finds no
        // entry to act on.
        if (!number(c.args, 0, a)) {
            log->guest(format("guest-script: line %d: 'repeat' needs a count", c.line), g.uptime);
        } else if (a < 1) {
            g.pc = c.match;  // past the loop: the end is skipped below
        } else {
            // The count is cut to a whole number: 2.9 gives two runs, while 0.5 was already
            // skipped as less than one.
            g.loops.emplace_back(g.pc, static_cast<long long>(a));
        }
    } else if (v == "end") {
        // Acts only when the innermost open loop belongs to this end; otherwise the end is stepped
        // over like a finished command.
        if (!g.loops.empty() && g.loops.back().first == c.match) {
            auto& top = g.loops.back();
            if (--top.second > 0) {
                g.pc = top.first + 1;
                // This path returns without next_command, so it has to mark the first command of
                // the body as not started itself.
                g.remaining = -1;
                return true;
            }
            g.loops.pop_back();
        }
    } else if (v == "status") {
        // Kept in the guest state until the STOP phase ends, when it becomes the exit code of this
        // process.
        if (number(c.args, 0, a)) g.exit_status = static_cast<int>(a);
    } else if (v == "poweroff") {
        // pc moves first because begin_phase publishes the script position. The accounting must
        // also come before the phase, since no time is counted while one is active. The -1 says
        // that no request is waiting for an answer.
        next_command();
        account();
        log->guest("guest-script: shutting down", g.uptime);
        log->line("ACPI: Guest initiated power off");
        log->console_state("stopping");
        begin_phase(STOP, "stopping", "poweroff", -1);
        return true;
    } else if (v == "crash") {
        // Nothing is published before the exit, so the runtime record keeps its last state and
        // pid. Without a readable code the process ends with 1.
        int code = number(c.args, 0, a) ? static_cast<int>(a) : 1;
        // A crashing VM process just ends; VBoxSVC notices and calls the machine aborted.
        _exit(code);
    } else if (v == "guru") {
        next_command();
        guru();
        return true;
    } else if (v == "marker") {
        marker(c.args.empty() ? "" : c.args[0]);
    } else if (v == "sleep" || v == "cpu" || v == "floppy" || v == "await") {
        return false;
    } else {
        log->guest(format("guest-script: line %d: unknown command '%s'", c.line, v.c_str()), g.uptime);
    }
    next_command();
    return true;
}

// Runs one slice of a timed command. The progress is in g.remaining, so a request handled between
// slices does not restart the command.
void VM_PROCESS::run_timed(const GUEST_COMMAND& c) {
    double a = 0;
    bool waits_for_host = c.verb == "floppy" || c.verb == "await";
    if (g.remaining < 0) {
        // floppy and await have a file name first and the seconds second. "floppy msg.txt" waits
        // up to 10 seconds and "await done.txt 30" up to 30, while "sleep" without a number ends
        // up at -1 and is reported and skipped.
        double fallback = c.verb == "floppy" ? 10 : c.verb == "await" ? 60 : -1;
        size_t i = waits_for_host ? 1 : 0;
        if (!number(c.args, i, a)) a = fallback;
        if (a < 0) {
            log->guest(format("guest-script: line %d: '%s' needs a number of seconds", c.line, c.verb.c_str()), g.uptime);
            next_command();
            return;
        }
        g.remaining = a;
    }
    // Tested before any waiting, so a message or file that is already there ends the command at
    // once, and even a limit of 0 seconds gets one try.
    if ((c.verb == "floppy" && take_floppy(c)) || (c.verb == "await" && shared_file_present(c))) {
        next_command();
        return;
    }
    double t0 = sim::mono_now();
    size_t pc = g.pc;
    long generation = script_generation;
    int sig = 0;
    if (c.verb == "sleep") {
        sig = wait_signal(g.remaining);
    } else if (waits_for_host) {
        // Wakes at least every tenth of a second to look for the message or file again.
        sig = wait_signal(std::min(0.1, g.remaining));
    } else {
        double percent = 100;
        if (c.args.size() > 1 && !sim::parse_double(c.args[1], percent)) percent = 100;
        // The execution cap limits what the script asks for. "cpu 10 80" under a cap of 50 gives a
        // share of 0.5: 10 ms of spinning and 10 ms of sleep in each 20 ms slice.
        double share = std::max(0.0, std::min(percent, static_cast<double>(cpu_cap))) / 100.0;
        double slice = std::min(CPU_SLICE, g.remaining);
        double busy_until = t0 + share * slice;
        // Burn the share of the slice, then sleep the rest of it.
        volatile unsigned long spin = 0;
        // The volatile counter keeps the compiler from dropping the loop. A signal cuts the burn
        // short and is then taken by the wait below.
        while (sim::mono_now() < busy_until) {
            for (int k = 0; k < 2000; k++) spin = spin + 1;
            if (signal_pending()) break;
        }
        double rest = t0 + slice - sim::mono_now();
        sig = wait_signal(rest > 0 ? rest : 0);
    }
    // Must come before handle_signal: a reset there replaces g, and the time of the old command
    // would be taken from the new state.
    g.remaining -= sim::mono_now() - t0;
    if (sig) handle_signal(sig);
    // Moves on only if the same command of the same script is still current and no pause or phase
    // came in between. A reset on the first command leaves pc at 0 as before, and only the
    // generation shows that the new script has not started yet.
    if (g.remaining <= 1e-6 && state == "running" && phase == NONE && g.pc == pc && generation == script_generation) {
        if (c.verb == "floppy") log->guest("floppy: no message from the host", g.uptime);
        if (c.verb == "await") {
            log->guest("await: " + (c.args.empty() ? std::string() : c.args[0]) + " did not appear", g.uptime);
        }
        next_command();
    }
}

// Maps a name used by the guest to a host path; an empty result means refusal, with the reason in
// `problem`. The folder named "shared" is preferred, else the first one. For "a/b.txt", a must be
// an existing directory, while b.txt may be missing.
std::string VM_PROCESS::shared_path(const std::string& name, std::string& problem) {
    const sim::SHARED_FOLDER* folder = nullptr;
    for (const sim::SHARED_FOLDER& f : machine.shared_folders)
        if (f.name == "shared") folder = &f;
    if (!folder && !machine.shared_folders.empty()) folder = &machine.shared_folders[0];
    if (!folder) {
        problem = "no shared folder";
        return "";
    }
    std::vector<std::string> parts = sim::split(name, '/');
    if (name.empty() || name[0] == '/') {
        problem = "refused path '" + name + "'";
        return "";
    }
    std::string path = folder->host_path;
    for (size_t i = 0; i < parts.size(); i++) {
        // Refuses names such as "a//b" and "../x", so each accepted part leads one level further
        // down from host_path.
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
            problem = "refused path '" + name + "'";
            return "";
        }
        path += "/" + parts[i];
        struct stat st;
        // lstat looks at the link itself where stat would follow it. The test is repeated for each
        // longer path, so a link in the middle is found too.
        bool exists = lstat(path.c_str(), &st) == 0;
        // The guest never writes through a symbolic link, nor into a directory that is one.
        if (exists && S_ISLNK(st.st_mode)) {
            problem = "refused symbolic link '" + name + "'";
            return "";
        }
        if (i + 1 < parts.size() && (!exists || !S_ISDIR(st.st_mode))) {
            problem = "no directory for '" + name + "'";
            return "";
        }
    }
    return path;
}

void VM_PROCESS::guest_file(const GUEST_COMMAND& c, bool append) {
    std::string problem;
    std::string name = c.args.empty() ? "" : c.args[0];
    std::string path = shared_path(name, problem);
    std::string text = sim::unescape_text(c.rest) + "\n";
    bool ok = !path.empty() && (append ? sim::append_file(path, text) : sim::write_file_atomic(path, text));
    if (!ok) {
        // An empty problem means the path was accepted and the write itself failed, so errno gives
        // the reason.
        if (problem.empty()) problem = "cannot write '" + name + "': " + strerror(errno);
        log->guest(format("guest-script: line %d: %s", c.line, problem.c_str()), g.uptime);
    }
}

// A refused name counts as absent and is not logged here, so await then runs into its time limit.
bool VM_PROCESS::shared_file_present(const GUEST_COMMAND& c) {
    std::string problem;
    std::string path = shared_path(c.args.empty() ? "" : c.args[0], problem);
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// The image serves as a mailbox: text from offset 0, and a byte at 28670 that is 1 while a message
// waits. True means the flag was cleared, even if storing the text failed, because the message is
// used up either way.
bool VM_PROCESS::take_floppy(const GUEST_COMMAND& c) {
    std::string image;
    for (const sim::ATTACHMENT& a : machine.attachments)
        if (a.type == "Floppy" && !a.location.empty()) image = a.location;
    if (image.empty()) return false;
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const off_t area = 14335, control = 28670;
    unsigned char flag = 0;
    bool taken = false;
    if (pread(fd, &flag, 1, control) == 1 && flag == 1) {
        std::string buf(static_cast<size_t>(area), '\0');
        ssize_t n = pread(fd, &buf[0], buf.size(), 0);
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            size_t zero = buf.find('\0');
            // The text ends at the first zero byte; without one, all bytes read belong to it.
            if (zero != std::string::npos) buf.resize(zero);
            unsigned char clear = 0;
            // Cleared only after the text has been read, since the area may be filled again from
            // then on.
            taken = pwrite(fd, &clear, 1, control) == 1;
            std::string problem;
            std::string name = c.args.empty() ? "" : c.args[0];
            std::string path = shared_path(name, problem);
            if (path.empty() || !sim::write_file_atomic(path, buf))
                log->guest(format("guest-script: line %d: %s", c.line, problem.empty() ? "cannot write the message" : problem.c_str()),
                           g.uptime);
            else
                log->guest(format("floppy: took a message of %zu bytes", buf.size()), g.uptime);
        }
    }
    close(fd);
    return taken;
}

// Writes log lines only; the state stays as it is and the script goes on, even where the text
// speaks of a pause.
void VM_PROCESS::marker(const std::string& kind) {
    if (kind == "guest-oom") {
        log->guest("EXIT_OUT_OF_MEMORY: the job ran out of memory", g.uptime);
    } else if (kind == "host-oom") {
        log->line("PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY rcAlloc=VINF_SUCCESS rcSeed=VINF_SUCCESS cHandyPages=0");
        log->line("Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate and lock memory. "
                  "The virtual machine will be paused. Please close applications to free up memory or close the VM "
                  "(VERR_NO_MEMORY)\"");
    } else if (kind == "em-no-memory") {
        log->line("VMSetRuntimeError: Fatal=1 pszErrorId=HostMemoryLow: Unable to allocate and lock memory. The virtual "
                  "machine will be paused (VERR_EM_NO_MEMORY)");
    } else if (sim::is_startvm_failure(kind)) {
        write_failure_lines(kind);
    } else {
        log->guest("guest-script: unknown marker '" + kind + "'", g.uptime);
    }
}

// Once the new state is published, run() stops stepping the script and waits for signals; a
// poweroff request still works. Accounting comes first because it counts only while the state is
// "running".
void VM_PROCESS::guru() {
    account();
    const std::string bang(70, '!');
    log->line(bang);
    log->line("!!");
    if (version.at_least(7, 0, 0)) log->line("!!         VCPU0: Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)");
    else log->line("!!                 Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)");
    log->line("!!");
    log->line("!! Skipping ring-0 registers and stack, rcErr=VINF_EM_TRIPLE_FAULT");
    log->line("!!");
    log->line(bang);
    log->state_change("RUNNING", "GURU_MEDITATION");
    log->console_state("gurumeditation");
    publish("gurumeditation", -1, "");
}
