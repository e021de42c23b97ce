#include "host_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "app_ipc.h"
#include "error_numbers.h"
#include "job_file.h"
#include "slot_check.h"
#include "vbox.h"
#include "vbox_runner.h"

namespace {

const char* const VBOXMANAGE = "VBoxManage";
const double MB = 1024.0 * 1024.0;

std::string number(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
}

std::string current_directory() {
    std::vector<char> buf(1024);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return "";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::string absolute(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/') return path;
    return base + "/" + path;
}

bool is_regular_file(const std::string& path, off_t* size = nullptr) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

// Where the program would be started from: the first PATH entry holding an executable file of
// that name (an empty entry is the current directory), made absolute.
std::string find_on_path(const char* name, const std::string& cwd) {
    const char* path = getenv("PATH");
    if (!path) return "";
    std::string entries = path;
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string dir = entries.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = absolute(dir, cwd) + "/" + name;
        if (is_regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Removes what VBoxManage's trace left in our own temporary directory, then the directory.
void remove_tree(const std::string& dir, int depth = 0) {
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode) && depth < 8) {
                remove_tree(p, depth + 1);
            } else {
                unlink(p.c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// The process works in a fresh temporary directory for the lifetime of the object, and in its
// old working directory again afterwards; the temporary directory goes with the object.
class SCRATCH_DIRECTORY {
  public:
    SCRATCH_DIRECTORY() {
        old = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/havrel-check-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (old >= 0 && mkdtemp(buf.data())) {
            dir = buf.data();
            if (chdir(dir.c_str()) != 0) {
                rmdir(dir.c_str());
                dir.clear();
            }
        }
    }
    ~SCRATCH_DIRECTORY() {
        if (!dir.empty()) {
            if (fchdir(old) != 0) {
                // Nothing to go back to; the directory still goes.
            }
            remove_tree(dir);
        }
        if (old >= 0) close(old);
    }
    SCRATCH_DIRECTORY(const SCRATCH_DIRECTORY&) = delete;
    SCRATCH_DIRECTORY& operator=(const SCRATCH_DIRECTORY&) = delete;
    bool ready() const { return !dir.empty(); }
    const std::string& path() const { return dir; }

  private:
    int old = -1;
    std::string dir;
};

// What the job description said, and whether it could be read.
struct JOB_FACTS {
    bool read = false;
    int error = 0;
    std::string resolved;  // the file read (after a soft link)
    std::vector<std::string> problems;  // settings the job cannot run with
};

JOB_FACTS read_job(const HOST_CHECK_OPTIONS& options, const std::string& cwd,
                   const std::string& slot, VBOX_VM& vm) {
    JOB_FACTS job;
    std::string path = absolute(options.job_path, cwd);
    // A soft link in a slot file names its target relative to the slot, as the client wrote it.
    std::string target;
    zelto_resolve_filename_s(path.c_str(), target);
    job.resolved = target == path ? path : absolute(target, slot);
    job.error = parse_job_file_named(job.resolved.c_str(), vm, &job.problems);
    job.read = job.error == 0;
    if (job.read) check_job_settings(vm, job.problems);
    return job;
}

void check_virtualbox(HOST_CHECK_REPORT& report, VBOX_VM& vm, const std::string& cwd,
                      bool& usable) {
    usable = false;
    std::string program = find_on_path(VBOXMANAGE, cwd);
    if (program.empty()) {
        report.add(CHECK_RESULT::FAIL, "VBoxManage", "not found on the search path (PATH)",
                   "install VirtualBox, or add the directory that holds VBoxManage to PATH");
        return;
    }
    report.add(CHECK_RESULT::OK, "VBoxManage", program);
    // Without HOME, detection moves VirtualBox's home beside the client's project directories,
    // which a check without the client's init data would create at the root.
    if (!getenv("HOME")) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox home", "HOME is not set",
                   "run the check as the user the client runs its jobs as, with HOME set");
        return;
    }

    static REAL_VBOX_RUNNER runner;
    runner.program = program;
    vm.runner = &runner;
    int rc = vm.initialize();
    if (rc) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox version",
                   "VBoxManage --version failed (" + std::to_string(rc) +
                       "): Could not detect VM Hypervisor.",
                   "reinstall VirtualBox; VBoxManage's own output is above");
        return;
    }
    const std::string& version = vm.virtualbox_version;
    if (vm.is_virtualbox_version_refused()) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox version",
                   version + ": Incompatible version of VirtualBox detected.",
                   "Please upgrade to a later version.");
        return;
    }
    if (!vm.is_virtualbox_version_at_least(0, 0, 0)) {
        report.add(CHECK_RESULT::WARN, "VirtualBox version",
                   "\"" + version + "\" does not read as a version number",
                   "check that VBoxManage --version prints the installed release");
    } else {
        report.add(CHECK_RESULT::OK, "VirtualBox version", version);
    }

    std::string message;
    if (vm.is_system_ready(message)) {
        report.add(CHECK_RESULT::OK, "VirtualBox host information", "complete");
        report.add(CHECK_RESULT::OK, "VirtualBox kernel driver", "loaded");
        usable = true;
        return;
    }
    if (message == VBOX_DRIVER_MESSAGE) {
        report.add(CHECK_RESULT::FAIL, "VirtualBox kernel driver",
                   "VirtualBox says its kernel driver (vboxdrv) is not loaded", message);
        return;
    }
    report.add(CHECK_RESULT::FAIL, "VirtualBox host information",
               message.empty() ? std::string("VBoxManage list hostinfo failed") : message,
               "check that VirtualBox starts (VBoxManage list hostinfo) and that the host has "
               "free memory");
}

