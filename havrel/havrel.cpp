#include "havrel.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checkpoint.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "guest_file.h"
#include "guest_services.h"
#include "job_file.h"
#include "md5_file.h"
#include "msg_prefix.h"
#include "slot_check.h"
#include "stop_signal.h"
#include "supervisor.h"
#include "triggers.h"
#include "util.h"
#include "zelto_api.h"

double elapsed_time = 0;
double trickle_period = 0;

namespace {

const int RETRY_DELAY = 86400;
const double ONLINE_TIMEOUT = 300;
const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";
const char* const UNMANAGEABLE_REASON = "VM job unmanageable, restarting later.";

const char* const HARDWARE_ACCELERATION_NOTE =
    "   NOTE: ZELTO has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

// The array reference makes the compiler insist on exactly 256 bytes. A log call that prints two
// prefixes needs two buffers, since both texts must exist at once when the line is formatted.
char* prefix(char (&buf)[256]) { return havrel_msg_prefix(buf, sizeof(buf)); }

// Giving up on a failed start: the checkpoint is kept for whoever looks at the slot later.
ENDING give_up(WRAPPER& w, ENDING_CLASS cls, const char* message, bool clean_up, bool dump_logs,
               int status) {
    char buf[256];
    // Saved before the optional cleanup, so the checkpoint is written from the VM object as the
    // failed start left it.
    write_checkpoint(elapsed_time, w.starting_cpu_time, w.vm);
    if (message[0]) havrel_log("%s\n%s", prefix(buf), message);
    if (clean_up) w.vm.cleanup();
    if (dump_logs) w.vm.dump_hypervisor_logs(true);
    return ENDING::finish(cls, status);
}

// Unlike give_up, this writes no checkpoint and does no cleanup: the stored checkpoint stays as it
// was for the next attempt.
ENDING try_later(WRAPPER& w, ENDING_CLASS cls, const char* message, const char* reason) {
    char buf[256];
    // A zero vm_pid means there is no process to report. The starting CPU time is passed twice
    // because this failed start adds none.
    if (w.vm.vm_pid) {
        zelto_report_app_status_aux(w.starting_cpu_time, w.starting_cpu_time, 0, w.vm.vm_pid, 0, 0);
    }
    zelto_sleep(5);
    if (message[0]) havrel_log("%s\n%s", prefix(buf), message);
    // The final false keeps the reason from being shown to the user as a notice; of the temporary
    // endings here, the refused VirtualBox version is the one that passes true.
    return ENDING::temporary_exit(cls, RETRY_DELAY, reason, false);
}

// VirtualBox did not answer in time: what may have started is powered off and the job is
// tried again later, its VM and image kept, as the loop does when the state polls go unanswered.
ENDING unanswered(WRAPPER& w, const char* during) {
    char buf[256];
    VBOX_VM& vm = w.vm;
    havrel_log("%s ERROR: VirtualBox did not answer in time %s, rescheduling task for a later "
               "time.\n",
               prefix(buf), during);
    if (!vm.vm_registered_name.empty()) {
        vm.vm_name = vm.vm_registered_name;
        vm.poll(false);
        vm.reset_vm_process_priority();
        vm.poweroff();
    }
    return ENDING::temporary_exit(ENDING_CLASS::UNMANAGEABLE, RETRY_DELAY, UNMANAGEABLE_REASON);
}

// A stop signal during the VM's start: whatever VirtualBox got as far as starting is powered
// off (run() has removed a VM it had only begun to make).
ENDING stopped_while_starting(WRAPPER& w) {
    VBOX_VM& vm = w.vm;
    vm.vm_name = vm.vm_registered_name;
    vm.poll(false);
    return stop_signal_ending(vm, vm.online || vm.vm_pid != 0);
}

// Copies one file of the slot into "shared"; the guest may have planted anything there.
void copy_to_shared_directory(const std::string& name) {
    char buf[256];
    GUEST_FILE target;
    int r = target.create(SHARED_DIRECTORY "/" + name, 0644);
    // An existing name is the normal case after a restart: the earlier copy stays, with whatever
    // the guest has changed in it, and nothing is logged. ERR_FOPEN alone is not enough to tell,
    // since it also covers real failures such as a link on the way.
    if (r == ERR_FOPEN && target.error == EEXIST) return;
    int src = -1;
    if (r == 0) {
        // The target already exists by now, so a source that cannot be opened leaves an empty file
        // behind; the failure branch below removes it.
        src = open_regular_file(name.c_str(), O_RDONLY, 0);
        r = src < 0 ? ERR_FOPEN : target.copy_from(src);
    }
    if (r == 0 && src >= 0) {
        struct stat st;
        // Carries over the execute bits but drops group and other write and the set-id bits: 0775
        // becomes 0755, 0664 becomes 0644. Done through the open descriptor, so the name is not
        // looked up again. A failure here does not undo the copy.
        if (fstat(src, &st) == 0) target.set_mode(st.st_mode & 0755);
    }
    if (src >= 0) close(src);
    if (r != 0) {
        // A partial copy would count as present at the next start.
        target.remove();
        havrel_log("%s failed to copy '%s' to the shared directory.\n", prefix(buf), name.c_str());
        return;
    }
    havrel_log("%s successfully copied '%s' to the shared directory.\n", prefix(buf),
               name.c_str());
}

}  // namespace

