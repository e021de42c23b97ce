// What havrel answers before the runtime starts, so that asking creates no file in the
// directory and never waits on a lock or a client: the informational options (-h/--help,
// -V/--version) and a start where no job is. The job options themselves (--trickle,
// --nthreads, --vmimage, --register_only) are read by parse_command_line (havrel.h).
#ifndef HAVREL_COMMAND_LINE_H
#define HAVREL_COMMAND_LINE_H

#include <stdio.h>

// The informational option on the command line, if any. Arguments are scanned as the job
// options are: a value that follows --trickle, --nthreads or --vmimage is that option's value,
// never an option of its own. The first informational option found decides.
enum class INFO_OPTION { NONE, HELP, VERSION };
INFO_OPTION find_info_option(int argc, char** argv);

// The text --help prints.
const char* help_text();

// When the command line asks for help or the version, prints it to `out` and returns the exit
// status (0, or 1 when it could not be written); otherwise returns -1 and prints nothing.
int answer_info_option(int argc, char** argv, FILE* out);

// Exit status of a start where no job is.
#define NO_JOB_EXIT 2
// When the working directory holds neither "init_data.xml" nor "vbox_job.xml" (no client's
// slot, and no job started by hand either), prints one line pointing to --help to `err` and
// returns NO_JOB_EXIT; otherwise -1. It only looks: nothing is created. A name that cannot be
// looked up for another reason than its absence counts as present.
int refuse_directory_without_job(FILE* err);

#endif
