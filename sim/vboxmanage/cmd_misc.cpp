// bandwidthctl and sharedfolder.
#include <ctype.h>
#include <stdlib.h>

#include "sim_files.h"
#include "sim_text.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbm_options.h"

using sim::format;

namespace {

// "<n>[k|m|g|K|M|G]": upper case are bytes (binary multiples), lower case bits; no unit means
// megabytes. Returns bytes per second, or -1 when the text is not a limit.
long long parse_limit(const std::string& text) {
    // -1 can mark failure because a valid text has no sign and "0" gives a real limit of 0.
    if (text.empty()) return -1;
    // Counts the leading digits; the rest is the unit. The cast is needed because isdigit() is
    // undefined for negative char values.
    size_t i = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) i++;
    // Text that does not start with a digit ends here, so "-5", "M" and " 10" are all refused.
    if (i == 0) return -1;
    long long n = atoll(text.substr(0, i).c_str());
    // The unit has to match as a whole: "10MB" leaves "MB" and "1.5M" leaves ".5M", and both fall
    // through to -1.
    std::string unit = text.substr(i);
    if (unit.empty() || unit == "M") return n * 1024 * 1024;
    if (unit == "K") return n * 1024;
    if (unit == "G") return n * 1024 * 1024 * 1024;
    // Decimal bits are divided by 8 to get bytes: "100k" is 100000 bits, which gives 12500 bytes
    // per second, while "100K" gives 102400.
    if (unit == "k") return n * 1000 / 8;
    if (unit == "m") return n * 1000000 / 8;
    if (unit == "g") return n * 1000000000 / 8;
    return -1;
}

// Picks the largest unit that divides the value exactly, so nothing is rounded: 1610612736 bytes
// print as "1536 Mbytes/sec" and not as 1.5 Gbytes, and 12500 stays "12500 bytes/sec". The size
// tests keep 0, which every unit divides, down at plain bytes.
std::string limit_text(long long bytes) {
    const long long G = 1024LL * 1024 * 1024, M = 1024LL * 1024, K = 1024;
    if (bytes >= G && bytes % G == 0) return format("%lld Gbytes/sec", bytes / G);
    if (bytes >= M && bytes % M == 0) return format("%lld Mbytes/sec", bytes / M);
    if (bytes >= K && bytes % K == 0) return format("%lld Kbytes/sec", bytes / K);
    return format("%lld bytes/sec", bytes);
}

const char* BW_FILE = "VBoxManageBandwidthControl.cpp";

}  // namespace

