// Creating and configuring a new VM: the ordered sequence of commands that gives it its fixed
// hardware profile, the hardware-acceleration decision, its media and its optional features.
#include <stdio.h>

#include "client_version.h"
#include "error_numbers.h"
#include "floppyio.h"
#include "msg_prefix.h"
#include "stop_signal.h"
#include "vbox.h"

namespace {

// Settings that never depend on the job: a message first (or none), the options, the item
// the runner names in a failure, and whether a failure stops the creation.
struct FIXED_STEP {
    // A printf-style format whose single %s is filled with the message prefix when the entry is
    // run. That prefix is the only argument passed, so a further conversion here would have
    // nothing to print.
    const char* message;
    // Option names and their values in turn. Each string becomes one bare argument, so a name and
    // its value must stay two separate entries.
    std::vector<const char*> options;
    const char* item;
    bool required;
};

// The entries run in table order, after the memory size is set and before the acceleration
// decision. The adapter starts with its cable disconnected, so a job without enable_network never
// reaches the set_network_access(true) call in add_network().
const FIXED_STEP FIXED_STEPS[] = {
    {"%s Setting Chipset Options for VM.\n", {"--acpi", "on", "--ioapic", "on"}, "modifychipset",
     true},
    {"%s Setting Boot Options for VM.\n",
     {"--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4", "none"}, "modifyboot",
     true},
    {"%s Setting Network Configuration for VM.\n",
     {"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}, "modifynetwork", true},
    {"%s Disabling USB Support for VM.\n", {"--usb", "off"}, "modifyusb", false},
    {"%s Disabling COM Port Support for VM.\n", {"--uart1", "off", "--uart2", "off"}, "modifycom",
     false},
    {"%s Disabling LPT Port Support for VM.\n", {"--lpt1", "off", "--lpt2", "off"}, "modifylpt",
     false},
    {"%s Disabling Audio Support for VM.\n", {"--audio", "none"}, "modifyaudio", false},
    {"%s Disabling Clipboard Support for VM.\n", {"--clipboard", "disabled"}, "modifyclipboard",
     false},
    {"%s Disabling Drag and Drop Support for VM.\n", {"--draganddrop", "disabled"},
     "modifydragdrop", false},
};

// A plain, case-sensitive substring search. It matches anywhere in the text, also inside a longer
// word.
bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

}  // namespace

// Runs one creation step: required steps log and retry their failures and stop the creation;
// optional ones are only traced and their failure is ignored.
static int creation_step(VBOX_VM& vm, VBOX_COMMAND command, const char* item, bool required) {
    // The creation ends at the step under way when the wrapper is asked to stop; run() then
    // removes what was made.
    if (stop_signal()) return VBOX_STOP_REQUESTED;
    std::string output;
    int rc = vm.vbm_popen(command, output, item, required, required, true);
    // An optional step reports 0 even when its command failed. The stop check above comes first,
    // so a stop request is returned for optional steps too.
    return required ? rc : 0;
}

// Runs the steps strictly in order and hands back the first nonzero code. Nothing is undone here:
// after a failure the VM stays as far as it was configured, and the caller has to deal with it.
int VBOX_VM::create_vm() {
    char buf[256];
    // Set before any command is built, because the create command, the throttle group's name and
    // the shared folder command below all take the VM's name from here.
    vm_name = vm_registered_name;
    std::string slot_dir;
    get_slot_directory(slot_dir);
    APP_INIT_DATA aid;
    read_init_data(aid);
    havrel_log("%s Create VM. (%s, slot#%d) \n", havrel_msg_prefix(buf, sizeof(buf)),
               vm_name.c_str(), aid.slot);

    VBOX_COMMAND create("createvm");
    create.word("--name").value(vm_name).word("--basefolder").value(slot_dir);
    // Registration makes the VM known to VirtualBox by name. The later modifyvm, storagectl and
    // storageattach commands depend on that, so this step has to come first and a failure ends the
    // creation at once.
    create.word("--ostype").value(os_name).word("--register").no_trailing_space();
    int rc = creation_step(*this, create, "create", true);
    if (rc) return rc;

    // The description is cosmetic, so the result is dropped altogether. A stop noticed in this
    // step is not returned either; the CPU step right after asks stop_signal() again.
    VBOX_COMMAND description = vm_command("modifyvm");
    description.word("--description").value(vm_description);
    creation_step(*this, description, "modifydescription", false);

    havrel_log("%s Setting CPU Count for VM. (%s)\n", havrel_msg_prefix(buf, sizeof(buf)),
               vm_cpu_count.c_str());
    VBOX_COMMAND cpus = vm_command("modifyvm");
    cpus.word("--cpus").word(vm_cpu_count);
    if ((rc = creation_step(*this, cpus, "modifycpu", true))) return rc;

    havrel_log("%s Setting Memory Size for VM. (%sMB)\n", havrel_msg_prefix(buf, sizeof(buf)),
               memory_size_mb.c_str());
    VBOX_COMMAND memory = vm_command("modifyvm");
    memory.word("--memory").word(memory_size_mb);
    if ((rc = creation_step(*this, memory, "modifymem", true))) return rc;

    // Each entry gets its own modifyvm command, so an optional setting that VirtualBox rejects
    // cannot take another one down with it. For instance, the USB entry adds the two arguments
    // --usb and off. For an optional entry the return fires only on a stop request.
    for (const FIXED_STEP& step : FIXED_STEPS) {
        havrel_log(step.message, havrel_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND c = vm_command("modifyvm");
        for (const char* option : step.options) c.word(option);
        if ((rc = creation_step(*this, c, step.item, step.required))) return rc;
    }

    // Decided before any medium is attached, so a guest type that cannot run without acceleration
    // ends the creation early with ERR_INVALID_PARAM.
    if ((rc = disable_acceleration_if_needed(aid))) return rc;
    if ((rc = add_storage(slot_dir))) return rc;

    if (is_virtualbox_version_newer(4, 2, 0)) {
        havrel_log("%s Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND c = vm_command("bandwidthctl");
        c.word("add").value(vm_name + "_net").word("--type").word("network");
        c.word("--limit").word("1024G");
        if ((rc = creation_step(*this, c, "network throttle group (add)", true))) return rc;
    }

    // In these three lines the helper runs, and rc is assigned, only when the feature is enabled.
    // The floppy drive relies on the controller that add_storage() made under the same flag.
    if (enable_floppyio && (rc = add_floppy(slot_dir))) return rc;
    if (enable_network && (rc = add_network())) return rc;
    if (enable_remotedesktop && (rc = add_remote_desktop())) return rc;

    if (enable_shared_directory) {
        havrel_log("%s Enabling shared directory for VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
        // The VM name follows "add" in this command. "shared" is the name under which the guest
        // mounts the folder, while the host side is the directory of the same name in the slot.
        VBOX_COMMAND c("sharedfolder");
        c.word("add").value(vm_name).word("--name").value("shared");
        c.word("--hostpath").value(slot_dir + "/shared").no_trailing_space();
        if ((rc = creation_step(*this, c, "enable shared dir", true))) return rc;
    }
    return 0;
}

// The tests are independent and each logs its own reason, so several may appear. With the features
// "vmx hypervisor", the first test passes but the second still disables acceleration; os_name
// "Linux26" then gets --hwvirtex off, while "Linux26_64" ends in ERR_INVALID_PARAM. Returns 0
// without running a command when acceleration stays on.
int VBOX_VM::disable_acceleration_if_needed(APP_INIT_DATA& aid) {
    char buf[256];
    bool disable = false;
    std::string features = aid.host_info.p_features;
    if (!contains(features, "vmx") && !contains(features, "svm")) {
        havrel_log("%s Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
                   "hardware acceleration support.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        disable = true;
    }
    if (contains(features, "hypervisor")) {
        havrel_log("%s Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                   "support.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        disable = true;
    }
    // The client version chooses which evidence counts. With a newer client only its explicit flag
    // is used, so a job that simply asks for one CPU keeps acceleration.
    if (is_zelto_client_version_newer(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            havrel_log("%s Hardware acceleration failed with previous execution. Disabling "
                       "VirtualBox hardware acceleration support.\n",
                       havrel_msg_prefix(buf, sizeof(buf)));
            disable = true;
        }
    } else if (vm_cpu_count == "1") {
        // Older clients cannot tell us that acceleration failed before; a one-CPU job is their
        // sign of that fallback.
        havrel_log("%s Legacy fallback configuration detected. Disabling VirtualBox hardware "
                   "acceleration support.\n%s NOTE: Upgrading to ZELTO 7.2.16 or better may "
                   "re-enable hardware acceleration.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), buf);
        disable = true;
    }
    if (!disable) return 0;
    // VirtualBox marks its 64-bit guest types with "_64" in the name, and those need hardware
    // virtualization, so turning it off is no way out for them.
    if (contains(os_name, "_64")) {
        havrel_log("%s ERROR: Invalid configuration.  VM type requires acceleration but the "
                   "current configuration cannot support it.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        return ERR_INVALID_PARAM;
    }
    havrel_log("%s Disabling hardware acceleration support for virtualization.\n",
               havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND c = vm_command("modifyvm");
    c.word("--hwvirtex").word("off");
    return creation_step(*this, c, "VT-x/AMD-V support", true);
}

// Controllers are created before anything is attached, since storageattach finds them by name. The
// names given here must match those used in attach() and add_floppy() exactly.
int VBOX_VM::add_storage(const std::string& slot_dir) {
    char buf[256];
    int rc;
    havrel_log("%s Adding storage controller to VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND controller = vm_command("storagectl");
    controller.word("--name").value("Hard Disk Controller");
    controller.word("--add").value(vm_disk_controller_type);
    controller.word("--controller").value(vm_disk_controller_model);
    controller.word("--hostiocache").word("off");
    if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
        // Ports count from 0, so the medium on port 1 needs at least two. A plain disk image sits
        // on port 0 and gets 1 port, an ISO image alone gets 2, and an ISO image with a cache disk
        // gets 3.
        int ports = !enable_isocontextualization ? 1 : (enable_cache_disk ? 3 : 2);
        // VirtualBox 4.3 renamed the option and rejects the old spelling.
        controller.word(is_virtualbox_version_at_least(4, 3, 0) ? "--portcount" : "--sataportcount");
        controller.word(std::to_string(ports)).no_trailing_space();
    }
    if ((rc = creation_step(*this, controller, "add storage controller (fixed disk)", true))) {
        return rc;
    }

    if (enable_floppyio) {
        VBOX_COMMAND floppy = vm_command("storagectl");
        floppy.word("--name").value("Floppy Controller").word("--add").word("floppy");
        if ((rc = creation_step(*this, floppy, "add storage controller (floppy)", true))) return rc;
    }

    // Only builds the command; creation_step() runs it. File names are taken relative to the slot
    // directory, and new_uuid is set for the hard disks but not for the ISO image.
    auto attach = [&](const char* port, const char* type, bool new_uuid, const std::string& file) {
        VBOX_COMMAND c = vm_command("storageattach");
        c.word("--storagectl").value("Hard Disk Controller").word("--port").word(port);
        c.word("--device").word("0").word("--type").word(type);
        if (new_uuid) c.word("--setuuid").value("");
        c.word("--medium").value(slot_dir + "/" + file);
        return c;
    };
    // The two layouts exclude each other: with an ISO image, image_filename is not attached at
    // all. The ISO image takes port 1 and leaves port 0 to the optional cache disk.
    if (enable_isocontextualization) {
        havrel_log("%s Adding virtual ISO 9660 disk drive to VM. (%s)\n",
                   havrel_msg_prefix(buf, sizeof(buf)), iso_image_filename.c_str());
        rc = creation_step(*this, attach("1", "dvddrive", false, iso_image_filename),
                           "storage attach (ISO 9660 image)", true);
        if (rc) return rc;
        if (enable_cache_disk) {
            havrel_log("%s Adding virtual cache disk drive to VM. (%s)\n",
                       havrel_msg_prefix(buf, sizeof(buf)), cache_disk_filename.c_str());
            rc = creation_step(*this, attach("0", "hdd", true, cache_disk_filename),
                               "storage attach (cached disk)", true);
            if (rc) return rc;
        }
    } else {
        havrel_log("%s Adding virtual disk drive to VM. (%s)\n", havrel_msg_prefix(buf, sizeof(buf)),
                   image_filename.c_str());
        rc = creation_step(*this, attach("0", "hdd", true, image_filename),
                           "storage attach (fixed disk)", true);
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::add_floppy(const std::string& slot_dir) {
    char buf[256];
    // The VM object owns the channel, so one left from an earlier creation is released before it
    // is replaced. The new channel outlives this function, also when it turns out not to be ready.
    delete floppy_channel;
    floppy_channel = new FloppyIO(floppy_image_filename.c_str(), 0);
    if (!floppy_channel->ready()) {
        havrel_log("%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message "
                   "'%s'\n",
                   havrel_msg_prefix(buf, sizeof(buf)), buf, floppy_channel->errorCode,
                   floppy_channel->errorText.c_str());
        return ERR_FWRITE;
    }
    havrel_log("%s Adding virtual floppy disk drive to VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND c = vm_command("storageattach");
    c.word("--storagectl").value("Floppy Controller").word("--port").word("0");
    c.word("--device").word("0").word("--medium").value(slot_dir + "/" + floppy_image_filename);
    return creation_step(*this, c, "storage attach (floppy disk)", true);
}

int VBOX_VM::add_network() {
    char buf[256];
    set_network_access(true);
    // A guest port of 0 means the job wants no forwarding, and network access alone is enough.
    if (!pf_guest_port) return 0;
    // A host port that is already set is kept. Otherwise one is obtained first, because the rule
    // below reads pf_host_port.
    if (!pf_host_port) {
        int rc = get_port_forwarding_port();
        if (rc) return rc;
    }
    havrel_log("%s Enabling VM firewall rules.\n", havrel_msg_prefix(buf, sizeof(buf)));
    char rule[256];
    snprintf(rule, sizeof(rule), "havrel,tcp,127.0.0.1,%d,,%d", pf_host_port, pf_guest_port);
    VBOX_COMMAND c = vm_command("modifyvm");
    c.word("--natpf1").value(rule);
    return creation_step(*this, c, "add updated port forwarding rule", true);
}

int VBOX_VM::add_remote_desktop() {
    char buf[256];
    havrel_log("%s Enabling remote desktop for VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    if (is_virtualbox_version_at_least(7, 2, 6)) {
        // From 7.2.6 on the remote-desktop server ships with VirtualBox itself.
        havrel_log("%s VirtualBox %s has a built-in remote desktop server; no extension pack is "
                   "needed.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), virtualbox_version.c_str());
    } else if (!is_extpack_installed()) {
        havrel_log("%s Required extension pack not installed, remote desktop not enabled.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        // A missing extension pack is not a failure: the creation goes on without remote desktop,
        // and no port is obtained for it.
        return 0;
    }
    // Has to succeed before the command is built, since rd_host_port is read for --vrdeport.
    int rc = get_remote_desktop_port();
    if (rc) return rc;
    VBOX_COMMAND c = vm_command("modifyvm");
    c.word("--vrde").word("on").word("--vrdeextpack").word("default");
    c.word("--vrdeauthlibrary").word("default").word("--vrdeauthtype").word("null");
    c.word("--vrdeport").word(std::to_string(rd_host_port));
    // The server has no authentication; it must listen only where we publish it (localhost).
    c.word("--vrdeaddress").word("127.0.0.1");
    return creation_step(*this, c, "remote desktop", true);
}
