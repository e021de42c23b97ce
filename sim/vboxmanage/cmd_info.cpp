// Queries: --version, list, showhdinfo/showmediuminfo.
#include "host_info.h"
#include "ostypes.h"
#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "sim_uuid.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbox_home.h"

using sim::format;

int cmd_version(VBM& vbm) {
    // A version text that does not read as a version is still printed as given, so callers
    // can be tested with one; the behaviour stays that of the default release.
    vbm.out((vbm.settings.version_text.empty() ? vbm.version.text : vbm.settings.version_text) + "\n");
    return 0;
}

namespace {

// A label as wide as the column or wider is returned unchanged, with no blank added. The test also
// keeps the unsigned subtraction from wrapping round. "UUID:" at width 16 gets 11 blanks.
std::string pad(const std::string& label, size_t width) {
    return label.size() >= width ? label : label + std::string(width - label.size(), ' ');
}

// "Label:" padded to the value column; an empty value leaves the label alone, as 7.x prints it.
std::string field(const std::string& label, const std::string& value, size_t width, bool trailing_blank_when_empty) {
    // The flag selects between two layouts for an empty value: the label padded to the full
    // column, or the bare label.
    if (value.empty()) return trailing_blank_when_empty ? pad(label, width) + "\n" : label + "\n";
    return pad(label, width) + value + "\n";
}

// Builds the whole report in one string and prints it once. The version tests are cumulative: a
// 7.0 release prints the lines of 5.0 and 6.0 too, and a release before 5.0 prints none of the
// three groups.
int list_hostinfo(VBM& vbm) {
    const sim::VBOX_VERSION& v = vbm.version;
    sim::HOST_FACTS h = sim::host_facts();
    std::string o = "Host Information:\n\nHost time: " + sim::iso_time(sim::wall_now(), true) + "\n";
    o += format("Processor online count: %d\n", h.cpus_online);
    // With this setting the line is left out altogether, so that a caller can be run against
    // output that lacks it. The online count above is still printed.
    if (!vbm.settings.no_processor_count) o += format("Processor count: %d\n", h.cpus);
    const char* yes = "yes";
    if (v.at_least(5, 0, 0)) {
        o += format("Processor online core count: %d\nProcessor core count: %d\n", h.cores_online, h.cores);
        // Either vendor's extension counts here and for nested paging. Further down, unrestricted
        // guest depends on vmx alone and vmsave/vmload on svm alone.
        o += std::string("Processor supports HW virtualization: ") + (h.vmx || h.svm ? yes : "no") + "\n";
        o += std::string("Processor supports PAE: ") + (h.pae ? yes : "no") + "\n";
        o += std::string("Processor supports long mode: ") + (h.long_mode ? yes : "no") + "\n";
        o += std::string("Processor supports nested paging: ") + (h.vmx || h.svm ? yes : "no") + "\n";
    }
    if (v.at_least(6, 0, 0)) {
        o += std::string("Processor supports unrestricted guest: ") + (h.vmx ? yes : "no") + "\n";
        o += std::string("Processor supports nested HW virtualization: ") + (h.vmx || h.svm ? yes : "no") + "\n";
    }
    if (v.at_least(7, 0, 0)) o += std::string("Processor supports virt. vmsave/vmload: ") + (h.svm ? yes : "no") + "\n";
    // The speed and description lists may be shorter than the CPU count, so each index is checked
    // first. With 4 CPUs and 2 known speeds, processors 2 and 3 print "speed: unknown"; a missing
    // description prints as empty text.
    for (int i = 0; i < h.cpus; i++) {
        int mhz = i < static_cast<int>(h.cpu_mhz.size()) ? h.cpu_mhz[static_cast<size_t>(i)] : 0;
        o += mhz > 0 ? format("Processor#%d speed: %d MHz\n", i, mhz) : format("Processor#%d speed: unknown\n", i);
        std::string d = i < static_cast<int>(h.cpu_descriptions.size()) ? h.cpu_descriptions[static_cast<size_t>(i)] : "";
        o += format("Processor#%d description: %s\n", i, d.c_str());
    }
    o += format("Memory size: %lld MByte\nMemory available: %lld MByte\n", h.ram_mb, h.ram_available_mb);
    o += "Operating system: Linux\n";
    // Without a distribution name the kernel release stands alone; otherwise it goes in brackets
    // after the name, together with the machine type.
    std::string os = h.os_pretty.empty() ? h.os_release
                                         : h.os_pretty + " (GNU/Linux " + h.os_release + " " + h.machine + ")";
    o += "Operating system version: " + os + "\n";
    vbm.out(o);
    return 0;
}

// The pack comes from the simulator's settings and the simulated version. One pack at most is
// reported, always as number 0.
int list_extpacks(VBM& vbm) {
    sim::EXTPACK_INFO x = sim::extpack_info(vbm.version, vbm.settings.extpack);
    if (!x.installed) {
        vbm.out("Extension Packs: 0\n");
        return 0;
    }
    std::string o = "Extension Packs: 1\nPack no. 0:   " + x.name + "\n";
    // From 7.0 on, values start at column 16, empty fields end right after the label, and there is
    // a Crypto Module line.
    if (vbm.version.at_least(7, 0, 0)) {
        o += field("Version:", x.version, 16, false) + field("Revision:", x.revision, 16, false) +
             field("Edition:", "", 16, false) + field("Description:", x.description, 16, false) +
             field("VRDE Module:", x.vrde_module, 16, false) + field("Crypto Module:", x.crypto_module, 16, false) +
             field("Usable:", "true", 16, false) + field("Why unusable:", "", 16, false);
    } else {
        // Older releases use column 14 and keep the padding on empty fields. The Usable line is
        // written out by hand because it ends in a blank after the value, which field() cannot
        // produce.
        o += field("Version:", x.version, 14, true) + field("Revision:", x.revision, 14, true) +
             field("Edition:", "", 14, true) + field("Description:", x.description, 14, true) +
             field("VRDE Module:", x.vrde_module, 14, true) + "Usable:       true \n" + field("Why unusable:", "", 14, true);
    }
    vbm.out(o);
    return 0;
}

// Lists machines in registry order. The name is read from each machine's settings, not from the
// registry entry, so every machine is opened in turn.
int list_vms(VBM& vbm, bool running_only) {
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    std::string o;
    for (const sim::REG_MACHINE& r : reg.machines) {
        VM_HANDLE vm;
        // A machine that cannot be opened at all is left out and the listing goes on. The empty
        // call text and zero line stand where other commands pass the details for an error
        // message.
        if (!open_vm(vbm, reg, "{" + r.uuid + "}", vm, "", 0, "")) continue;
        if (running_only) {
            sim::RUNTIME rt;
            if (!sim::state_has_process(vm_state(vbm, vm, rt))) continue;
        }
        // A machine that was opened but is not accessible still gets its line, with a placeholder
        // for the name, so that its UUID can be seen.
        o += "\"" + (vm.accessible ? vm.m.name : std::string("<inaccessible>")) + "\" {" + r.uuid + "}\n";
    }
    vbm.out(o);
    return 0;
}

std::string capacity_mb(const std::string& path) {
    long long size = sim::file_size(path);
    if (size < 0) size = 0;
    // Rounds up to whole megabytes: 1 byte gives 1, 1048576 bytes give 1, 1048577 give 2, and 0
    // stays 0. A negative size, as for a file that cannot be read, was turned into 0 above.
    return format("%lld MBytes", (size + (1 << 20) - 1) >> 20);
}

int list_media(VBM& vbm, const std::string& type) {
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    std::string o;
    for (const sim::REG_MEDIUM& m : reg.media) {
        // The type must be spelled as the registry stores it: "hdd", "dvd" or "floppy".
        if (m.type != type) continue;
        o += field("UUID:", m.uuid, 16, false);
        if (type == "hdd") o += field("Parent UUID:", "base", 16, false);
        // The state is found by looking at the disk now and is not stored, so a deleted image
        // shows as inaccessible while its entry remains.
        o += field("State:", sim::path_exists(m.location) ? "created" : "inaccessible", 16, false);
        if (type == "hdd") o += field("Type:", "normal (base)", 16, false);
        o += field("Location:", m.location, 16, false);
        if (type == "hdd") {
            o += field("Storage format:", sim::medium_format(m.location), 16, false);
            o += field("Capacity:", capacity_mb(m.location), 16, false);
            o += field("Encryption:", "disabled", 16, false);
        }
        // A blank line closes each record, the last one included.
        o += "\n";
    }
    vbm.out(o);
    return 0;
}

}  // namespace

