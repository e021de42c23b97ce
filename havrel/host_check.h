// `havrel --check [--job FILE] [--slot DIR] [--vmimage NUMBER]`: tells a volunteer at once
// whether this host can run VM jobs, without a client and without a job having to fail first;
// and a project author whether a job description will run.
//
// The checks reuse start-up's own tests and texts (VirtualBox's detection, the refused
// releases, the host query and its kernel-driver warning, the job-file reader) and add the
// host's facts (host_facts.h) and the guest OS types VirtualBox knows (os_types.h). Each check
// gives one line: OK, WARN or FAIL, what it saw and, for the last two, what to do. The check
// starts no runtime, takes no lock, creates or starts no VM and writes nothing outside a
// temporary directory of its own (VBoxManage's trace files go there), which it removes again.
// Each VirtualBox query has a short limit and is not retried; once one goes unanswered,
// VirtualBox is asked nothing more.
//
// Main thread only: the VirtualBox part runs with the process's working directory changed to
// that temporary directory and changes it back before returning.
#ifndef HAVREL_HOST_CHECK_H
#define HAVREL_HOST_CHECK_H

#include <string>
#include <vector>

#include "host_facts.h"

// Exit statuses of havrel --check.
#define CHECK_EXIT_CAN_RUN 0
#define CHECK_EXIT_FAILED 1
#define CHECK_EXIT_USAGE 2

// Seconds one VirtualBox query of the check may take: a volunteer waits for the verdict.
#define CHECK_QUERY_LIMIT 15

#define CHECK_USAGE "Usage: havrel --check [--job FILE] [--slot DIR] [--vmimage NUMBER]"

// The --help lines for the check.
#define CHECK_HELP_LINES                                                                      \
    "  --check             check whether this host can run VM jobs, and say what to do where\n" \
    "                      it cannot; nothing is started and nothing is left behind. With it:\n" \
    "    --job FILE        also check this job description and the files it needs\n"          \
    "    --slot DIR        the job's slot directory (default: the current one); given alone,\n" \
    "                      the slot's disk image and free space\n"                             \
    "    --vmimage NUMBER  the disk image is vm_image_NUMBER.vdi\n"

struct HOST_CHECK_OPTIONS {
    std::string job_path;        // --job; empty: no job checks
    std::string slot_dir = ".";  // --slot: where the job's disk image lies
    bool slot_given = false;     // --slot was given: the slot is checked even without a job
    int vm_image_number = 0;     // --vmimage: vm_image_<n>.vdi instead of vm_image.vdi
    // Seams for tests: the root the kernel's files are read under, the free-space source, the
    // limit of one VirtualBox query (seconds).
    std::string root;
    FREE_SPACE free_space = statvfs_free_space;
    double query_limit = CHECK_QUERY_LIMIT;
};

struct CHECK_RESULT {
    enum VERDICT { OK, WARN, FAIL };
    VERDICT verdict = OK;
    std::string name;  // "VBoxManage", "disk image", ...
    std::string saw;   // what the check found
    std::string todo;  // what to do about it; empty for OK
    // "FAIL  disk image: vm_image.vdi is not in /slot. To do: ..."
    std::string line() const;
};

struct HOST_CHECK_REPORT {
    std::vector<CHECK_RESULT> results;
    bool job_checked = false;
    void add(CHECK_RESULT::VERDICT verdict, const std::string& name, const std::string& saw,
             const std::string& todo = "");
    // The first result of that name, or null.
    const CHECK_RESULT* find(const std::string& name) const;
    bool failed() const;
    // CHECK_EXIT_FAILED when a check failed, else CHECK_EXIT_CAN_RUN.
    int exit_status() const;
    // One line per result, then the verdict line.
    std::string text() const;
};

// Whether the command line asks for the check (an argument "--check").
bool is_check_command(int argc, char** argv);
// Reads "--check [--job FILE] [--slot DIR] [--vmimage NUMBER]" in any order. 0, or
// CHECK_EXIT_USAGE with a message in `error` (an unknown argument, an option without its
// value, a --vmimage that is not a whole number).
int parse_check_command_line(int argc, char** argv, HOST_CHECK_OPTIONS& options,
                             std::string& error);

// Runs every check. VBoxManage is the one found on PATH.
HOST_CHECK_REPORT run_host_check(const HOST_CHECK_OPTIONS& options);

// The whole command: the report on standard output, usage errors on standard error. Returns
// the exit status.
int host_check_main(int argc, char** argv);

#endif
