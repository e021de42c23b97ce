/*
 * Plays one VM from power-up to exit, in a loop that alternates between timed phases, steps of the
 * guest script and waiting for signals. Requests come in through the runtime record: SIGUSR1 makes
 * the process read the newest one, and its sequence number ties the answer to it. Transitions are
 * phases, opened by begin_phase and closed by end_phase. publish writes state and counters to the
 * record under the home lock, while finish and power_up_failed write the final record themselves.
 * boot must succeed before the loop starts, as it loads the machine, log and script the rest
 * relies on.
 */
#include "vm_process.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "host_info.h"
#include "power_failures.h"
#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vbox_home.h"
#include "vbox_registry.h"
#include "vbox_runtime.h"
#include "vm_ports.h"

using sim::format;

VM_PROCESS::VM_PROCESS(const std::string& h, const std::string& u) : home(h), uuid(u) {}

// Takes one pending signal, or returns 0 when the time is up. It relies on main having blocked
// these signals, so that one arriving between two calls waits here. 1.25 seconds becomes tv_sec 1
// and tv_nsec 250000000; zero or a negative time just polls.
int VM_PROCESS::wait_signal(double seconds) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (seconds < 0) seconds = 0;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    int sig = sigtimedwait(&set, nullptr, &ts);
    return sig > 0 ? sig : 0;
}

// A running phase has priority over the guest, so the script stands still during a transition.
// After each signal the loop starts over, because the handler may have changed phase, state or
// done.
int VM_PROCESS::run() {
    if (!boot()) return exit_code;
    while (!done) {
        if (phase != NONE) {
            double left = phase_end - sim::mono_now();
            if (left <= 0) {
                end_phase();
                continue;
            }
            if (int sig = wait_signal(left)) handle_signal(sig);
            continue;
        }
        if (state == "running") {
            run_guest();
            continue;
        }
        // Paused, stuck or in guru meditation: nothing to do until VBoxManage asks.
        if (int sig = wait_signal(3600)) handle_signal(sig);
    }
    return exit_code;
}

// Returns false when the VM must not run, with exit_code set for run() to return. The order
// matters: the record is checked first, the log opened next, and success reported once script and
// ports are set up.
bool VM_PROCESS::boot() {
    settings = sim::load_settings(home);
    version = sim::version_from_text(settings.version_text);
    std::string boot_fail;
    {
        // The lock covers just this block. What is needed later is copied out, since the steps
        // below take the lock again.
        sim::HOME_LOCK lock(home);
        sim::REGISTRY reg;
        sim::load_registry(home, reg);
        sim::REG_MACHINE* rm = reg.machine_by_uuid(uuid);
        std::string error;
        sim::RUNTIME rt;
        sim::load_runtime(home, uuid, rt);
        // Only the process that startvm recorded may play this VM.
        if (!rm || !sim::load_machine(rm->settings, machine, error) || rt.pid != static_cast<long>(getpid())) {
            exit_code = 1;
            return false;
        }
        state = rt.state;
        cpu_cap = rt.cpu_cap;
        cable = rt.cable;
        boot_fail = rt.boot_fail;
    }
    std::string folder = machine.folder();
    sim::make_dirs(folder + "/Logs");
    log.reset(new VM_LOG(folder + "/Logs/VBox.log", version));
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminating zero, which is why one byte was kept free; on failure n is -1
    // and the name becomes empty.
    exe[n > 0 ? n : 0] = 0;
    log->line("VirtualBox VM " + version.log_form() + " linux.amd64 (" + sim::build_date(version) + ") release log");
    log->line("Log opened " + sim::iso_time(sim::wall_now(), true));
    for (const std::string& l : sim::log_header_lines(version, sim::host_facts(), exe, static_cast<long>(getpid()))) log->line(l);
    log->line("Installed Extension Packs:");
    sim::EXTPACK_INFO x = sim::extpack_info(version, settings.extpack);
    if (!x.installed) log->line("  None installed!");
    else log->line("  " + x.name + " (Version: " + x.version + " r" + x.revision + "; VRDE Module: " + x.vrde_module + ")");
    log->console_state(state);
    // This kind is no failure of the power-up: boot goes on and reports "ok", and the process dies
    // when the POWER_UP phase ends.
    crash_while_restoring = boot_fail == "crash-restoring";
    if (!boot_fail.empty() && !crash_while_restoring) {
        power_up_failed(boot_fail);
        return false;
    }
    if (state == "restoring" && !machine.state_file.empty()) {
        std::string saved;
        // Fills g before the script is loaded, which leaves g alone, so the guest continues at its
        // saved position. If the file cannot be read, the script starts from its beginning.
        if (sim::read_file(folder + "/" + machine.state_file, saved)) load_guest_state(saved, g);
        log->line("SSM: File header: Format 2.0, VirtualBox Version " + version.log_form() + ", " + machine.state_file);
    }
    load_script();
    ports = open_vm_ports(machine, version, settings, *log);
    {
        // Reported before the transition begins, so the requester hears of the success while the
        // machine is still starting or restoring.
        sim::HOME_LOCK lock(home);
        sim::RUNTIME rt;
        sim::load_runtime(home, uuid, rt);
        rt.power_up = "ok";
        sim::save_runtime(home, uuid, rt);
        sim::notify_requester(rt.requester, rt.requester_ticks);
    }
    last_account = sim::mono_now();
    begin_phase(POWER_UP, state, "running", -1);
    // A large saved state keeps the VM "restoring" for minutes.
    if (state == "restoring" && settings.restore >= 0) phase_end = sim::mono_now() + settings.restore;
    return true;
}

