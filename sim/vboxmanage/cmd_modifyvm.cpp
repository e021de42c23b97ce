// modifyvm: every option the wrapper uses, the dashed aliases of 7.x, and the release-dependent
// option set (an option the pretended release does not know is a syntax error, and nothing
// is changed then).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "host_info.h"
#include "sim_files.h"
#include "sim_text.h"
#include "vbm.h"
#include "vbm_errors.h"
#include "vbm_machine.h"
#include "vbox_home.h"

using sim::format;

namespace {

// Tells apply() which general check comes first: ONOFF takes exactly "on" or "off" and NUMBER must
// parse as an integer. TEXT and SPECIAL get no general check, so limits on their values belong in
// the branch for the key.
enum KIND { ONOFF, NUMBER, TEXT, SPECIAL };

// One row for each spelling of an option. Several spellings can share a canonical key, and apply()
// looks at that key alone, so an alias needs just a new row and behaves like the others.
struct MOD_OPTION {
    const char* name;       // without the leading dashes and without the index
    const char* canonical;  // the key it sets
    KIND kind;
    // An indexed option must carry a number directly after its name, as in "--nic1"; the others
    // must match exactly.
    bool indexed;
    int from;  // first release that knows it, as major*10000 + minor*100 + build
    int to;    // first release that no longer knows it (0: none)
};

// 7.0.0 in the form that version_number() gives.
const int V7 = 70000;
// find_option() takes the first row that matches both name and release. A row whose key has no
// branch of its own in apply() ends up in the machine's hw settings under the canonical key, so a
// plain option can be added here alone.
const MOD_OPTION options[] = {
    {"name", "name", TEXT, false, 0, 0},                 {"description", "description", TEXT, false, 0, 0},
    {"ostype", "ostype", TEXT, false, 0, 0},             {"groups", "groups", TEXT, false, 0, 0},
    {"memory", "memory", NUMBER, false, 0, 0},           {"vram", "vram", NUMBER, false, 0, 0},
    {"acpi", "acpi", ONOFF, false, 0, 0},                {"ioapic", "ioapic", ONOFF, false, 0, 0},
    {"hpet", "hpet", ONOFF, false, 0, 0},                {"pae", "pae", ONOFF, false, 0, 0},
    {"longmode", "longmode", ONOFF, false, 0, 0},        {"cpus", "cpus", NUMBER, false, 0, 0},
    {"cpuexecutioncap", "cpuexecutioncap", NUMBER, false, 0, 0},
    {"hwvirtex", "hwvirtex", ONOFF, false, 0, 0},        {"nestedpaging", "nestedpaging", ONOFF, false, 0, 0},
    {"largepages", "largepages", ONOFF, false, 0, 0},    {"vtxvpid", "vtxvpid", ONOFF, false, 0, 0},
    {"vtxux", "vtxux", ONOFF, false, 0, 0},              {"chipset", "chipset", TEXT, false, 0, 0},
    {"firmware", "firmware", TEXT, false, 0, 0},         {"rtcuseutc", "rtcuseutc", ONOFF, false, 0, 0},
    {"pagefusion", "pagefusion", ONOFF, false, 0, 0},    {"boot", "boot", SPECIAL, true, 0, 0},
    {"nic", "nic", SPECIAL, true, 0, 0},                 {"nictype", "nictype", SPECIAL, true, 0, 0},
    {"cableconnected", "cableconnected", ONOFF, true, 0, 0},
    {"nicspeed", "nicspeed", NUMBER, true, 0, 0},        {"natpf", "natpf", SPECIAL, true, 0, 0},
    {"natdnsproxy", "natdnsproxy", ONOFF, true, 0, 0},   {"nicbandwidthgroup", "nicbandwidthgroup", TEXT, true, 0, 0},
    {"macaddress", "macaddress", TEXT, true, 0, 0},      {"uart", "uart", SPECIAL, true, 0, 0},
    {"uartmode", "uartmode", SPECIAL, true, 0, 0},       {"lpt", "lpt", SPECIAL, true, 0, 0},
    {"audio", "audio", SPECIAL, false, 0, 0},            {"audiocontroller", "audiocontroller", TEXT, false, 0, 0},
    {"clipboard", "clipboard", SPECIAL, false, 0, 0},    {"draganddrop", "draganddrop", SPECIAL, false, 40200, 0},
    {"vrde", "vrde", ONOFF, false, 0, 0},                {"vrdeextpack", "vrdeextpack", TEXT, false, 0, 0},
    {"vrdeport", "vrdeport", TEXT, false, 0, 0},         {"vrdeaddress", "vrdeaddress", TEXT, false, 0, 0},
    {"vrdeauthtype", "vrdeauthtype", SPECIAL, false, 0, 0}, {"vrdeauthlibrary", "vrdeauthlibrary", TEXT, false, 0, 0},
    {"vrdp", "vrde", ONOFF, false, 0, 0},                {"vrdpport", "vrdeport", TEXT, false, 0, 0},
    {"vrdpaddress", "vrdeaddress", TEXT, false, 0, 0},   {"vrdpauthtype", "vrdeauthtype", SPECIAL, false, 0, 0},
    {"usb", "usb", ONOFF, false, 0, 0},                  {"usbehci", "usbehci", ONOFF, false, 0, 0},
    {"usbxhci", "usbxhci", ONOFF, false, 50000, 0},      {"synthcpu", "synthcpu", ONOFF, false, 0, 50000},
    {"paravirtprovider", "paravirtprovider", TEXT, false, 50000, 0},
    {"graphicscontroller", "graphicscontroller", TEXT, false, 60000, 0},
    {"defaultfrontend", "defaultfrontend", TEXT, false, 0, 0},
    {"clipboard-mode", "clipboard", SPECIAL, false, 60100, 0},
    // The dashed spellings of 7.0.
    {"os-type", "ostype", TEXT, false, V7, 0},           {"long-mode", "longmode", ONOFF, false, V7, 0},
    {"nested-paging", "nestedpaging", ONOFF, false, V7, 0}, {"large-pages", "largepages", ONOFF, false, V7, 0},
    {"vtx-vpid", "vtxvpid", ONOFF, false, V7, 0},        {"vtx-ux", "vtxux", ONOFF, false, V7, 0},
    {"cpu-execution-cap", "cpuexecutioncap", NUMBER, false, V7, 0},
    {"page-fusion", "pagefusion", ONOFF, false, V7, 0},  {"rtc-use-utc", "rtcuseutc", ONOFF, false, V7, 0},
    {"graphics-controller", "graphicscontroller", TEXT, false, V7, 0},
    {"nic-type", "nictype", SPECIAL, true, V7, 0},       {"cable-connected", "cableconnected", ONOFF, true, V7, 0},
    {"nic-speed", "nicspeed", NUMBER, true, V7, 0},      {"nat-pf", "natpf", SPECIAL, true, V7, 0},
    {"nat-dns-proxy", "natdnsproxy", ONOFF, true, V7, 0}, {"nic-bandwidth-group", "nicbandwidthgroup", TEXT, true, V7, 0},
    {"mac-address", "macaddress", TEXT, true, V7, 0},    {"uart-mode", "uartmode", SPECIAL, true, V7, 0},
    {"audio-driver", "audio-driver", TEXT, false, V7, 0}, {"audio-enabled", "audio-enabled", ONOFF, false, V7, 0},
    {"audio-in", "audio-in", ONOFF, false, V7, 0},       {"audio-out", "audio-out", ONOFF, false, V7, 0},
    {"audio-controller", "audiocontroller", TEXT, false, V7, 0},
    {"usb-ohci", "usb", ONOFF, false, V7, 0},            {"usb-ehci", "usbehci", ONOFF, false, V7, 0},
    {"usb-xhci", "usbxhci", ONOFF, false, V7, 0},        {"drag-and-drop", "draganddrop", SPECIAL, false, V7, 0},
    {"vrde-extpack", "vrdeextpack", TEXT, false, V7, 0}, {"vrde-port", "vrdeport", TEXT, false, V7, 0},
    {"vrde-address", "vrdeaddress", TEXT, false, V7, 0}, {"vrde-auth-type", "vrdeauthtype", SPECIAL, false, V7, 0},
    {"vrde-auth-library", "vrdeauthlibrary", TEXT, false, V7, 0},
    {"default-frontend", "defaultfrontend", TEXT, false, V7, 0},
    {"x86-hwvirtex", "hwvirtex", ONOFF, false, 70100, 0}, {"x86-pae", "pae", ONOFF, false, 70100, 0},
    {"x86-long-mode", "longmode", ONOFF, false, 70100, 0},
};

int version_number(const sim::VBOX_VERSION& v) { return v.major * 10000 + v.minor * 100 + v.build; }

// Finds the option of "--<name><index>"; false when the release does not know it.
bool find_option(const sim::VBOX_VERSION& v, const std::string& text, const MOD_OPTION*& opt, int& index) {
    if (!sim::starts_with(text, "--") || text.size() < 3) return false;
    std::string body = text.substr(2);
    // Digits are cut from the end only, so "nic-type2" splits into "nic-type" and "2", while the
    // 86 in "x86-pae" stays in the name.
    size_t end = body.size();
    while (end > 0 && isdigit(static_cast<unsigned char>(body[end - 1]))) end--;
    std::string base = body.substr(0, end), digits = body.substr(end);
    int vn = version_number(v);
    for (const MOD_OPTION& o : options) {
        // The lower bound is inclusive and the upper one exclusive; an upper bound of 0 means no
        // end.
        if (vn < o.from || (o.to && vn >= o.to)) continue;
        // An indexed option without digits does not match, and a plain one is compared with the
        // whole text, so "--nic" and "--memory1" are both unknown.
        if (o.indexed ? (base == o.name && !digits.empty()) : body == o.name) {
            // Releases 6.1.0 to 6.1.3 do not know "--clipboard" and take just "--clipboard-mode";
            // from 6.1.4 both work. A single from/to range cannot express such a gap, hence the
            // test here.
            if (!strcmp(o.name, "clipboard") && v.at_least(6, 1, 0) && v.below(6, 1, 4)) return false;
            opt = &o;
            index = o.indexed ? atoi(digits.c_str()) : 0;
            // The highest index goes by the canonical key, so aliases share it: 4 for boot devices
            // and serial ports, 2 for parallel ports, 8 for the network options.
            int max = !strcmp(o.canonical, "boot") ? 4 : !strcmp(o.canonical, "uart") || !strcmp(o.canonical, "uartmode") ? 4
                      : !strcmp(o.canonical, "lpt") ? 2 : 8;
            // An index out of range counts as an unknown option: "--lpt3", "--boot5" and "--nic0"
            // all end here. The option and index have been set by then, so callers must not use
            // them after false.
            return !o.indexed || (index >= 1 && index <= max);
        }
    }
    return false;
}

// Exact and case-sensitive, so "ON" is not "on". Each entry is compared as text and not by
// pointer, because the left side is a std::string.
bool in(const std::string& value, std::initializer_list<const char*> set) {
    for (const char* s : set)
        if (value == s) return true;
    return false;
}

// Working copy of the machine together with notes on what a running VM has to be told. Options
// change this copy alone, so dropping it undoes everything when a later option fails.
struct CHANGES {
    sim::MACHINE m;
    // Set when the cable option of adapter 1 was given, even if the value is the same as before.
    bool cable_changed = false;
    // Set once a CPU execution cap has passed its range check.
    bool cap_changed = false;
};

// Applies one option to `c`; returns -1 on success or the exit status of the error printed.
int apply(VBM& vbm, CHANGES& c, const MOD_OPTION& o, int index, const std::string& opt_text, const std::string& value,
          const std::string& value2) {
    // From here on the canonical key decides what happens. The spelling the user typed, opt_text,
    // is kept for messages.
    std::string key = o.canonical;
    sim::MACHINE& m = c.m;
    std::string bad = format("Invalid %s argument '%s'", opt_text.c_str(), value.c_str());
    if (o.kind == ONOFF && !in(value, {"on", "off"})) return argument_error(vbm, bad);
    // Holds a number for options of kind NUMBER; for the others it stays 0 and must not be used.
    long long num = 0;
    if (o.kind == NUMBER && !sim::parse_long(value, num)) return argument_error(vbm, bad);
    std::string set_call = "COMSETTER(" + key + ")(ValueUnion.u32)";
    // This first chain checks ranges and stores nothing in the machine. Memory, CPU count and
    // execution cap then go through the second chain to its last branch, which keeps them as the
    // text that was given.
    if (key == "memory") {
        // The upper limit is the memory of the host, so the same value can pass on one host and
        // fail on another.
        long long max = sim::host_facts().ram_mb;
        if (num < 4 || num > max)
            return print_com_error(vbm, com_error(format("Invalid RAM size: %lld MB (must be in range [4, %lld] MB)", num, max),
                                                  E_INVALID_ARG, "SessionMachine", "IMachine",
                                                  "COMSETTER(MemorySize)(ValueUnion.u32)", 625, "VBoxManageModifyVM.cpp"));
    } else if (key == "cpus") {
        if (num < 1 || num > 64)
            return print_com_error(vbm, com_error(format("Invalid virtual CPU count: %lld (must be in range [1, 64])", num),
                                                  E_INVALID_ARG, "SessionMachine", "IMachine",
                                                  "COMSETTER(CPUCount)(ValueUnion.u32)", 693, "VBoxManageModifyVM.cpp"));
    } else if (key == "cpuexecutioncap") {
        if (num < 1 || num > 100)
            return print_com_error(vbm, com_error(format("Invalid CPU execution cap value: %lld (must be in range [1, 100])", num),
                                                  E_INVALID_ARG, "SessionMachine", "IMachine",
                                                  "COMSETTER(CPUExecutionCap)(ValueUnion.u32)", 741, "VBoxManageModifyVM.cpp"));
        c.cap_changed = true;
    }
    // Adapters are numbered from 1 and stored from 0, so "--nic8" uses m.nics[7]. The branches for
    // adapter keys use the pointer without a test: their rows are all indexed, and find_option()
    // lets through 1 to 8 only.
    sim::NIC* nic = o.indexed && index >= 1 && index <= 8 ? &m.nics[static_cast<size_t>(index - 1)] : nullptr;
    if (key == "name") {
        m.name = value;
    } else if (key == "description") {
        m.description = value;
    } else if (key == "ostype") {
        m.os_type = value;
    } else if (key == "boot") {
        if (!in(value, {"none", "floppy", "dvd", "disk", "net"})) return argument_error(vbm, "Invalid boot device '" + value + "'");
        // Indexed hardware settings carry the index in their key, such as "boot1".
        m.hw[format("boot%d", index)] = value;
    } else if (key == "nic") {
        if (!in(value, {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork", "hostonlynet"}))
            return argument_error(vbm, format("Invalid type '%s' specfied for NIC %d", value.c_str(), index));
        nic->attachment = value;
    } else if (key == "nictype") {
        if (!in(value, {"Am79C970A", "Am79C973", "Am79C960", "82540EM", "82543GC", "82545EM", "virtio"}))
            return argument_error(vbm, format("Invalid NIC type '%s' specified for NIC %d", value.c_str(), index));
        nic->adapter = value;
    } else if (key == "cableconnected") {
        nic->cable = value == "on";
        // The live update sends the link state of the first adapter only, so changes to the others
        // need no flag.
        if (index == 1) c.cable_changed = true;
    } else if (key == "nicspeed") {
        nic->speed = static_cast<int>(num);
    } else if (key == "natdnsproxy") {
        nic->dns_proxy = value == "on";
    } else if (key == "nicbandwidthgroup") {
        // The group must already exist in this machine, as made by "bandwidthctl add". "none" is a
        // reserved word that detaches the adapter and is stored as an empty name.
        if (value != "none" && !m.bandwidth_group(value))
            return print_com_error(vbm, com_error("Could not find a bandwidth group named '" + value + "'", E_OBJECT_NOT_FOUND,
                                                  "BandwidthControl", "IBandwidthControl",
                                                  "GetBandwidthGroup(bstrBwGroup.raw(), bwGroup.asOutParam())", 1170,
                                                  "VBoxManageModifyVM.cpp"));
        nic->bandwidth_group = value == "none" ? "" : value;
    } else if (key == "macaddress") {
        nic->mac = value;
    } else if (key == "natpf") {
        // The same call text serves both duplicate errors below.
        std::string context = "engine->AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                              "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))";
        // For "delete" the second argument is the name of the rule. The adapter keeps its rules as
        // plain comma-separated text with the name in front.
        if (value == "delete") {
            for (size_t r = 0; r < nic->rules.size(); r++) {
                if (sim::split(nic->rules[r], ',')[0] == value2) {
                    nic->rules.erase(nic->rules.begin() + static_cast<long>(r));
                    // Returns straight after the erase, so the loop does not go on with shifted
                    // positions.
                    return -1;
                }
            }
            return print_com_error(vbm, com_error("A NAT rule of this name does not exist", E_INVALID_ARG, "NATEngine",
                                                  "INATEngine", "engine->RemoveRedirect(Bstr(ValueUnion.psz).raw())", 1741,
                                                  "VBoxManageModifyVM.cpp"));
        }
        std::vector<std::string> f = sim::split(value, ',');
        long long hp = 0, gp = 0;
        if (f.size() != 6 || !in(f[1], {"tcp", "udp"}) || !sim::parse_long(f[3], hp) || !sim::parse_long(f[5], gp) ||
            hp < 1 || hp > 65535 || gp < 1 || gp > 65535)
            return argument_error(vbm, "Invalid NAT port-forwarding rule '" + value + "'");
        // A new rule may share neither its name nor the combination of protocol, host address and
        // host port with one on the same adapter. The fields are compared as text. The same port
        // for tcp and udp is allowed, and rules of other adapters are not looked at.
        for (const std::string& r : nic->rules) {
            std::vector<std::string> g = sim::split(r, ',');
            if (g[0] == f[0])
                return print_com_error(vbm, com_error("A NAT rule of this name already exists", E_INVALID_ARG, "NATEngine",
                                                      "INATEngine", context, 1700, "VBoxManageModifyVM.cpp"));
            if (g[1] == f[1] && g[2] == f[2] && g[3] == f[3])
                return print_com_error(vbm, com_error("A NAT rule for this host port and this host IP already exists",
                                                      E_INVALID_ARG, "NATEngine", "INATEngine", context, 1700,
                                                      "VBoxManageModifyVM.cpp"));
        }
        // Stored as given, so the field order checked above is also the order that later splits
        // rely on.
        nic->rules.push_back(value);
    } else if (key == "uart" || key == "lpt") {
        // "off" stands alone; otherwise both arguments are joined, so "--uart1 0x3F8 4" stores
        // "0x3F8,4" under "uart1". The caller must have fetched the second argument by the same
        // rule.
        m.hw[format("%s%d", key.c_str(), index)] = value == "off" ? "off" : value + "," + value2;
    } else if (key == "uartmode") {
        m.hw[format("uartmode%d", index)] = value;
    } else if (key == "audio" || key == "audio-driver") {
        if (!in(value, {"none", "null", "oss", "alsa", "pulse", "default", "coreaudio", "dsound", "solaudio"}))
            return argument_error(vbm, "Invalid --audio argument '" + value + "'");
        // "--audio" and "--audio-driver" keep separate canonical keys so that this warning can
        // tell them apart. Both write the same "audio" setting.
        if (key == "audio" && vbm.version.at_least(7, 0, 0))
            vbm.err("Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n");
        m.hw["audio"] = value;
    } else if (key == "audio-enabled") {
        // Switching audio off is recorded as the driver "none", the same as "--audio none".
        if (value == "off") m.hw["audio"] = "none";
    } else if (key == "clipboard" || key == "draganddrop") {
        if (!in(value, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}))
            return argument_error(vbm, bad);
        // The key is canonical, so "--clipboard-mode" and "--drag-and-drop" write the same
        // settings as the older spellings.
        m.hw[key] = value;
    } else if (key == "vrdeauthtype") {
        if (!in(value, {"null", "external", "guest"})) return argument_error(vbm, bad);
        m.hw[key] = value;
    } else {
        // Settings without a special rule end here, on/off switches and checked numbers included,
        // all kept as text.
        m.hw[key] = value;
    }
    // Tests the typed spelling, since the canonical key no longer shows the alias. The first six
    // characters are replaced: "--vrdpport" leaves "port" and suggests "--vrdeport", and a bare
    // "--vrdp" leaves nothing and suggests "--vrde".
    if (sim::starts_with(opt_text, "--vrdp"))
        vbm.err("Warning: '" + opt_text + "' is deprecated. Use '--vrde" + opt_text.substr(6) + "'.\n");
    return -1;
}

}  // namespace

