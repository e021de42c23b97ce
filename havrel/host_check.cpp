/*
 * Runs a fixed series of host checks and turns them into a printed report and an exit status.
 * host_check_main parses the arguments into options; run_host_check builds one context from them
 * and passes it through the steps, which append verdict lines to the shared report. Order matters:
 * the starting directory and slot path are settled before the process moves to a temporary
 * directory, and the job is read before the steps that use its settings. The processor and slot
 * steps are here, with path and number helpers the other steps share. One FAIL line decides the
 * exit status; a warning changes only the closing sentence.
 */
#include "host_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_check_steps.h"
#include "slot_check.h"

namespace {

// A double, so that dividing a byte count keeps its fraction until whole_number rounds it.
const double MB = 1024.0 * 1024.0;

// Starts with 1024 bytes and doubles the buffer while getcwd reports ERANGE, meaning the path did
// not fit. The largest size tried is 2097152 bytes; after that, or on another error, the result is
// an empty string.
std::string current_directory() {
    std::vector<char> buf(1024);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return "";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Removes what VBoxManage's trace left in our own temporary directory, then the directory.
void remove_tree(const std::string& dir, int depth = 0) {
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st;
            // lstat looks at a link itself, so a link to a directory is unlinked below and the
            // directory it points to is not entered.
            if (lstat(p.c_str(), &st) != 0) continue;
            // Each level keeps its directory handle open while it recurses, so the depth limit
            // also bounds the number of open handles.
            if (S_ISDIR(st.st_mode) && depth < 8) {
                remove_tree(p, depth + 1);
            } else {
                unlink(p.c_str());
            }
        }
        closedir(d);
    }
    // rmdir succeeds only on an empty directory, hence after the loop. Its result is ignored:
    // clean-up is best effort and adds no line to the report.
    rmdir(dir.c_str());
}

// The process works in a fresh temporary directory for the lifetime of the object, and in its
// old working directory again afterwards; the temporary directory goes with the object.
class SCRATCH_DIRECTORY {
  public:
    SCRATCH_DIRECTORY() {
        // Opened before anything moves, because the destructor needs it for fchdir. O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile.
        old = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/havrel-check-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // null-terminated copy of the pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (old >= 0 && mkdtemp(buf.data())) {
            dir = buf.data();
            // dir stays set only when the process has really moved there. ready() and the
            // destructor both rely on this: an empty dir means there is nothing to leave and
            // nothing to remove.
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
            // Comes after the return to the old directory, so that a path built from a relative
            // TMPDIR names the same place as when it was made.
            remove_tree(dir);
        }
        if (old >= 0) close(old);
    }
    // A copy would close the same descriptor and remove the same directory a second time.
    SCRATCH_DIRECTORY(const SCRATCH_DIRECTORY&) = delete;
    SCRATCH_DIRECTORY& operator=(const SCRATCH_DIRECTORY&) = delete;
    bool ready() const { return !dir.empty(); }

  private:
    int old = -1;
    std::string dir;
};