// Ends a start before the loop is entered. The reasons go to the log first, so that they are there
// when the requester is told. Clearing the pid and setting "poweroff" makes the record that of a
// VM without a process.
void VM_PROCESS::power_up_failed(const std::string& kind) {
    sim::POWER_FAILURE f = sim::power_failure(kind, version);
    write_failure_lines(kind);
    log->console_state("poweroff");
    log->line("Power up failed (vrc=" + f.status + ", rc=NS_ERROR_FAILURE (0X80004005))");
    sim::HOME_LOCK lock(home);
    sim::RUNTIME rt;
    sim::load_runtime(home, uuid, rt);
    rt.state = "poweroff";
    rt.since = sim::wall_now();
    rt.pid = 0;
    rt.start_ticks = 0;
    rt.power_up = "failed";
    sim::save_runtime(home, uuid, rt);
    sim::notify_requester(rt.requester, rt.requester_ticks);
    exit_code = 1;
}

// Used by a failed boot and by the guest's marker command, so both leave the same lines.
void VM_PROCESS::write_failure_lines(const std::string& kind) {
    sim::POWER_FAILURE f = sim::power_failure(kind, version);
    bool memory = kind == "no-memory" || kind == "no-low-memory";
    log->line(format("VMSetError: /build/virtualbox/src/VBox/VMM/VMMR3/%s int %s(PVM); rc=%s",
                     memory ? "PGMPhys.cpp(4721)" : "HM.cpp(633)", memory ? "PGMR3PhysAllocateRamRange" : "HMR3Init",
                     f.status.c_str()));
    std::string plain = f.message;
    // The VMSetError lines leave out the trailing status: "No memory (VERR_X)" with status VERR_X
    // is logged as "No memory". The COM line below keeps the whole message, with its line breaks
    // turned into spaces.
    size_t suffix = plain.rfind(" (" + f.status + ")");
    if (suffix != std::string::npos) plain = plain.substr(0, suffix);
    for (const std::string& l : sim::split(plain, '\n')) log->line("VMSetError: " + l);
    std::string flat = f.message;
    for (char& c : flat)
        if (c == '\n') c = ' ';
    log->line(format("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
                     "aComponent={%s} aText={%s}, preserve=false aResultDetail=%d",
                     sim::component(version, "Console").c_str(), flat.c_str(), f.code));
}

