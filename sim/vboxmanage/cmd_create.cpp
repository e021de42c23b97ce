// Registration: createvm, registervm, unregistervm.
#include "ostypes.h"
#include "sim_clock.h"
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

// Registers the machine's media again (a settings file taken back with registervm); false
// with the error printed when a medium clashes with one the registry knows under another
// UUID or path.
bool register_media(VBM& vbm, sim::REGISTRY& reg, sim::MACHINE& m) {
    // A repeated run over media the registry already knows adds no second entry. Each attachment
    // is looked up afresh, so no pointer into reg.media is kept across a push_back from an earlier
    // turn.
    for (sim::ATTACHMENT& a : m.attachments) {
        // An empty drive, or an attachment without a medium UUID, has nothing to register.
        if (a.location.empty() || a.medium_uuid.empty()) continue;
        // The registry uses its own type names, and both lookups below are made within one type.
        // These are the strings list_media compares with.
        std::string type = a.type == "HardDisk" ? "hdd" : a.type == "DVD" ? "dvd" : "floppy";
        sim::REG_MEDIUM* by_path = reg.medium(a.location, type);
        sim::REG_MEDIUM* by_uuid = reg.medium(a.medium_uuid, type);
        // Path and UUID must name the same entry, or neither may be known. With /a.vdi registered
        // as U1, an attachment of /a.vdi as U2 clashes through by_path, and /b.vdi as U1 clashes
        // through by_uuid, while /a.vdi as U1 passes.
        if ((by_path && by_path->uuid != a.medium_uuid) || (by_uuid && by_uuid->location != a.location)) {
            sim::REG_MEDIUM* other = by_path ? by_path : by_uuid;
            print_com_error(vbm, com_error(format("Cannot register the hard disk '%s' {%s} because a hard disk '%s' with "
                                                  "UUID {%s} already exists",
                                                  a.location.c_str(), a.medium_uuid.c_str(), other->location.c_str(),
                                                  other->uuid.c_str()),
                                           E_INVALID_ARG, "VirtualBox", "IVirtualBox",
                                           "RegisterMachine(machine)", 122, "VBoxManageMisc.cpp"));
            // Media added in earlier turns stay in reg, but the caller returns before
            // save_registry, so a refused machine changes nothing in the stored registry.
            return false;
        }
        if (!by_path) {
            sim::REG_MEDIUM nm;
            nm.uuid = a.medium_uuid;
            nm.location = a.location;
            nm.type = type;
            reg.media.push_back(nm);
            // The reference below must go to the entry held by the registry, not to the local nm,
            // so the pointer is set again after the push_back.
            by_path = &reg.media.back();
        }
        // This also runs for a medium that was already known, so a disk shared with another
        // machine lists both. unregistervm --delete reads that list to decide which disks to keep.
        reg.add_reference(*by_path, m.uuid);
    }
    return true;
}

}  // namespace