void parse_command_line(int argc, char** argv, COMMAND_LINE& cl) {
    // The order of the tests matters when an option stands where a value is expected. With
    // "--nthreads --vmimage 3", atof reads "--vmimage" as 0, then the later test matches that same
    // argument and takes 3. With "--nthreads --trickle 60" the trickle test has already passed, so
    // 60 is ignored. The i + 1 < argc guards keep a trailing option from reading past the end.
    for (int i = 1; i < argc; i++) {
        // Each name is compared on its own: a value consumed by one option is the argument the
        // later comparisons of the same step look at.
        if (!strcmp(argv[i], "--trickle") && i + 1 < argc) cl.trickle_period = atof(argv[++i]);
        if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) cl.requested_cpus = atof(argv[++i]);
        if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) cl.vm_image_number = atoi(argv[++i]);
        if (!strcmp(argv[i], "--register_only")) cl.register_only = true;
    }
}

// Must run before start_up, which reads trickle_period, the CPU request and the image number.
// register_only is only ever switched on here, so a value already set in the VM object survives.
void apply_command_line(const COMMAND_LINE& cl, WRAPPER& w) {
    trickle_period = cl.trickle_period;
    w.requested_cpus = cl.requested_cpus;
    w.vm_image_number = cl.vm_image_number;
    if (cl.register_only) w.vm.register_only = true;
}

// Scales one random number to 0..100000 and folds it into 0..599. For r = 1073741823 the product
// is just under 50000, truncated to 49999, and 49999 % 600 gives 199. The same seed gives the same
// offset with the same C library; the call also reseeds rand() for the whole process.
int checkpoint_offset_for_seed(unsigned int seed) {
    srand(seed);
    double r = rand();
    return static_cast<int>(r / 2147483647.0 * 100000.0) % 600;
}

namespace {

// Folds `value` into `hash` so that a change of any bit of either changes the result.
uint32_t mix_into(uint32_t hash, uint32_t value) {
    hash ^= value + 0x9e3779b9u + (hash << 6) + (hash >> 2);
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    return hash;
}

}  // namespace

unsigned int checkpoint_offset_seed(int pid, int slot) {
    uint32_t now = static_cast<uint32_t>(static_cast<int64_t>(dtime()));
    struct stat st;
    uint32_t seed = now;
    if (stat("vm_image.vdi", &st) == 0) {
        seed = static_cast<uint32_t>(static_cast<int64_t>(st.st_mtime)) * now;
    }
    return mix_into(mix_into(seed, static_cast<uint32_t>(pid)), static_cast<uint32_t>(slot));
}

