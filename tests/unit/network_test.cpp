/*
 * Exercises the socket helpers on real loopback sockets, and the address helpers on numeric texts,
 * "localhost" and a name that cannot resolve. Two local helpers prepare the data: one binds a
 * descriptor to a port chosen by the system, the other turns a text into a sockaddr_storage. Where
 * a message is expected, stderr is captured before the call and fetched right after it.
 */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "error_numbers.h"
#include "test_support.h"

namespace {

// Binds fd to a free loopback port (port 0) and returns the address the system chose.
sockaddr_in bind_free_loopback_port(int fd) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // getsockname replaces the requested port 0 with the real one. alen is read as well as
    // written, so it must hold the buffer size before the call.
    socklen_t alen = sizeof(addr);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen));
    return addr;
}

sockaddr_storage address(const char* text) {
    sockaddr_storage s;
    EXPECT_EQ(0, resolve_hostname_or_ip_addr(text, s)) << text;
    return s;
}

}  // namespace

TEST(ZeltoSocket, MakesAStreamSocketChildrenDoNotInherit) {
    int fd = -1;
    ASSERT_EQ(0, zelto_socket(fd, AF_INET));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len));
    EXPECT_EQ(SOCK_STREAM, type);
    // The use in the VM controller: bind to a free loopback port and read it back.
    EXPECT_NE(0, ntohs(bind_free_loopback_port(fd).sin_port));

    // Runs while fd is still open here; after closing it, the child could tell nothing about
    // inheritance.
    EXPECT_EQ(0, run_command(child_command("fd-closed", {std::to_string(fd)})));
    EXPECT_EQ(0, zelto_close_socket(fd));
    EXPECT_EQ(-1, zelto_close_socket(fd));
}

TEST(ZeltoSocket, BadFamilyIsErrSocketWithAMessage) {
    // Starts at 0, a valid descriptor number, so the negative value checked below must come from
    // the failed call.
    int fd = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SOCKET, zelto_socket(fd, 12345));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(fd, 0);
    EXPECT_EQ(0u, err.find("socket: "));
}

TEST(ZeltoSocketAsynch, SetsAndClearsNonBlockingKeepingOtherFlags) {
    int fd;
    ASSERT_EQ(0, zelto_socket(fd, AF_INET));
    // O_APPEND is the marker here: a helper that wrote O_NONBLOCK without first reading the
    // current flags would clear it.
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND));
    EXPECT_EQ(0, zelto_socket_asynch(fd, true));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    EXPECT_EQ(0, zelto_socket_asynch(fd, false));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    zelto_close_socket(fd);
    EXPECT_EQ(ERR_FCNTL, zelto_socket_asynch(fd, true));
}

TEST(GetSocketError, ReportsARefusedConnection) {
    // A port that was just free: bind, read it, close, then connect to it.
    int probe;
    ASSERT_EQ(0, zelto_socket(probe, AF_INET));
    sockaddr_in addr = bind_free_loopback_port(probe);
    zelto_close_socket(probe);

    int fd;
    ASSERT_EQ(0, zelto_socket(fd, AF_INET));
    EXPECT_EQ(0, get_socket_error(fd));
    ASSERT_EQ(0, zelto_socket_asynch(fd, true));
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // A non-blocking connect may fail at once or be left in progress. In the second case the
    // refusal is known after poll reports the socket, and is then read from the socket instead of
    // errno.
    if (r < 0 && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        ASSERT_EQ(1, poll(&p, 1, 2000));
        EXPECT_EQ(ECONNREFUSED, get_socket_error(fd));
    } else {
        EXPECT_EQ(ECONNREFUSED, errno);
    }
    zelto_close_socket(fd);
    EXPECT_EQ(EBADF, get_socket_error(fd));
}

TEST(ResolveHostname, NumericAddressesAreStoredDirectly) {
    sockaddr_storage v4 = address("10.1.2.3");
    EXPECT_EQ(AF_INET, v4.ss_family);
    // The bytes 10, 1, 2, 3 are 0a 01 02 03 in hexadecimal, and the address is stored in network
    // order.
    EXPECT_EQ(htonl(0x0a010203), reinterpret_cast<sockaddr_in*>(&v4)->sin_addr.s_addr);
    sockaddr_storage v6 = address("fe80::1");
    EXPECT_EQ(AF_INET6, v6.ss_family);
}

TEST(ResolveHostname, LocalhostResolvesToTheLoopbackAddress) {
    sockaddr_storage s;
    ASSERT_EQ(0, resolve_hostname("localhost", s));
    EXPECT_EQ(AF_INET, s.ss_family);
    EXPECT_TRUE(is_localhost(s));
}

TEST(ResolveHostname, UnknownNameGivesTheResolverError) {
    sockaddr_storage s;
    testing::internal::CaptureStderr();
    // The top-level domain .invalid is reserved and has no hosts, so the lookup must fail.
    int r = resolve_hostname("no-such-host.invalid", s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(0, r);
    EXPECT_EQ(0u, err.find("getaddrinfo"));
}

TEST(IsLocalhost, LoopbackOfBothFamiliesOnly) {
    EXPECT_TRUE(is_localhost(address("127.0.0.1")));
    EXPECT_TRUE(is_localhost(address("::1")));
    EXPECT_FALSE(is_localhost(address("127.0.0.2")));
    EXPECT_FALSE(is_localhost(address("10.0.0.1")));
    EXPECT_FALSE(is_localhost(address("::2")));
}

TEST(SameIpAddr, ComparesFamilyAndAddressButNotPort) {
    sockaddr_storage a = address("192.168.1.5");
    sockaddr_storage b = address("192.168.1.5");
    // Both addresses come from the same text, which leaves the port as the sole difference.
    reinterpret_cast<sockaddr_in*>(&b)->sin_port = htons(99);
    EXPECT_TRUE(same_ip_addr(a, b));
    EXPECT_FALSE(same_ip_addr(a, address("192.168.1.6")));
    // The IPv4-mapped form carries the same four address bytes, but its family is AF_INET6, so the
    // two are unequal.
    EXPECT_FALSE(same_ip_addr(a, address("::ffff:192.168.1.5")));
    EXPECT_TRUE(same_ip_addr(address("fe80::2"), address("fe80::2")));
    EXPECT_FALSE(same_ip_addr(address("fe80::2"), address("fe80::3")));
}

TEST(SocketErrorStr, TextForEachResolverError) {
    struct {
        int value;
        std::string text;
    } cases[] = {
        {HOST_NOT_FOUND, "host not found"},
        {TRY_AGAIN, "host not found or server failure"},
        {NO_RECOVERY, "a nonrecoverable error occurred"},
        {NO_DATA, "valid name, no data record of requested type"},
        {77, "error 77"},
    };
    for (const auto& c : cases) {
        // socket_error_str takes no argument: h_errno is its input and must be set before each
        // call.
        h_errno = c.value;
        EXPECT_EQ(c.text, socket_error_str());
    }
    // For this value the number in the text comes from errno, so both variables are set.
    h_errno = NETDB_INTERNAL;
    errno = ENOMEM;
    EXPECT_EQ("network internal error " + std::to_string(ENOMEM), socket_error_str());
    reset_dns();
}