// SIGUSR1 announces a request; the other two start a power-off that nobody waits for. They work on
// a stuck VM as well, since the stuck flag is looked at only for requests.
void VM_PROCESS::handle_signal(int sig) {
    if (sig == SIGUSR1) {
        handle_request();
        return;
    }
    // SIGTERM and SIGINT power the VM off cleanly, as the headless frontend does.
    if (phase == STOP || phase == SAVE || done) return;
    account();
    log->line(format("VBoxHeadless: Caught signal %d, powering off the VM", sig));
    log->console_state("stopping");
    begin_phase(STOP, "stopping", "poweroff", -1);
}

// Copies the pending request under the lock and lets go of it, because publish takes it again for
// the answer. A request is answered either at once or, when its number is handed to begin_phase,
// at the end of that phase.
void VM_PROCESS::handle_request() {
    long long seq;
    std::string req, arg;
    {
        sim::HOME_LOCK lock(home);
        sim::RUNTIME rt;
        sim::load_runtime(home, uuid, rt);
        // A signal without a newer request is ignored: with req_seq 7 and ack_seq 7 there is
        // nothing left to do.
        if (rt.ack_seq >= rt.req_seq) return;
        seq = rt.req_seq;
        req = rt.request;
        arg = rt.request_arg;
    }
    // sim-faults may have changed since the VM started.
    settings = sim::load_settings(home);
    std::string shown = sim::console_state_name(state);
    if (stuck) return ack(seq, "state:" + shown);
    // During a phase only requests that leave it undisturbed are served, plus a poweroff while
    // powering up. Others are refused with the state's name, for example a pause during a
    // snapshot.
    if (phase != NONE && req != "sync" && req != "cap" && req != "link" && !(phase == POWER_UP && req == "poweroff"))
        return ack(seq, "state:" + shown);
    if (req == "poweroff" || req == "acpipowerbutton") {
        // Answers "ok" and lets the VM run on, so the answer alone does not prove a power-off.
        if (settings.ignore_poweroff) return ack(seq, "ok");
        account();
        // Shows "saving" without opening a phase, so nothing ever completes it, and the stuck flag
        // makes later requests fail.
        if (settings.stuck_saving) {
            stuck = true;
            log->console_state("saving");
            return publish("saving", seq, "ok");
        }
        phase = NONE;
        if (req == "acpipowerbutton") log->line("ACPI: Power button pressed; the guest shuts down");
        log->console_state("stopping");
        log->line("Console::powerDown(): A request to power off the VM has been issued (mMachineState=" + shown +
                  ", InUninit=0)");
        // Handing over seq delays the answer until finish has recorded the power-off.
        return begin_phase(STOP, "stopping", "poweroff", seq);
    }
    if (req == "savestate") {
        if (state != "running" && state != "paused") return ack(seq, "state:" + shown);
        account();
        if (settings.stuck_saving) {
            stuck = true;
            log->console_state("saving");
            return publish("saving", seq, "ok");
        }
        log->console_state("saving");
        return begin_phase(SAVE, "saving", "saved", seq);
    }
    if (req == "pause") {
        if (state != "running") return ack(seq, "state:" + shown);
        // Has to run while the state is still "running", or the time since the last accounting
        // would be lost.
        account();
        log->state_change("RUNNING", "SUSPENDING");
        log->state_change("SUSPENDING", "SUSPENDED");
        log->console_state("paused");
        return publish("paused", seq, "ok");
    }
    if (req == "resume") {
        if (state != "paused") return ack(seq, "state:" + shown);
        log->state_change("SUSPENDED", "RESUMING");
        log->state_change("RESUMING", "RUNNING");
        log->console_state("running");
        // Starts the clock anew, so that an hour spent paused adds nothing to uptime or traffic.
        last_account = sim::mono_now();
        return publish("running", seq, "ok");
    }
    if (req == "snapshot") {
        if (state != "running" && state != "paused") return ack(seq, "state:" + shown);
        account();
        // Written at the start of the phase, so the file holds the guest as it was when the
        // request came in.
        save_state_file("Snapshots/{" + arg + "}.sav");
        bool paused = state == "paused";
        std::string during = paused && version.at_least(5, 0, 0) ? "onlinesnapshotting" : "livesnapshotting";
        log->console_state(during);
        if (!paused) log->state_change("RUNNING", "RUNNING_LS");
        log->line("SSM: Successfully saved the VM state to '" + machine.folder() + "/Snapshots/{" + arg + "}.sav'");
        phase_arg = arg;
        // The present state is passed as the one to return to, so a paused VM is paused again
        // afterwards.
        return begin_phase(SNAPSHOT, during, state, seq);
    }
    if (req == "delete-phase") {
        if (state != "running" && state != "paused") return ack(seq, "state:" + shown);
        account();
        std::string during = state == "paused" ? "deletingsnapshotlivepaused" : "deletingsnapshotlive";
        log->console_state(during);
        return begin_phase(DELETE_SNAPSHOT, during, state, seq);
    }
    if (req == "cap") {
        // Text that is no number gives 0 from atoi and so ends up as 1; 150 becomes 100. The
        // guest's CPU burns use the new cap from their next slice on.
        cpu_cap = atoi(arg.c_str());
        if (cpu_cap < 1) cpu_cap = 1;
        if (cpu_cap > 100) cpu_cap = 100;
        log->line(format("EM: Execution cap set to %d%%", cpu_cap));
        return publish(state, seq, "ok");
    }
    if (req == "link") {
        // Traffic up to now is booked under the old link state before the cable changes.
        account();
        cable = arg == "on";
        log->line(std::string("E1000#0: Link is ") + (cable ? "up" : "down"));
        return publish(state, seq, "ok");
    }
    if (req == "sync") {
        // Brings the counters up to date, so that the record publish writes holds current figures.
        account();
        return publish(state, seq, "ok");
    }
    if (req == "reset-stats") {
        // Books pending traffic before clearing; otherwise the next accounting would add bytes
        // from before the reset. The rates and the uptime stay.
        account();
        g.rx = g.tx = 0;
        return publish(state, seq, "ok");
    }
    if (req == "reset") {
        if (state != "running" && state != "paused") return ack(seq, "state:" + shown);
        account();
        log->state_change("RUNNING", "RESETTING");
        log->state_change("RESETTING", "RUNNING");
        // Counters and uptime outlive a reset, while position, loops, traffic rates and exit
        // status go back to their defaults. The images are read again, so a changed disk takes
        // effect here.
        double rx = g.rx, tx = g.tx, up = g.uptime;
        g = GUEST_STATE();
        g.rx = rx;
        g.tx = tx;
        g.uptime = up;
        load_script();
        return publish(state, seq, "ok");
    }
    // An unknown request is answered too, so that the requester need not wait for its timeout.
    ack(seq, "unknown request '" + req + "'");
}

