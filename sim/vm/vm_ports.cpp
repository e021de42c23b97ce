/*
 * Opens the listening sockets a VM would hold and logs the outcome of each attempt. NAT rules come
 * first, then the remote-desktop server if it is switched on and available. A port that cannot be
 * bound is logged and passed over, so the VM still starts.
 */
#include "vm_ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_text.h"

using sim::format;

namespace {

// A listening TCP socket on address:port ("" = any address); -1 with errno set on failure.
int listen_on(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // inet_pton takes numeric IPv4 addresses, not host names. It leaves errno alone on malformed
    // text, so EINVAL is set for the caller's message.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0) {
        // close may overwrite errno, and the caller logs the reason for the bind or listen
        // failure.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<int> open_vm_ports(const sim::MACHINE& m, const sim::VBOX_VERSION& v, const sim::SIM_SETTINGS& s, VM_LOG& log) {
    std::vector<int> fds;
    for (const sim::NIC& n : m.nics) {
        if (n.attachment != "nat") continue;
        for (const std::string& rule : n.rules) {
            // name,proto,host ip,host port,guest ip,guest port
            std::vector<std::string> f = sim::split(rule, ',');
            // For "ssh,tcp,,2222,,22" the empty host address means any address, and host port 2222
            // is bound. The guest address field is not used. Rules for other protocols or with
            // another field count are skipped without a log line.
            if (f.size() != 6 || f[1] != "tcp") continue;
            int host_port = atoi(f[3].c_str()), guest_port = atoi(f[5].c_str());
            int fd = listen_on(f[2], host_port);
            if (fd >= 0) {
                fds.push_back(fd);
                log.line(format("NAT: set redirect TCP host port %d => guest port %d @ 10.0.2.15", host_port, guest_port));
            } else {
                log.line(format("NAT: failed to redirect TCP %s:%d -> 10.0.2.15:%d (%s)", f[2].empty() ? "0.0.0.0" : f[2].c_str(),
                                host_port, guest_port, strerror(errno)));
            }
        }
    }
    if (m.setting("vrde") == "on") {
        // The remote-desktop server comes with the extension pack, and with the base package from 7.2.6.
        sim::EXTPACK_INFO x = sim::extpack_info(v, s.extpack);
        // The server starts with an installed pack whose module is VBoxVRDP, or from 7.2.6 without
        // one. Otherwise the NAT sockets opened above are still returned.
        if (!(x.installed && x.vrde_module == "VBoxVRDP") && v.below(7, 2, 6)) {
            log.line("VRDE: no VRDE extension pack is installed, the server is not started");
            return fds;
        }
        int port = atoi(m.setting("vrdeport").c_str());
        int fd = listen_on(m.setting("vrdeaddress"), port);
        if (fd >= 0) {
            fds.push_back(fd);
            log.line(format("VRDP: TCP server listening on port %d.", port));
        } else {
            log.line(format("VRDP: Failed to start the TCP server on port %d (%s)", port, strerror(errno)));
        }
    }
    return fds;
}
