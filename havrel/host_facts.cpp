/*
 * Reads the kernel's text files under a given root and picks single facts out of them: the
 * processor's virtualisation flag, loaded hypervisor modules and available memory. These go
 * through one bounded reader and are then parsed line by line, while free disk space is asked of
 * the file system directly. No state is kept between calls.
 */
#include "host_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>

namespace {

// Splits at any run of spaces or tabs and yields no empty words, so the padding in the kernel's
// files does not matter.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The number after "<key>:" in /proc/meminfo, in kB.
bool meminfo_kb(const std::string& text, const char* key, double& kb) {
    std::istringstream in(text);
    std::string line;
    size_t n = strlen(key);
    while (std::getline(in, line)) {
        // The colon must follow the key directly, so a longer name that starts with the key does
        // not match. The length test keeps line[n] within the line.
        if (line.compare(0, n, key) != 0 || line.size() <= n || line[n] != ':') continue;
        char* end = nullptr;
        double v = strtod(line.c_str() + n + 1, &end);
        // strtod skips the padding and stops before "kB"; if it did not move at all, there is no
        // number.
        if (end == line.c_str() + n + 1) return false;
        kb = v;
        return true;
    }
    return false;
}

}  // namespace

bool read_host_file(const std::string& root, const char* path, std::string& text) {
    text.clear();
    std::string full = root + path;
    int fd;
    do {
        fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Files under /proc report a size of 0: read to the end instead of by size.
    char buf[65536];
    bool ok = true;
    while (text.size() < HOST_FACT_FILE_MAX) {
        size_t want = sizeof(buf);
        // Shrinks the last read so that the text never exceeds the limit.
        if (want > HOST_FACT_FILE_MAX - text.size()) want = HOST_FACT_FILE_MAX - text.size();
        ssize_t r = read(fd, buf, want);
        if (r < 0 && errno == EINTR) continue;
        // After a read error the text may hold a first part, but the result is false.
        if (r < 0) ok = false;
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return ok;
}

bool cpu_virtualization_flag(const std::string& root, std::string& flag) {
    flag.clear();
    std::string text;
    if (!read_host_file(root, "/proc/cpuinfo", text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::vector<std::string> key = words(line.substr(0, colon));
        // The key must be the single word "flags"; a "vmx flags" line has two words before the
        // colon and is skipped.
        if (key.size() != 1 || key[0] != "flags") continue;
        for (const std::string& w : words(line.substr(colon + 1))) {
            if (w == "vmx" || w == "svm") {
                flag = w;
                return true;
            }
        }
    }
    return true;
}

bool other_hypervisor_modules(const std::string& root, std::vector<std::string>& modules) {
    modules.clear();
    std::string text;
    if (!read_host_file(root, "/proc/modules", text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        // The first word is the module itself. The line of "kvm" can also name "kvm_intel" as a
        // user, and that must not count.
        if (w[0] == "kvm_intel" || w[0] == "kvm_amd") modules.push_back(w[0]);
    }
    return true;
}

bool available_memory_mb(const std::string& root, double& mb) {
    std::string text;
    if (!read_host_file(root, "/proc/meminfo", text)) return false;
    double kb = 0;
    // Older kernels have no MemAvailable line, so MemFree is the fallback.
    if (!meminfo_kb(text, "MemAvailable", kb) && !meminfo_kb(text, "MemFree", kb)) return false;
    mb = kb / 1024;
    return true;
}

int statvfs_free_space(const std::string& dir, uint64_t& available) {
    struct statvfs st;
    int r;
    do {
        r = statvfs(dir.c_str(), &st);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return errno;
    // Widened before multiplying, so the product cannot overflow a 32-bit type: 2097152 blocks of
    // 4096 bytes are 8589934592 bytes.
    available = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return 0;
}
