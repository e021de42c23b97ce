// snapshot: take, delete, restore, restorecurrent, list. Online snapshots hold the guest's
// saved state (Snapshots/{uuid}.sav) written by the VM process; restoring one leaves the VM
// "saved", so the next start continues the guest where the snapshot was taken.
#include <algorithm>

#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "sim_uuid.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbox_home.h"

using sim::format;

namespace {

const char* SNAP_FILE = "VBoxManageSnapshot.cpp";

std::string sav_name(const std::string& uuid) { return "Snapshots/{" + uuid + "}.sav"; }

// Ending shared by list, restore and restorecurrent when there is nothing to work on. The text
// goes to standard output rather than to the error stream, yet the exit status is 1.
int no_snapshots(VBM& vbm) {
    vbm.out("This machine does not have any snapshots\n");
    return 1;
}

// A key that parses as a UUID is reported in the UUID wording, with the parsed form in braces; any
// other key is quoted as a name. The line argument is the source line the error text cites: 605
// from delete, 690 from restore.
int snapshot_not_found(VBM& vbm, const std::string& key, int line) {
    std::string u;
    std::string text = sim::parse_uuid(key, u) ? "Could not find a snapshot with UUID {" + u + "}"
                                               : "Could not find a snapshot named '" + key + "'";
    return print_com_error(vbm, com_error(text, E_OBJECT_NOT_FOUND, "Machine", "IMachine",
                                          "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", line, SNAP_FILE));
}

// The snapshot a listing marks current: the current one, or with "snapshot stale-current" its
// parent (when it has one), as VirtualBox lists it when it could not record the newest
// snapshot as current (its settings file not saved on a full disk).
std::string listed_current(const VBM& vbm, const sim::MACHINE& m) {
    if (!vbm.settings.stale_current_snapshot) return m.current_snapshot;
    // With a chain A -> B and B current, the stale listing marks A. If A is the only snapshot its
    // parent is empty, so the loop finds nothing and A itself stays marked.
    for (const sim::SNAPSHOT& s : m.snapshots)
        if (s.uuid == m.current_snapshot && !s.parent.empty()) return s.parent;
    return m.current_snapshot;
}

// Prints the children of parent in stored order, each followed by its whole subtree before the
// next sibling. Roots have an empty parent, so the first call passes "". A snapshot whose parent
// is not in the vector would never be reached, which is why a deletion has to hang its child on
// another parent.
void list_tree(const sim::MACHINE& m, const std::string& current, const std::string& parent, int depth, bool details,
               const sim::VBOX_VERSION& v, std::string& out) {
    for (const sim::SNAPSHOT& s : m.snapshots) {
        if (s.parent != parent) continue;
        // Depth 0 is indented by 3 spaces, depth 2 by 9.
        std::string indent(static_cast<size_t>(3 + 3 * depth), ' ');
        out += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" + (s.uuid == current ? " *" : "") + "\n";
        // An empty description is printed only with details. From 7.0 a one-line description stays
        // beside its label; older releases, and texts with a line break, put it below the label
        // without indentation.
        if (!s.description.empty() || details) {
            if (v.at_least(7, 0, 0) && s.description.find('\n') == std::string::npos)
                out += indent + "Description: " + s.description + "\n";
            else
                out += indent + "Description:\n" + s.description + "\n";
        }
        list_tree(m, current, s.uuid, depth + 1, details, v, out);
    }
}

// Walks the tree as list_tree does, but shows the position in the key instead of by indentation.
// The root has no suffix, its first two children get "-1" and "-2", and the first child of "-2"
// gets "-2-1". The counter is local to one call, so numbering restarts under each parent.
void list_machine_readable(const sim::MACHINE& m, const std::string& current, const std::string& parent,
                           const std::string& path, std::string& out) {
    int index = 0;
    for (const sim::SNAPSHOT& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string p = parent.empty() ? "" : path + format("-%d", ++index);
        out += "SnapshotName" + p + "=" + sim::quote_value(s.name) + "\n";
        out += "SnapshotUUID" + p + "=" + sim::quote_value(s.uuid) + "\n";
        if (!s.description.empty()) out += "SnapshotDescription" + p + "=" + sim::quote_value(s.description) + "\n";
        // These keys follow the marked snapshot's own and come before those of its children.
        // CurrentSnapshotNode holds the name of a key, such as "SnapshotName-1-1", not the
        // snapshot's name.
        if (s.uuid == current) {
            out += "CurrentSnapshotName=" + sim::quote_value(s.name) + "\n";
            out += "CurrentSnapshotUUID=" + sim::quote_value(s.uuid) + "\n";
            out += "CurrentSnapshotNode=" + sim::quote_value("SnapshotName" + p) + "\n";
        }
        list_machine_readable(m, current, s.uuid, p, out);
    }
}

// Loads the VM again after a request to its process (the lock was dropped meanwhile).
bool reload(VBM& vbm, sim::REGISTRY& reg, const std::string& uuid, VM_HANDLE& vm) {
    // The caller holds the HOME_LOCK, so what is read here stays valid until it saves. The look-up
    // goes by UUID, not by the name the user typed, so it means the same machine even if that was
    // renamed in between.
    sim::load_registry(vbm.home, reg);
    return open_vm(vbm, reg, "{" + uuid + "}", vm, "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())", 411,
                   SNAP_FILE) &&
           vm.accessible;
}

// Works in two phases: a VM with a process first writes its state with no lock held here, then the
// record is added under the lock. The UUID is created up front because the request, the .sav file
// name and the record must all agree on it.
int take(VBM& vbm, const std::string& uuid, const std::string& state, const std::string& name, const std::string& desc) {
    std::string snap = sim::new_uuid();
    bool online = sim::state_has_process(state);
    if (online) {
        // A VM can have a process and still be in another state than these two; the request is
        // then not sent at all.
        if (state != "running" && state != "paused")
            return print_com_error(vbm, com_error("Cannot take a snapshot of the machine while it is changing the state "
                                                  "(machine state: " + sim::console_state_name(state) + ")",
                                                  E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                                                  "TakeSnapshot(Bstr(name).raw(), Bstr(desc).raw(), fPause, "
                                                  "bstrSnapshotId.asOutParam(), progress.asOutParam())",
                                                  465, SNAP_FILE));
        std::string answer = vm_request(vbm, uuid, "snapshot", snap, request_timeout(vbm));
        // Any answer but "ok" returns before the machine's settings are loaded, so a failed
        // request leaves no snapshot record behind.
        if (answer != "ok")
            return print_com_error(vbm, com_error(answer == "gone" ? "The machine is not running" : "Failed to take the snapshot",
                                                  E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                                                  "TakeSnapshot(Bstr(name).raw(), Bstr(desc).raw(), fPause, "
                                                  "bstrSnapshotId.asOutParam(), progress.asOutParam())",
                                                  465, SNAP_FILE));
    }
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    VM_HANDLE vm;
    if (!reload(vbm, reg, uuid, vm)) return 1;
    sim::SNAPSHOT s;
    s.uuid = snap;
    // The new snapshot becomes a child of the current one, or a root when there is none. This must
    // be read before current_snapshot is overwritten below.
    s.parent = vm.m.current_snapshot;
    s.name = name;
    s.description = desc;
    s.time_stamp = sim::iso_time(sim::wall_now(), true);
    std::string folder = vm.m.folder();
    if (online) {
        // Only the name is recorded; the VM process has already written the file.
        s.state_file = sav_name(snap);
    } else if (!vm.m.state_file.empty()) {
        // A snapshot of a saved VM keeps a copy of the saved state.
        sim::make_dirs(folder + "/Snapshots");
        // The snapshot needs its own file because a restore removes the machine's. If the copy
        // fails, state_file stays empty, so the record never names a file that was not made, and
        // restoring it leaves the VM powered off.
        if (sim::copy_file(folder + "/" + vm.m.state_file, folder + "/" + sav_name(snap))) s.state_file = sav_name(snap);
    }
    vm.m.snapshots.push_back(s);
    vm.m.current_snapshot = snap;
    sim::save_machine(vm.m);
    progress(vbm);
    vbm.out("Snapshot taken. UUID: " + snap + "\n");
    return 0;
}

// Runs in three steps: check under the lock, let a live VM do its merge phase with the lock
// released, then look everything up again and change the tree under a second lock. Only the UUID
// and name strings cross the gap, since the snapshot pointer dies with the VM_HANDLE it points
// into.
int remove_snapshot(VBM& vbm, const std::string& uuid, const std::string& state, const std::string& key) {
    std::string snap_uuid, snap_name;
    {
        sim::HOME_LOCK lock(vbm.home);
        sim::REGISTRY reg;
        VM_HANDLE vm;
        if (!reload(vbm, reg, uuid, vm)) return 1;
        sim::SNAPSHOT* s = vm.m.snapshot(key);
        if (!s) return snapshot_not_found(vbm, key, 605);
        // Only direct children count. With A -> B -> C, A has one child and can go; once A has
        // both B and D as children, it is refused.
        int children = 0;
        for (const sim::SNAPSHOT& o : vm.m.snapshots)
            if (o.parent == s->uuid) children++;
        if (children > 1)
            return print_com_error(vbm, com_error(format("Snapshot '%s' of the machine '%s' cannot be deleted, because it "
                                                         "has %d child snapshots, which is more than the one snapshot "
                                                         "allowed for deletion",
                                                         s->name.c_str(), vm.m.name.c_str(), children),
                                                  E_INVALID_OBJECT_STATE, "SessionMachine", "IMachine",
                                                  "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 619,
                                                  SNAP_FILE));
        snap_uuid = s->uuid;
        snap_name = s->name;
    }
    if (sim::state_has_process(state)) {
        if (state != "running" && state != "paused")
            return print_com_error(vbm, com_error("Invalid machine state: " + sim::console_state_name(state),
                                                  E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                                                  "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 619,
                                                  SNAP_FILE));
        // The VM shows deletingsnapshotlive(paused) while the snapshot is merged.
        std::string answer = vm_request(vbm, uuid, "delete-phase", snap_uuid, request_timeout(vbm));
        // "gone" means the process ended in the meantime. The deletion then goes on as for a VM
        // that is not running.
        if (answer != "ok" && answer != "gone")
            return print_com_error(vbm, com_error("Failed to delete the snapshot", E_INVALID_VM_STATE, "SessionMachine",
                                                  "IMachine", "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())",
                                                  619, SNAP_FILE));
    }
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    VM_HANDLE vm;
    if (!reload(vbm, reg, uuid, vm)) return 1;
    // The lock was free during the request, so the snapshot may have been deleted by another run.
    // The error still quotes the key the user typed.
    sim::SNAPSHOT* s = vm.m.snapshot("{" + snap_uuid + "}");
    if (!s) return snapshot_not_found(vbm, key, 605);
    // Copied because s points into the vector, and the erase below moves or destroys that element.
    std::string parent = s->parent;
    if (!s->state_file.empty()) sim::remove_file(vm.m.folder() + "/" + s->state_file);
    // Deleting B from A -> B -> C gives C the parent A, and A becomes current if B was. Deleting
    // the root A gives B an empty parent, which makes it the new root where the listings start.
    for (sim::SNAPSHOT& o : vm.m.snapshots)
        if (o.parent == snap_uuid) o.parent = parent;
    if (vm.m.current_snapshot == snap_uuid) vm.m.current_snapshot = parent;
    vm.m.snapshots.erase(std::remove_if(vm.m.snapshots.begin(), vm.m.snapshots.end(),
                                        [&](const sim::SNAPSHOT& o) { return o.uuid == snap_uuid; }),
                         vm.m.snapshots.end());
    sim::save_machine(vm.m);
    vbm.out("Deleting snapshot '" + snap_name + "' (" + snap_uuid + ")\n");
    progress(vbm);
    return 0;
}

// An empty key means the current snapshot. The lock is held throughout, and the state is read
// again here instead of being passed in, so the check for a running VM fits the data that is then
// changed.
int restore(VBM& vbm, const std::string& uuid, const std::string& key) {
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    VM_HANDLE vm;
    if (!reload(vbm, reg, uuid, vm)) return 1;
    if (vm.m.snapshots.empty()) return no_snapshots(vbm);
    sim::RUNTIME rt;
    std::string state = vm_state(vbm, vm, rt);
    // The checks run in a fixed order: no snapshots at all, then an unknown key, then a running
    // VM. A wrong name on a running VM is therefore reported as not found.
    sim::SNAPSHOT* s = key.empty() ? vm.m.snapshot("{" + vm.m.current_snapshot + "}") : vm.m.snapshot(key);
    if (!s) return key.empty() ? no_snapshots(vbm) : snapshot_not_found(vbm, key, 690);
    if (sim::state_has_process(state))
        return print_com_error(vbm, com_error("Cannot delete the current state of the running machine (machine state: " +
                                                  sim::console_state_name(state) + ")",
                                              E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                                              "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 702, SNAP_FILE));
    if (vbm.version.at_least(6, 0, 0)) vbm.out("Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n");
    else vbm.out("Restoring snapshot " + s->uuid + "\n");
    std::string folder = vm.m.folder();
    // The machine's present saved state is given up. Its file goes before the new copy is made:
    // were both names equal, removing it afterwards would delete the copy.
    if (!vm.m.state_file.empty()) sim::remove_file(folder + "/" + vm.m.state_file);
    vm.m.state_file.clear();
    if (!s->state_file.empty()) {
        // The machine gets its own copy, named by the time, so the snapshot's file remains for
        // further restores. The loop turns a time such as 10:20:30 into 10-20-30.
        std::string copy = "Snapshots/" + sim::iso_time(sim::wall_now(), true) + ".sav";
        for (char& c : copy)
            if (c == ':') c = '-';
        if (sim::copy_file(folder + "/" + s->state_file, folder + "/" + copy)) vm.m.state_file = copy;
    }
    // The next take will branch from here. After A -> B, restoring A and taking C gives A two
    // children, and A can then no longer be deleted.
    vm.m.current_snapshot = s->uuid;
    vm.m.last_state_change = sim::iso_time(sim::wall_now(), false);
    sim::save_machine(vm.m);
    // Goes by the machine's state_file, not the snapshot's, so a failed copy ends as "poweroff"
    // and not as "saved" without a file.
    set_offline_state(vbm, uuid, rt, vm.m.state_file.empty() ? "poweroff" : "saved");
    progress(vbm);
    return 0;
}

}  // namespace

int cmd_snapshot(VBM& vbm) {
    std::string name = vbm.arg(1), action = vbm.arg(2);
    if (name.empty() || action.empty()) return syntax_error(vbm, "Not enough parameters");
    std::string uuid, state;
    sim::MACHINE m;
    {
        // This lock covers only the first look at the machine. It must be released before the
        // actions run, because they take the HOME_LOCK themselves. They get the UUID and reload;
        // list works on the copy in m.
        sim::HOME_LOCK lock(vbm.home);
        sim::REGISTRY reg;
        sim::load_registry(vbm.home, reg);
        VM_HANDLE vm;
        if (!open_vm(vbm, reg, name, vm, "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())", 411, SNAP_FILE))
            return 1;
        if (!vm.accessible) return inaccessible(vbm, name);
        uuid = vm.reg.uuid;
        sim::RUNTIME rt;
        state = vm_state(vbm, vm, rt);
        m = vm.m;
    }
    if (action == "take") {
        std::string snap_name = vbm.arg(3), desc;
        if (snap_name.empty()) return syntax_error(vbm, "Missing snapshot name");
        for (size_t i = 4; i < vbm.args.size(); i++) {
            const std::string& a = vbm.args[i];
            // The last description wins. An option that needs a value but stands last on the line
            // fails the bounds test and ends as an unknown option. 14 is the length of
            // "--description=".
            if ((a == "--description" || a == "-description" || a == "--desc") && i + 1 < vbm.args.size()) desc = vbm.args[++i];
            else if (sim::starts_with(a, "--description=")) desc = a.substr(14);
            else if (a == "--live" || a == "--pause") continue;
            else if (a == "--uniquename" && i + 1 < vbm.args.size()) i++;
            else return unknown_option(vbm, a);
        }
        return take(vbm, uuid, state, snap_name, desc);
    }
    if (action == "delete") {
        if (vbm.arg(3).empty()) return syntax_error(vbm, "Missing snapshot name");
        if (vbm.args.size() > 4) return syntax_error(vbm, "Too many arguments");
        return remove_snapshot(vbm, uuid, state, vbm.arg(3));
    }
    // The empty key selects the current snapshot; restore refuses an empty name below, so it
    // cannot slip into this case.
    if (action == "restorecurrent") return restore(vbm, uuid, "");
    if (action == "restore") {
        if (vbm.arg(3).empty()) return syntax_error(vbm, "Missing snapshot name");
        return restore(vbm, uuid, vbm.arg(3));
    }
    if (action == "list") {
        bool mr = false, details = false;
        for (size_t i = 3; i < vbm.args.size(); i++) {
            if (vbm.args[i] == "--machinereadable" || vbm.args[i] == "-m") mr = true;
            else if (vbm.args[i] == "--details" || vbm.args[i] == "-d") details = true;
            else return unknown_option(vbm, vbm.args[i]);
        }
        if (m.snapshots.empty()) return no_snapshots(vbm);
        std::string out;
        // The stale marking affects listings only. take and restore use the machine's real
        // current_snapshot.
        std::string current = listed_current(vbm, m);
        if (mr) list_machine_readable(m, current, "", "", out);
        else list_tree(m, current, "", 0, details, vbm.version, out);
        vbm.out(out);
        return 0;
    }
    // Reached only once the VM was found, so a wrong VM name is reported before a wrong action.
    return syntax_error(vbm, "Invalid parameter '" + action + "'");
}
