/*
 * Thin wrappers over the POSIX socket calls, plus two address comparisons. A descriptor from
 * zelto_socket is what the mode, error and close helpers work on. The address functions make no
 * connection: they read the family first and only then view the storage as IPv4 or IPv6.
 */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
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
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = asynch ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int get_socket_error(int fd) {
    // Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has arisen.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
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
    // Addresses of any other family count as different, even when their bytes are equal.
    return false;
}
