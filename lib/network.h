// Socket helpers. Descriptors made here are close-on-exec so that child processes
// (VBoxManage) never inherit them. Messages from perror go to standard error.
// Threads: all but socket_error_str keep no state; its formatted texts live in a per-thread
// buffer that the next call on the same thread overwrites.
#ifndef HAVREL_LIB_NETWORK_H
#define HAVREL_LIB_NETWORK_H

#include <sys/socket.h>

// A stream socket of the family (AF_INET, AF_INET6) into fd (also when negative). 0, or
// ERR_SOCKET after perror("socket").
int zelto_socket(int& fd, int protocol_family);
// close(); its result unchanged.
int zelto_close_socket(int fd);
// Sets or clears O_NONBLOCK, keeping the other status flags. 0 or ERR_FCNTL.
int zelto_socket_asynch(int fd, bool asynch);
// The socket's pending error (SO_ERROR); the errno of getsockopt when that fails.
int get_socket_error(int fd);
// IPv4 TCP address of a host name (port 0). 0, or getaddrinfo's error code after
// perror("getaddrinfo").
int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr);
// A numeric IPv4 or IPv6 address is stored directly (family set); anything else is resolved.
int resolve_hostname_or_ip_addr(const char* hostname, sockaddr_storage& ip_addr);
// IPv4 127.0.0.1 or IPv6 ::1.
bool is_localhost(const sockaddr_storage& s);
// Same family and address (ports not compared).
bool same_ip_addr(const sockaddr_storage& s1, const sockaddr_storage& s2);
// Text for the resolver's last error value (h_errno).
const char* socket_error_str();
// Nothing on this platform.
void reset_dns();

#endif
