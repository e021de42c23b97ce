// showvminfo: the machine-readable listing (key=value lines) and the human-readable one.
#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbox_home.h"

using sim::format;
using sim::quote_value;

namespace {

// Collects the machine-readable listing as one growing string. machine_readable passes the same
// object to storage and network by reference, so the order of lines in the output is simply the
// order of the calls.
struct LISTING {
    bool mr = true;
    std::string text;
    // The value goes through quote_value but the key is written raw. Where the key itself must be
    // quoted, as for storage slots, callers append to text directly.
    void str(const std::string& key, const std::string& value) { text += key + "=" + quote_value(value) + "\n"; }
    // For values printed bare, such as memory=1024. Choosing between str and num fixes whether a
    // reader of the listing sees quotes, so moving a key from one to the other changes the output
    // format.
    void num(const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; }
};

// The time comes from the first source that has one: a positive rt.since, then the stored
// last_state_change, then the present moment. In that last case two runs in a row can print
// different times for an unchanged VM.
std::string state_time(const sim::RUNTIME& rt, const sim::MACHINE& m) {
    if (rt.since > 0) return sim::iso_time(rt.since, false);
    return m.last_state_change.empty() ? sim::iso_time(sim::wall_now(), false) : m.last_state_change;
}

// Works in two passes, so the numbered descriptions of the controllers all come before the first
// slot line.
void storage(LISTING& l, const sim::MACHINE& m) {
    for (size_t i = 0; i < m.controllers.size(); i++) {
        const sim::CONTROLLER& c = m.controllers[i];
        std::string n = format("%zu", i);
        l.str("storagecontrollername" + n, c.name);
        l.str("storagecontrollertype" + n, c.type);
        l.str("storagecontrollerinstance" + n, "0");
        // This is the limit of the bus type, while the port count on the next line is what the VM
        // has configured. A SATA controller with 2 ports gives 30 here and 2 there; a bus not
        // named here gets 16.
        l.str("storagecontrollermaxportcount" + n, format("%d", c.bus == "SATA" ? 30 : c.bus == "IDE" ? 2 : c.bus == "Floppy" ? 1 : 16));
        l.str("storagecontrollerportcount" + n, format("%d", c.ports));
        l.str("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
    }
    for (const sim::CONTROLLER& c : m.controllers) {
        // IDE and Floppy carry two devices per port, so an IDE controller with 2 ports yields four
        // slots: 0-0, 0-1, 1-0 and 1-1. Other buses yield one slot per port.
        int devices = c.bus == "IDE" || c.bus == "Floppy" ? 2 : 1;
        // Walks the slots rather than the attachments, so that empty slots get a line too. An
        // attachment outside the port and device ranges is not printed here.
        for (int p = 0; p < c.ports; p++) {
            for (int d = 0; d < devices; d++) {
                const sim::ATTACHMENT* a = nullptr;
                // Attachments refer to their controller by name, not by index. The scan does not
                // stop at a match, so if two entries claim the same slot the later one is shown.
                for (const sim::ATTACHMENT& x : m.attachments)
                    if (x.controller == c.name && x.port == p && x.device == d) a = &x;
                std::string key = format("%s-%d-%d", c.name.c_str(), p, d);
                // "none" means that no device sits in the slot; a drive without a medium is
                // reported further down as "emptydrive".
                if (!a) {
                    l.text += quote_value(key) + "=\"none\"\n";
                    continue;
                }
                l.text += quote_value(key) + "=" + quote_value(a->location.empty() ? "emptydrive" : a->location) + "\n";
                if (!a->medium_uuid.empty())
                    l.text += quote_value(format("%s-ImageUUID-%d-%d", c.name.c_str(), p, d)) + "=" + quote_value(a->medium_uuid) + "\n";
                if (a->type == "DVD") l.text += quote_value(format("%s-IsEjected", c.name.c_str())) + "=\"off\"\n";
            }
        }
    }
}

// Adapters are numbered from 1 in the keys although the vector counts from 0, so m.nics[0] becomes
// nic1. A disabled adapter gets its single "none" line and nothing else.
void network(LISTING& l, const sim::MACHINE& m, const sim::RUNTIME& rt, bool running) {
    for (size_t i = 0; i < m.nics.size(); i++) {
        const sim::NIC& n = m.nics[i];
        std::string s = format("%zu", i + 1);
        if (n.attachment == "none") {
            l.str("nic" + s, "none");
            continue;
        }
        if (n.attachment == "nat") l.str("natnet" + s, "nat");
        l.str("macaddress" + s, n.mac);
        // While the VM has a process, the first adapter's cable state is taken from the runtime
        // data, so a change made to the live VM shows up. The other adapters, and a VM without a
        // process, use the stored setting.
        bool cable = i == 0 && running ? rt.cable : n.cable;
        l.str("cableconnected" + s, cable ? "on" : "off");
        l.str("nic" + s, n.attachment);
        l.str("nictype" + s, n.adapter);
        l.str("nicspeed" + s, format("%d", n.speed));
        if (n.attachment == "nat") {
            l.str("mtu", "0");
            l.str("sockSnd", "64");
            l.str("sockRcv", "64");
            l.str("tcpWndSnd", "64");
            l.str("tcpWndRcv", "64");
            // The rule number restarts at 0 for each NAT adapter and is part of the key, as in
            // Forwarding(0)=. The rule text is quoted as one value, whatever it contains.
            for (size_t r = 0; r < n.rules.size(); r++) l.text += format("Forwarding(%zu)=", r) + quote_value(n.rules[r]) + "\n";
        }
    }
}

// Builds the entire listing in memory and hands it to vbm.out once at the end. Keys that depend on
// the version are gated one by one with at_least and below, so a new key belongs at its place in
// this sequence with its own gate.
void machine_readable(VBM& vbm, const VM_HANDLE& vm, const sim::RUNTIME& rt, const std::string& state) {
    const sim::MACHINE& m = vm.m;
    const sim::VBOX_VERSION& v = vbm.version;
    LISTING l;
    // Set for any state that has a VM process, which is wider than the state named "running". It
    // decides below whether live values or stored settings are printed.
    bool running = sim::state_has_process(state);
    l.str("name", m.name);
    // In 7.0 this line has a colon and no equals sign, so it bypasses str; from 7.1 on it is an
    // ordinary quoted key. Versions before 7.0 print neither form.
    if (v.at_least(7, 0, 0) && v.below(7, 1, 0)) l.text += "Encryption:     disabled\n";
    if (v.at_least(7, 1, 0)) l.str("encryption", "disabled");
    l.str("groups", "/");
    l.str("ostype", sim::os_description(m.os_type));
    if (!m.description.empty()) l.str("description", m.description);
    l.str("UUID", m.uuid);
    l.str("CfgFile", m.settings_file);
    l.str("SnapFldr", m.folder() + "/Snapshots");
    l.str("LogFldr", m.folder() + "/Logs");
    l.str("hardwareuuid", m.uuid);
    if (v.at_least(7, 1, 0)) l.str("platformArchitecture", "x86");
    l.num("memory", m.setting("memory"));
    l.str("pagefusion", m.setting("pagefusion"));
    l.num("vram", m.setting("vram"));
    // The cap can differ between the live VM and its settings, so the runtime value wins as long
    // as there is a process.
    l.num("cpuexecutioncap", running ? format("%d", rt.cpu_cap) : m.setting("cpuexecutioncap"));
    l.str("hpet", m.setting("hpet"));
    if (v.at_least(6, 0, 0)) l.str("cpu-profile", "host");
    l.str("chipset", m.setting("chipset"));
    l.str("firmware", m.setting("firmware"));
    l.num("cpus", m.setting("cpus"));
    l.str("pae", m.setting("pae"));
    l.str("longmode", m.setting("longmode"));
    l.num("cpuid-portability-level", "0");
    l.str("bootmenu", "messageandmenu");
    for (int b = 1; b <= 4; b++) l.str(format("boot%d", b), m.setting(format("boot%d", b)));
    l.str("acpi", m.setting("acpi"));
    l.str("ioapic", m.setting("ioapic"));
    l.num("biossystemtimeoffset", "0");
    l.str("rtcuseutc", m.setting("rtcuseutc"));
    l.str("hwvirtex", m.setting("hwvirtex"));
    l.str("nestedpaging", m.setting("nestedpaging"));
    l.str("largepages", m.setting("largepages"));
    l.str("vtxvpid", m.setting("vtxvpid"));
    l.str("vtxux", m.setting("vtxux"));
    if (v.at_least(5, 0, 0)) l.str("paravirtprovider", "default");
    if (v.at_least(6, 0, 0)) l.str("effparavirtprovider", "kvm");
    l.str("VMState", state);
    l.str("VMStateChangeTime", state_time(rt, m));
    // state_file is stored relative to the machine folder, hence the prefix. The key needs both
    // the saved state and a recorded file name.
    if (state == "saved" && !m.state_file.empty()) l.str("VMStateFile", m.folder() + "/" + m.state_file);
    if (v.at_least(6, 1, 0)) l.str("graphicscontroller", v.at_least(6, 1, 0) ? "vmsvga" : "vboxvga");
    l.num("monitorcount", "1");
    l.str("accelerate3d", "off");
    l.str("accelerate2dvideo", "off");
    l.str("teleporterenabled", "off");
    l.num("teleporterport", "0");
    l.str("teleporteraddress", "");
    l.str("teleporterpassword", "");
    l.str("tracing-enabled", "off");
    l.str("tracing-allow-vm-access", "off");
    l.str("tracing-config", "");
    l.str("autostart-enabled", "off");
    l.num("autostart-delay", "0");
    l.str("defaultfrontend", "");
    if (v.at_least(6, 1, 0)) l.str("vmprocpriority", "default");
    storage(l, m);
    network(l, m, rt, running);
    l.str("hidpointing", "ps2mouse");
    l.str("hidkeyboard", "ps2kbd");
    // Versions from 5.0 on list four serial ports, older ones two.
    for (int u = 1; u <= (v.at_least(5, 0, 0) ? 4 : 2); u++) l.str(format("uart%d", u), m.setting(format("uart%d", u)));
    l.str("lpt1", m.setting("lpt1"));
    l.str("lpt2", m.setting("lpt2"));
    l.str("audio", m.setting("audio"));
    l.str("clipboard", m.setting("clipboard"));
    l.str("draganddrop", m.setting("draganddrop"));
    if (running) {
        l.str("SessionName", rt.session);
        // The value mixes quoted and unquoted parts, which neither str nor num can produce, so the
        // line is appended as it stands.
        l.text += "VideoMode=\"720,400,0\"@0,0 1\n";
    }
    l.str("vrde", m.setting("vrde"));
    // The detail keys appear just when the server is switched on. vrdeport is the port in use and
    // is -1 without a process, whereas vrdeports repeats the configured setting either way.
    if (m.setting("vrde") == "on") {
        l.num("vrdeport", running ? m.setting("vrdeport") : "-1");
        l.str("vrdeports", m.setting("vrdeport"));
        l.str("vrdeaddress", m.setting("vrdeaddress"));
        l.str("vrdeauthtype", m.setting("vrdeauthtype"));
        l.str("vrdemulticon", "off");
        l.str("vrdereusecon", "off");
        l.str("vrdevideochannel", "off");
    }
    l.str("usb", m.setting("usb"));
    l.str("ehci", "off");
    l.str("xhci", "off");
    for (size_t f = 0; f < m.shared_folders.size(); f++) {
        l.str(format("SharedFolderNameMachineMapping%zu", f + 1), m.shared_folders[f].name);
        l.str(format("SharedFolderPathMachineMapping%zu", f + 1), m.shared_folders[f].host_path);
    }
    if (running) {
        l.str("VRDEActiveConnection", "off");
        // Written directly because num would put a single equals sign after the key.
        l.text += "VRDEClients==0\n";
        l.num("GuestMemoryBalloon", "0");
    }
    std::string current_node;
    for (size_t s = 0; s < m.snapshots.size(); s++) {
        // Each snapshot's key holds the path of child indexes from the root ("-1-1").
        std::string path;
        const sim::SNAPSHOT* cur = &m.snapshots[s];
        // Climbs from the snapshot to its root and finds the position among its siblings at each
        // step. If root R has children A and B, and B has child C, then C gives "-1", B puts "-2"
        // in front, and the key becomes SnapshotName-2-1. A root keeps an empty path. The climb
        // relies on the parent links forming no cycle.
        while (!cur->parent.empty()) {
            int index = 0, k = 0;
            const sim::SNAPSHOT* parent = nullptr;
            for (const sim::SNAPSHOT& o : m.snapshots) {
                // Siblings share the same parent value and are counted from 1 in stored order.
                // Comparing addresses picks out cur itself, which works because cur points into
                // this same vector. The same pass also finds the parent entry.
                if (o.parent == cur->parent) {
                    k++;
                    if (&o == cur) index = k;
                }
                if (o.uuid == cur->parent) parent = &o;
            }
            // The climb goes from leaf to root, so each new index has to be put in front of those
            // already found.
            path = format("-%d", index) + path;
            // A parent UUID that matches no snapshot ends the climb, and the path keeps the
            // indexes gathered so far.
            if (!parent) break;
            cur = parent;
        }
        l.str("SnapshotName" + path, m.snapshots[s].name);
        l.str("SnapshotUUID" + path, m.snapshots[s].uuid);
        if (!m.snapshots[s].description.empty()) l.str("SnapshotDescription" + path, m.snapshots[s].description);
        // The node value is the key of the matching name line, so a reader can look the snapshot
        // up by it. With no current snapshot, none of the three keys is printed.
        if (m.snapshots[s].uuid == m.current_snapshot) {
            l.str("CurrentSnapshotName", m.snapshots[s].name);
            l.str("CurrentSnapshotUUID", m.snapshots[s].uuid);
            l.str("CurrentSnapshotNode", "SnapshotName" + path);
        }
    }
    vbm.out(l.text);
}

// Translates the states whose readable form differs from the internal name; others, such as
// "running" or "saved", pass through unchanged.
std::string human_state(const std::string& state) {
    if (state == "poweroff") return "powered off";
    if (state == "gurumeditation") return "guru meditation";
    if (state == "deletingsnapshotlive") return "deleting snapshot live";
    if (state == "deletingsnapshotlivepaused") return "deleting snapshot live paused";
    if (state == "livesnapshotting") return "live snapshotting";
    if (state == "onlinesnapshotting") return "online snapshotting";
    return state;
}

// Prints the stored settings even for a live VM: the CPU cap and cable state come from the
// machine, and rt matters just for the time of the last state change.
void human(VBM& vbm, const VM_HANDLE& vm, const sim::RUNTIME& rt, const std::string& state) {
    const sim::MACHINE& m = vm.m;
    std::string o;
    // Pads label and colon to 29 columns: "Name:" has 5 characters and gets 24 spaces. A label
    // that reaches 29 still gets one space, and an empty value leaves no trailing blanks.
    auto row = [&](const std::string& label, const std::string& value) {
        std::string l = label + ":";
        o += l + (value.empty() ? std::string() : std::string(l.size() < 29 ? 29 - l.size() : 1, ' ') + value) + "\n";
    };
    row("Name", m.name);
    row("Groups", "/");
    row("Guest OS", sim::os_description(m.os_type));
    row("UUID", m.uuid);
    row("Config file", m.settings_file);
    row("Snapshot folder", m.folder() + "/Snapshots");
    row("Log folder", m.folder() + "/Logs");
    row("Hardware UUID", m.uuid);
    row("Memory size", m.setting("memory") + "MB");
    row("VRAM size", m.setting("vram") + "MB");
    row("CPU exec cap", m.setting("cpuexecutioncap") + "%");
    row("Number of CPUs", m.setting("cpus"));
    for (int b = 1; b <= 4; b++) row(format("Boot Device %d", b), m.setting(format("boot%d", b)));
    // Anything other than "on", an empty setting included, is shown as disabled. The next two rows
    // follow the same rule.
    row("ACPI", m.setting("acpi") == "on" ? "enabled" : "disabled");
    row("IOAPIC", m.setting("ioapic") == "on" ? "enabled" : "disabled");
    row("Hardware Virtualization", m.setting("hwvirtex") == "on" ? "enabled" : "disabled");
    row("State", human_state(state) + " (since " + state_time(rt, m) + ")");
    o += "Storage Controllers:\n";
    for (size_t i = 0; i < m.controllers.size(); i++) {
        const sim::CONTROLLER& c = m.controllers[i];
        o += format("#%zu: '%s', Type: %s, Instance: 0, Ports: %d, %s\n", i, c.name.c_str(), c.type.c_str(), c.ports,
                    c.bootable ? "Bootable" : "Not bootable");
        // Goes through the attachments instead of the slots, so free slots are not mentioned here.
        // Entries follow the stored order, not port order.
        for (const sim::ATTACHMENT& a : m.attachments) {
            if (a.controller != c.name) continue;
            o += format("  Port %d, Unit %d: UUID: %s\n    Location: \"%s\"\n", a.port, a.device, a.medium_uuid.c_str(),
                        a.location.c_str());
        }
    }
    for (size_t i = 0; i < m.nics.size(); i++) {
        const sim::NIC& n = m.nics[i];
        if (n.attachment == "none") {
            row(format("NIC %zu", i + 1), "disabled");
            continue;
        }
        row(format("NIC %zu", i + 1), format("MAC: %s, Attachment: %s, Cable connected: %s, Type: %s", n.mac.c_str(),
                                             n.attachment == "nat" ? "NAT" : n.attachment.c_str(), n.cable ? "on" : "off",
                                             n.adapter.c_str()));
    }
    o += "Shared folders:";
    if (m.shared_folders.empty()) o += "<none>\n";
    else {
        o += "\n\n";
        for (const sim::SHARED_FOLDER& f : m.shared_folders)
            o += "Name: '" + f.name + "', Host path: '" + f.host_path + "' (machine mapping), writable\n";
    }
    if (!m.snapshots.empty()) {
        o += "Snapshots:\n\n";
        // A flat list in stored order that does not show the tree; the asterisk marks the current
        // snapshot.
        for (const sim::SNAPSHOT& s : m.snapshots)
            o += "   Name: " + s.name + " (UUID: " + s.uuid + ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n";
    }
    o += "Description:\n" + m.description + "\n";
    vbm.out(o + "\n");
}

}  // namespace

// Checks the arguments before taking the lock, then loads the registry, opens the VM and passes
// the same state to one of the two printers.
int cmd_showvminfo(VBM& vbm) {
    std::string name;
    bool mr = false;
    // Starts at 1 to skip the command name. The first unusable argument ends the command,
    // --details is accepted without effect, and a second name is an error.
    for (size_t i = 1; i < vbm.args.size(); i++) {
        const std::string& a = vbm.args[i];
        if (a == "--machinereadable" || a == "-machinereadable") mr = true;
        else if (a == "--details" || a == "-details") continue;
        else if (a == "--log") return syntax_error(vbm, "Option --log is not supported by this installation");
        else if (!a.empty() && a[0] == '-') return unknown_option(vbm, a);
        else if (name.empty()) name = a;
        else return syntax_error(vbm, "Invalid parameter '" + a + "'");
    }
    if (name.empty()) return syntax_error(vbm, "VM name or UUID required");
    // Held until the function returns, so the registry, the machine and its state are read and
    // printed under one lock.
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, name, vm, "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())",
                 vbm.version.at_least(5, 0, 0) ? 2834 : 2158, "VBoxManageInfo.cpp"))
        return 1;
    // The human form fails for such a VM, but the machine-readable form prints a short listing and
    // returns 0. The UUID and settings path come from the registry entry, which is there even when
    // the machine could not be loaded.
    if (!vm.accessible) {
        if (!mr) return inaccessible(vbm, name);
        vbm.out("name=\"<inaccessible>\"\nUUID=\"" + vm.reg.uuid + "\"\nCfgFile=\"" + vm.reg.settings +
                "\"\ninaccessible=\"on\"\nAccessError=" + quote_value(vm.access_error) + "\n");
        return 0;
    }
    sim::RUNTIME rt;
    // Has to run before either printer, because it fills rt as well as returning the state name.
    std::string state = vm_state(vbm, vm, rt);
    if (mr) machine_readable(vbm, vm, rt, state);
    else human(vbm, vm, rt, state);
    return 0;
}
