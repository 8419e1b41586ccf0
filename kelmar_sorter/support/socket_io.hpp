// The few socket calls the loopback server makes itself, so that it can put deadlines on a whole
// request instead of on each read: waiting with a timeout, receiving, sending, the two addresses
// and closing; and a plain listener with its accept, for small servers that need no HTTP library.
// A handle is the platform's socket value widened to an integer. One implementation file per
// platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmar_sorter {

using SocketHandle = std::intptr_t;

enum class SocketWait { ready, timed_out, failed };

// Waits until the socket has data (or its peer closed it) for at most `timeout`.
SocketWait wait_socket_readable(SocketHandle socket, std::chrono::milliseconds timeout);
// Waits until the socket can take more bytes for at most `timeout`.
SocketWait wait_socket_writable(SocketHandle socket, std::chrono::milliseconds timeout);

// One receive or send; the count, 0 at the peer's end of stream, or -1 on an error. Sending never
// raises a signal on a connection the peer has closed.
long long socket_receive(SocketHandle socket, char* buffer, std::size_t size);
long long socket_send(SocketHandle socket, const char* buffer, std::size_t size);

// The numeric address and port of the connection's far (`peer`) or near end; empty and 0 when
// the system cannot say.
void socket_address(SocketHandle socket, bool peer, std::string& ip, int& port);

// A TCP socket listening on the numeric IPv4 `address` at a port the system picks (`port` is set
// to it); -1 when it cannot listen. Children started later do not inherit it.
SocketHandle listen_on_free_port(const std::string& address, int& port);
// The next connection waiting on a listening socket (wait for it first), or -1.
SocketHandle accept_connection(SocketHandle listener);

// A TCP connection to the numeric IPv4 `address` and `port`, or -1.
SocketHandle connect_to_port(const std::string& address, int port);

// Shuts both directions down, leaving the handle open (a send blocked in another thread returns).
void shutdown_socket(SocketHandle socket);
// Shuts both directions down and closes the handle.
void close_socket(SocketHandle socket);

}  // namespace kelmar_sorter
