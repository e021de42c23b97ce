// Facts about the host that say whether it can run VM jobs, read from the kernel's files and
// the file system, for `havrel --check` (host_check.h).
//
// Seams: the kernel's files are read below `root` ("" is the real root, a fixture tree in
// tests), and the file system's free space comes through a FREE_SPACE function that tests
// replace. Every read is bounded; nothing is written. Any thread.
#ifndef HAVREL_HOST_FACTS_H
#define HAVREL_HOST_FACTS_H

#include <stdint.h>

#include <string>
#include <vector>

// Kernel files above this size are read only this far.
#define HOST_FACT_FILE_MAX (4 * 1024 * 1024)

// Reads root + path (path absolute, "/proc/cpuinfo"), at most HOST_FACT_FILE_MAX bytes. False
// when it cannot be opened or read.
bool read_host_file(const std::string& root, const char* path, std::string& text);

// The hardware-virtualisation flag "vmx" (Intel VT-x) or "svm" (AMD-V) when a "flags" line of
// /proc/cpuinfo lists it as a word, else "". False when the file cannot be read.
bool cpu_virtualization_flag(const std::string& root, std::string& flag);

// The loaded kernel modules of other hypervisors that hold VT-x/AMD-V ("kvm_intel", "kvm_amd"),
// as /proc/modules lists them. False when the file cannot be read.
bool other_hypervisor_modules(const std::string& root, std::vector<std::string>& modules);

// Memory the host can give a new VM now, megabytes: MemAvailable of /proc/meminfo, else
// MemFree. False when neither can be read.
bool available_memory_mb(const std::string& root, double& mb);

// Bytes an unprivileged writer may still use on the file system holding `dir`: 0, or an
// errno value. The real one asks statvfs.
typedef int (*FREE_SPACE)(const std::string& dir, uint64_t& available);
int statvfs_free_space(const std::string& dir, uint64_t& available);

#endif