ENDING check_hypervisor(WRAPPER& w) {
    char buf[256], buf2[256];
    VBOX_VM& vm = w.vm;
    int rc = vm.initialize();
    if (stop_signal()) return stop_signal_ending(vm, false);
    if (rc == ERR_TIMEOUT) return unanswered(w, "to the version query");
    if (rc) {
        havrel_log("%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
                   prefix(buf));
        return ENDING::temporary_exit(ENDING_CLASS::HYPERVISOR_NOT_DETECTED, RETRY_DELAY,
                                      "Detection of VM Hypervisor failed.");
    }
    if (!vm.virtualbox_version.empty()) {
        havrel_log("%s Detected: VirtualBox %s\n", prefix(buf), vm.virtualbox_version.c_str());
    }
    if (zelto_file_exists((std::string(w.aid.project_dir) + "/app_info.xml").c_str())) {
        havrel_log("%s Detected: Anonymous Platform Enabled\n", prefix(buf));
    }
    if (w.aid.using_sandbox) {
        havrel_log("%s Detected: Sandbox Configuration Enabled\n", prefix(buf));
    }
    if (w.aid.vbox_window || zelto_is_standalone()) {
        havrel_log("%s Detected: Headless Mode Disabled\n", prefix(buf));
        vm.headless = false;
    }
    if (w.aid.using_sandbox && w.aid.vbox_window) {
        havrel_log("%s Invalid configuration detected.\n%s NOTE: ZELTO cannot be installed as a "
                   "service and run VirtualBox in headfull mode at the same time.\n",
                   prefix(buf), prefix(buf2));
        return ENDING::temporary_exit(ENDING_CLASS::INCOMPATIBLE_CONFIGURATION, RETRY_DELAY,
                                      "Incompatible configuration detected.");
    }
    if (vm.is_virtualbox_version_refused()) {
        havrel_log("%s Incompatible version of VirtualBox detected. Please upgrade to a later "
                   "version.\n",
                   prefix(buf));
        return ENDING::temporary_exit(ENDING_CLASS::INCOMPATIBLE_VERSION, RETRY_DELAY,
                                      "Incompatible version of VirtualBox detected; please upgrade.",
                                      true);
    }
    if (!vm.is_system_ready(w.system_ready_message)) {
        if (stop_signal()) return stop_signal_ending(vm, false);
        havrel_log("%s Could not communicate with VM Hypervisor. Rescheduling execution for a "
                   "later date.\n",
                   prefix(buf));
        ENDING_CLASS cls = w.system_ready_message == VBOX_DRIVER_MESSAGE
                               ? ENDING_CLASS::DRIVER_NOT_LOADED
                               : ENDING_CLASS::HYPERVISOR_UNREACHABLE;
        return ENDING::temporary_exit(cls, RETRY_DELAY, w.system_ready_message.c_str());
    }
    return ENDING();
}

void prepare_shared_directory(VBOX_VM& vm) {
    if (!vm.enable_shared_directory) return;
    char buf[256];
    if (zelto_file_exists(SHARED_DIRECTORY)) {
        if (!is_dir(SHARED_DIRECTORY)) {
            havrel_log("%s 'shared' exists but is not a directory.\n", prefix(buf));
        }
    } else {
        int r = zelto_mkdir(SHARED_DIRECTORY);
        if (r) {
            havrel_log("%s couldn't created shared directory: %s.\n", prefix(buf), zeltoerror(r));
        }
    }
    // Runs even when the directory could not be made: each copy then fails by itself and logs its
    // own line, and start-up goes on.
    for (const std::string& name : vm.copy_to_shared) copy_to_shared_directory(name);
}

