/*
 * Gathers processor, memory, kernel and firmware facts into one HOST_FACTS and formats such facts
 * as log header lines. host_facts() starts from the struct's defaults and passes over a source it
 * can't read, so it has no error result. log_header_lines() queries nothing itself and works only
 * from the facts, version, path and process id handed to it.
 */
#include "host_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "sim_files.h"
#include "sim_text.h"
#include "sim_version.h"

namespace sim {

namespace {

// An unreadable file gives an empty string, just as an empty first line does.
std::string first_line(const std::string& path) {
    std::string text;
    if (!read_file(path, text, 4096)) return "";
    size_t nl = text.find('\n');
    return trim(nl == std::string::npos ? text : text.substr(0, nl));
}

// /proc/meminfo counts in kB: "MemTotal: 16384000 kB" gives 16384000 / 1024 = 16000. atoll skips
// the blanks after the colon and stops at the unit. A missing key gives -1, which the caller's ">
// 0" test turns into keeping the default.
long long meminfo_mb(const std::string& text, const std::string& key) {
    size_t p = text.find(key + ":");
    if (p == std::string::npos) return -1;
    long long kb = atoll(text.c_str() + p + key.size() + 1);
    return kb / 1024;
}

}  // namespace

HOST_FACTS host_facts() {
    HOST_FACTS h;
    long online = sysconf(_SC_NPROCESSORS_ONLN), conf = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 when it can't tell. The configured count then falls back to the online
    // count, which is itself 1 by default.
    if (online > 0) h.cpus_online = static_cast<int>(online);
    h.cpus = conf > 0 ? static_cast<int>(conf) : h.cpus_online;
    // No core topology is read: 8 online processors are reported as 8 online cores.
    h.cores_online = h.cpus_online;
    h.cores = h.cpus;
    std::string cpuinfo;
    // The result needs no check, since a failed open leaves the text empty and the loop then finds
    // no keys.
    read_file("/proc/cpuinfo", cpuinfo, 4 << 20);
    for (const std::string& line : split_lines(cpuinfo)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        // Linux repeats these keys for each logical processor, so the two vectors gain an entry
        // per processor. atoi stops at the decimal point, so "2893.202" MHz is stored as 2893.
        if (key == "model name") h.cpu_descriptions.push_back(value);
        else if (key == "cpu MHz") h.cpu_mhz.push_back(atoi(value.c_str()));
        else if (key == "flags") {
            std::vector<std::string> flags = split_words(value);
            for (const std::string& f : flags) {
                if (f == "vmx") h.vmx = true;
                if (f == "svm") h.svm = true;
                if (f == "pae") h.pae = true;
                if (f == "lm") h.long_mode = true;
            }
        }
    }
    std::string meminfo;
    if (read_file("/proc/meminfo", meminfo, 1 << 16)) {
        long long total = meminfo_mb(meminfo, "MemTotal"), avail = meminfo_mb(meminfo, "MemAvailable");
        if (total > 0) h.ram_mb = total;
        if (avail > 0) h.ram_available_mb = avail;
    }
    struct utsname u;
    if (uname(&u) == 0) {
        h.os_release = u.release;
        h.os_version = u.version;
        h.machine = u.machine;
    }
    std::string os_release;
    if (read_file("/etc/os-release", os_release, 1 << 16)) {
        for (const std::string& line : split_lines(os_release)) {
            if (!starts_with(line, "PRETTY_NAME=")) continue;
            std::string v = line.substr(12);
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            h.os_pretty = v;
        }
    }
    h.dmi_product = first_line("/sys/class/dmi/id/product_name");
    h.dmi_version = first_line("/sys/class/dmi/id/product_version");
    // Hosts without readable DMI data get this product name; the version has no such fallback and
    // may stay empty.
    if (h.dmi_product.empty()) h.dmi_product = "Standard PC";
    return h;
}

std::string host_release() {
    struct utsname u;
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::vector<std::string> log_header_lines(const VBOX_VERSION& v, const HOST_FACTS& h,
                                          const std::string& executable, long pid) {
    std::vector<std::string> lines;
    lines.push_back("Build Type: release");
    lines.push_back("OS Product: Linux");
    lines.push_back("OS Release: " + h.os_release);
    lines.push_back("OS Version: " + h.os_version);
    lines.push_back("DMI Product Name: " + h.dmi_product);
    lines.push_back("DMI Product Version: " + h.dmi_version);
    // Lines depend on the simulated version: 6.1.10 gets the firmware line but not the secure boot
    // line.
    if (v.at_least(6, 1, 0)) lines.push_back("Firmware type: BIOS");
    if (v.at_least(6, 1, 16)) lines.push_back("Secure Boot: Disabled");
    // The GB figure is the MB value over 1024 with one decimal: 16000 MB prints as 15.6GB.
    lines.push_back(format("Host RAM: %lldMB (%.1fGB) total, %lldMB (%.1fGB) available", h.ram_mb, h.ram_mb / 1024.0,
                           h.ram_available_mb, h.ram_available_mb / 1024.0));
    lines.push_back("Executable: " + executable);
    lines.push_back(format("Process ID: %ld", pid));
    lines.push_back(std::string("Package type: LINUX_64BITS_GENERIC") + (v.distribution_build() ? " (OSE)" : ""));
    return lines;
}

}  // namespace sim