void check_processor(HOST_CHECK_REPORT& report, const HOST_CHECK_OPTIONS& options,
                     const VBOX_VM* job_vm) {
    std::string flag;
    if (!cpu_virtualization_flag(options.root, flag)) {
        report.add(CHECK_RESULT::WARN, "hardware virtualisation", "can't read /proc/cpuinfo",
                   "check in the firmware setup that VT-x or AMD-V is switched on");
    } else if (!flag.empty()) {
        report.add(CHECK_RESULT::OK, "hardware virtualisation", flag + " in /proc/cpuinfo");
    } else if (job_vm && job_vm->os_name.find("_64") != std::string::npos) {
        report.add(CHECK_RESULT::FAIL, "hardware virtualisation",
                   "no vmx or svm in /proc/cpuinfo; the job's 64-bit guest (" + job_vm->os_name +
                       ") cannot run without it",
                   "switch VT-x/AMD-V on in the firmware setup (BIOS/UEFI), or leave 64-bit jobs "
                   "to another host");
    } else {
        report.add(CHECK_RESULT::WARN, "hardware virtualisation",
                   "no vmx or svm in /proc/cpuinfo; a 32-bit guest runs slower, with "
                   "acceleration off, and a 64-bit guest cannot run",
                   "switch VT-x/AMD-V on in the firmware setup (BIOS/UEFI)");
    }

    std::vector<std::string> modules;
    if (!other_hypervisor_modules(options.root, modules)) {
        report.add(CHECK_RESULT::WARN, "other hypervisors", "can't read /proc/modules",
                   "make sure no other hypervisor (KVM) holds VT-x/AMD-V while VM jobs run");
        return;
    }
    if (modules.empty()) {
        report.add(CHECK_RESULT::OK, "other hypervisors", "no kvm_intel or kvm_amd loaded");
        return;
    }
    std::string names;
    for (const std::string& m : modules) names += (names.empty() ? "" : ", ") + m;
    report.add(CHECK_RESULT::WARN, "other hypervisors",
               names +
                   " loaded: VirtualBox may fail to start a VM that uses hardware "
                   "virtualisation (VERR_VMX_IN_VMX_ROOT_MODE or VERR_SVM_IN_USE)",
               "unload it (modprobe -r " + modules[0] + ") while VM jobs run");
}

