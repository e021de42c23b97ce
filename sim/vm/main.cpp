// VBoxHeadless stand-in: the process of one running VM, started by `VBoxManage startvm` as
// "VBoxHeadless --comment <name> --startvm <uuid> --vrde config".
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vbox_home.h"
#include "vm_process.h"

int main(int argc, char** argv) {
    std::string uuid;
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--startvm")) uuid = argv[i + 1];
    if (uuid.empty()) {
        fprintf(stderr, "Usage: VBoxHeadless --startvm <uuid>\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    VM_PROCESS vm(sim::find_vbox_home(), uuid);
    return vm.run();
}
