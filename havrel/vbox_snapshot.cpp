// Checkpoints as VirtualBox snapshots: take one, keep only the newest, restore it.
#include <ctype.h>

#include <string>

#include "error_numbers.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"

std::string snapshot_name_for(double elapsed_time) {
    return "zelto_" + std::to_string(clamp_to_int(elapsed_time));
}

namespace {

// The UUID in "Snapshot taken. UUID: <uuid>", or "".
std::string printed_uuid(const std::string& output) {
    const std::string marker = "UUID: ";
    size_t at = output.find(marker);
    if (at == std::string::npos) return "";
    size_t start = at + marker.size(), end = start;
    while (end < output.size() && (isxdigit(static_cast<unsigned char>(output[end])) || output[end] == '-')) {
        end++;
    }
    return output.substr(start, end - start);
}

// The UUID of the only snapshot of the listing named `name`, or "" (none, or several).
std::string unique_uuid_named(const std::string& listing, const std::string& name) {
    const std::string marker = "Name: " + name + " (UUID: ";
    size_t at = listing.find(marker);
    if (at == std::string::npos || listing.find(marker, at + 1) != std::string::npos) return "";
    size_t start = at + marker.size();
    size_t close = listing.find(')', start);
    if (close == std::string::npos) return "";
    return listing.substr(start, close - start);
}

}  // namespace

int VBOX_VM::take_snapshot(double elapsed_time, std::string& uuid) {
    char buf[256];
    uuid.clear();
    havrel_log("%s Creating new snapshot for VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    pause();
    VBOX_COMMAND command = vm_command("snapshot");
    command.word("take").word(snapshot_name_for(elapsed_time));
    command.no_trailing_space();
    std::string output;
    int rc = vbm_popen(command, output, "create new snapshot", true, true, true);
    if (rc) return rc;
    uuid = printed_uuid(output);
    resume();
    poll(false);
    return 0;
}

int VBOX_VM::create_snapshot(double elapsed_time) {
    std::string uuid;
    int rc = take_snapshot(elapsed_time, uuid);
    if (rc) return rc;
    rc = cleanup_snapshots(false, uuid, snapshot_name_for(elapsed_time));
    if (rc) return rc;
    char buf[256];
    havrel_log("%s Checkpoint completed.\n", havrel_msg_prefix(buf, sizeof(buf)));
    return 0;
}

int VBOX_VM::discard_snapshot(const std::string& uuid, double elapsed_time) {
    char buf[256];
    std::string target = uuid;
    if (target.empty()) {
        VBOX_COMMAND command = vm_command("snapshot");
        command.word("list");
        std::string output;
        int rc = vbm_popen(command, output, "enumerate snapshot(s)", true, false, true);
        if (rc) return rc;
        target = unique_uuid_named(output, snapshot_name_for(elapsed_time));
        if (target.empty()) {
            havrel_log("%s Unrecorded snapshot %s not found alone in VirtualBox's listing; it is "
                       "kept.\n",
                       havrel_msg_prefix(buf, sizeof(buf)), snapshot_name_for(elapsed_time).c_str());
            return ERR_NOT_FOUND;
        }
    }
    havrel_log("%s Deleting unrecorded snapshot.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND del = vm_command("snapshot");
    del.word("delete").value(target);
    std::string del_output;
    return vbm_popen(del, del_output, "delete unrecorded snapshot", true, false, true);
}

int VBOX_VM::cleanup_snapshots(bool delete_active, const std::string& keep_uuid,
                               const std::string& keep_name) {
    char buf[256];
    VBOX_COMMAND command = vm_command("snapshot");
    command.word("list");
    std::string output;
    // A VM without snapshots is answered with "does not have any snapshots" and a non-zero
    // exit status (reference samples 50 and 55): an answer, not a failure.
    int rc = vbm_popen(command, output, "enumerate snapshot(s)", !delete_active, false, true,
                       "does not have any snapshots");
    if (rc) return rc;

    bool by_identity = !delete_active && (!keep_uuid.empty() || !keep_name.empty());
    std::string keep = keep_uuid.empty() && by_identity ? unique_uuid_named(output, keep_name)
                                                        : keep_uuid;
    if (by_identity && (keep.empty() || output.find("(UUID: " + keep + ")") == std::string::npos)) {
        // Whatever else the listing shows, the snapshot to keep may be among it under another
        // guise: deleting on a guess could remove the one the checkpoint file describes.
        havrel_log("%s The new snapshot is not in VirtualBox's listing; older snapshots are kept "
                   "for now.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        return 0;
    }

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
        size_t start = at + 7;
        size_t close = line.find(')', start);
        std::string uuid =
            line.substr(start, close == std::string::npos ? std::string::npos : close - start);
        if (!delete_active) {
            bool kept = by_identity ? uuid == keep : line.find('*') != std::string::npos;
            if (kept) continue;
        }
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
