// Which local user owns the other end of a TCP connection on this machine.
//
// A server that listens on the loopback address serves every process of the machine; the kernel
// knows the owner of each socket, so a server can tell whose process connected before it reads a
// byte.  The lookup asks the socket-diagnostics netlink interface for the one socket with the
// given four-tuple; where that interface is missing it reads /proc/net/tcp (tcp6 for IPv6).
//
// Thread-safe (each call opens and closes its own descriptors).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace platform {

// The uid owning the TCP socket whose own address is `source` and whose peer is `destination`
// (both AF_INET or both AF_INET6).  For a connection a server accepted, `source` is the
// accepted socket's remote address and `destination` its local one.  nullopt when no such
// socket is found, when its process has closed it and the kernel keeps no owner for it (it
// reports uid 0 then), or when the tables cannot be read.
std::optional<uid_t> tcp_socket_owner(const sockaddr* source, const sockaddr* destination);

namespace detail {
// The same look-up through /proc/net/tcp{,6} alone (the way taken without socket diagnostics).
std::optional<uid_t> tcp_socket_owner_from_proc(const sockaddr* source,
                                                const sockaddr* destination);
}  // namespace detail

}  // namespace platform