// Needs the job file already parsed, since the enable_ flags decide which names are set. The names
// of features that are off are left untouched.
void name_vm_and_files(WRAPPER& w) {
    VBOX_VM& vm = w.vm;
    char name[256];
    vm.vm_registered_name = "zelto_";
    vm.image_filename = "vm_image.vdi";
    if (zelto_is_standalone()) {
        vm.vm_registered_name += "standalone";
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(name, sizeof(name), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = name;
        }
    } else {
        // Hashing the result name gives a short name of fixed length, "zelto_" plus 16 characters,
        // that comes out the same at each restart of the same result, so a VM registered earlier
        // can be found again.
        vm.vm_registered_name += md5_string(std::string(w.aid.result_name)).substr(0, 16);
        vm.vm_description = w.aid.result_name;
        // Image number 3 gives "vm_image_3.vdi"; 0 keeps the default "vm_image.vdi". Standalone
        // runs ignore the number.
        if (w.vm_image_number) {
            snprintf(name, sizeof(name), "%s_%d.%s", "vm_image", w.vm_image_number, "vdi");
            vm.image_filename = name;
        }
        if (vm.enable_floppyio) {
            // The slot number is part of the name here: slot 4 gives "vm_floppy_4.img".
            snprintf(name, sizeof(name), "%s_%d.%s", "vm_floppy", w.aid.slot, "img");
            vm.floppy_image_filename = name;
        }
    }
    if (vm.enable_cache_disk) {
        snprintf(name, sizeof(name), "%s.%s", "vm_cache", "vdi");
        vm.cache_disk_filename = name;
    }
    if (vm.enable_isocontextualization) {
        snprintf(name, sizeof(name), "%s.%s", "vm_isocontext", "iso");
        vm.iso_image_filename = name;
    }
}

void set_vm_cpu_count(WRAPPER& w) {
    if (w.aid.ncpus > 1 || w.requested_cpus > 1) {
        // A non-zero request wins over the client's figure even when it is smaller: a request of
        // 0.5 with ncpus 4 gives "1", no request with ncpus 3.2 gives "4". The test below is
        // written as a negation so that a NaN, which atof can return, is also replaced before the
        // conversion to int.
        double cpus = w.requested_cpus ? w.requested_cpus : w.aid.ncpus;
        cpus = ceil(cpus);
        // A figure beyond any real host would overflow the conversion.
        if (!(cpus < 1e6)) cpus = 1e6;
        w.vm.vm_cpu_count = std::to_string(static_cast<int>(cpus));
    } else {
        w.vm.vm_cpu_count = "1";
    }
}