// Options are checked first, without the lock. Then, under the lock, the settings path and the
// UUID are tested for clashes, the settings file is written, and the registry is changed only with
// --register.
int cmd_createvm(VBM& vbm) {
    std::vector<OPT_ITEM> items;
    int status = 0;
    // The bool beside each option tells whether a value follows it. Options that no branch below
    // names, such as --groups, are accepted and have no effect here.
    if (!scan_options(vbm, 1,
                      {{"--name", true}, {"-name", true}, {"--basefolder", true}, {"--ostype", true}, {"--register", false},
                       {"-register", false}, {"--uuid", true}, {"--groups", true}, {"--group", true}, {"--default", false}},
                      items, status))
        return status;
    std::string name, base, os = "Other", uuid;
    bool reg_flag = false;
    for (const OPT_ITEM& it : items) {
        // An item without an option name is a bare word, and createvm takes none.
        if (it.name.empty()) return syntax_error(vbm, "Invalid parameter '" + it.value + "'");
        if (it.name == "--name" || it.name == "-name") name = it.value;
        else if (it.name == "--basefolder") base = it.value;
        else if (it.name == "--ostype") os = it.value;
        else if (it.name == "--register" || it.name == "-register") reg_flag = true;
        else if (it.name == "--uuid" && !sim::parse_uuid(it.value, uuid)) return argument_error(vbm, "Invalid UUID format " + it.value);
    }
    if (name.empty()) return syntax_error(vbm, "Parameter --name is required");
    if (base.empty()) base = sim::default_machine_folder();
    // The machine gets a folder of its own: --name vm1 with --basefolder /data gives
    // /data/vm1/vm1.vbox.
    std::string settings = sim::absolute_path(base + "/" + name + "/" + name + ".vbox");
    std::string create_call =
        "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), "
        "createFlags.raw(), machine.asOutParam())";
    if (!known_os_type(vbm.version, os)) return invalid_os_type(vbm, os);
    // Held until the function returns, so that loading, checking and saving the registry form one
    // step. Released earlier, another command could save in between and one of the two changes
    // would be lost.
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    // Tests the file and not the registry, so a machine that was created but never registered also
    // blocks a second one of the same name in the same folder.
    if (sim::path_exists(settings))
        return print_com_error(vbm, com_error("Machine settings file '" + settings + "' already exists", E_FILE_ERROR,
                                              "VirtualBox", "IVirtualBox", create_call, 336, "VBoxManageMisc.cpp"));
    sim::MACHINE m = sim::new_machine(name, os, settings);
    // Without --uuid the machine keeps the identity it got from new_machine, and no clash test is
    // made.
    if (!uuid.empty()) {
        if (reg.machine_by_uuid(uuid))
            return print_com_error(vbm, com_error(format("Registered machine with UUID {%s} ('%s') already exists",
                                                         uuid.c_str(), reg.machine_by_uuid(uuid)->settings.c_str()),
                                                  E_OBJECT_IN_USE, "VirtualBox", "IVirtualBox", create_call, 336,
                                                  "VBoxManageMisc.cpp"));
        m.uuid = uuid;
    }
    // The settings file is written before the registry is touched, so a failure here cannot leave
    // an entry that points to a file never written.
    if (!sim::make_dirs(m.folder()) || !sim::save_machine(m))
        return print_com_error(vbm, com_error("Could not create the directory '" + m.folder() + "' (VERR_ACCESS_DENIED)",
                                              E_FILE_ERROR, "Machine", "IMachine", "SaveSettings()", 349,
                                              "VBoxManageMisc.cpp"));
    // Without --register the machine exists only as its settings file, and registervm can take it
    // in later by that path.
    if (reg_flag) {
        reg.machines.push_back({m.uuid, m.name, settings});
        sim::save_registry(vbm.home, reg);
        sim::svc_log(vbm.home, vbm.version, "main", format("Registered machine '%s' {%s}", name.c_str(), m.uuid.c_str()));
    }
    vbm.out("Virtual machine '" + name + "' is created" + (reg_flag ? " and registered" : "") + ".\nUUID: " + m.uuid +
            "\nSettings file: '" + settings + "'\n");
    return 0;
}

// The UUID and the name come from the settings file itself, so it has to be loaded before the
// registry can be searched for a clash. All changes are made to reg in memory and reach the disk
// in the one save at the end.
int cmd_registervm(VBM& vbm) {
    std::string file = vbm.arg(1);
    if (file.empty()) return syntax_error(vbm, "Incorrect number of parameters");
    // Like VirtualBox, a relative settings path is taken relative to the home directory.
    std::string path = sim::absolute_path(file[0] == '/' ? file : vbm.home + "/" + file);
    std::string open_call = "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    sim::MACHINE m;
    std::string error;
    if (!sim::load_machine(path, m, error))
        return print_com_error(vbm, com_error(error, E_FILE_ERROR, "Machine", "IMachine", open_call, 117, "VBoxManageMisc.cpp"));
    // Registering the same file twice ends here too, since its UUID is then already in the
    // registry.
    if (sim::REG_MACHINE* old = reg.machine_by_uuid(m.uuid))
        return print_com_error(vbm, com_error(format("Registered machine with UUID {%s} ('%s') already exists",
                                                     m.uuid.c_str(), old->settings.c_str()),
                                              E_OBJECT_IN_USE, "VirtualBox", "IVirtualBox", "RegisterMachine(machine)", 122,
                                              "VBoxManageMisc.cpp"));
    // register_media has printed its own error by then, so only the status is left to return.
    if (!register_media(vbm, reg, m)) return 1;
    // The absolute path is stored, so later commands find the file from whatever directory they
    // are run in.
    reg.machines.push_back({m.uuid, m.name, path});
    sim::save_registry(vbm.home, reg);
    sim::svc_log(vbm.home, vbm.version, "main", format("Registered machine '%s' {%s}", m.name.c_str(), m.uuid.c_str()));
    return 0;
}

