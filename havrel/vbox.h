// VBOX_VM: the wrapper's model of its one virtual machine and everything it does to it, always
// through VirtualBox's command-line tool.
//
// Ownership: exactly one object per run, owned by the entry point; it owns `floppy_channel`
// (deleted with the object) and is not copied. The runner is borrowed: by default the process-
// wide real runner (vbox_runner.h); tests pass a SCRIPTED_VBOX_RUNNER.
// Threads: main thread only.
// Results: int operations return 0 for success or an error code: the program's own negative
// codes (error_numbers.h) or a 32-bit VirtualBox result code read from the tool's output and
// passed through (vbox_command.h). Messages go to standard error as single havrel_log lines.
// Paths: the slot directory is the process's current working directory.
#ifndef HAVREL_VBOX_H
#define HAVREL_VBOX_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "vbox_command.h"
#include "vbox_runner.h"
#include "warning_cap.h"

class FloppyIO;

// The name of the snapshot taken at `elapsed_time` seconds: "zelto_" and the whole seconds.
std::string snapshot_name_for(double elapsed_time);

// The message is_system_ready gives when VirtualBox's kernel driver is missing.
#define VBOX_DRIVER_MESSAGE "Please update/recompile VirtualBox kernel drivers."

class VBOX_VM {
public:
    // ---- state
    std::string virtualbox_home_directory;
    std::string virtualbox_install_directory;  // empty: the tools are found on PATH
    std::string virtualbox_version;            // e.g. "7.1.8r168469"
    FloppyIO* floppy_channel;                  // owned; created by create_vm
    std::string vm_log;                        // tail of the VM log as last read by poll
    int last_guest_log_hours;                  // newest guest-log line already echoed
    int last_guest_log_minutes;
    int last_guest_log_seconds;
    int last_guest_log_fraction;
    std::string vm_registered_name;  // "zelto_" + 16 hex digits, or "zelto_standalone"
    std::string vm_description;
    std::string vm_name;  // name or UUID used in the commands
    std::string vm_cpu_count;
    std::string memory_size_mb;
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double vm_cpu_time;  // seconds; the largest process-tree CPU time seen
    bool suspended;
    bool network_suspended;
    bool online;
    bool saving;
    bool restoring;
    bool crashed;
    bool enable_varn_dataformat;
    bool register_only;
    int rd_host_port;
    bool headless;
    std::string os_name;
    std::string vm_disk_controller_type;   // "ide"
    std::string vm_disk_controller_model;  // "PIIX4"
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    double job_duration;  // seconds; 0: no limit
    std::string fraction_done_filename;
    int pf_host_port;
    int pf_guest_port;
    double minimum_checkpoint_interval;  // seconds; 600
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    int vm_pid;  // hypervisor process; 0 while unknown
    // Process-clock time (now()) at which the current run of failed or timed-out state polls
    // began; negative while the last poll succeeded.
    double state_poll_failing_since;
    // The hypervisor process whose end was already reported, so the line is logged once.
    int vanished_vm_pid_reported;

    // ---- collaborators and limits
    VBOX_RUNNER* runner;
    // The last run of the tool, as the runner reported it (status, exit status, signal).
    VBOX_RUN_RESULT last_run;
    // Time limits of one tool run, seconds: queries (--version, list, showvminfo, showhdinfo,
    // debugvm) and every other command. A run past its limit is killed and gives ERR_TIMEOUT.
    double query_time_limit;
    double command_time_limit;
    // How many times vbm_popen runs a failed command again (5); 0: never, for a check that
    // must answer a person soon.
    int retry_limit;
    // Where the client's init data comes from (zelto_get_init_data_p unless a test says else).
    std::function<int(APP_INIT_DATA*)> init_data_source;

    // What the wrapper knows of each VirtualBox log's slot copy (by the copy's path): the file
    // it was made from, how many of its bytes, and the copy's own state and last bytes. A log
    // that only grew gets just its new bytes appended; one that did not change is neither
    // copied nor read again.
    struct FILE_STATE {
        bool ok = false;  // the file could be examined
        unsigned long long dev = 0, ino = 0;
        long long size = 0;
        long long mtime_sec = 0, mtime_nsec = 0;
    };
    // A descriptor closed with its holder.
    class OPEN_FILE {
    public:
        OPEN_FILE() = default;
        ~OPEN_FILE() { reset(); }
        OPEN_FILE(const OPEN_FILE&) = delete;
        OPEN_FILE& operator=(const OPEN_FILE&) = delete;
        int get() const { return fd; }
        void reset(int replacement = -1);

