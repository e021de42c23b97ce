// Checkpoints as VirtualBox snapshots: take one, keep only the current one, restore it.
#include <string>

#include "error_numbers.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"

int VBOX_VM::take_snapshot(double elapsed_time) {
    char buf[256];
    havrel_log("%s Creating new snapshot for VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    pause();
    VBOX_COMMAND command = vm_command("snapshot");
    command.word("take").word("zelto_" + std::to_string(clamp_to_int(elapsed_time)));
    command.no_trailing_space();
    std::string output;
    int rc = vbm_popen(command, output, "create new snapshot", true, true, true);
    if (rc) return rc;
    resume();
    poll(false);
    return 0;
}

int VBOX_VM::create_snapshot(double elapsed_time) {
    int rc = take_snapshot(elapsed_time);
    if (rc) return rc;
    rc = cleanup_snapshots(false);
    if (rc) return rc;
    char buf[256];
    havrel_log("%s Checkpoint completed.\n", havrel_msg_prefix(buf, sizeof(buf)));
    return 0;
}

int VBOX_VM::discard_current_snapshot() {
    VBOX_COMMAND command = vm_command("snapshot");
    command.word("list");
    std::string output;
    int rc = vbm_popen(command, output, "enumerate snapshot(s)", true, false, true);
    if (rc) return rc;
    // The current snapshot's line ends in "*"; its parent becomes the current one again.
    std::string uuid;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        size_t at = line.find("(UUID: ");
        if (at == std::string::npos || line.find('*') == std::string::npos) continue;
        size_t close = line.find(')', at + 7);
        uuid = line.substr(at + 7, close == std::string::npos ? std::string::npos : close - at - 7);
    }
    if (uuid.empty()) return ERR_NOT_FOUND;
    char buf[256];
    havrel_log("%s Deleting unrecorded snapshot.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND del = vm_command("snapshot");
    del.word("delete").value(uuid);
    std::string del_output;
    return vbm_popen(del, del_output, "delete unrecorded snapshot", true, false, true);
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    char buf[256];
    VBOX_COMMAND command = vm_command("snapshot");
    command.word("list");
    std::string output;
    // A VM without snapshots is answered with "does not have any snapshots" and a non-zero
    // exit status (reference samples 50 and 55): an answer, not a failure.
    int rc = vbm_popen(command, output, "enumerate snapshot(s)", !delete_active, false, true,
                       "does not have any snapshots");
    if (rc) return rc;

    // Every line, the first included, then starts after a newline.
    std::string text = " \n" + output;
    // Children come below their parents, so walking upwards deletes leaves first. Text after
    // the last newline is an unfinished line and is not looked at.
    size_t end = text.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t begin = text.rfind('\n', end - 1);
        if (begin == std::string::npos) break;
        std::string line = text.substr(begin, end - begin);
        end = begin;
        if (line.find("does not have any snapshots") != std::string::npos) break;
        size_t at = line.find("(UUID: ");
        if (at == std::string::npos) continue;
        if (!delete_active && line.find('*') != std::string::npos) continue;
        size_t start = at + 7;
        size_t close = line.find(')', start);
        std::string uuid =
            line.substr(start, close == std::string::npos ? std::string::npos : close - start);
        havrel_log("%s Deleting stale snapshot.\n", havrel_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND del = vm_command("snapshot");
        del.word("delete").value(uuid);
        std::string del_output;
        rc = vbm_popen(del, del_output, "delete stale snapshot", !delete_active, false, true);
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    char buf[256];
    havrel_log("%s Restore from previously saved snapshot.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND command = vm_command("snapshot");
    command.word("restorecurrent");
    std::string output;
    // "does not have any snapshots" stays a failure here: the checkpoint says a snapshot was
    // taken, and booting the guest afresh would count its earlier running time as done.
    int rc = vbm_popen(command, output, "restore current snapshot", true, false, true);
    if (rc == 0) havrel_log("%s Restore completed.\n", havrel_msg_prefix(buf, sizeof(buf)));
    return rc;
}