// Callers account first, because guest time stops counting once the phase is set. The state is
// published with -1, which leaves the request open; its number waits in phase_seq.
void VM_PROCESS::begin_phase(PHASE p, const std::string& shown_state, const std::string& after, long long seq) {
    phase = p;
    phase_end = sim::mono_now() + sim::transition_seconds(settings);
    // `after` can be a reference to the member state, as in the snapshot request, so it must be
    // copied before publish overwrites that member.
    phase_after = after;
    phase_seq = seq;
    publish(shown_state, -1, "");
}

// Clears the phase and its request number first, so that the code below works as outside any
// phase. STOP and SAVE put the number back because finish reads it from the member.
void VM_PROCESS::end_phase() {
    PHASE p = phase;
    phase = NONE;
    long long seq = phase_seq;
    phase_seq = -1;
    switch (p) {
        case POWER_UP: {
            bool restoring = state == "restoring";
            if (restoring && crash_while_restoring) {
                // The process dies before it has used up the saved state.
                log->state_change("CREATED", "LOADING");
                log->line("SSM: Failed to load the saved state: the VM process is going down");
                _exit(1);
            }
            if (restoring) {
                log->state_change("CREATED", "LOADING");
                log->state_change("LOADING", "SUSPENDED");
                log->state_change("SUSPENDED", "RESUMING");
                log->state_change("RESUMING", "RUNNING");
                // A saved state is used once: the machine is no longer "saved".
                sim::HOME_LOCK lock(home);
                // The settings are loaded afresh instead of saving the copy from boot, which would
                // undo changes made to the file since. The lock ends with this branch, before
                // publish takes it.
                sim::MACHINE fresh;
                std::string error;
                if (sim::load_machine(machine.settings_file, fresh, error) && !fresh.state_file.empty()) {
                    sim::remove_file(fresh.folder() + "/" + fresh.state_file);
                    fresh.state_file.clear();
                    sim::save_machine(fresh);
                }
            } else {
                log->state_change("CREATING", "CREATED");
                log->state_change("CREATED", "POWERING_ON");
                log->state_change("POWERING_ON", "RUNNING");
            }
            log->console_state("running");
            if (!restoring) {
                log->bios("VirtualBox " + version.short_form());
                log->bios("Boot : bseqnr=1, bootseq=0023");
                log->bios(script.commands.empty() ? "FATAL: No bootable medium found! System halted." : "Booting from Hard Disk...");
            }
            // Time spent starting or restoring does not count as guest time.
            last_account = sim::mono_now();
            publish("running", -1, "");
            break;
        }
        case STOP:
            phase_seq = seq;
            finish("poweroff", g.exit_status);
            break;
        case SAVE: {
            std::string stamp = sim::iso_time(sim::wall_now(), true);
            // The time becomes part of a file name, so 10:20:30 is written as 10-20-30.
            for (char& c : stamp)
                if (c == ':') c = '-';
            // The file is written before the settings name it, and finish announces "saved" only
            // after both.
            std::string rel = save_state_file("Snapshots/" + stamp + ".sav");
            log->state_change("RUNNING", "SAVING");
            log->line("SSM: Successfully saved the VM state to '" + machine.folder() + "/" + rel + "'");
            {
                sim::HOME_LOCK lock(home);
                sim::MACHINE fresh;
                std::string error;
                if (sim::load_machine(machine.settings_file, fresh, error)) {
                    fresh.state_file = rel;
                    sim::save_machine(fresh);
                }
            }
            phase_seq = seq;
            finish("saved", 0);
            break;
        }
        case SNAPSHOT:
            if (phase_after == "running") log->state_change("RUNNING_LS", "RUNNING");
            log->console_state(phase_after);
            last_account = sim::mono_now();
            // The request is answered here, when the VM is back in the state it had before the
            // snapshot.
            publish(phase_after, seq, "ok");
            break;
        case DELETE_SNAPSHOT:
            log->console_state(phase_after);
            last_account = sim::mono_now();
            publish(phase_after, seq, "ok");
            break;
        case NONE:
            break;
    }
}

