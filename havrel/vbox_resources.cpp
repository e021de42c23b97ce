// While the job runs: the client's limits applied to the VM (network cable, bandwidth, CPU
// share), the VM's resource use (CPU time, network bytes), free host ports for the guest
// services, and the floppy mailbox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "error_numbers.h"
#include "floppyio.h"
#include "msg_prefix.h"
#include "network.h"
#include "procinfo.h"
#include "vbox.h"

int VBOX_VM::set_network_access(bool enabled) {
    char buf[256];
    network_suspended = !enabled;
    havrel_log(enabled ? "%s Enabling network access for VM.\n"
                       : "%s Disabling network access for VM.\n",
               havrel_msg_prefix(buf, sizeof(buf)));
    // A running VM's settings are locked by its own session, so modifyvm would only collect
    // session-lock failures; its link is switched live instead.
    VBOX_COMMAND command;
    if (online) {
        command = vm_command("controlvm");
        command.word("setlinkstate1").word(enabled ? "on" : "off");
    } else {
        command = vm_command("modifyvm");
        command.word("--cableconnected1").word(enabled ? "on" : "off");
    }
    std::string output;
    return vbm_popen(command, output, enabled ? "enable network" : "disable network", true, true,
                     true);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    char buf[256];
    if (kilobytes) {
        havrel_log("%s Setting network throttle for VM. (%dKB)\n", havrel_msg_prefix(buf, sizeof(buf)),
                   kilobytes);
    } else {
        havrel_log("%s Setting network throttle for VM. (1024GB)\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
    }
    VBOX_COMMAND command;
    const char* item;
    // Bandwidth groups exist only after 4.2.0; older releases throttle the adapter itself.
    if (!is_virtualbox_version_newer(4, 2, 0)) {
        command = vm_command("modifyvm");
        command.word("--nicspeed1").word(std::to_string(kilobytes));
        item = "network throttle";
    } else {
        command = vm_command("bandwidthctl");
        command.word("set").value(vm_name + "_net").word("--limit");
        if (kilobytes) {
            command.word(std::to_string(kilobytes) + "K");
            item = "network throttle (set)";
        } else {
            command.word("1024G");
            item = "network throttle (set default value)";
        }
    }
    std::string output;
    return vbm_popen(command, output, item, true, true, true);
}

int VBOX_VM::set_cpu_usage(int percentage) {
    char buf[256];
    havrel_log("%s Setting CPU throttle for VM. (%d%%)\n", havrel_msg_prefix(buf, sizeof(buf)),
               percentage);
    VBOX_COMMAND command = vm_command("controlvm");
    command.word("cpuexecutioncap").word(std::to_string(percentage));
    std::string output;
    return vbm_popen(command, output, "CPU throttle", true, true, true);
}

namespace {

// Binds a new socket to 127.0.0.1:port (0 lets the system choose) and reads the port back.
// The socket is closed before returning: the port is free at the moment of the check only.
int bind_loopback(int port, int& bound) {
    int fd;
    int rc = zelto_socket(fd, AF_INET);
    if (rc) return rc;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        zelto_close_socket(fd);
        return ERR_BIND;
    }
    bound = ntohs(addr.sin_port);
    zelto_close_socket(fd);
    return 0;
}

}  // namespace

int VBOX_VM::get_remote_desktop_port() { return bind_loopback(0, rd_host_port); }

int VBOX_VM::get_port_forwarding_port() {
    int rc = bind_loopback(pf_host_port, pf_host_port);
    if (rc == ERR_BIND) rc = bind_loopback(0, pf_host_port);
    return rc;
}

double VBOX_VM::get_vm_cpu_time() {
    double t = process_tree_cpu_time(vm_pid);
    if (t > vm_cpu_time) vm_cpu_time = t;
    return vm_cpu_time;
}

int VBOX_VM::get_network_bytes(const char* pattern, const char* item, double& total) {
    VBOX_COMMAND command = vm_command("debugvm");
    command.word("statistics").word("--pattern").value(pattern);
    std::string output;
    int rc = vbm_popen(command, output, item, true, true, true);
    if (rc) return rc;
    total = 0;
    const std::string marker = "c=\"";
    size_t at = output.find(marker);
    while (at != std::string::npos) {
        size_t start = at + marker.size();
        size_t end = output.find('"', start);
        total += atof(output.substr(start, end == std::string::npos ? std::string::npos
                                                                   : end - start).c_str());
        at = output.find(marker, start);
    }
    return 0;
}

int VBOX_VM::get_vm_network_bytes_received(double& received) {
    return get_network_bytes("/Devices/*/ReceiveBytes", "get bytes received", received);
}

int VBOX_VM::get_vm_network_bytes_sent(double& sent) {
    return get_network_bytes("/Devices/*/TransmitBytes", "get bytes sent", sent);
}

int VBOX_VM::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}

int VBOX_VM::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    // receive() alone only repeats the last text received; read what the guest wrote now.
    std::string answer;
    if (floppy_channel->receive(&answer) >= 0) {
        data = answer;
    } else {
        data = floppy_channel->receive();
    }
    return 0;
}