ENDING classify_failed_start(WRAPPER& w, int result) {
    VBOX_VM& vm = w.vm;
    // Whatever failed, it was cut short by the stop or failed on its way to it.
    if (stop_signal()) return stopped_while_starting(w);
    // --register_only exists so that a project author can look at the job's VM in VirtualBox:
    // the VM stays registered with its media. The registration is checked again because a
    // tool that cannot be started gives the same code.
    if (vm.register_only && result == ERR_FOPEN && vm.is_registered() == 0) {
        char buf[256];
        havrel_log("%s VM registered as '%s'; --register_only leaves it registered with its "
                   "media.\n",
                   prefix(buf), vm.vm_registered_name.c_str());
        return give_up(w, ENDING_CLASS::REGISTERED, "", false, false, ERR_FOPEN);
    }
    if (result == RPC_S_SERVER_UNAVAILABLE) {
        return give_up(w, ENDING_CLASS::SERVICE_CRASHED,
                       "    VboxSvc crashed while attempting to restore the current snapshot.  This "
                       "is a critical\n    operation and this job cannot be recovered.\n",
                       false, false, ERR_EXEC);
    }
    if (result == VBOX_CLEANUP_NEEDED) {
        return try_later(w, ENDING_CLASS::CLEANUP_NEEDED,
                         "    ZELTO will be notified that it needs to clean up the environment.\n"
                         "    This is a temporary problem and so this job will be rescheduled for "
                         "another time.\n",
                         CLEANUP_REASON);
    }
    if (result == ERR_NOT_EXITED) {
        return try_later(w, ENDING_CLASS::VM_ALREADY_RUNNING,
                         "   NOTE: VM was already running.\n"
                         "    ZELTO will be notified that it needs to clean up the environment.\n"
                         "    This might be a temporary problem and so this job will be "
                         "rescheduled for another time.\n",
                         CLEANUP_REASON);
    }
    if (result == ERR_INVALID_PARAM) {
        return try_later(w, ENDING_CLASS::ACCELERATION_REQUIRED, "",
                         "Please upgrade ZELTO to the latest version.");
    }
    // A command stopped at its time limit (a start that never answered, above all) is no
    // verdict on the job; cleaning up would throw away its image and checkpoint.
    if (result == ERR_TIMEOUT) return unanswered(w, "while the VM was being started");

    // The last poll ran before the start; what the hypervisor said about this start is only
    // in its log now.
    vm.get_vm_log(vm.vm_log, true);

    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return give_up(w, ENDING_CLASS::VT_X_DISABLED, HARDWARE_ACCELERATION_NOTE, true, false,
                       ERR_EXEC);
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return give_up(w, ENDING_CLASS::VT_X_UNSUPPORTED,
                       "   NOTE: VirtualBox has reported an improperly configured virtual machine. "
                       "It was configured to require\n"
                       "    hardware acceleration for virtual machines, but your processor does "
                       "not support the required feature.\n"
                       "    Please report this issue to the project so that it can be "
                       "addresssed.\n",
                       true, false, result);
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return try_later(w, ENDING_CLASS::VT_X_IN_USE,
                         "   NOTE: VirtualBox hypervisor reports that another hypervisor has "
                         "locked the hardware acceleration\n"
                         "    for virtual machines feature in exclusive mode.\n",
                         "Forign VM Hypervisor locked hardware acceleration features.");
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return try_later(w, ENDING_CLASS::HOST_OUT_OF_MEMORY,
                         "   NOTE: VirtualBox has failed to allocate enough memory to start the "
                         "configured virtual machine.\n"
                         "    This might be a temporary problem and so this job will be "
                         "rescheduled for another time.\n",
                         "VM Hypervisor was unable to allocate enough memory to start VM.");
    }
    if (vm.is_virtualbox_error_recoverable(result)) {
        return try_later(w, ENDING_CLASS::SESSION_LOCKED,
                         "   NOTE: VM session lock error encountered.\n"
                         "    ZELTO will be notified that it needs to clean up the environment.\n"
                         "    This might be a temporary problem and so this job will be "
                         "rescheduled for another time.\n",
                         CLEANUP_REASON);
    }
    return give_up(w, ENDING_CLASS::VM_START_FAILED, "", true, true, result);
}

ENDING wait_for_online(WRAPPER& w) {
    VBOX_VM& vm = w.vm;
    double deadline = dtime() + ONLINE_TIMEOUT;
    do {
        vm.poll(false);
        // A VM restoring a large saved state takes minutes: the client's requests, a stop
        // signal and a crash are handled meanwhile as the loop handles them.
        ENDING ending = client_request_ending(vm);
        if (ending.ends()) return ending;
        if (vm.crashed) return vm_stopped_ending(vm);
        if (vm.online && !vm.restoring) break;
        sleep_unless_stopped(1);
    } while (dtime() < deadline);
    vm.lower_vm_process_priority();
    vm.poll(true);
    // Tested even when the VM made it: one that took the whole time is not trusted either.
    if (dtime() >= deadline) {
        char buf[256], buf2[256];
        havrel_log("%s NOTE: VM failed to enter an online state within the timeout period.\n"
                   "%s   This might be a temporary problem and so this job will be rescheduled "
                   "for another time.\n",
                   prefix(buf), prefix(buf2));
        vm.reset_vm_process_priority();
        vm.poweroff();
        return ENDING::temporary_exit(ENDING_CLASS::ONLINE_TIMEOUT, RETRY_DELAY,
                                      "VM Hypervisor failed to enter an online state in a timely "
                                      "fashion.");
    }
    return ENDING();
}