// All traffic is credited to the first adapter; further ones print 0 and those attached to "none"
// are left out. The first is "e1000#0" from 6.1 and "E1k0" before.
void VM_PROCESS::write_statistics() {
    for (size_t i = 0; i < machine.nics.size(); i++) {
        if (machine.nics[i].attachment == "none") continue;
        std::string dev = version.at_least(6, 1, 0) ? format("e1000#%zu", i) : format("E1k%zu", i);
        log->line(format("%-32s%9.0f bytes", ("/Devices/" + dev + "/ReceiveBytes").c_str(), i == 0 ? g.rx : 0.0));
        log->line(format("%-32s%9.0f bytes", ("/Devices/" + dev + "/TransmitBytes").c_str(), i == 0 ? g.tx : 0.0));
    }
}

// Completes the log before the record changes, so that whoever sees the final state finds the
// statistics already written.
void VM_PROCESS::finish(const std::string& final_state, int status) {
    account();
    if (final_state == "poweroff") {
        log->state_change("RUNNING", "POWERING_OFF");
        log->state_change("POWERING_OFF", "OFF");
    } else {
        log->state_change("SAVING", "SUSPENDED");
        log->state_change("SUSPENDED", "OFF");
    }
    write_statistics();
    log->state_change("OFF", "DESTROYING");
    log->state_change("DESTROYING", "TERMINATED");
    log->console_state(final_state);
    // Copied out of the record so that the requester is notified after the lock is released.
    long requester = 0;
    unsigned long long requester_ticks = 0;
    {
        sim::HOME_LOCK lock(home);
        sim::RUNTIME rt;
        sim::load_runtime(home, uuid, rt);
        rt.state = final_state;
        rt.since = sim::wall_now();
        // An ordinary end clears the pid; a crash leaves it in the record, which is how the two
        // can be told apart.
        rt.pid = 0;
        rt.start_ticks = 0;
        rt.rx = g.rx;
        rt.tx = g.tx;
        // phase_seq is -1 when the guest or a signal caused the stop. A different req_seq means a
        // newer request has taken the place of the old one, which then gets no answer.
        if (phase_seq >= 0 && rt.req_seq == phase_seq) {
            sim::answer_request(rt, phase_seq, "ok");
            requester = rt.requester;
            requester_ticks = rt.requester_ticks;
        }
        sim::save_runtime(home, uuid, rt);
    }
    sim::notify_requester(requester, requester_ticks);
    sim::svc_log(home, version, "Watcher",
                 format("VM process %d of machine '%s' {%s} ended with exit code %d; machine state %s",
                        static_cast<int>(getpid()), machine.name.c_str(), uuid.c_str(), status,
                        sim::console_state_name(final_state).c_str()));
    phase_seq = -1;
    state = final_state;
    done = true;
    exit_code = status;
}