// Adds one line about the processor and one about competing hypervisor modules. It reads the
// kernel's files under options.root, so it depends on neither VirtualBox nor the working
// directory.
void check_processor(CHECK_CONTEXT& c) {
    HOST_CHECK_REPORT& report = c.report;
    const std::string& root = c.options.root;
    std::string flag;
    // There are three outcomes: false when the file can't be read, true with a flag name, and true
    // with an empty flag when the processor shows none.
    if (!cpu_virtualization_flag(root, flag)) {
        report.add(CHECK_RESULT::WARN, "hardware virtualisation", "can't read /proc/cpuinfo",
                   "check in the firmware setup that VT-x or AMD-V is switched on");
    } else if (!flag.empty()) {
        report.add(CHECK_RESULT::OK, "hardware virtualisation", flag + " in /proc/cpuinfo");
    } else if (c.job.read && c.vm.os_name.find("_64") != std::string::npos) {
        // A missing flag is fatal only for a job that was read and whose os_name contains "_64",
        // such as Ubuntu_64. For other jobs, or with no job, the same finding is a warning.
        report.add(CHECK_RESULT::FAIL, "hardware virtualisation",
                   "no vmx or svm in /proc/cpuinfo; the job's 64-bit guest (" + c.vm.os_name +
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
    // False means the list could not be read, which is kept apart from a list that was read and
    // names no such module.
    if (!other_hypervisor_modules(root, modules)) {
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

// ---- the slot: one function per check, in the order of their lines

// The files start-up attaches: the ISO image (and the cache disk) instead of the disk image
// when the job is contextualised from an ISO.
std::vector<std::string> slot_media(const CHECK_CONTEXT& c) {
    const VBOX_VM& vm = c.vm;
    std::vector<std::string> files;
    // The ISO setting is considered only when the job was read. It takes precedence over
    // --vmimage, whose number is then not used.
    if (c.job.read && vm.enable_isocontextualization) {
        files.push_back("vm_isocontext.iso");
        if (vm.enable_cache_disk) files.push_back("vm_cache.vdi");
    } else if (c.options.vm_image_number) {
        // Number 0, the default, selects vm_image.vdi below; 3 selects vm_image_3.vdi.
        files.push_back("vm_image_" + std::to_string(c.options.vm_image_number) + ".vdi");
    } else {
        files.push_back("vm_image.vdi");
    }
    return files;
}

// The disk images' bytes that a snapshot may copy, or -1 when one of the files is missing.
double check_disk_images(CHECK_CONTEXT& c) {
    double disks = 0;
    bool all_there = true;
    for (const std::string& name : slot_media(c)) {
        off_t size = 0;
        if (!is_regular_file(c.slot + "/" + name, &size)) {
            // The loop goes on after a missing file so that each one gets its own line; the flag
            // then turns the sum into -1.
            all_there = false;
            c.report.add(CHECK_RESULT::FAIL, "disk image", name + " is not in " + c.slot,
                         "give the job's slot directory with --slot; the client puts the image "
                         "there");
            continue;
        }
        c.report.add(CHECK_RESULT::OK, "disk image",
                     name + ", " + whole_number(size / MB) + " MB");
        // The ISO gets a line but is left out of the sum. With a 700 MB ISO and a 2000 MB cache
        // disk the result is 2000 MB in bytes; with the ISO alone it is 0.
        if (name != "vm_isocontext.iso") disks += static_cast<double>(size);
    }
    return all_there ? disks : -1;
}

// Takes the result of check_disk_images. Both -1 (a file is missing) and 0 (nothing to be copied
// by a snapshot) end it without a line.
void check_free_space(CHECK_CONTEXT& c, double disks) {
    if (disks <= 0) return;
    uint64_t available = 0;
    int r = c.options.free_space(c.slot, available);
    // One share for the image and one for a snapshot of it: a 1500 MB image needs 3000 MB. Exactly
    // that much free space passes, since the test below is a strict less-than.
    double needed = 2 * disks;
    if (r) {
        c.report.add(CHECK_RESULT::WARN, "free space",
                     "can't read the free space of " + c.slot + ": " + strerror(r),
                     "make sure its file system has room for twice the disk image");
    } else if (static_cast<double>(available) < needed) {
        c.report.add(CHECK_RESULT::FAIL, "free space",
                     whole_number(available / MB) + " MB free in " + c.slot +
                         "; the image and one snapshot of it need " + whole_number(needed / MB) +
                         " MB",
                     "free disk space there, or let the client keep its data on a larger disk");
    } else {
        c.report.add(CHECK_RESULT::OK, "free space",
                     whole_number(available / MB) + " MB free, " + whole_number(needed / MB) +
                         " MB needed");
    }
}

// Start-up's own test: a slot the job cannot write is retried later without VirtualBox.
void check_slot_writable(CHECK_CONTEXT& c) {
    int error = slot_write_error(c.slot);
    if (!error) {
        c.report.add(CHECK_RESULT::OK, "slot directory", c.slot + " is writable");
        return;
    }
    c.report.add(CHECK_RESULT::FAIL, "slot directory",
                 "can't create files in " + c.slot + ": " + strerror(error),
                 "run the check as the user the client runs its jobs as; that user must be able "
                 "to write in the slot");
}

// When the path is not a directory this gives a single FAIL and stops, since the checks after it
// would only repeat the same cause.
void check_slot(CHECK_CONTEXT& c) {
    struct stat st;
    if (stat(c.slot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        c.report.add(CHECK_RESULT::FAIL, "slot directory", c.slot + " is not a directory",
                     "give the job's slot directory with --slot");
        return;
    }
    check_slot_writable(c);
    // The argument is evaluated first, so the disk image lines come before the free space line.
    check_free_space(c, check_disk_images(c));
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

// Ignores its argument and leaves the structure as the caller passed it.
int no_init_data(APP_INIT_DATA*) { return 0; }

}  // namespace

// Joins the text only: "." and ".." stay in the result and nothing is looked up on disk. An empty
// path is returned empty, not as the base.
std::string absolute(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/') return path;
    return base + "/" + path;
}

// stat follows links, so a link to a regular file counts. The size is written only when the result
// is true; a null pointer means the caller doesn't want it.
bool is_regular_file(const std::string& path, off_t* size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

std::string whole_number(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
}

std::string CHECK_RESULT::line() const {
    char word[8];
    // Pads the word to five characters so that the names line up: OK gets three spaces, FAIL one,
    // and the separator follows. Five characters and the terminator fit in word.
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
    // Keeps the rule that an OK result carries no advice, whatever the caller passes; line() then
    // leaves out the "To do" part.
    r.todo = verdict == CHECK_RESULT::OK ? std::string() : todo;
    results.push_back(r);
}

// The pointer refers into the results vector, so a later add() may invalidate it.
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
    // Failures hide warnings in the verdict: one failure and three warnings read "(1 check
    // failed)", although the warnings keep their own lines above.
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
        if (a == "--job" || a == "--slot" || a == "--vmimage") {
            // An empty value is refused as well, because an empty job_path would mean that no job
            // was given.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = a + " needs a value";
                return CHECK_EXIT_USAGE;
            }
            std::string value = argv[++i];
            if (a == "--job") {
                options.job_path = value;
            } else if (a == "--slot") {
                options.slot_dir = value;
                options.slot_given = true;
            } else {
                char* end = nullptr;
                long n = strtol(value.c_str(), &end, 10);
                // *end catches trailing text such as "12x". The upper bound also catches overflow,
                // where strtol returns LONG_MAX, and keeps the value within int.
                if (*end != '\0' || n < 0 || n > 1000000) {
                    error = "--vmimage needs a whole number, not " + value;
                    return CHECK_EXIT_USAGE;
                }
                options.vm_image_number = static_cast<int>(n);
            }
            continue;
        }
        error = "unknown argument for --check: " + a;
        return CHECK_EXIT_USAGE;
    }
    return 0;
}

HOST_CHECK_REPORT run_host_check(const HOST_CHECK_OPTIONS& options) {
    HOST_CHECK_REPORT report;
    CHECK_CONTEXT c(options, report);
    // Must come before SCRATCH_DIRECTORY, which changes what "." means; relative paths from the
    // command line are resolved against this saved directory.
    c.cwd = current_directory();
    c.slot = absolute(options.slot_dir, c.cwd);
    // The slot's init data (a sandbox, say) must not send VirtualBox's home elsewhere: the
    // check describes this user's VirtualBox.
    c.vm.init_data_source = no_init_data;
    if (!options.job_path.empty()) {
        // Set even if reading then fails, so that the verdict speaks of "this job" and
        // check_job_description reports the failure.
        report.job_checked = true;
        read_job(c);
    }

    // Lives until the function returns, so the VirtualBox queries in check_os_type and
    // check_extension_pack also run inside it.
    SCRATCH_DIRECTORY scratch;
    if (!scratch.ready()) {
        report.add(CHECK_RESULT::FAIL, "temporary directory",
                   std::string("can't make one: ") + strerror(errno),
                   "set TMPDIR to a writable directory");
    } else {
        check_virtualbox(c);
    }
    check_processor(c);
    if (report.job_checked) {
        check_job_description(c);
        check_os_type(c);
        check_extension_pack(c);
    }
    // A job brings the slot check with it, using the current directory if --slot was not given.
    // Without either option the slot is left out.
    if (report.job_checked || options.slot_given) check_slot(c);
    if (report.job_checked) check_memory(c);
    return report;
}

int host_check_main(int argc, char** argv) {
    HOST_CHECK_OPTIONS options;
    std::string error;
    if (parse_check_command_line(argc, argv, options, error)) {
        // CHECK_USAGE is pasted into the format string, so its text must not contain a percent
        // sign.
        fprintf(stderr, "havrel: %s\n" CHECK_USAGE "\n", error.c_str());
        return CHECK_EXIT_USAGE;
    }
    HOST_CHECK_REPORT report = run_host_check(options);
    std::string text = report.text();
    fputs(text.c_str(), stdout);
    fflush(stdout);
    return report.exit_status();
}
