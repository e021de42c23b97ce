// A VM's settings file "<basefolder>/<name>/<name>.vbox": its configuration, storage,
// network, shared folders, bandwidth groups and snapshots. Callers hold the HOME_LOCK between
// load and save.
#ifndef SIM_COMMON_VBOX_SETTINGS_H
#define SIM_COMMON_VBOX_SETTINGS_H

#include <map>
#include <string>
#include <vector>

namespace sim {

struct CONTROLLER {
    std::string name;
    std::string bus;   // "IDE", "SATA", "SCSI", "SAS", "Floppy", "USB", "PCIe", "VirtioSCSI"
    std::string type;  // "PIIX4", "IntelAhci", "I82078", ...
    int ports = 2;
    bool host_io_cache = true;
    bool bootable = true;
};

struct ATTACHMENT {
    std::string controller;
    int port = 0, device = 0;
    std::string type;         // "HardDisk", "DVD", "Floppy"
    std::string medium_uuid;  // empty: an empty drive
    std::string location;
};

struct NIC {
    std::string attachment = "none";  // none, null, nat, bridged, intnet, hostonly, generic, natnetwork
    std::string adapter = "82540EM";
    bool cable = true;
    int speed = 0;
    bool dns_proxy = false;
    std::string mac;
    std::string bandwidth_group;
    std::vector<std::string> rules;  // NAT port-forwarding rules "name,proto,hostip,hostport,guestip,guestport"
};

struct SHARED_FOLDER {
    std::string name, host_path;
    bool writable = true, automount = false;
};

struct BANDWIDTH_GROUP {
    std::string name, type;  // type "Network" or "Disk"
    long long bytes_per_second = 0;
};

struct SNAPSHOT {
    std::string uuid, parent, name, description, time_stamp, state_file;  // state_file relative to the VM folder
};

struct MACHINE {
    std::string uuid, name, os_type, description;
    std::string settings_file;  // absolute; not stored in the file
    std::map<std::string, std::string> hw;  // memory, cpus, acpi, ioapic, boot1..4, hwvirtex, usb, audio, ...
    std::vector<NIC> nics = std::vector<NIC>(8);
    std::vector<CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SNAPSHOT> snapshots;  // parents before children
    std::string current_snapshot;
    std::string state_file;         // saved state of the machine, relative to the VM folder
    std::string last_state_change;  // ISO time

    std::string folder() const;  // the directory of the settings file
    std::string setting(const std::string& key) const;  // with the defaults of a new VM
    CONTROLLER* controller(const std::string& name);
    SNAPSHOT* snapshot(const std::string& name_or_uuid);
    SHARED_FOLDER* shared_folder(const std::string& name);
    BANDWIDTH_GROUP* bandwidth_group(const std::string& name);
};

// A new machine as createvm makes it (NIC 1 attached to NAT, default settings).
MACHINE new_machine(const std::string& name, const std::string& os_type, const std::string& settings_file);
// False with `error` set when the file is missing or not a settings file.
bool load_machine(const std::string& path, MACHINE& m, std::string& error);
// Keeps the previous file as "<name>.vbox-prev", then replaces the settings file atomically.
bool save_machine(const MACHINE& m);
// "Ubuntu (64-bit)" for "Ubuntu_64"; the identifier itself when unknown.
std::string os_description(const std::string& os_type);

}  // namespace sim

#endif
