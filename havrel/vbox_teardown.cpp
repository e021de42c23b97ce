// Removing the VM and its media from VirtualBox, and clearing what an earlier VM left behind.
#include "msg_prefix.h"
#include "vbox.h"

namespace {

// Teardown steps are attempted whatever happened before; they are traced but never logged.
// Several are expected to exit non-zero and that changes nothing: closemedium of a medium
// VirtualBox does not know (or that unregistervm --delete already removed), storagectl
// --remove of a controller that was never added, bandwidthctl remove of a missing group.
void run_quietly(VBOX_VM& vm, VBOX_COMMAND command, const char* item, bool retry = false) {
    std::string output;
    vm.vbm_popen(command, output, item, false, retry, true);
}

VBOX_COMMAND close_medium(const char* type, const std::string& path, bool delete_file) {
    VBOX_COMMAND c("closemedium");
    c.word(type).value(path);
    if (delete_file) c.word("--delete");
    return c;
}

}  // namespace

int VBOX_VM::deregister_vm(bool delete_media) {
    char buf[256];
    havrel_log("%s Deregistering VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        havrel_log("%s Removing network bandwidth throttle group from VM.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND c = vm_command("bandwidthctl");
        c.word("remove").value(vm_name + "_net");
        run_quietly(*this, c, "network throttle group (remove)");
    }

    // Detaching the controllers first keeps "unregistervm --delete" away from the job's media.
    havrel_log("%s Removing storage controller(s) from VM.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND disk_ctl = vm_command("storagectl");
    disk_ctl.word("--name").value("Hard Disk Controller").word("--remove");
    run_quietly(*this, disk_ctl, "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        VBOX_COMMAND floppy_ctl = vm_command("storagectl");
        floppy_ctl.word("--name").value("Floppy Controller").word("--remove");
        run_quietly(*this, floppy_ctl, "deregister storage controller (floppy disk)");
    }

    havrel_log("%s Removing VM from VirtualBox.\n", havrel_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND unregister = vm_command("unregistervm");
    unregister.word("--delete");
    run_quietly(*this, unregister, "delete VM");
    vm_folder_deleted = true;

    if (enable_isocontextualization) {
        havrel_log("%s Removing virtual ISO 9660 disk from VirtualBox.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        run_quietly(*this, close_medium("dvd", slot_path(iso_image_filename), delete_media),
                    "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            havrel_log("%s Removing virtual cache disk from VirtualBox.\n",
                       havrel_msg_prefix(buf, sizeof(buf)));
            run_quietly(*this, close_medium("disk", slot_path(cache_disk_filename), delete_media),
                        "remove virtual cache disk");
        }
    } else {
        havrel_log("%s Removing virtual disk drive from VirtualBox.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        run_quietly(*this, close_medium("disk", slot_path(image_filename), delete_media),
                    "remove virtual disk");
    }

    if (enable_floppyio) {
        havrel_log("%s Removing virtual floppy disk from VirtualBox.\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
        run_quietly(*this, close_medium("floppy", slot_path(floppy_image_filename), delete_media),
                    "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    VBOX_COMMAND info("showhdinfo");
    info.value(slot_path(image_filename));
    std::string output;
    int rc = vbm_popen(info, output, "get HDD info", true, true, true);
    if (rc) return rc;

    size_t at = output.find("(UUID: ");
    if (at != std::string::npos) {
        // The disk is still attached to a VM that lost its settings file: remove that VM,
        // named by its UUID, but keep the files.
        size_t start = at + 7;
        size_t end = output.find(')', start);
        vm_name = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        deregister_vm(false);
        return 0;
    }

    run_quietly(*this, close_medium("disk", slot_path(image_filename), false), "remove virtual disk");
    if (enable_floppyio) {
        run_quietly(*this, close_medium("floppy", slot_path(floppy_image_filename), false),
                    "remove virtual floppy disk");
    }
    if (enable_isocontextualization) {
        run_quietly(*this, close_medium("dvd", slot_path(iso_image_filename), false),
                    "remove virtual ISO 9660 disk", true);
        if (enable_cache_disk) {
            run_quietly(*this, close_medium("disk", slot_path(cache_disk_filename), false),
                        "remove virtual cache disk", true);
        }
    }
    return 0;
}