int cmd_list(VBM& vbm) {
    size_t i = 1;
    while (vbm.arg(i) == "--long" || vbm.arg(i) == "-l" || vbm.arg(i) == "--sorted" || vbm.arg(i) == "-s") i++;
    // The long and sorted switches were skipped above and do not alter the output. An index past
    // the last argument has to yield an empty string, both to end that loop and to reach the
    // "Missing subcommand" error.
    std::string what = vbm.arg(i);
    if (what == "hostinfo") return list_hostinfo(vbm);
    if (what == "extpacks") return list_extpacks(vbm);
    if (what == "vms") return list_vms(vbm, false);
    if (what == "runningvms") return list_vms(vbm, true);
    // The plural subcommand is mapped to the singular type name that list_media compares with.
    if (what == "hdds") return list_media(vbm, "hdd");
    if (what == "dvds") return list_media(vbm, "dvd");
    if (what == "floppies") return list_media(vbm, "floppy");
    if (what == "ostypes") return list_ostypes(vbm);
    if (what.empty()) return syntax_error(vbm, "Missing subcommand for \"list\" command.");
    return syntax_error(vbm, "Unknown subcommand \"" + what + "\" for \"list\" command.");
}

// Accepts an optional type word and then a path or UUID. Without the type word the target is taken
// as a hard disk.
int cmd_showmediuminfo(VBM& vbm) {
    size_t i = 1;
    std::string type = "hdd";
    if (vbm.arg(i) == "disk" || vbm.arg(i) == "dvd" || vbm.arg(i) == "floppy") {
        // Only "disk" needs translating, as the registry calls that type "hdd"; the other two
        // words are used as they are.
        type = vbm.arg(i) == "disk" ? "hdd" : vbm.arg(i);
        i++;
    }
    std::string target = vbm.arg(i);
    if (target.empty()) return syntax_error(vbm, "Medium name or UUID required");
    sim::HOME_LOCK lock(vbm.home);
    sim::REGISTRY reg;
    sim::load_registry(vbm.home, reg);
    // The result points into reg, so reg must stay alive and unchanged until the report is built.
    sim::REG_MEDIUM* m = reg.medium(target, type);
    // The source line quoted in the error depends on the simulated release: 179 from 5.0 on, 210
    // before.
    if (!m)
        return medium_not_found(vbm, target, "Medium",
                                "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                                "pMedium.asOutParam())",
                                vbm.version.at_least(5, 0, 0) ? 179 : 210, "VBoxManageDisk.cpp");
    std::string o = field("UUID:", m->uuid, 16, false);
    if (type == "hdd") o += field("Parent UUID:", "base", 16, false);
    o += field("State:", sim::path_exists(m->location) ? "created" : "inaccessible", 16, false);
    if (type == "hdd") o += field("Type:", "normal (base)", 16, false);
    o += field("Location:", m->location, 16, false);
    if (type == "hdd") {
        o += field("Storage format:", sim::medium_format(m->location), 16, false);
        o += field("Format variant:", "dynamic default", 16, false);
        o += field("Capacity:", capacity_mb(m->location), 16, false);
        long long size = sim::file_size(m->location);
        // Same rounding as capacity_mb and the same file size, so both lines show the same number;
        // a missing or empty file gives 0.
        o += field("Size on disk:", format("%lld MBytes", size > 0 ? (size + (1 << 20) - 1) >> 20 : 0), 16, false);
        o += field("Encryption:", "disabled", 16, false);
    }
    std::vector<std::string> users;
    for (const std::string& u : m->machines) {
        sim::REG_MACHINE* rm = reg.machine_by_uuid(u);
        // A medium can still list a machine that the registry no longer holds. Its UUID is printed
        // with a placeholder name, so the reference stays visible.
        users.push_back((rm ? rm->name : std::string("<unknown>")) + " (UUID: " + u + ")");
    }
    // The label appears on the first user only and later ones are indented by 16 blanks to line up
    // under it. A medium without users gets no such line at all.
    for (size_t k = 0; k < users.size(); k++) o += (k == 0 ? pad("In use by VMs:", 16) : std::string(16, ' ')) + users[k] + "\n";
    vbm.out(o);
    return 0;
}