// The command line is checked completely before the lock is taken, so a malformed call fails
// without reading the registry. Changes are then made to the loaded machine and written by the one
// save at the end; each error return before it leaves the stored settings as they were.
int cmd_bandwidthctl(VBM& vbm) {
    if (vbm.version.below(4, 2, 0)) return syntax_error(vbm, "Invalid command 'bandwidthctl'");
    std::string vmname = vbm.arg(1), action = vbm.arg(2), group = vbm.arg(3);
    if (vmname.empty() || action.empty()) return syntax_error(vbm, "Too few parameters");
    // "list" is the one action without a group name, which moves the start of its options from
    // argument 4 to 3.
    bool list = action == "list";
    if (!list && action != "add" && action != "set" && action != "remove")
        return syntax_error(vbm, "Invalid parameter '" + action + "'");
    if (!list && group.empty()) return syntax_error(vbm, "Too few parameters");
    std::vector<OPT_ITEM> items;
    // Set by scan_options() when it refuses the line; it is the exit status to hand on.
    int status = 0;
    if (!scan_options(vbm, list ? 3 : 4, {{"--type", true}, {"--limit", true}, {"--machinereadable", false}}, items, status))
        return status;
    std::string type, limit;
    bool mr = false;
    for (const OPT_ITEM& it : items) {
        // An item without a name is a stray word rather than an option, and its text is in the
        // value. When an option is repeated, the last value wins.
        if (it.name.empty()) return syntax_error(vbm, "Invalid parameter '" + it.value + "'");
        if (it.name == "--type") type = it.value;
        else if (it.name == "--limit") limit = it.value;
        else mr = true;
    }
    // -1 means both "not given" and "not readable". The next line removes the second case, so from
    // there on a negative value means that --limit is missing, which add and set both refuse.
    long long bytes = limit.empty() ? -1 : parse_limit(limit);
    if (!limit.empty() && bytes < 0) return argument_error(vbm, "Invalid '--limit' argument '" + limit + "'");

    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, vmname, vm, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 215, BW_FILE)) return 1;
    if (!vm.accessible) return inaccessible(vbm, vmname);
    sim::MACHINE& m = vm.m;
    sim::RUNTIME rt;
    std::string state = vm_state(vbm, vm, rt);
    if (list) {
        std::string o;
        for (size_t i = 0; i < m.bandwidth_groups.size(); i++) {
            const sim::BANDWIDTH_GROUP& g = m.bandwidth_groups[i];
            // The machine-readable form gives the plain byte count, while the other form goes
            // through limit_text(). A limit of "1m" thus appears as 125000 or as "125000
            // bytes/sec".
            if (mr) o += format("name=\"%s\"\ntype=\"%s\"\nmaxBytesPerSec=%lld\n", g.name.c_str(), g.type.c_str(), g.bytes_per_second);
            else o += format("Name: '%s', Type: %s, Limit: %s\n", g.name.c_str(), g.type.c_str(), limit_text(g.bytes_per_second).c_str());
        }
        vbm.out(o);
        return 0;
    }
    // A machine with a process refuses add and remove, but set goes on, so the limit of an
    // existing group can be changed while it runs.
    bool mutable_state = !sim::state_has_process(state);
    if ((action == "add" || action == "remove") && !mutable_state)
        return print_com_error(vbm, com_error(format("The machine is not mutable (state is %s)",
                                                     sim::console_state_name(state).c_str()),
                                              E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                                              action == "add" ? "bwCtrl->CreateBandwidthGroup(name.raw(), enmType, "
                                                                "(LONG64)cMaxBytesPerSec)"
                                                              : "bwCtrl->DeleteBandwidthGroup(name.raw())",
                                              action == "add" ? 144 : 190, BW_FILE));
    // Null when the machine has no such group. Add needs it to be null, the other two actions need
    // it to be found.
    sim::BANDWIDTH_GROUP* g = m.bandwidth_group(group);
    if (action == "add") {
        // A missing --type arrives here as an empty text and is refused by the same test.
        if (type != "disk" && type != "network") return argument_error(vbm, "Invalid bandwidth group type '" + type + "'");
        if (bytes < 0) return syntax_error(vbm, "Limit not specified");
        if (g)
            return print_com_error(vbm, com_error("Bandwidth group named '" + group + "' already exists", E_OBJECT_IN_USE,
                                                  "BandwidthControl", "IBandwidthControl",
                                                  "bwCtrl->CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)",
                                                  144, BW_FILE));
        // The command line takes the type in lower case, while the stored form, which list prints,
        // is capitalised.
        m.bandwidth_groups.push_back({group, type == "disk" ? "Disk" : "Network", bytes});
    } else {
        if (!g)
            return print_com_error(vbm, com_error("Could not find a bandwidth group named '" + group + "'", E_OBJECT_NOT_FOUND,
                                                  "BandwidthControl", "IBandwidthControl",
                                                  "bwCtrl->GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 166, BW_FILE));
        if (action == "set") {
            if (bytes < 0) return syntax_error(vbm, "Limit not specified");
            g->bytes_per_second = bytes;
        } else {
            // No network adapter may still name the group when it goes, since adapters refer to
            // groups by name. To release one, modifyvm sets its group to "none".
            for (const sim::NIC& n : m.nics)
                if (n.bandwidth_group == group)
                    return print_com_error(vbm, com_error("The bandwidth group '" + group + "' is currently in use",
                                                          E_OBJECT_IN_USE, "BandwidthControl", "IBandwidthControl",
                                                          "bwCtrl->DeleteBandwidthGroup(name.raw())", 190, BW_FILE));
            // Compares with the name and not through g, because the erase invalidates pointers
            // into the vector. Add refuses duplicate names, so one entry at most is expected to
            // match.
            for (size_t i = 0; i < m.bandwidth_groups.size(); i++)
                if (m.bandwidth_groups[i].name == group) m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(i));
        }
    }
    sim::save_machine(m);
    return 0;
}

