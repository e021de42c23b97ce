// The job-description lines of havrel --check: the file read as start-up reads it, with what
// start-up would refuse and what it would skip, each on one line.
#include <stdlib.h>

#include "app_ipc.h"
#include "error_numbers.h"
#include "host_check_steps.h"

void read_job(CHECK_CONTEXT& c) {
    JOB_FACTS& job = c.job;
    std::string path = absolute(c.options.job_path, c.cwd);
    // A soft link in a slot file names its target relative to the slot, as the client wrote it.
    std::string target;
    zelto_resolve_filename_s(path.c_str(), target);
    job.resolved = target == path ? path : absolute(target, c.slot);
    job.error = parse_job_file_named(job.resolved.c_str(), c.vm, &job.problems, &job.notes);
    job.read = job.error == 0;
    if (job.read) check_job_settings(c.vm, job.problems);
}

void check_job_description(CHECK_CONTEXT& c) {
    HOST_CHECK_REPORT& report = c.report;
    const JOB_FACTS& job = c.job;
    const VBOX_VM& vm = c.vm;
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
    if (vm.memory_size_mb.empty()) {
        missing += std::string(missing.empty() ? "" : ", ") + "memory_size_mb";
    }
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
    // What start-up would skip, one line each: a misspelt tag is a setting the job lacks.
    for (const std::string& tag : job.notes.unknown_tags) {
        report.add(CHECK_RESULT::WARN, "unknown tag",
                   "<" + tag + "> is no setting havrel knows; it is skipped",
                   "check its spelling against the tags of havrel(1) or docs/job-description.md");
    }
    for (const std::string& text : job.notes.stray_texts) {
        report.add(CHECK_RESULT::WARN, "stray text",
                   "'" + text.substr(0, 64) + "' stands outside any setting; it is skipped",
                   "put it inside the element it belongs to, or remove it");
    }
}

void check_memory(CHECK_CONTEXT& c) {
    const VBOX_VM& vm = c.vm;
    if (!c.job.read) return;
    char* end = nullptr;
    double wanted = strtod(vm.memory_size_mb.c_str(), &end);
    if (vm.memory_size_mb.empty() || *end != '\0') return;
    double free_mb = 0;
    if (!available_memory_mb(c.options.root, free_mb)) {
        c.report.add(CHECK_RESULT::WARN, "memory", "can't read /proc/meminfo",
                     "make sure the host has " + vm.memory_size_mb + " MB free for the VM");
    } else if (wanted > free_mb) {
        c.report.add(CHECK_RESULT::WARN, "memory",
                     "the VM wants " + vm.memory_size_mb + " MB, the host has " +
                         whole_number(free_mb) + " MB free now",
                     "close programs, or let the client run fewer jobs at once; a VM that gets "
                     "too little memory is retried later");
    } else {
        c.report.add(CHECK_RESULT::OK, "memory",
                     vm.memory_size_mb + " MB wanted, " + whole_number(free_mb) +
                         " MB free");
    }
}
