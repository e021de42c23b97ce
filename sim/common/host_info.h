// Facts about the real host, as `list hostinfo` and the log headers report them.
#ifndef SIM_COMMON_HOST_INFO_H
#define SIM_COMMON_HOST_INFO_H

#include <string>
#include <vector>

namespace sim {

struct HOST_FACTS {
    int cpus_online = 1, cpus = 1, cores_online = 1, cores = 1;
    std::vector<std::string> cpu_descriptions;  // one per processor
    std::vector<int> cpu_mhz;                   // 0 when unknown
    bool vmx = false, svm = false, pae = true, long_mode = true;
    long long ram_mb = 1024, ram_available_mb = 512;
    std::string os_release, os_version, os_pretty, machine;  // uname and /etc/os-release
    std::string dmi_product, dmi_version;
};

// Reads /proc, /sys and uname; never fails (missing facts keep their defaults).
HOST_FACTS host_facts();
// The kernel release (uname -r).
std::string host_release();
// The log header lines shared by VBox.log and VBoxSVC.log, from "OS Product:" to "Package
// type:". `executable` and `pid` fill "Executable:" and "Process ID:".
struct VBOX_VERSION;
std::vector<std::string> log_header_lines(const VBOX_VERSION& v, const HOST_FACTS& h,
                                          const std::string& executable, long pid);

}  // namespace sim

#endif
