// The job description "vbox_job.xml": what kind of VM to build and which features to switch on.
//
// Read once at start-up into the settings fields of VBOX_VM. Fields the file does not mention
// keep the values VBOX_VM's constructor gave them. Tags this version does not know are logged
// and passed over, so newer job files still run. Main thread only.
#ifndef HAVREL_JOB_FILE_H
#define HAVREL_JOB_FILE_H

#include <string>
#include <vector>

class VBOX_VM;

#define JOB_FILENAME "vbox_job.xml"

// Resolves "vbox_job.xml" (a slot file holding a <soft_link> stands for the project file it
// names) and reads it into vm. 0; ERR_FOPEN when it cannot be opened; ERR_XML_SYNTAX when the
// root element is not vbox_job, or the input ends or an item overflows before </vbox_job>.
// Fields read before a failure stay set.
int parse_job_file(VBOX_VM& vm);
// The same, collecting into `problems` (when not null) what the job cannot run with: a
// setting that needs a number but holds none (logged as an unexpected tag otherwise). Each
// entry is one line naming the tag, without prefix.
int parse_job_file(VBOX_VM& vm, std::vector<std::string>* problems);
// What a reader reporting to a person (havrel --check) gets instead of the log lines for
// what havrel skips: each element it does not know once, by name ("enable_netwrok"), with its
// content and end tag taken along, and the stray texts; at most JOB_FILE_NOTES_MAX of each.
#define JOB_FILE_NOTES_MAX 20
struct JOB_FILE_NOTES {
    std::vector<std::string> unknown_tags;
    std::vector<std::string> stray_texts;
};
// The same for the job description `name` instead of the slot's "vbox_job.xml" (havrel
// --check); a soft link in it is followed as the client's are. With `notes`, what is skipped
// goes there and is not logged.
int parse_job_file_named(const char* name, VBOX_VM& vm, std::vector<std::string>* problems = nullptr,
                         JOB_FILE_NOTES* notes = nullptr);
// Adds the problems of the settings read: a missing os_name or memory_size_mb, a memory size
// that is not a whole number.
void check_job_settings(const VBOX_VM& vm, std::vector<std::string>& problems);

#endif