    private:
        int fd = -1;
    };
    struct LOG_COPY {
        bool valid = false;  // the fields below describe the copy as it is
        FILE_STATE source;   // the source as of the last copy or append
        FILE_STATE copy;     // the copy right after it
        long long copied = 0;  // bytes of the source the copy holds (its size)
        std::string end;       // the copy's last bytes (at most 8192), raw
        // The two files, open from one append to the next: an append every second then costs
        // no opening. They are the files `source` and `copy` describe; before each append the
        // paths are checked to name them still.
        OPEN_FILE source_file, copy_file;
        void forget() {
            valid = false;
            source_file.reset();
            copy_file.reset();
        }
    };
    std::map<std::string, LOG_COPY> log_copies;
    // Per slot copy, which stale-log warnings were written since its source was last seen
    // (bit 1: copy used, bit 2: copy missing): the loop reads the logs every second.
    std::map<std::string, int> stale_log_warnings;
    // Set when havrel itself deleted the VM with its folder (unregistervm --delete): the slot
    // copy of the VM log is then the VM's last log, not a stale stand-in, until a VM log
    // appears again.
    bool vm_folder_deleted;
    // Per command item ("pause VM"), the failure reports of vbm_popen since its last success.
    std::map<std::string, WARNING_CAP> failure_log_caps;
    // Trickle trigger names found to be a directory or below a symbolic link, reported once
    // and left in place until the name is free again.
    std::set<std::string> trigger_names_left;

    // The previous VM state reported by a logging poll, for the whole process; starts as
    // "poweroff".
    static std::string previous_vm_state;

    // Every field at its initial value; `runner` null means the default real runner.
    explicit VBOX_VM(VBOX_RUNNER* runner = nullptr);
    ~VBOX_VM();
    VBOX_VM(const VBOX_VM&) = delete;
    VBOX_VM& operator=(const VBOX_VM&) = delete;

