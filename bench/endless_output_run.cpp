// Helper of the memory benchmark (memory_bench.cpp): runs one VBoxManage command the way the
// wrapper runs it (the real runner, the result code, the trace files, the failure log) with a
// stand-in tool, until the command's time limit, then prints this process's peak resident
// memory in KiB on standard output.
//
//   havrel_endless_run <directory> endless|once <seconds>
//
// The tool is this program itself in a child mode: "endless" prints lines without end,
// "once" prints one line (the floor). Trace files are written into <directory>; the failure
// log goes to /dev/null.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vbox.h"
#include "vbox_runner.h"

int main(int argc, char** argv) {
    // As the tool: "<self> --tool endless|once -q <arguments...>".
    if (argc > 2 && std::string(argv[1]) == "--tool") {
        std::string line(4095, 'x');
        line += '\n';
        bool endless = std::string(argv[2]) == "endless";
        do {
            if (write(1, line.data(), line.size()) < 0) return 1;
        } while (endless);
        return 0;
    }
    if (argc != 4 || chdir(argv[1]) != 0) return 2;
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 2) < 0) return 2;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 2;
    self[n] = 0;
    REAL_VBOX_RUNNER runner(self);
    runner.leading_args = {"--tool", argv[2]};
    VBOX_VM vm(&runner);
    vm.command_time_limit = atof(argv[3]);
    VBOX_COMMAND command("modifyvm");
    command.value("zelto_0123456789abcdef").word("--memory").word("512");
    std::string output;
    vm.vbm_popen(command, output, "endless output", true, false, true);
    output.clear();
    output.shrink_to_fit();
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    }
    fclose(f);
    printf("%ld\n", kib);
    return kib > 0 ? 0 : 1;
}