// Loads the record, changes this process's fields and saves it under one lock, so that request
// fields written by others survive. The member state follows the record and is set here.
void VM_PROCESS::publish(const std::string& new_state, long long seq, const std::string& result) {
    long requester = 0;
    unsigned long long requester_ticks = 0;
    {
        sim::HOME_LOCK lock(home);
        sim::RUNTIME rt;
        sim::load_runtime(home, uuid, rt);
        // The time moves only when the state word changes, so a sync or a new cap does not make
        // the state look younger.
        if (rt.state != new_state) rt.since = sim::wall_now();
        rt.state = new_state;
        rt.rx = g.rx;
        rt.tx = g.tx;
        rt.cpu_cap = cpu_cap;
        rt.cable = cable;
        rt.script_position = g.pc < script.commands.size() ? format("line %d", script.commands[g.pc].line) : "end";
        // If request 8 has replaced 7, an answer to 7 is dropped and not taken for the answer to
        // 8.
        if (seq >= 0 && rt.req_seq == seq) {
            sim::answer_request(rt, seq, result);
            requester = rt.requester;
            requester_ticks = rt.requester_ticks;
        }
        sim::save_runtime(home, uuid, rt);
    }
    state = new_state;
    sim::notify_requester(requester, requester_ticks);
}

// Answers without changing the state; the counters in the record are refreshed along the way.
void VM_PROCESS::ack(long long seq, const std::string& result) { publish(state, seq, result); }

// Must run before state, phase, rates or cable change, as it books the whole interval under the
// present values. 2.5 seconds at an rx_rate of 1000 add 2500 to rx; with the cable off only the
// uptime grows.
void VM_PROCESS::account() {
    double now = sim::mono_now();
    if (state == "running" && phase == NONE) {
        double dt = now - last_account;
        if (dt > 0) {
            g.uptime += dt;
            if (cable) {
                g.rx += g.rx_rate * dt;
                g.tx += g.tx_rate * dt;
            }
        }
    }
    // Moves forward even when nothing was counted, so paused time is not booked later.
    last_account = now;
}

// Returns the path relative to the machine folder, the form in which the settings keep it and boot
// reads it.
std::string VM_PROCESS::save_state_file(const std::string& relative) {
    sim::make_dirs(machine.folder() + "/Snapshots");
    sim::write_file_atomic(machine.folder() + "/" + relative, save_guest_state(g));
    return relative;
}
