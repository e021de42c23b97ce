// The registry of a VirtualBox home ("VirtualBox.xml"): registered machines and media.
// Callers hold the HOME_LOCK between load and save.
#ifndef SIM_COMMON_VBOX_REGISTRY_H
#define SIM_COMMON_VBOX_REGISTRY_H

#include <string>
#include <vector>

namespace sim {

struct REG_MACHINE {
    std::string uuid;      // bare lower-case
    std::string name;      // as last known (the settings file is the truth)
    std::string settings;  // absolute path of the .vbox file
};

struct REG_MEDIUM {
    std::string uuid;
    std::string location;  // absolute path
    std::string type;      // "hdd", "dvd", "floppy"
    std::vector<std::string> machines;  // UUIDs of the machines it is attached to
};

struct REGISTRY {
    std::vector<REG_MACHINE> machines;
    std::vector<REG_MEDIUM> media;

    REG_MACHINE* machine_by_uuid(const std::string& uuid);
    REG_MACHINE* machine_by_name(const std::string& name);
    // By UUID, or by path (made absolute); `type` empty matches every type.
    REG_MEDIUM* medium(const std::string& uuid_or_path, const std::string& type = "");
    void remove_machine(const std::string& uuid);  // also its back-references
    void remove_medium(const std::string& uuid);
    void add_reference(REG_MEDIUM& m, const std::string& machine_uuid);
    void drop_reference(REG_MEDIUM& m, const std::string& machine_uuid);
};

bool load_registry(const std::string& home, REGISTRY& registry);  // a missing file is empty
bool save_registry(const std::string& home, const REGISTRY& registry);

// "VDI", "VMDK", "VHD", "RAW" from the file name.
std::string medium_format(const std::string& location);

}  // namespace sim

#endif
