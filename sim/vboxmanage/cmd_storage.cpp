// Storage: storagectl, storageattach, closemedium.
#include <stdlib.h>

#include "sim_files.h"
#include "sim_text.h"
#include "sim_uuid.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbm_options.h"
#include "vbox_home.h"

using sim::format;

namespace {

// One row per storage bus: how it is named on the command line and in the settings, which
// controller models it accepts, how many ports it has and which release introduced it. The storage
// commands read their rules from here instead of testing for each bus by name, apart from a few
// special cases.
struct BUS {
    const char* add;      // the --add word
    const char* bus;      // as stored and shown
    const char* types;    // controller models, '|' separated; the first is the default
    // ports is the count a new controller starts with, and max_ports is the upper limit for a port
    // count change. Where the two are equal the count is fixed, with SATA as the one exception in
    // cmd_storagectl.
    int ports, max_ports;
    int from;             // first release (major*10000 + minor*100)
};

// The order of the rows matters at the top: bus_of falls back to the first one. In the types
// column, order decides which model a new controller gets.
const BUS buses[] = {
    {"ide", "IDE", "PIIX4|PIIX3|ICH6", 2, 2, 0},         {"sata", "SATA", "IntelAhci", 30, 30, 0},
    {"scsi", "SCSI", "LSILogic|BusLogic", 16, 16, 0},    {"sas", "SAS", "LSILogicSAS", 8, 255, 0},
    {"floppy", "Floppy", "I82078", 1, 1, 0},             {"usb", "USB", "USB", 8, 8, 50000},
    {"pcie", "PCIe", "NVMe", 1, 255, 50100},             {"virtio", "VirtioSCSI", "VirtIO", 1, 256, 60100},
};

// Looks up the --add word without regard to case, and treats a bus newer than the configured
// release as unknown. For example, release 6.0 gives 60000, which is below the 60100 of virtio, so
// the word is refused just like a misspelt one. Returns null in both cases.
const BUS* find_bus(const VBM& vbm, const std::string& word) {
    int vn = vbm.version.major * 10000 + vbm.version.minor * 100;
    for (const BUS& b : buses)
        if (sim::iequals(word, b.add) && vn >= b.from) return &b;
    return nullptr;
}

// Finds the row for a controller that already exists, by exact match on the stored bus name and
// without a release check. An unknown name yields the IDE row, so callers can use the result
// without testing for null.
const BUS* bus_of(const sim::CONTROLLER& c) {
    for (const BUS& b : buses)
        if (c.bus == b.bus) return &b;
    return &buses[0];
}

// Returns the model in the spelling of the table, so "piix3" is stored as "PIIX3". An empty result
// means that this bus does not offer the model.
std::string model_name(const BUS& b, const std::string& word) {
    for (const std::string& t : sim::split(b.types, '|'))
        if (sim::iequals(t, word)) return t;
    return "";
}

// Translates the type stored in an attachment to the word the media registry is searched with.
// Whatever is neither a hard disk nor a DVD counts as a floppy.
std::string medium_type(const std::string& attachment_type) {
    return attachment_type == "HardDisk" ? "hdd" : attachment_type == "DVD" ? "dvd" : "floppy";
}

// Drops the machine's back-reference from the medium of `a` when no other slot holds it.
void release(sim::REGISTRY& reg, const sim::MACHINE& m, const sim::ATTACHMENT& a) {
    // An empty drive has no medium, so there is no reference to drop.
    if (a.medium_uuid.empty()) return;
    // The slot being released must still be in m.attachments here, because it counts as one use
    // itself. A count of 1 therefore means it is the last holder, and 2 or more means the machine
    // still needs the reference.
    int uses = 0;
    for (const sim::ATTACHMENT& x : m.attachments)
        if (x.medium_uuid == a.medium_uuid) uses++;
    if (uses > 1) return;
    if (sim::REG_MEDIUM* md = reg.medium(a.medium_uuid)) reg.drop_reference(*md, m.uuid);
}

// Shared by the removal and the change path of cmd_storagectl. The caller passes the text of the
// API call that failed, as that is the part of the message that differs between them.
int not_found_controller(VBM& vbm, const std::string& ctl, const std::string& context) {
    COM_ERROR e = com_error("Could not find a storage controller named '" + ctl + "'", E_OBJECT_NOT_FOUND,
                            "SessionMachine", "IMachine", context, 1132, "VBoxManageStorageController.cpp");
    e.after.push_back("Couldn't find the controller with the name: '" + ctl + "'");
    return print_com_error(vbm, e);
}

}  // namespace