int cmd_sharedfolder(VBM& vbm) {
    std::string action = vbm.arg(1), vmname = vbm.arg(2);
    if (action != "add" && action != "remove") return syntax_error(vbm, "Invalid parameter '" + action + "'");
    // A leading dash means that the machine name was left out and an option stands in its place,
    // as in "sharedfolder add --name x".
    if (vmname.empty() || vmname[0] == '-') return syntax_error(vbm, "Not enough parameters");
    std::vector<OPT_ITEM> items;
    int status = 0;
    // The accepted options depend on the action: with remove, the host path and mount options are
    // not in the list given to the scan.
    std::vector<OPT_DEF> defs = {{"--name", true}, {"-name", true}, {"--transient", false}};
    if (action == "add") {
        for (OPT_DEF s : std::vector<OPT_DEF>{{"--hostpath", true}, {"-hostpath", true}, {"--readonly", false},
                                                {"--automount", false}, {"--auto-mount-point", true}})
            defs.push_back(s);
    }
    if (!scan_options(vbm, 3, defs, items, status)) return status;
    std::string name, host;
    bool transient = false, readonly = false, automount = false;
    for (const OPT_ITEM& it : items) {
        // As in bandwidthctl, an empty name marks a stray word.
        if (it.name.empty()) return syntax_error(vbm, "Invalid parameter '" + it.value + "'");
        if (it.name == "--name" || it.name == "-name") name = it.value;
        else if (it.name == "--hostpath" || it.name == "-hostpath") host = it.value;
        else if (it.name == "--transient") transient = true;
        else if (it.name == "--readonly") readonly = true;
        else if (it.name == "--automount") automount = true;
    }
    // The host path is required for add alone. This test also guarantees that host[0] below reads
    // a real character.
    if (name.empty() || (action == "add" && host.empty())) return syntax_error(vbm, "Not enough parameters");

    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, vmname, vm, "FindMachine(Bstr(pszVMName).raw(), machine.asOutParam())", 1174,
                 "VBoxManageMisc.cpp"))
        return 1;
    if (!vm.accessible) return inaccessible(vbm, vmname);
    sim::RUNTIME rt;
    // A machine with a process is treated as locked for writing, so the call gets past this point
    // only with --transient.
    if (sim::state_has_process(vm_state(vbm, vm, rt)) && !transient)
        return session_locked(vbm, vm.m.name, false, "LockMachine(a->session, LockType_Write)", 1230, "VBoxManageMisc.cpp");
    sim::MACHINE& m = vm.m;
    std::string create = "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, "
                         "Bstr(pszAutoMountPoint).raw())";
    if (action == "add") {
        // The checks run from the form of the path to its existence and then to the name, so a
        // relative path gets the "not absolute" error even if it exists below the current
        // directory.
        if (host[0] != '/')
            return print_com_error(vbm, com_error("Shared folder path '" + host + "' is not absolute", E_INVALID_ARG,
                                                  "SharedFolder", "ISharedFolder", create, 1236, "VBoxManageMisc.cpp"));
        if (!sim::is_directory(host))
            return print_com_error(vbm, com_error("Shared folder path '" + host + "' does not exist on the host",
                                                  E_INVALID_ARG, "SharedFolder", "ISharedFolder", create, 1236,
                                                  "VBoxManageMisc.cpp"));
        // Keeps folder names unique within the machine, which the lookup and the removal by name
        // depend on.
        if (m.shared_folder(name))
            return print_com_error(vbm, com_error("Shared folder named '" + name + "' already exists", E_OBJECT_IN_USE,
                                                  "SessionMachine", "IMachine", create, 1236, "VBoxManageMisc.cpp"));
        sim::SHARED_FOLDER f;
        f.name = name;
        f.host_path = host;
        // Folders are writable unless --readonly was given, so the option is stored inverted.
        f.writable = !readonly;
        f.automount = automount;
        m.shared_folders.push_back(f);
    } else {
        // Removing an unknown name is an error and not a silent success; the settings are then not
        // written.
        if (!m.shared_folder(name))
            return print_com_error(vbm, com_error("Could not find a shared folder named '" + name + "'.", E_OBJECT_NOT_FOUND,
                                                  "SessionMachine", "IMachine", "RemoveSharedFolder(Bstr(name).raw())", 1296,
                                                  "VBoxManageMisc.cpp"));
        for (size_t i = 0; i < m.shared_folders.size(); i++)
            if (m.shared_folders[i].name == name) m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
    }
    sim::save_machine(m);
    return 0;
}