ENDING check_slot_writable() {
    int error = slot_write_error(".");
    if (!error) return ENDING();
    char buf[256], cwd[1024];
    std::string dir = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
    char line[2048];
    snprintf(line, sizeof(line),
             "%s Cannot create files in the slot directory %s (%s): the account that runs the "
             "job must be able to write there. The job will be retried later.\n",
             prefix(buf), dir.c_str(), strerror(error));
    havrel_log("%s", line);
    diagnostics_write_inherited_stderr(line, strlen(line));
    return ENDING::temporary_exit(ENDING_CLASS::SLOT_NOT_WRITABLE, RETRY_DELAY,
                                  "Slot directory is not writable.");
}

void lower_time_limits_from_environment(VBOX_VM& vm) {
    const char* text = getenv(TIME_LIMITS_VARIABLE);
    if (!text) return;
    double query = 0, command = 0;
    if (sscanf(text, "%lf,%lf", &query, &command) != 2) return;
    if (query > 0 && query < vm.query_time_limit) vm.query_time_limit = query;
    if (command > 0 && command < vm.command_time_limit) vm.command_time_limit = command;
}

ENDING start_up(WRAPPER& w) {
    char buf[256];
    VBOX_VM& vm = w.vm;
    havrel_log("%s havrel (%d.%d.%d): starting\n", prefix(buf), HAVREL_VERSION_MAJOR,
               HAVREL_VERSION_MINOR, HAVREL_VERSION_RELEASE);

    w.checkpoint_offset =
        checkpoint_offset_for_seed(checkpoint_offset_seed(getpid(), w.aid.slot));
    havrel_log("%s Feature: Checkpoint interval offset (%d seconds)\n", prefix(buf),
               static_cast<int>(w.checkpoint_offset));
    if (trickle_period > 0) {
        havrel_log("%s Feature: Enabling trickle-ups (Interval: %f)\n", prefix(buf),
                   trickle_period);
    }

    // Before VirtualBox is asked anything: a slot the wrapper cannot write would fail inside
    // VirtualBox (the VM's folder, its media) and be reported as a failed job.
    ENDING unwritable = check_slot_writable();
    if (unwritable.ends()) return unwritable;

    ENDING refused = check_hypervisor(w);
    if (refused.ends()) return refused;

    // A job VirtualBox could not build ends here like a file that cannot be parsed, before
    // any VM work; each problem is one line naming its tag.
    std::vector<std::string> problems;
    int r = parse_job_file(vm, &problems);
    if (r == 0) check_job_settings(vm, problems);
    for (const std::string& p : problems) {
        havrel_log("%s vbox_job.xml: %s\n", prefix(buf), p.c_str());
    }
    if (r == 0 && !problems.empty()) r = ERR_XML_SYNTAX;
    if (r) {
        havrel_log("%s can't parse job file: %d\n", prefix(buf), r);
        return ENDING::finish(ENDING_CLASS::BAD_JOB_DESCRIPTION, r);
    }
    havrel_log("%s Detected: Minimum checkpoint interval (%f seconds)\n", prefix(buf),
               vm.minimum_checkpoint_interval);

    prepare_shared_directory(vm);
    name_vm_and_files(w);
    set_vm_cpu_count(w);

    // A checkpoint that is there but cannot be read is not "no checkpoint": starting from
    // zero would soon write over it. Neither the file nor the VM is touched before a retry.
    if (read_checkpoint(elapsed_time, w.starting_cpu_time, vm)) {
        return ENDING::temporary_exit(ENDING_CLASS::CHECKPOINT_UNREADABLE, RETRY_DELAY,
                                      "Checkpoint file could not be read.");
    }
    if (vm.job_duration != 0 && elapsed_time > vm.job_duration) {
        return ENDING::exit_status(ENDING_CLASS::DURATION_USED_UP, 197);
    }
    if (stop_signal()) return stop_signal_ending(vm, false);

    r = vm.run(w.starting_cpu_time > 0);
    if (r) return classify_failed_start(w, r);

    havrel_log("%s Reporting VM Process ID to ZELTO.\n", prefix(buf));
    zelto_report_app_status_aux(w.starting_cpu_time, w.starting_cpu_time, 0, vm.vm_pid, 0, 0);

    ENDING late = wait_for_online(w);
    if (late.ends()) return late;

    set_floppy_image(w.aid, vm);
    set_port_forwarding_info(w.aid, vm);
    set_remote_desktop_info(w.aid, vm);
    write_checkpoint(elapsed_time, w.starting_cpu_time, vm);

    // The first pass then applies the throttles as after a preference change.
    zelto_status.reread_init_data = 1;
    return ENDING();
}