    // ---- command runner (vbox_vbm.cpp)
    // Runs one command with the retry policy: transient VirtualBox codes (session locked,
    // service unreachable) are retried up to retry_limit (5) times with waits of 1, 2, 4, 8,
    // 16 s; any other failure only with retry_failures (waits of 1 s). On return command.text begins
    // with "VBoxManage -q " and `output` holds the last run's output (plus notes when a failure
    // is logged). Returns the last run's result code.
    // A run that exits non-zero or dies by a signal without a result code in its output fails
    // with ERR_COMMAND_FAILED, except when its output holds `answer_text`: then the non-zero
    // exit is how the tool gives that answer (e.g. "does not have any snapshots") and the run
    // counts as successful.
    int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool log_error,
                  bool retry_failures, bool log_trace, const char* answer_text = nullptr);
    // One run, no retry, no trace: 0, a result code, ERR_COMMAND_FAILED (non-zero exit or a
    // signal, no code), ERR_FOPEN (not started) or ERR_TIMEOUT. Keeps the run in last_run.
    int vbm_popen_raw(VBOX_COMMAND& command, std::string& output);
    // Appends the replay line and the trace record to "vbox_replay.txt"/"vbox_trace.txt";
    // `exit_code` is how the tool ended ("0", "2", "signal 9", or the runner's own code).
    void vbm_trace(const std::string& command, const std::string& output,
                   const std::string& exit_code);
    void vbm_replay(const std::string& command);

    // ---- detection (vbox_detect.cpp)
    int initialize();
    bool is_system_ready(std::string& message);
    bool is_extpack_installed();
    // virtualbox_version strictly newer than major.minor.release; false when unreadable.
    bool is_virtualbox_version_newer(int major, int minor, int release);
    // virtualbox_version is major.minor.release or newer; false when unreadable.
    bool is_virtualbox_version_at_least(int major, int minor, int release);
    // A release start-up refuses: 4.2.6, 4.2.18 or 4.3.0 anywhere in virtualbox_version (a
    // plain substring test, so 4.2.60 is refused too).
    bool is_virtualbox_version_refused() const;
    bool get_slot_directory(std::string& dir);
    int launch_vboxsvc();  // does nothing; ERR_EXEC

    // ---- creation and registration (vbox_create.cpp, vbox_register.cpp)
    int run(bool do_restore_snapshot);
    int is_registered();
    bool is_vm_machine_configuration_available();
    bool is_hdd_registered();
    int register_vm();
    int create_vm();

    // ---- state (vbox_state.cpp)
    void poll(bool log_state = true);
    // Seconds, on the process clock, since state polls began to fail without a break; 0 while
    // the last poll succeeded.
    double state_poll_failure_duration();
    int get_vm_process_id();
    int get_vm_exit_code(unsigned long& exit_code);

    // ---- power (vbox_power.cpp)
    int start();
    int stop();
    int poweroff();
    int pause();
    int resume();
    void cleanup();
    void reset_vm_process_priority();
    void lower_vm_process_priority();

    // ---- snapshots (vbox_snapshot.cpp)
    // A snapshot is known by the UUID `snapshot take` printed for it, or, from a release that
    // prints none, by its name alone: the listing's current marker ("*") can be stale (on a
    // full disk VirtualBox may not record the new snapshot as current), so it never decides
    // which snapshot is deleted after a checkpoint.
    //
    // Pauses the VM, takes the snapshot "zelto_<elapsed seconds>", resumes the VM and polls it:
    // 0 or the failing take's result (the VM is then left paused). `uuid` gets the new
    // snapshot's UUID from the tool's answer, or "" when it gave none.
    int take_snapshot(double elapsed_time, std::string& uuid);
    // take_snapshot, then delete every other snapshot; logs "Checkpoint completed." on success.
    int create_snapshot(double elapsed_time);
    // Deletes the snapshot just taken for `elapsed_time` (take_snapshot's `uuid`, or without
    // one the only snapshot of its name in the listing), so that its parent is current again:
    // 0, ERR_NOT_FOUND when no single snapshot is known to be it (nothing is deleted), or the
    // failing command's result.
    int discard_snapshot(const std::string& uuid, double elapsed_time);
    // delete_active true deletes every snapshot; false every one but the snapshot to keep: the
    // one with `keep_uuid`, else the only one named `keep_name`, else (neither given) the one
    // the listing marks current. When a snapshot to keep was named but the listing does not
    // show it, nothing is deleted (a line is logged) and the result is 0.
    int cleanup_snapshots(bool delete_active, const std::string& keep_uuid = "",
                          const std::string& keep_name = "");
    int restore_snapshot();

    // ---- teardown (vbox_teardown.cpp)
    int deregister_vm(bool delete_media);
    int deregister_stale_vm();

    // ---- logs and failure detection (vbox_logs.cpp)
    int get_vm_log(std::string& log, bool tail = true);
    int get_system_log(std::string& log, bool tail = true);
    int get_trace_log(std::string& log, bool tail = true);
    void dump_hypervisor_logs(bool include_error_logs);
    void dump_hypervisor_status_reports();
    void dump_vmguestlog_entries();
    bool is_logged_failure_vm_extensions_disabled();
    bool is_logged_failure_vm_extensions_in_use();
    bool is_logged_failure_vm_extensions_not_supported();
    bool is_logged_failure_host_out_of_memory();
    bool is_logged_failure_guest_job_out_of_memory();
    bool is_virtualbox_error_recoverable(int code);

    // ---- throttles, network, statistics, ports, floppy (vbox_resources.cpp)
    int set_network_access(bool enabled);
    int set_network_usage(int kilobytes);
    int set_cpu_usage(int percentage);
    int get_remote_desktop_port();
    int get_port_forwarding_port();
    double get_vm_cpu_time();
    int get_vm_network_bytes_sent(double& sent);
    int get_vm_network_bytes_received(double& received);
    int write_floppy(std::string& data);
    int read_floppy(std::string& data);

    // ---- triggers (defined by the driver, triggers.cpp)
    void check_trickle_triggers();
    void check_completion_trigger();

private:
    int read_init_data(APP_INIT_DATA& aid);
    std::string slot_path(const std::string& file_name);
    // A command naming this VM: <subcommand> "<vm_name>".
    VBOX_COMMAND vm_command(const char* subcommand);
    int disable_acceleration_if_needed(APP_INIT_DATA& aid);
    int add_storage(const std::string& slot_dir);
    int add_floppy(const std::string& slot_dir);
    int add_network();
    int add_remote_desktop();
    int get_network_bytes(const char* pattern, const char* item, double& total);
    int get_log(const std::string& source, const std::string& copy, const char* kind,
                std::string& log, bool tail);
    // Brings the copy up to date with the source (which exists as `src` says).
    void update_log_copy(const std::string& source, const std::string& copy,
                         const FILE_STATE& src, LOG_COPY& c);
};

#endif
