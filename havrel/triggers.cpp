#include "triggers.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "error_numbers.h"
#include "guest_file.h"
#include "havrel.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"
#include "zelto_api.h"

double completion_detect_time = 0;
double last_trickle_report_time = 0;

namespace {

// The runtime takes the variety through a 256-byte buffer.
const size_t MAX_VARIETY_LEN = 255;

std::string shared_path(const std::string& name) { return SHARED_DIRECTORY "/" + name; }

}  // namespace

void VBOX_VM::check_trickle_triggers() {
    char buf[256];
    for (const std::string& name : trickle_trigger_files) {
        GUEST_FILE file;
        int r = file.open(shared_path(name));
        if (r == ERR_NOT_FOUND) {
            trigger_names_left.erase(name);
            continue;
        }
        // The guest's directory is not emptied, nor is a path through its links followed, to
        // delete something: the name is left in place and reported once.
        const char* left = nullptr;
        if (r == 0 && S_ISDIR(file.info.st_mode)) {
            left = "is a directory";
        } else if (r != 0 && !file.parent_reached()) {
            left = "lies below a symbolic link or a file that is not a directory";
        }
        if (left) {
            if (trigger_names_left.insert(name).second) {
                havrel_log("%s trickle trigger %s %s; it is left in place and not sent\n",
                           havrel_msg_prefix(buf, sizeof(buf)), name.c_str(), left);
            }
            continue;
        }
        trigger_names_left.erase(name);
        std::string content;
        if (r == 0) r = file.read_all(content, TRIGGER_FILE_MAX_SIZE);
        if (r == ERR_BUFFER_OVERFLOW) {
            havrel_log("%s trickle trigger file %s is larger than %d bytes; deleted without sending\n",
                       havrel_msg_prefix(buf, sizeof(buf)), name.c_str(), TRIGGER_FILE_MAX_SIZE);
        } else if (r != 0) {
            havrel_log("%s can't read trickle trigger file %s\n", havrel_msg_prefix(buf, sizeof(buf)),
                       name.c_str());
        } else {
            std::string variety = name.substr(0, MAX_VARIETY_LEN);
            int sent = zelto_send_trickle_up(variety.c_str(), content.c_str());
            if (sent == ERR_IN_PROGRESS) {
                // The client has not collected the previous message: this trigger and the
                // ones after it wait for the next check.
                return;
            }
            if (sent) {
                havrel_log("%s zelto_send_trickle_up() failed: %s\n",
                           havrel_msg_prefix(buf, sizeof(buf)), zeltoerror(sent));
            } else {
                havrel_log("%s sent trickle-up of variety %s\n", havrel_msg_prefix(buf, sizeof(buf)),
                           name.c_str());
            }
        }
        // A trigger is used once, whatever became of it.
        if (file.remove() != 0) {
            havrel_log("%s can't delete trickle trigger file %s: %s\n",
                       havrel_msg_prefix(buf, sizeof(buf)), name.c_str(), strerror(file.error));
        }
    }
}

ENDING check_completion(VBOX_VM& vm) {
    if (completion_detect_time == 0) {
        GUEST_FILE file;
        if (file.open(shared_path(vm.completion_trigger_file)) == 0 && file.is_regular()) {
            completion_detect_time = dtime();
            char buf[256];
            havrel_log("%s Completion trigger file '%s' found: the job is complete; the VM is "
                       "powered off in 60 seconds.\n",
                       havrel_msg_prefix(buf, sizeof(buf)), vm.completion_trigger_file.c_str());
        }
        return ENDING();
    }
    // The guest gets a minute to finish writing its results after it signalled completion.
    if (dtime() - completion_detect_time <= 60) return ENDING();
    vm.cleanup();
    vm.dump_hypervisor_logs(true);
    return ENDING::finish(ENDING_CLASS::COMPLETED, 0);
}

void VBOX_VM::check_completion_trigger() {
    ENDING ending = check_completion(*this);
    // Outside the loop nothing counts this run's checkpoints.
    if (ending.ends()) end_run(ending, RUN_FIGURES{elapsed_time, vm_cpu_time, 0});
}

void check_trickle_period() {
    if (elapsed_time - last_trickle_report_time < trickle_period) return;
    char content[512];
    snprintf(content, sizeof(content), "<cpu_time>%f</cpu_time>", elapsed_time);
    int r = zelto_send_trickle_up("cpu_time", content);
    // The client has not collected the previous message: sent again at the next pass.
    if (r == ERR_IN_PROGRESS) return;
    last_trickle_report_time = elapsed_time;
    char buf[256];
    havrel_log("%s Status Report: Trickle-Up Event.\n", havrel_msg_prefix(buf, sizeof(buf)));
    if (r) {
        havrel_log("%s Sending Trickle-Up Event failed (%d).\n", havrel_msg_prefix(buf, sizeof(buf)),
                   r);
    }
}