// The entry goes from the registry in either case. With --delete the machine's files go too, and
// the registry is saved once after both steps.
int cmd_unregistervm(VBM& vbm) {
    std::string name;
    bool del = false;
    for (size_t i = 1; i < vbm.args.size(); i++) {
        const std::string& a = vbm.args[i];
        // The delete spellings must be tested before the general dash test, which would refuse
        // them as unknown. Options may stand before or after the name.
        if (a == "--delete" || a == "-delete" || a == "--delete-all") del = true;
        else if (!a.empty() && a[0] == '-') return unknown_option(vbm, a);
        else if (name.empty()) name = a;
        else return syntax_error(vbm, "Invalid parameter '" + a + "'");
    }
    if (name.empty()) return syntax_error(vbm, "VM name required");
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    VM_HANDLE vm;
    if (!open_vm(vbm, reg, name, vm, "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 151, "VBoxManageMisc.cpp"))
        return 1;
    sim::RUNTIME rt;
    // A machine whose state implies a live process is refused before anything is changed, so its
    // files are not removed under that process.
    if (sim::state_has_process(vm_state(vbm, vm, rt)))
        return print_com_error(vbm, com_error("Cannot unregister the machine '" + vm.m.name + "' while it is locked",
                                              E_INVALID_OBJECT_STATE, "Machine", "IMachine",
                                              "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                                              "ComSafeArrayAsOutParam(aMedia))",
                                              161, "VBoxManageMisc.cpp"));
    // Comes before the disk loop, which looks at the users each medium has left to decide whether
    // its file may go.
    reg.remove_machine(vm.reg.uuid);
    if (del) {
        // --delete removes the hard disks still attached (unless another VM uses them), the
        // saved states, logs and settings files, and the folder when it is empty then.
        for (const sim::ATTACHMENT& a : vm.m.attachments) {
            // DVD and floppy images are left alone even with --delete, as are empty drives.
            if (a.type != "HardDisk" || a.location.empty()) continue;
            // The UUID is preferred for the lookup, and the path serves only when the attachment
            // has no UUID.
            sim::REG_MEDIUM* md = reg.medium(a.medium_uuid.empty() ? a.location : a.medium_uuid, "hdd");
            if (md && !md->machines.empty()) continue;
            // Also reached when the registry does not know the disk (md is null): the file is
            // removed and there is no entry to drop.
            sim::remove_file(a.location);
            if (md) reg.remove_medium(md->uuid);
        }
        std::string folder = vm.m.folder();
        for (const std::string& f : sim::list_dir(folder + "/Snapshots")) sim::remove_file(folder + "/Snapshots/" + f);
        // The match is by prefix, so rotated logs such as VBox.log.1 go as well. A file with
        // another name stays, and then Logs and the machine folder stay with it.
        for (const std::string& f : sim::list_dir(folder + "/Logs"))
            if (sim::starts_with(f, "VBox.log") || sim::starts_with(f, "VBoxHardening.log")) sim::remove_file(folder + "/Logs/" + f);
        // The subfolders have to go first, as the machine folder can only count as empty without
        // them.
        sim::remove_dir_if_empty(folder + "/Snapshots");
        sim::remove_dir_if_empty(folder + "/Logs");
        sim::remove_file(vm.m.settings_file);
        sim::remove_file(vm.m.settings_file + "-prev");
        sim::remove_dir_if_empty(folder);
    }
    // Done without --delete as well: the runtime record belongs to a registered machine and is
    // looked up by its UUID.
    sim::remove_runtime(vbm.home, vm.reg.uuid);
    sim::save_registry(vbm.home, reg);
    sim::svc_log(vbm.home, vbm.version, "main",
                 format("Unregistered machine '%s' {%s}%s", vm.m.name.c_str(), vm.reg.uuid.c_str(), del ? " and deleted its files" : ""));
    // Progress is printed only when files were deleted; a plain unregister ends silently.
    if (del) progress(vbm);
    return 0;
}