// Adds, changes or removes one controller of a machine. The arguments are checked first, before
// the lock is taken and the registry loaded. The edits are then made in memory, and both the
// machine and the registry are saved at the end.
int cmd_storagectl(VBM& vbm) {
    std::string vmname = vbm.arg(1);
    if (vmname.empty() || vmname[0] == '-') return syntax_error(vbm, "Too few parameters");
    std::vector<OPT_DEF> defs = {{"--name", true}, {"--add", true}, {"--controller", true}, {"--hostiocache", true},
                                   {"--bootable", true}, {"--rename", true}, {"--remove", false}};
    // --sataportcount became --portcount in 4.3.
    defs.push_back({vbm.version.at_least(4, 3, 0) ? "--portcount" : "--sataportcount", true});
    std::vector<OPT_ITEM> items;
    int status = 0;
    if (!scan_options(vbm, 2, defs, items, status)) return status;
    std::string ctl, add, model, hostio, bootable, ports, rename;
    bool remove = false;
    for (const OPT_ITEM& it : items) {
        // An item without a name is a bare word that belongs to no option, and this command takes
        // none after the VM name.
        if (it.name.empty()) return syntax_error(vbm, "Invalid parameter '" + it.value + "'");
        if (it.name == "--name") ctl = it.value;
        else if (it.name == "--add") add = it.value;
        else if (it.name == "--controller") model = it.value;
        else if (it.name == "--hostiocache") hostio = it.value;
        else if (it.name == "--bootable") bootable = it.value;
        else if (it.name == "--rename") rename = it.value;
        else if (it.name == "--remove") remove = true;
        else ports = it.value;
    }
    if (ctl.empty()) return syntax_error(vbm, "Storage controller name not specified");
    // An empty string means the option was not given, so the setting is left as it is further
    // down.
    for (const std::string* v : {&hostio, &bootable})
        if (!v->empty() && *v != "on" && *v != "off") return argument_error(vbm, "Invalid argument '" + *v + "'");
    long long port_count = 0;
    if (!ports.empty() && !sim::parse_long(ports, port_count)) return argument_error(vbm, "Invalid port count '" + ports + "'");

    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, vmname, vm, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 1034,
                 "VBoxManageStorageController.cpp"))
        return 1;
    if (!vm.accessible) return inaccessible(vbm, vmname);
    sim::RUNTIME rt;
    // Controllers can't be changed while the VM has a process, whichever option was given. This
    // differs from cmd_storageattach, which refuses only hard disk changes.
    if (sim::state_has_process(vm_state(vbm, vm, rt)))
        return session_locked(vbm, vm.m.name, false, "LockMachine(a->session, LockType_Write)", 1050,
                              "VBoxManageStorageController.cpp");
    sim::MACHINE& m = vm.m;
    // --remove wins over the other options: with it, --add, --rename and the settings are ignored.
    if (remove) {
        sim::CONTROLLER* c = m.controller(ctl);
        if (!c) return not_found_controller(vbm, ctl, "RemoveStorageController(Bstr(pszCtl).raw())");
        // Removing a controller detaches what is attached to it.
        std::vector<sim::ATTACHMENT> kept;
        for (const sim::ATTACHMENT& a : m.attachments) {
            if (a.controller == ctl) release(reg, m, a);
        }
        for (const sim::ATTACHMENT& a : m.attachments)
            if (a.controller != ctl) kept.push_back(a);
        m.attachments = kept;
        for (size_t i = 0; i < m.controllers.size(); i++)
            if (m.controllers[i].name == ctl) m.controllers.erase(m.controllers.begin() + static_cast<long>(i));
    } else {
        // Adding does not end the command. The new controller runs through the same steps as an
        // existing one below, so a single call can add it and also set its model, cache and port
        // count.
        if (!add.empty()) {
            const BUS* b = find_bus(vbm, add);
            if (!b) return argument_error(vbm, "Invalid --add argument '" + add + "'");
            if (m.controller(ctl))
                return print_com_error(vbm, com_error("Storage controller named '" + ctl + "' already exists",
                                                      E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                                      "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" +
                                                          std::string(b->bus) + ", ctl.asOutParam())",
                                                      1084, "VBoxManageStorageController.cpp"));
            sim::CONTROLLER c;
            c.name = ctl;
            c.bus = b->bus;
            // The first model in the list is the default, so a new IDE controller is a PIIX4 until
            // --controller says otherwise.
            c.type = sim::split(b->types, '|')[0];
            c.ports = b->ports;
            // The host I/O cache starts off for SATA, SAS and PCIe and on for the other buses. An
            // explicit --hostiocache below overrides it.
            c.host_io_cache = c.bus != "SATA" && c.bus != "SAS" && c.bus != "PCIe";
            m.controllers.push_back(c);
        }
        // Look the controller up only after the add step: push_back may move the elements of the
        // vector, which would leave an earlier pointer dangling. Without --add, this is also where
        // an unknown name is caught.
        sim::CONTROLLER* c = m.controller(ctl);
        if (!c) return not_found_controller(vbm, ctl, "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())");
        const BUS* b = bus_of(*c);
        if (!model.empty()) {
            // The model is checked against the bus of this controller, so "LSILogic" is valid on
            // SCSI but refused on IDE.
            std::string t = model_name(*b, model);
            if (t.empty()) return argument_error(vbm, "Invalid --type argument '" + model + "'");
            c->type = t;
        }
        if (!hostio.empty()) c->host_io_cache = hostio == "on";
        if (!bootable.empty()) c->bootable = bootable == "on";
        if (!ports.empty()) {
            // SATA takes 1 to 30 ports (30 by default); the other equal pairs are fixed counts.
            bool fixed = b->ports == b->max_ports && std::string(b->bus) != "SATA";
            // With a fixed count only that number passes: IDE has 2 and 2, so both 1 and 3 fail
            // and the message shows the range [2, 2]. SAS has 8 and 255, so anything from 1 to 255
            // is accepted.
            if (port_count < 1 || port_count > b->max_ports || (fixed && port_count != b->ports))
                return print_com_error(vbm, com_error(format("Invalid port count: %lld (must be in range [%d, %d])",
                                                             port_count, fixed ? b->ports : 1, b->max_ports),
                                                      E_INVALID_ARG, "StorageController", "IStorageController",
                                                      "COMSETTER(PortCount)(portcount)", 1177,
                                                      "VBoxManageStorageController.cpp"));
            // The range check above keeps the value at 256 or less, so the narrowing from long
            // long loses nothing.
            c->ports = static_cast<int>(port_count);
        }
        // Renaming comes last because the steps above find the controller by its old name.
        if (!rename.empty()) {
            // Attachments refer to their controller by name, not by pointer or index. Without this
            // loop they would point to a controller that no longer exists.
            for (sim::ATTACHMENT& a : m.attachments)
                if (a.controller == ctl) a.controller = rename;
            c->name = rename;
        }
    }
    // The error returns above come before the saves, so a half-applied change is dropped with the
    // local objects. For example, --add sata with an unknown --controller model pushes the
    // controller in memory but saves nothing.
    sim::save_machine(m);
    sim::save_registry(vbm.home, reg);
    return 0;
}

