#include "vbox_settings.h"

#include <ctype.h>
#include <stdlib.h>

#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"
#include "sim_uuid.h"
#include "xml_lines.h"

namespace sim {

namespace {

using ATTRS = std::vector<std::pair<std::string, std::string>>;

const char* onoff(bool b) { return b ? "on" : "off"; }

std::string brace(const std::string& uuid) { return uuid.empty() ? "" : "{" + uuid + "}"; }

std::string bare(const std::string& text) {
    std::string u;
    return parse_uuid(text, u) ? u : "";
}

std::string random_mac() {
    std::string u = new_uuid();
    std::string hex;
    for (char c : u)
        if (c != '-') hex += c;
    std::string mac = "080027" + hex.substr(0, 6);
    for (char& c : mac) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return mac;
}

}  // namespace

std::string MACHINE::folder() const { return dir_name(settings_file); }

std::string MACHINE::setting(const std::string& key) const {
    auto it = hw.find(key);
    if (it != hw.end()) return it->second;
    bool is64 = contains(os_type, "_64");
    static const std::map<std::string, std::string> defaults = {
        {"memory", "128"},     {"cpus", "1"},          {"vram", "16"},         {"cpuexecutioncap", "100"},
        {"acpi", "on"},        {"ioapic", "off"},      {"hwvirtex", "on"},     {"nestedpaging", "on"},
        {"boot1", "floppy"},   {"boot2", "dvd"},       {"boot3", "disk"},      {"boot4", "none"},
        {"usb", "off"},        {"audio", "pulse"},     {"clipboard", "disabled"}, {"draganddrop", "disabled"},
        {"vrde", "off"},       {"vrdeport", "3389"},   {"vrdeaddress", ""},    {"vrdeauthtype", "null"},
        {"vrdeextpack", ""},   {"vrdeauthlibrary", "default"}, {"chipset", "piix3"}, {"firmware", "BIOS"},
        {"uart1", "off"},      {"uart2", "off"},       {"uart3", "off"},       {"uart4", "off"},
        {"lpt1", "off"},       {"lpt2", "off"},        {"largepages", "off"},  {"vtxvpid", "on"},
        {"vtxux", "on"},       {"hpet", "off"},        {"rtcuseutc", "off"},   {"pagefusion", "off"},
    };
    if (key == "longmode") return is64 ? "on" : "off";
    if (key == "pae") return is64 ? "on" : "off";
    auto d = defaults.find(key);
    return d == defaults.end() ? "" : d->second;
}

CONTROLLER* MACHINE::controller(const std::string& n) {
    for (CONTROLLER& c : controllers)
        if (c.name == n) return &c;
    return nullptr;
}

SNAPSHOT* MACHINE::snapshot(const std::string& key) {
    std::string u;
    bool by_uuid = parse_uuid(key, u);
    for (SNAPSHOT& s : snapshots)
        if (by_uuid ? s.uuid == u : s.name == key) return &s;
    // A UUID-looking name is still a name.
    if (by_uuid)
        for (SNAPSHOT& s : snapshots)
            if (s.name == key) return &s;
    return nullptr;
}

SHARED_FOLDER* MACHINE::shared_folder(const std::string& n) {
    for (SHARED_FOLDER& f : shared_folders)
        if (f.name == n) return &f;
    return nullptr;
}

BANDWIDTH_GROUP* MACHINE::bandwidth_group(const std::string& n) {
    for (BANDWIDTH_GROUP& g : bandwidth_groups)
        if (g.name == n) return &g;
    return nullptr;
}

MACHINE new_machine(const std::string& name, const std::string& os_type, const std::string& settings_file) {
    MACHINE m;
    m.uuid = new_uuid();
    m.name = name;
    m.os_type = os_type.empty() ? "Other" : os_type;
    m.settings_file = settings_file;
    m.nics[0].attachment = "nat";
    for (NIC& n : m.nics) n.mac = random_mac();
    m.last_state_change = iso_time(wall_now(), false);
    return m;
}

bool load_machine(const std::string& path, MACHINE& m, std::string& error) {
    m = MACHINE();
    m.settings_file = path;
    std::string text;
    if (!read_file(path, text)) {
        error = "Runtime error opening '" + path + "' for reading: -102 (File not found.).";
        return false;
    }
    bool seen_machine = false;
    for (const std::string& line : split_lines(text)) {
        XML_LINE e;
        if (!parse_xml_line(line, e) || e.closing) continue;
        if (e.tag == "Machine") {
            seen_machine = true;
            m.uuid = bare(e.get("uuid"));
            m.name = e.get("name");
            m.os_type = e.get("OSType");
            m.current_snapshot = bare(e.get("currentSnapshot"));
            m.state_file = e.get("stateFile");
            m.last_state_change = e.get("lastStateChange");
        } else if (e.tag == "Description") {
            m.description = e.get("text");
        } else if (e.tag == "Setting") {
            m.hw[e.get("name")] = e.get("value");
        } else if (e.tag == "Network") {
            long long slot = 0;
            if (!parse_long(e.get("slot"), slot) || slot < 1 || slot > 8) continue;
            NIC& n = m.nics[static_cast<size_t>(slot - 1)];
            n.attachment = e.get("attachment", "none");
            n.adapter = e.get("adapter", "82540EM");
            n.cable = e.get("cable", "on") == "on";
            n.speed = atoi(e.get("speed", "0").c_str());
            n.dns_proxy = e.get("dnsProxy") == "on";
            n.mac = e.get("mac");
            n.bandwidth_group = e.get("bandwidthGroup");
        } else if (e.tag == "Forwarding") {
            long long slot = 0;
            if (parse_long(e.get("slot"), slot) && slot >= 1 && slot <= 8)
                m.nics[static_cast<size_t>(slot - 1)].rules.push_back(e.get("rule"));
        } else if (e.tag == "StorageController") {
            CONTROLLER c;
            c.name = e.get("name");
            c.bus = e.get("bus");
            c.type = e.get("type");
            c.ports = atoi(e.get("ports", "1").c_str());
            c.host_io_cache = e.get("hostIOCache") == "on";
            c.bootable = e.get("bootable", "on") == "on";
            m.controllers.push_back(c);
        } else if (e.tag == "AttachedDevice") {
            ATTACHMENT a;
            a.controller = e.get("controller");
            a.port = atoi(e.get("port").c_str());
            a.device = atoi(e.get("device").c_str());
            a.type = e.get("type");
            a.medium_uuid = bare(e.get("medium"));
            a.location = e.get("location");
            m.attachments.push_back(a);
        } else if (e.tag == "SharedFolder") {
            SHARED_FOLDER f;
            f.name = e.get("name");
            f.host_path = e.get("hostPath");
            f.writable = e.get("writable", "true") == "true";
            f.automount = e.get("autoMount") == "true";
            m.shared_folders.push_back(f);
        } else if (e.tag == "BandwidthGroup") {
            BANDWIDTH_GROUP g;
            g.name = e.get("name");
            g.type = e.get("type");
            long long v = 0;
            parse_long(e.get("maxBytesPerSec"), v);
            g.bytes_per_second = v;
            m.bandwidth_groups.push_back(g);
        } else if (e.tag == "Snapshot") {
            SNAPSHOT s;
            s.uuid = bare(e.get("uuid"));
            s.parent = bare(e.get("parent"));
            s.name = e.get("name");
            s.description = e.get("description");
            s.time_stamp = e.get("timeStamp");
            s.state_file = e.get("stateFile");
            m.snapshots.push_back(s);
        }
    }
    if (!seen_machine || m.uuid.empty()) {
        error = "Could not load the settings file '" + path + "' (VERR_OPEN_FAILED).";
        return false;
    }
    return true;
}

bool save_machine(const MACHINE& m) {
    std::string out = "<?xml version=\"1.0\"?>\n";
    out += "<!--\n** DO NOT EDIT THIS FILE.\n** Written by the VirtualBox simulator.\n-->\n";
    out += "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.19-linux\">\n";
    ATTRS mattrs = {{"uuid", brace(m.uuid)}, {"name", m.name}, {"OSType", m.os_type}};
    if (!m.current_snapshot.empty()) mattrs.emplace_back("currentSnapshot", brace(m.current_snapshot));
    if (!m.state_file.empty()) mattrs.emplace_back("stateFile", m.state_file);
    mattrs.emplace_back("lastStateChange", m.last_state_change);
    out += xml_element(2, "Machine", mattrs, true) + "\n";
    if (!m.description.empty()) out += xml_element(4, "Description", {{"text", m.description}}) + "\n";
    for (const auto& kv : m.hw) out += xml_element(4, "Setting", {{"name", kv.first}, {"value", kv.second}}) + "\n";
    for (size_t i = 0; i < m.nics.size(); i++) {
        const NIC& n = m.nics[i];
        std::string slot = format("%zu", i + 1);
        out += xml_element(4, "Network",
                           {{"slot", slot}, {"attachment", n.attachment}, {"adapter", n.adapter}, {"cable", onoff(n.cable)},
                            {"speed", format("%d", n.speed)}, {"dnsProxy", onoff(n.dns_proxy)}, {"mac", n.mac},
                            {"bandwidthGroup", n.bandwidth_group}}) +
               "\n";
        for (const std::string& r : n.rules) out += xml_element(4, "Forwarding", {{"slot", slot}, {"rule", r}}) + "\n";
    }
    for (const CONTROLLER& c : m.controllers)
        out += xml_element(4, "StorageController",
                           {{"name", c.name}, {"bus", c.bus}, {"type", c.type}, {"ports", format("%d", c.ports)},
                            {"hostIOCache", onoff(c.host_io_cache)}, {"bootable", onoff(c.bootable)}}) +
               "\n";
    for (const ATTACHMENT& a : m.attachments)
        out += xml_element(4, "AttachedDevice",
                           {{"controller", a.controller}, {"port", format("%d", a.port)}, {"device", format("%d", a.device)},
                            {"type", a.type}, {"medium", brace(a.medium_uuid)}, {"location", a.location}}) +
               "\n";
    for (const SHARED_FOLDER& f : m.shared_folders)
        out += xml_element(4, "SharedFolder",
                           {{"name", f.name}, {"hostPath", f.host_path}, {"writable", f.writable ? "true" : "false"},
                            {"autoMount", f.automount ? "true" : "false"}}) +
               "\n";
    for (const BANDWIDTH_GROUP& g : m.bandwidth_groups)
        out += xml_element(4, "BandwidthGroup",
                           {{"name", g.name}, {"type", g.type}, {"maxBytesPerSec", format("%lld", g.bytes_per_second)}}) +
               "\n";
    for (const SNAPSHOT& s : m.snapshots)
        out += xml_element(4, "Snapshot",
                           {{"uuid", brace(s.uuid)}, {"parent", brace(s.parent)}, {"name", s.name},
                            {"description", s.description}, {"timeStamp", s.time_stamp}, {"stateFile", s.state_file}}) +
               "\n";
    out += "  </Machine>\n</VirtualBox>\n";
    if (path_exists(m.settings_file)) copy_file(m.settings_file, m.settings_file + "-prev");
    return write_file_atomic(m.settings_file, out);
}

std::string os_description(const std::string& os_type) {
    static const std::map<std::string, std::string> names = {
        {"Other", "Other/Unknown"},         {"Other_64", "Other/Unknown (64-bit)"},
        {"Linux", "Other Linux (32-bit)"},  {"Linux_64", "Other Linux (64-bit)"},
        {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
        {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
        {"Ubuntu", "Ubuntu (32-bit)"},      {"Ubuntu_64", "Ubuntu (64-bit)"},
        {"Debian", "Debian (32-bit)"},      {"Debian_64", "Debian (64-bit)"},
        {"Fedora", "Fedora (32-bit)"},      {"Fedora_64", "Fedora (64-bit)"},
        {"RedHat", "Red Hat (32-bit)"},     {"RedHat_64", "Red Hat (64-bit)"},
        {"WindowsXP", "Windows XP (32-bit)"}, {"Windows7_64", "Windows 7 (64-bit)"},
        {"Windows10_64", "Windows 10 (64-bit)"},
    };
    auto it = names.find(os_type);
    return it == names.end() ? os_type : it->second;
}

}  // namespace sim
