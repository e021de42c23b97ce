// The steps of `havrel --check` (host_check.h), each adding its lines to the report. They
// share one context: what the earlier steps learnt (the job's settings, whether VirtualBox
// answers). A new check is one more function here, called from run_host_check in the order
// its line should come. Main thread only.
#ifndef HAVREL_HOST_CHECK_STEPS_H
#define HAVREL_HOST_CHECK_STEPS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "host_check.h"
#include "job_file.h"
#include "vbox.h"

// What the job description said, and whether it could be read.
struct JOB_FACTS {
    bool read = false;
    int error = 0;
    std::string resolved;               // the file read (after a soft link)
    std::vector<std::string> problems;  // settings the job cannot run with
    JOB_FILE_NOTES notes;               // what havrel skips in it
};

struct CHECK_CONTEXT {
    CHECK_CONTEXT(const HOST_CHECK_OPTIONS& o, HOST_CHECK_REPORT& r) : options(o), report(r) {}
    const HOST_CHECK_OPTIONS& options;
    HOST_CHECK_REPORT& report;
    std::string cwd;   // where the check was started
    std::string slot;  // the slot directory, absolute
    VBOX_VM vm;        // the job's settings once read; VirtualBox's version and answers
    JOB_FACTS job;
    bool virtualbox_usable = false;  // VirtualBox answered and describes the host
    bool virtualbox_silent = false;  // a query went unanswered: VirtualBox is asked no more
};

// ---- VirtualBox (host_check_virtualbox.cpp); each runs in the check's temporary directory.
// VBoxManage on PATH, HOME, the version and the host description with its driver warning.
void check_virtualbox(CHECK_CONTEXT& c);
// The job's os_name among the guest OS types VirtualBox lists.
void check_os_type(CHECK_CONTEXT& c);
// For a remote-desktop job: the extension pack that provides the server.
void check_extension_pack(CHECK_CONTEXT& c);

// ---- the job description (host_check_job.cpp)
void read_job(CHECK_CONTEXT& c);
// The file itself, its required tags, values and what havrel would skip.
void check_job_description(CHECK_CONTEXT& c);
// The VM's memory against what the host has free.
void check_memory(CHECK_CONTEXT& c);

// ---- shared helpers (host_check.cpp)
std::string absolute(const std::string& path, const std::string& base);
bool is_regular_file(const std::string& path, off_t* size = nullptr);
// The number rounded to a whole one, for the lines.
std::string whole_number(double v);

#endif