// Fills, changes or empties one slot, which is identified by controller, port and device. The slot
// is first taken out of a copy of the attachment list, then added again with its new content
// unless the medium is "none".
int cmd_storageattach(VBM& vbm) {
    std::string vmname = vbm.arg(1);
    if (vmname.empty() || vmname[0] == '-') return syntax_error(vbm, "Too few parameters");
    std::vector<OPT_ITEM> items;
    int status = 0;
    if (!scan_options(vbm, 2,
                      {{"--storagectl", true}, {"--port", true}, {"--device", true}, {"--type", true}, {"--medium", true},
                       {"--mtype", true}, {"--setuuid", true}, {"--setparentuuid", true}, {"--comment", true},
                       {"--nonrotational", true}, {"--discard", true}, {"--hotpluggable", true}, {"--passthrough", true},
                       {"--tempeject", true}, {"--forceunmount", false}, {"--bandwidthgroup", true}},
                      items, status))
        return status;
    std::string ctl, type, medium;
    // Both default to 0, so leaving them out addresses the first slot of the controller.
    long long port = 0, device = 0;
    bool set_uuid = false;
    std::string new_uuid_text;
    for (const OPT_ITEM& it : items) {
        if (it.name.empty()) return syntax_error(vbm, "Invalid parameter '" + it.value + "'");
        // In the --port and --device branches the parsing is part of the condition, so only a bad
        // number enters them. A good one is stored by parse_long and then falls through the
        // remaining tests, none of which match.
        if (it.name == "--storagectl") ctl = it.value;
        else if (it.name == "--port" && !sim::parse_long(it.value, port)) return argument_error(vbm, "Invalid port '" + it.value + "'");
        else if (it.name == "--device" && !sim::parse_long(it.value, device))
            return argument_error(vbm, "Invalid device '" + it.value + "'");
        else if (it.name == "--type") type = it.value;
        else if (it.name == "--medium") medium = it.value;
        else if (it.name == "--setuuid") {
            // The flag is kept apart from the text because an empty UUID is a valid request and
            // must differ from the option being absent.
            set_uuid = true;
            new_uuid_text = it.value;
        }
    }
    if (ctl.empty()) return syntax_error(vbm, "Storage controller name not specified");
    if (!type.empty() && type != "dvddrive" && type != "hdd" && type != "fdd")
        return argument_error(vbm, "Invalid --type argument '" + type + "'");
    // Stays empty when no UUID was given. A given one is parsed here, so a malformed value fails
    // before the lock is taken.
    std::string fixed_uuid;
    if (set_uuid && !new_uuid_text.empty() && !sim::parse_uuid(new_uuid_text, fixed_uuid))
        return argument_error(vbm, "Invalid UUID '" + new_uuid_text + "' specified");

    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, vmname, vm, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 368,
                 "VBoxManageStorageController.cpp"))
        return 1;
    if (!vm.accessible) return inaccessible(vbm, vmname);
    sim::MACHINE& m = vm.m;
    sim::CONTROLLER* c = m.controller(ctl);
    if (!c) return error_line(vbm, "Could not find a controller named '" + ctl + "'");
    sim::RUNTIME rt;
    bool running = sim::state_has_process(vm_state(vbm, vm, rt));
    // With no --type given, it is worked out from the controller and from what the slot holds now.
    // The slot is looked at second, so an existing attachment has the last word.
    if (type.empty()) {
        // A floppy controller only takes floppy drives; elsewhere the slot's drive type stays.
        if (c->bus == "Floppy") type = "fdd";
        for (const sim::ATTACHMENT& a : m.attachments)
            if (a.controller == ctl && a.port == port && a.device == device)
                type = a.type == "HardDisk" ? "hdd" : a.type == "DVD" ? "dvddrive" : "fdd";
    }
    // A free slot on a controller other than floppy has no type to take over, so attaching there
    // needs an explicit --type.
    if (type.empty() && medium != "none") return syntax_error(vbm, "Argument --type must be specified");
    // This has to follow the type deduction above: detaching a disk with just --medium none is
    // then recognised as a hard disk change and refused too. DVD and floppy drives can be changed
    // while the VM runs.
    if (running && type == "hdd")
        return session_locked(vbm, m.name, false, "LockMachine(a->session, LockType_Write)", 386,
                              "VBoxManageStorageController.cpp");
    // IDE and floppy have two devices on each port and the other buses one. IDE with 2 ports thus
    // has four slots, while a 30-port SATA controller takes ports 0 to 29 with device 0 only.
    int devices = c->bus == "IDE" || c->bus == "Floppy" ? 2 : 1;
    // The values are still long long here. Checking them before the casts below keeps a huge
    // number from wrapping into a valid slot.
    if (port < 0 || port >= c->ports || device < 0 || device >= devices)
        return print_com_error(vbm, com_error(format("The port and/or device parameter are out of range: port=%lld (must be in "
                                                     "range [0, %d]), device=%lld (must be in range [0, %d])",
                                                     port, c->ports - 1, device, devices - 1),
                                              E_INVALID_ARG, "SessionMachine", "IMachine",
                                              "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                                              "pMedium2Mount)",
                                              1083, "VBoxManageStorageController.cpp"));
    std::string att_type = type == "hdd" ? "HardDisk" : type == "dvddrive" ? "DVD" : "Floppy";
    // Compares two yes/no answers, so a mismatch is refused both ways: a floppy drive on SATA as
    // well as a hard disk on a floppy controller.
    if ((att_type == "Floppy") != (c->bus == "Floppy"))
        return print_com_error(vbm, com_error(format("Invalid device type %s for the controller '%s'", type.c_str(), ctl.c_str()),
                                              E_INVALID_ARG, "SessionMachine", "IMachine",
                                              "AttachDevice(Bstr(pszCtl).raw(), port, device, devType, pMedium2Mount)",
                                              1083, "VBoxManageStorageController.cpp"));
    // Take the slot out first; it is filled again below unless the medium is "none".
    std::vector<sim::ATTACHMENT> kept;
    for (const sim::ATTACHMENT& a : m.attachments) {
        // m.attachments stays unchanged during this loop because release counts uses in it,
        // including the slot being removed. If the same medium is attached again below, its
        // reference is dropped here and then added back.
        if (a.controller == ctl && a.port == port && a.device == device) release(reg, m, a);
        else kept.push_back(a);
    }
    if (medium == "none") {
        m.attachments = kept;
    } else {
        sim::ATTACHMENT a;
        a.controller = ctl;
        a.port = static_cast<int>(port);
        a.device = static_cast<int>(device);
        a.type = att_type;
        // An empty --medium and "emptydrive" both leave the drive in place with nothing in it. Its
        // medium_uuid then stays unset, which release recognises later.
        if (!medium.empty() && medium != "emptydrive") {
            std::string mtype = medium_type(att_type);
            sim::REG_MEDIUM* md = open_medium(reg, medium, mtype);
            if (!md)
                return medium_not_found(vbm, medium, "Medium",
                                        "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, accessMode, "
                                        "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
                                        vbm.version.at_least(5, 0, 0) ? 877 : 210, "VBoxManageStorageController.cpp");
            // A hard disk may belong to one machine only. References held by this machine are
            // passed over, so a disk can move between its own slots, and DVD or floppy images can
            // be shared by several machines.
            for (const std::string& owner : md->machines) {
                if (owner == m.uuid || att_type != "HardDisk") continue;
                return print_com_error(vbm, com_error(format("Cannot attach medium '%s' {%s}: medium is already associated "
                                                             "with the current state of machine uuid {%s}!",
                                                             md->location.c_str(), md->uuid.c_str(), owner.c_str()),
                                                      E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                                      "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                                                      "pMedium2Mount)",
                                                      1083, "VBoxManageStorageController.cpp"));
            }
            if (set_uuid) {
                // --setuuid "" gives the image a new random UUID.
                std::string old = md->uuid;
                md->uuid = fixed_uuid.empty() ? sim::new_uuid() : fixed_uuid;
                // Other slots of this machine that hold the same medium know it by UUID, so they
                // have to follow the change or they would lose it.
                for (sim::ATTACHMENT& x : kept)
                    if (x.medium_uuid == old) x.medium_uuid = md->uuid;
            }
            // The reference and the copied fields come after the UUID change, so the attachment
            // records the new UUID.
            reg.add_reference(*md, m.uuid);
            a.medium_uuid = md->uuid;
            a.location = md->location;
        }
        // The slot is added at the end of the list even when it replaces an existing one, so the
        // order of attachments can change.
        kept.push_back(a);
        m.attachments = kept;
    }
    sim::save_machine(m);
    sim::save_registry(vbm.home, reg);
    return 0;
}