// Options are applied from left to right to a copy and saved once at the end, so a mistake in the
// last one discards those before it. Warnings already printed for earlier options stay printed.
int cmd_modifyvm(VBM& vbm) {
    std::string name = vbm.arg(1);
    if (name.empty() || name[0] == '-') return syntax_error(vbm, "Not enough parameters");
    CHANGES c;
    std::string uuid;
    // Declared outside the block, like the changes and the UUID, because the live update after it
    // needs all three.
    bool running = false;
    {
        // The lock covers loading, changing and saving, so no other holder of it can write between
        // the read and the save. It is released at the end of this block, before any request goes
        // to the VM process.
        sim::HOME_LOCK lock(vbm.home);
        sim::REGISTRY reg;
        sim::load_registry(vbm.home, reg);
        VM_HANDLE vm;
        if (!open_vm(vbm, reg, name, vm, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 547,
                     "VBoxManageModifyVM.cpp"))
            return 1;
        if (!vm.accessible) return inaccessible(vbm, name);
        uuid = vm.reg.uuid;
        sim::RUNTIME rt;
        running = sim::state_has_process(vm_state(vbm, vm, rt));
        // A machine with a process is normally refused before any option is read; the setting
        // lifts that, and just then is the live update reached.
        if (running && !vbm.settings.allow_modifyvm_running)
            return session_locked(vbm, vm.m.name, false, "LockMachine(a->session, LockType_Write)",
                                  vbm.version.below(5, 0, 0) ? 425 : 572, "VBoxManageModifyVM.cpp");
        // vm.m stays as loaded, which lets the end of the block see whether the name has changed.
        c.m = vm.m;
        for (size_t i = 2; i < vbm.args.size(); i++) {
            std::string text = vbm.args[i], value;
            bool inline_value = false;
            // Splits at the first "=", so "--name=a=b" gives the name "a=b".
            size_t eq = text.find('=');
            if (sim::starts_with(text, "--") && eq != std::string::npos) {
                value = text.substr(eq + 1);
                text = text.substr(0, eq);
                // Remembered separately because the value may be empty: "--description=" sets an
                // empty text and must not swallow the next argument.
                inline_value = true;
            }
            const MOD_OPTION* o = nullptr;
            int index = 0;
            // Looked up before any value is fetched, so an unknown option at the end of the line
            // is reported as unknown and not as missing its argument.
            if (!find_option(vbm.version, text, o, index)) return unknown_option(vbm, vbm.args[i]);
            if (!inline_value) {
                if (i + 1 >= vbm.args.size()) return syntax_error(vbm, "Missing argument to '" + text + "'");
                // The next argument is taken whatever it looks like, even with leading dashes.
                value = vbm.args[++i];
            }
            std::string value2;
            std::string key = o->canonical;
            // Ports take an address and an interrupt unless they are switched off, and natpf takes
            // a rule name after "delete". The test needs the first value, so it has to follow the
            // fetch above.
            bool two = (key == "uart" || key == "lpt") ? value != "off" : key == "natpf" && value == "delete";
            if (two) {
                if (i + 1 >= vbm.args.size()) return syntax_error(vbm, "Missing argument to '" + text + "'");
                value2 = vbm.args[++i];
            }
            int status = apply(vbm, c, *o, index, text, value, value2);
            // -1 means applied. Anything from 0 up is an exit status whose message has already
            // been printed, so it is passed on and nothing is saved.
            if (status >= 0) return status;
        }
        if (!sim::save_machine(c.m))
            return print_com_error(vbm, com_error("Could not save the settings file '" + c.m.settings_file + "'",
                                                  E_FILE_ERROR, "SessionMachine", "IMachine", "SaveSettings()", 3020,
                                                  "VBoxManageModifyVM.cpp"));
        // The registry keeps its own copy of the name for lookups. It is written after the
        // settings file, so a failed save does not leave a new name in the registry alone.
        if (c.m.name != vm.m.name) {
            // The pointer leads into reg, so the assignment changes what save_registry() writes.
            if (sim::REG_MACHINE* r = reg.machine_by_uuid(uuid)) r->name = c.m.name;
            sim::save_registry(vbm.home, reg);
        }
    }
    if (running) {
        // Only with "allow modifyvm-running": the VM process takes the live settings.
        if (c.cable_changed) vm_request(vbm, uuid, "link", c.m.nics[0].cable ? "on" : "off", request_timeout(vbm));
        // Sends the cap back as the stored text, so the process gets the same value that was
        // saved.
        if (c.cap_changed) vm_request(vbm, uuid, "cap", c.m.setting("cpuexecutioncap"), request_timeout(vbm));
    }
    return 0;
}
