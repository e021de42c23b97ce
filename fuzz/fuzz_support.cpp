/*
 * Turns raw fuzzer input into strings and files, and prepares two things that last for the whole
 * process: a temporary working directory and a virtual clock. A static local guards each setup, so
 * a harness can ask for it on every input and only the first call does the work. Relative paths
 * given to the file helpers resolve inside that directory only once it has been entered.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clock.h"

std::string fuzz_text(const uint8_t* data, size_t size) {
    if (size == 0) return std::string();
    const void* zero = memchr(data, 0, size);
    size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    return std::string(reinterpret_cast<const char*>(data), n);
}

std::string fuzz_bytes(const uint8_t* data, size_t size) {
    if (size == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(data), size);
}

namespace {

std::string work_dir;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// The directory and what the harnesses left in it go when the process ends normally.
void remove_work_dir() {
    // Leaves the directory before deleting it. FTW_DEPTH visits contents before their directory,
    // which remove needs empty, and FTW_PHYS keeps the walk from following symbolic links.
    if (chdir("/") == 0 && !work_dir.empty()) nftw(work_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void fuzz_enter_work_dir() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/havrel-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, so pattern then holds the real name.
    char* dir = mkdtemp(&pattern[0]);
    if (!dir || chdir(dir) != 0) {
        perror("havrel fuzz: cannot enter a temporary directory");
        abort();
    }
    work_dir = dir;
    atexit(remove_work_dir);
}

void fuzz_write_file(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        abort();
    }
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

void fuzz_remove(const std::string& path) { unlink(path.c_str()); }

void fuzz_use_virtual_clock() {
    static VIRTUAL_CLOCK* clock = nullptr;
    if (clock) return;
    clock = new VIRTUAL_CLOCK();
    set_process_clock(clock);
}
