// Host-name resolution, apart from the other socket helpers (network.h declares both): the
// resolver is the one part of the C library a static binary cannot use at run time, so the
// wrapper, which never resolves names, must not link it in.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "network.h"

int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* res = nullptr;
    int retval = getaddrinfo(hostname, nullptr, &hints, &res);
    if (retval) {
        perror("getaddrinfo");
        return retval;
    }
    memset(&ip_addr, 0, sizeof(ip_addr));
    size_t len = res->ai_addrlen < sizeof(ip_addr) ? res->ai_addrlen : sizeof(ip_addr);
    memcpy(&ip_addr, res->ai_addr, len);
    freeaddrinfo(res);
    return 0;
}

int resolve_hostname_or_ip_addr(const char* hostname, sockaddr_storage& ip_addr) {
    memset(&ip_addr, 0, sizeof(ip_addr));
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&ip_addr);
    if (inet_pton(AF_INET, hostname, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return 0;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&ip_addr);
    if (inet_pton(AF_INET6, hostname, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return 0;
    }
    return resolve_hostname(hostname, ip_addr);
}

const char* socket_error_str() {
    // One buffer per thread: the formatted texts must not change under another caller.
    static thread_local char buf[80];
    switch (h_errno) {
    case HOST_NOT_FOUND: return "host not found";
    case TRY_AGAIN: return "host not found or server failure";
    case NO_RECOVERY: return "a nonrecoverable error occurred";
    case NO_DATA: return "valid name, no data record of requested type";
    case NETDB_INTERNAL:
        snprintf(buf, sizeof(buf), "network internal error %d", errno);
        return buf;
    default:
        snprintf(buf, sizeof(buf), "error %d", h_errno);
        return buf;
    }
}

void reset_dns() {}