void check_job(HOST_CHECK_REPORT& report, const HOST_CHECK_OPTIONS& options, const JOB_FACTS& job,
               VBOX_VM& vm, const std::string& slot, bool virtualbox_usable) {
    if (!job.read) {
        report.add(CHECK_RESULT::FAIL, "job description",
                   job.resolved + ": can't parse job file: " + std::to_string(job.error),
                   job.error == ERR_FOPEN ? "check the path given with --job"
                                          : "the file must be one complete <vbox_job> element");
        return;
    }
    report.add(CHECK_RESULT::OK, "job description", job.resolved);

    std::string missing;
    if (vm.os_name.empty()) missing += "os_name";
    if (vm.memory_size_mb.empty())
        missing += std::string(missing.empty() ? "" : ", ") + "memory_size_mb";
    if (!missing.empty()) {
        report.add(CHECK_RESULT::FAIL, "required tags", "missing " + missing,
                   "the project's job description must give them");
    } else {
        report.add(CHECK_RESULT::OK, "required tags",
                   "os_name " + vm.os_name + ", memory_size_mb " + vm.memory_size_mb);
    }
    // What start-up would refuse besides the two tags: values that are not numbers.
    std::string refused;
    for (const std::string& p : job.problems) {
        if (p.find("required tag") != std::string::npos) continue;
        refused += (refused.empty() ? "" : "; ") + p;
    }
    if (!refused.empty()) {
        report.add(CHECK_RESULT::FAIL, "job settings", refused,
                   "the project's job description must give numbers there");
    }

    if (vm.enable_remotedesktop && virtualbox_usable) {
        if (vm.is_extpack_installed()) {
            report.add(CHECK_RESULT::OK, "extension pack", "installed (remote desktop)");
        } else {
            report.add(CHECK_RESULT::WARN, "extension pack",
                       "Required extension pack not installed, remote desktop not enabled.",
                       "install the VirtualBox Extension Pack of release " + vm.virtualbox_version +
                           " for the job's remote desktop");
        }
    }

    // The files start-up attaches: the ISO image (and the cache disk) instead of the disk
    // image when the job is contextualised from an ISO.
    std::vector<std::string> files;
    if (vm.enable_isocontextualization) {
        files.push_back("vm_isocontext.iso");
        if (vm.enable_cache_disk) files.push_back("vm_cache.vdi");
    } else {
        files.push_back("vm_image.vdi");
    }
    double disks = 0;
    bool all_there = true;
    for (const std::string& name : files) {
        off_t size = 0;
        if (!is_regular_file(slot + "/" + name, &size)) {
            all_there = false;
            report.add(CHECK_RESULT::FAIL, "disk image", name + " is not in " + slot,
                       "give the job's slot directory with --slot; the client puts the image "
                       "there");
            continue;
        }
        report.add(CHECK_RESULT::OK, "disk image", name + ", " + number(size / MB) + " MB");
        if (name != "vm_isocontext.iso") disks += static_cast<double>(size);
    }

    if (all_there && disks > 0) {
        uint64_t available = 0;
        int r = options.free_space(slot, available);
        double needed = 2 * disks;
        if (r) {
            report.add(CHECK_RESULT::WARN, "free space",
                       "can't read the free space of " + slot + ": " + strerror(r),
                       "make sure its file system has room for twice the disk image");
        } else if (static_cast<double>(available) < needed) {
            report.add(CHECK_RESULT::FAIL, "free space",
                       number(available / MB) + " MB free in " + slot +
                           "; the image and one snapshot of it need " + number(needed / MB) + " MB",
                       "free disk space there, or let the client keep its data on a larger disk");
        } else {
            report.add(CHECK_RESULT::OK, "free space",
                       number(available / MB) + " MB free, " + number(needed / MB) + " MB needed");
        }
    }

    char* end = nullptr;
    double wanted = strtod(vm.memory_size_mb.c_str(), &end);
    if (vm.memory_size_mb.empty() || *end != '\0') return;
    double free_mb = 0;
    if (!available_memory_mb(options.root, free_mb)) {
        report.add(CHECK_RESULT::WARN, "memory", "can't read /proc/meminfo",
                   "make sure the host has " + vm.memory_size_mb + " MB free for the VM");
    } else if (wanted > free_mb) {
        report.add(CHECK_RESULT::WARN, "memory",
                   "the VM wants " + vm.memory_size_mb + " MB, the host has " + number(free_mb) +
                       " MB free now",
                   "close programs, or let the client run fewer jobs at once; a VM that gets "
                   "too little memory is retried later");
    } else {
        report.add(CHECK_RESULT::OK, "memory",
                   vm.memory_size_mb + " MB wanted, " + number(free_mb) + " MB free");
    }
}

// Start-up's own test: a slot the job cannot write is retried later without VirtualBox.
void check_slot_writable(HOST_CHECK_REPORT& report, const std::string& slot) {
    int error = slot_write_error(slot);
    if (!error) {
        report.add(CHECK_RESULT::OK, "slot directory", slot + " is writable");
        return;
    }
    report.add(CHECK_RESULT::FAIL, "slot directory",
               "can't create files in " + slot + ": " + strerror(error),
               "run the check as the user the client runs its jobs as; that user must be able "
               "to write in the slot");
}

const char* verdict_word(CHECK_RESULT::VERDICT v) {
    switch (v) {
        case CHECK_RESULT::OK:
            return "OK";
        case CHECK_RESULT::WARN:
            return "WARN";
        case CHECK_RESULT::FAIL:
            break;
    }
    return "FAIL";
}

int no_init_data(APP_INIT_DATA*) { return 0; }

}  // namespace

