/*
 * Finds machines and media in the registry, works out a machine's present state and passes
 * requests to its running process. open_vm fills a VM_HANDLE, and vm_state checks the stored
 * runtime record against the live process and corrects it after a crash. vm_request uses the same
 * record as a mailbox: it raises req_seq, sends SIGUSR1 and waits for ack_seq to catch up. Other
 * processes share that record, so loading, changing and saving it must happen under one hold of
 * HOME_LOCK. Call vm_request without holding the lock.
 */
#include "vbm_machine.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "sim_uuid.h"
#include "vbm_errors.h"
#include "vbox_home.h"

using sim::format;

// A name that parses as a UUID is looked up by UUID only, never by name. The registry entry is
// copied into vm, so the handle does not depend on the registry's own storage. A true result does
// not mean the settings were read: a machine found by UUID may have vm.accessible false.
bool open_vm(VBM& vbm, sim::REGISTRY& registry, const std::string& name, VM_HANDLE& vm, const std::string& context,
             int line, const std::string& file) {
    std::string uuid;
    bool by_uuid = sim::parse_uuid(name, uuid);
    sim::REG_MACHINE* reg = by_uuid ? registry.machine_by_uuid(uuid) : registry.machine_by_name(name);
    if (reg) {
        vm.reg = *reg;
        vm.accessible = sim::load_machine(reg->settings, vm.m, vm.access_error);
        if (!vm.accessible) {
            // A failed load may have filled part of vm.m, so it is reset and given only what the
            // registry knows: UUID, name and settings path.
            vm.m = sim::MACHINE();
            vm.m.uuid = reg->uuid;
            vm.m.name = reg->name;
            vm.m.settings_file = reg->settings;
        }
    }
    // An inaccessible machine has no name to be found by; only its UUID finds it.
    if (!reg || (!by_uuid && !vm.accessible)) {
        vm_not_found(vbm, name, context, line, file);
        return false;
    }
    return true;
}

// Without a runtime record the settings decide: a state file means "saved", none means "poweroff".
// With a record, its state holds unless it needs a process that is no longer there. The start
// ticks are checked along with the pid because the system can give an old pid to a new process.
std::string vm_state(VBM& vbm, const VM_HANDLE& vm, sim::RUNTIME& rt) {
    if (!sim::load_runtime(vbm.home, vm.reg.uuid, rt)) {
        rt.state = vm.m.state_file.empty() ? "poweroff" : "saved";
        return rt.state;
    }
    if (sim::state_has_process(rt.state) && !sim::process_alive(rt.pid, rt.start_ticks)) {
        // 7.0 and later keep a saved state that the crashed process had not used up and call
        // the machine "aborted-saved" (FORMATS.md, VMState); older releases say "aborted".
        std::string aborted = vbm.version.at_least(7, 0, 0) && !vm.m.state_file.empty() ? "aborted-saved" : "aborted";
        sim::svc_log(vbm.home, vbm.version, "Watcher",
                     format("Reaper: VM process %ld of machine '%s' {%s} is gone; machine state %s -> %s", rt.pid,
                            vm.m.name.c_str(), vm.reg.uuid.c_str(), sim::console_state_name(rt.state).c_str(),
                            sim::console_state_name(aborted).c_str()));
        rt.state = aborted;
        rt.pid = 0;
        rt.start_ticks = 0;
        rt.since = sim::wall_now();
        // Closes a request the dead process left open. With req_seq 5 and ack_seq 4, a vm_request
        // waiting for 5 now stops waiting, and a later one finds the numbers equal and can post
        // again.
        rt.ack_seq = rt.req_seq;
        sim::save_runtime(vbm.home, vm.reg.uuid, rt);
    }
    return rt.state;
}

// Saves the whole of rt, so it must be the record loaded under the same lock; fields not set here,
// such as the request numbers, are written back as passed in.
void set_offline_state(VBM& vbm, const std::string& uuid, sim::RUNTIME& rt, const std::string& state) {
    rt.state = state;
    rt.since = sim::wall_now();
    rt.pid = 0;
    rt.start_ticks = 0;
    sim::save_runtime(vbm.home, uuid, rt);
}

// A transition of 2 seconds gives 5 * 2 + 10 = 20 seconds.
double request_timeout(VBM& vbm) { return 5 * vbm.transition() + 10; }

