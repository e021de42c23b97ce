/*
 * Decides, before any job starts, whether the process has only a question to answer or nowhere to
 * work. answer_info_option relies on find_info_option to scan the arguments and prints the help or
 * version text; refuse_directory_without_job looks for the two files that mark a job. Both return
 * -1 for "carry on" and otherwise an exit status for the process. They keep no state, and their
 * output goes to the stream the caller passes.
 */
#include "command_line.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>

#include "havrel_version.h"
#include "host_check.h"

namespace {

// CHECK_HELP_LINES is joined in by literal concatenation, so it must expand to a string literal
// and end its own last line.
const char HELP[] =
    "Usage: havrel [--trickle SECONDS] [--nthreads COUNT] [--vmimage NUMBER] [--register_only]\n"
    "       havrel --check [--job FILE] [--slot DIR] [--vmimage NUMBER]\n"
    "       havrel -h | --help | -V | --version\n"
    "\n"
    "Runs one job of a volunteer-computing client inside a VirtualBox virtual machine. The\n"
    "client starts it in the job's slot directory, which holds the job description\n"
    "vbox_job.xml and the disk image; havrel logs to stderr.txt there.\n"
    "\n"
    "Job options (each name and its value are two separate arguments):\n"
    "  --trickle SECONDS   send a trickle-up message every SECONDS of the VM's running time\n"
    "                      (a decimal number; default: none)\n"
    "  --nthreads COUNT    give the VM COUNT processors, rounded up (a decimal number;\n"
    "                      default: the number the client allows the job)\n"
    "  --vmimage NUMBER    use the disk image vm_image_NUMBER.vdi instead of vm_image.vdi\n"
    "                      (an integer; ignored when running without a client)\n"
    "  --register_only     stop once the VM is registered with VirtualBox and leave it\n"
    "                      registered; the run then ends as a failed start (code -108)\n"
    "Any other argument is skipped. Started in a directory that holds neither init_data.xml\n"
    "nor vbox_job.xml, havrel does nothing and exits with status 2.\n"
    "\n"
    "Checking a host (exit status 0: a job can run here, 1: a check failed, 2: usage):\n"
    CHECK_HELP_LINES
    "\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the name and version and exit\n"
    "\n"
    "The manual page havrel(1) and the guides in /usr/share/doc/havrel say more.\n";

}  // namespace

INFO_OPTION find_info_option(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        // The same comparisons, in the same order, as parse_command_line: a consumed value is
        // the argument the later ones look at.
        bool is_value = false;
        // There is no break, so one pass can consume several names. With "--trickle --vmimage
        // --help", --trickle takes "--vmimage", which then matches in turn and takes "--help": the
        // result is NONE. With "--vmimage --trickle --help", the list is already past --trickle,
        // so --help is found.
        for (const char* name : {"--trickle", "--nthreads", "--vmimage"}) {
            // A name that comes last has no value to consume; it falls through to the comparisons
            // below and is passed over.
            if (!strcmp(argv[i], name) && i + 1 < argc) {
                i++;
                is_value = true;
            }
        }
        // i already stands on the value, so the loop's own increment steps past it; "--vmimage -h"
        // therefore does not ask for help.
        if (is_value) continue;
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return INFO_OPTION::HELP;
        if (!strcmp(argv[i], "--version") || !strcmp(argv[i], "-V")) return INFO_OPTION::VERSION;
    }
    return INFO_OPTION::NONE;
}

const char* help_text() { return HELP; }

int answer_info_option(int argc, char** argv, FILE* out) {
    INFO_OPTION option = find_info_option(argc, argv);
    // -1 cannot be confused with the statuses 0 and 1 returned further down.
    if (option == INFO_OPTION::NONE) return -1;
    if (option == INFO_OPTION::HELP) {
        fputs(HELP, out);
    } else {
        fputs("havrel " HAVREL_VERSION_TEXT "\n", out);
    }
    // A closed or full standard output is an error the caller should see in the status.
    return (fflush(out) == 0 && !ferror(out)) ? 0 : 1;
}

namespace {

// Present, or not known to be absent.
bool may_exist(const char* name) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as present. A failure such
    // as EACCES does too, because only ENOENT proves absence.
    return lstat(name, &st) == 0 || errno != ENOENT;
}

}  // namespace

int refuse_directory_without_job(FILE* err) {
    // Either name alone lets the start go on. Both are relative, so the working directory must
    // already be the slot.
    if (may_exist("init_data.xml") || may_exist("vbox_job.xml")) return -1;
    fputs("havrel: this directory holds neither init_data.xml nor vbox_job.xml, so there is no "
          "job to run here; 'havrel --help' tells how havrel is started.\n",
          err);
    // err may be a buffered stream, so the line is pushed out before the status is returned.
    fflush(err);
    return NO_JOB_EXIT;
}
