#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "error_numbers.h"

int zelto_socket(int& fd, int protocol_family) {
    // Close-on-exec from the start, so a fork on another thread cannot inherit it in between.
    fd = socket(protocol_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int zelto_close_socket(int fd) { return close(fd); }

int zelto_socket_asynch(int fd, bool asynch) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = asynch ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int get_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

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

bool is_localhost(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&s);
        return ntohl(v4->sin_addr.s_addr) == 0x7f000001;
    }
    if (s.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
        char buf[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf))) return false;
        return !strcmp(buf, "::1");
    }
    return false;
}

bool same_ip_addr(const sockaddr_storage& s1, const sockaddr_storage& s2) {
    if (s1.ss_family != s2.ss_family) return false;
    if (s1.ss_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&s1);
        const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(&s2);
        return a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (s1.ss_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&s1);
        const sockaddr_in6* b = reinterpret_cast<const sockaddr_in6*>(&s2);
        return !memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr));
    }
    return false;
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