namespace {

// What the run has done so far, for its summary line; the loop's state once it runs.
WRAPPER* current_wrapper = nullptr;
// Null until the loop's state is ready; run_figures uses that to choose its source.
const SUPERVISOR_STATE* current_loop = nullptr;

// Callable at any stage of the run. Before the loop exists, the CPU time is the one restored from
// the checkpoint and the checkpoint count keeps its default.
RUN_FIGURES run_figures() {
    RUN_FIGURES f;
    f.elapsed = elapsed_time;
    if (current_loop) {
        f.cpu = current_loop->current_cpu_time;
        f.checkpoints = current_loop->checkpoints_taken;
    } else if (current_wrapper) {
        f.cpu = current_wrapper->starting_cpu_time;
    }
    return f;
}

// The runtime's own endings get their summary line too.
void log_own_ending(ZELTO_OWN_ENDING ending, int status) {
    ENDING_CLASS cls = ending == ZELTO_ENDING_LOCK_BUSY           ? ENDING_CLASS::LOCK_BUSY
                       : ending == ZELTO_ENDING_SLOT_NOT_WRITABLE ? ENDING_CLASS::SLOT_NOT_WRITABLE
                       : ending == ZELTO_ENDING_ABORT             ? ENDING_CLASS::ABORTED
                                                                  : ENDING_CLASS::QUIT;
    char buf[256];
    havrel_log("%s %s\n", prefix(buf), ending_summary(cls, status, run_figures()).c_str());
}

}  // namespace

int havrel_main(int argc, char** argv) {
    static WRAPPER w;
    current_wrapper = &w;
    zelto_set_own_ending_hook(log_own_ending);
    COMMAND_LINE cl;
    parse_command_line(argc, argv, cl);
    apply_command_line(cl, w);

    ZELTO_OPTIONS options;
    zelto_options_defaults(options);
    options.is_main_program = 1;
    options.watch_heartbeat = 1;
    options.obey_control_messages = 1;
    // The runtime falls back to standalone mode on its own; nothing here depends on it.
    zelto_init_options(&options);
    zelto_get_init_data_p(&w.aid);
    // Until here a stop signal ends the process at once, which leaves nothing behind: no VM
    // exists yet and VirtualBox has not been asked anything.
    install_stop_signal_handlers();
    lower_time_limits_from_environment(w.vm);

    ENDING ending = start_up(w);
    if (!ending.ends()) {
        static SUPERVISOR_STATE s;
        s = initial_supervisor_state(w.starting_cpu_time, w.checkpoint_offset);
        current_loop = &s;
        ending = supervise(s, w.vm, w.aid);
    }
    return end_run(ending, run_figures());
}