std::string CHECK_RESULT::line() const {
    char word[8];
    snprintf(word, sizeof(word), "%-5s", verdict_word(verdict));
    std::string text = std::string(word) + " " + name + ": " + saw;
    if (!todo.empty()) text += ". To do: " + todo;
    return text;
}

void HOST_CHECK_REPORT::add(CHECK_RESULT::VERDICT verdict, const std::string& name,
                            const std::string& saw, const std::string& todo) {
    CHECK_RESULT r;
    r.verdict = verdict;
    r.name = name;
    r.saw = saw;
    r.todo = verdict == CHECK_RESULT::OK ? std::string() : todo;
    results.push_back(r);
}

const CHECK_RESULT* HOST_CHECK_REPORT::find(const std::string& name) const {
    for (const CHECK_RESULT& r : results) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

bool HOST_CHECK_REPORT::failed() const {
    for (const CHECK_RESULT& r : results) {
        if (r.verdict == CHECK_RESULT::FAIL) return true;
    }
    return false;
}

int HOST_CHECK_REPORT::exit_status() const {
    return failed() ? CHECK_EXIT_FAILED : CHECK_EXIT_CAN_RUN;
}

std::string HOST_CHECK_REPORT::text() const {
    std::string out;
    int failures = 0, warnings = 0;
    for (const CHECK_RESULT& r : results) {
        out += r.line() + "\n";
        if (r.verdict == CHECK_RESULT::FAIL) failures++;
        if (r.verdict == CHECK_RESULT::WARN) warnings++;
    }
    const char* what = job_checked ? "this job" : "VM jobs";
    char buf[256];
    if (failures) {
        snprintf(buf, sizeof(buf), "Verdict: %s cannot run here (%d check%s failed).\n", what,
                 failures, failures == 1 ? "" : "s");
    } else if (warnings) {
        snprintf(buf, sizeof(buf), "Verdict: %s can run here (%d warning%s).\n", what, warnings,
                 warnings == 1 ? "" : "s");
    } else {
        snprintf(buf, sizeof(buf), "Verdict: %s can run here.\n", what);
    }
    return out + buf;
}

bool is_check_command(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--check")) return true;
    }
    return false;
}

int parse_check_command_line(int argc, char** argv, HOST_CHECK_OPTIONS& options,
                             std::string& error) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--check") continue;
        if (a == "--job" || a == "--slot") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = a + " needs a value";
                return CHECK_EXIT_USAGE;
            }
            (a == "--job" ? options.job_path : options.slot_dir) = argv[++i];
            if (a == "--slot") options.slot_given = true;
            continue;
        }
        error = "unknown argument for --check: " + a;
        return CHECK_EXIT_USAGE;
    }
    return 0;
}

HOST_CHECK_REPORT run_host_check(const HOST_CHECK_OPTIONS& options) {
    HOST_CHECK_REPORT report;
    std::string cwd = current_directory();
    std::string slot = absolute(options.slot_dir, cwd);

    VBOX_VM vm;
    // The slot's init data (a sandbox, say) must not send VirtualBox's home elsewhere: the
    // check describes this user's VirtualBox.
    vm.init_data_source = no_init_data;
    JOB_FACTS job;
    struct stat st;
    bool slot_there = stat(slot.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!options.job_path.empty()) {
        report.job_checked = true;
        job = read_job(options, cwd, slot, vm);
    }

    bool usable = false;
    {
        SCRATCH_DIRECTORY scratch;
        if (!scratch.ready()) {
            report.add(CHECK_RESULT::FAIL, "temporary directory",
                       std::string("can't make one: ") + strerror(errno),
                       "set TMPDIR to a writable directory");
        } else {
            check_virtualbox(report, vm, cwd, usable);
        }
        check_processor(report, options, job.read ? &vm : nullptr);
        if (report.job_checked || options.slot_given) {
            if (!slot_there) {
                report.add(CHECK_RESULT::FAIL, "slot directory", slot + " is not a directory",
                           "give the job's slot directory with --slot");
            } else {
                check_slot_writable(report, slot);
                if (report.job_checked) check_job(report, options, job, vm, slot, usable);
            }
        }
    }
    return report;
}

int host_check_main(int argc, char** argv) {
    HOST_CHECK_OPTIONS options;
    std::string error;
    if (parse_check_command_line(argc, argv, options, error)) {
        fprintf(stderr, "havrel: %s\nUsage: havrel --check [--job FILE] [--slot DIR]\n",
                error.c_str());
        return CHECK_EXIT_USAGE;
    }
    HOST_CHECK_REPORT report = run_host_check(options);
    std::string text = report.text();
    fputs(text.c_str(), stdout);
    fflush(stdout);
    return report.exit_status();
}