// Takes a medium out of the registry and, with --delete, removes its file as well. A medium that
// is still attached to a machine is refused before anything is deleted.
int cmd_closemedium(VBM& vbm) {
    size_t i = 1;
    // The leading type word is optional. Without it the target is taken as a hard disk, and "disk"
    // is stored under the registry's own word "hdd".
    std::string type = "hdd";
    if (vbm.arg(i) == "disk" || vbm.arg(i) == "dvd" || vbm.arg(i) == "floppy") {
        type = vbm.arg(i) == "disk" ? "hdd" : vbm.arg(i);
        i++;
    }
    std::string target;
    bool del = false;
    for (; i < vbm.args.size(); i++) {
        // Options and the target may come in either order, but a second bare word is an error.
        if (vbm.args[i] == "--delete" || vbm.args[i] == "-delete") del = true;
        else if (!vbm.args[i].empty() && vbm.args[i][0] == '-') return unknown_option(vbm, vbm.args[i]);
        else if (target.empty()) target = vbm.args[i];
        else return syntax_error(vbm, "Invalid parameter '" + vbm.args[i] + "'");
    }
    if (target.empty()) return syntax_error(vbm, "Disk name or UUID required");
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    sim::REG_MEDIUM* md = reg.medium(target, type);
    // Declared outside the block because md may point to it until the end of the function.
    sim::REG_MEDIUM opened;
    if (!md) {
        std::string u;
        std::string path = sim::absolute_path(target);
        // Text that parses as a UUID is never tried as a file name, so an unknown UUID is reported
        // as not found even if a file of that name exists.
        if (sim::parse_uuid(target, u) || !sim::is_regular_file(path))
            return medium_not_found(vbm, target, "Medium",
                                    "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, AccessMode_ReadWrite, "
                                    "fForceNewUuidOnOpen, pMedium.asOutParam())",
                                    vbm.version.at_least(5, 0, 0) ? 1706 : 210, "VBoxManageDisk.cpp");
        // An image no registry knows is opened and closed again.
        opened.uuid = sim::name_uuid(path);
        opened.location = path;
        opened.type = type;
        md = &opened;
    }
    if (!md->machines.empty()) {
        return print_com_error(vbm, com_error(format("Medium '%s' cannot be closed because it is still attached to %zu virtual "
                                                     "machines",
                                                     md->location.c_str(), md->machines.size()),
                                              E_OBJECT_IN_USE, "Medium", "IMedium", "Close()", 1744, "VBoxManageDisk.cpp"));
    }
    // Must stay below the attachment check, so that the file of a medium in use is not removed.
    if (del) {
        if (!sim::is_regular_file(md->location)) {
            // The real tool reports the failed deletion, closes the medium anyway and exits 0.
            COM_ERROR e = com_error("Could not open the medium '" + md->location + "'.\nVD: error VERR_FILE_NOT_FOUND opening "
                                    "image file '" + md->location + "' (VERR_FILE_NOT_FOUND)",
                                    E_FAILURE, "Medium", "IMedium", "DeleteStorage(pProgress.asOutParam())", 1727,
                                    "VBoxManageDisk.cpp");
            e.after.push_back("Failed to delete medium. Error code Unknown Status -2147467259 (0x80004005)");
            print_com_error(vbm, e);
        } else {
            sim::remove_file(md->location);
            progress(vbm);
        }
    }
    // Copied first because md points into the registry entry that the next line removes, and a
    // reference to its uuid would not outlive it.
    std::string uuid = md->uuid;
    // An image opened only for this call was never registered, so there is nothing to take out.
    if (md != &opened) reg.remove_medium(uuid);
    sim::save_registry(vbm.home, reg);
    return 0;
}