namespace {

// Waits up to `seconds` for the VM process's SIGUSR2 (main() keeps it blocked).
void wait_notice(double seconds) {
    // Because the signal is blocked, one that arrives before this wait stays pending and ends it
    // at once. For 0.05 seconds, tv_sec is 0 and tv_nsec is 50000000.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    sigtimedwait(&set, nullptr, &ts);
}

}  // namespace

// Each round takes the lock, looks at the record once and drops the lock before waiting, so that
// the VM process can get at the record to answer. my_seq is -1 until the request has been posted,
// then holds its number.
std::string vm_request(VBM& vbm, const std::string& uuid, const std::string& request, const std::string& arg,
                       double timeout) {
    double deadline = sim::mono_now() + timeout;
    long long my_seq = -1;
    for (;;) {
        {
            sim::HOME_LOCK lock(vbm.home);
            sim::RUNTIME rt;
            sim::load_runtime(vbm.home, uuid, rt);
            bool alive = sim::state_has_process(rt.state) && sim::process_alive(rt.pid, rt.start_ticks);
            if (my_seq < 0) {
                if (!alive) return "gone";
                // Equal numbers mean no request is open. With both at 7 this request becomes 8 and
                // is answered once ack_seq is 8 or more. If another request is still open, nothing
                // is posted and the next round tries again.
                if (rt.ack_seq == rt.req_seq) {
                    rt.request = request;
                    rt.request_arg = arg;
                    rt.requester = static_cast<long>(getpid());
                    rt.requester_ticks = sim::process_start_ticks(rt.requester);
                    my_seq = ++rt.req_seq;
                    // The record is saved before the signal goes out, so the woken process finds
                    // the request in it.
                    sim::save_runtime(vbm.home, uuid, rt);
                    kill(static_cast<pid_t>(rt.pid), SIGUSR1);
                }
            } else if (rt.ack_seq >= my_seq) {
                std::string answer;
                return find_answer(rt, my_seq, answer) ? answer : "gone";
            } else if (!alive) {
                return "gone";
            }
        }
        // Checked after the attempt, so even a timeout of 0 tries once. A request already posted
        // is not withdrawn on timeout and may still be carried out.
        if (sim::mono_now() > deadline) return "timeout";
        // The VM process answers with SIGUSR2; polling now and then covers a lost signal.
        wait_notice(0.05);
    }
}

// An unknown UUID gives null, since it names no file that could be registered. The result points
// into registry.media and belongs to the registry; a new entry is only in memory until the caller
// saves the registry.
sim::REG_MEDIUM* open_medium(sim::REGISTRY& registry, const std::string& path_or_uuid, const std::string& type) {
    if (sim::REG_MEDIUM* m = registry.medium(path_or_uuid, type)) return m;
    std::string u;
    if (sim::parse_uuid(path_or_uuid, u)) return nullptr;
    std::string path = sim::absolute_path(path_or_uuid);
    if (!sim::is_regular_file(path)) return nullptr;
    sim::REG_MEDIUM m;
    m.uuid = sim::new_uuid();
    m.location = path;
    m.type = type;
    registry.media.push_back(m);
    return &registry.media.back();
}

int medium_not_found(VBM& vbm, const std::string& target, const std::string& component, const std::string& context,
                     int line, const std::string& file) {
    std::string uuid;
    std::string path = sim::absolute_path(target);
    bool is_uuid = sim::parse_uuid(target, uuid);
    bool unopened = !is_uuid && sim::is_regular_file(path);
    std::string text = is_uuid    ? "Could not find a medium with UUID {" + uuid + "}"
                       : unopened ? "Could not find an open hard disk with location '" + path + "'"
                                  : "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)";
    // Each E_ macro stands for two arguments, so the choice has to be between two whole calls.
    // Only an existing but unregistered image gets the not-found code; an unknown UUID and a
    // missing file both get E_FILE_ERROR.
    COM_ERROR e = unopened ? com_error(text, E_OBJECT_NOT_FOUND, component, "IMedium", context, line, file)
                           : com_error(text, E_FILE_ERROR, component, "IMedium", context, line, file);
    // Releases before 5.0 added their own line after the block.
    if (vbm.version.below(5, 0, 0)) e.after.push_back("Invalid UUID or filename \"" + target + "\"");
    return print_com_error(vbm, e);
}
