/*
 * Wraps the Winsock calls behind the same integer handles and -1 results as on POSIX. The two
 * functions that create sockets, for listening and for connecting, start Winsock first; the others
 * take a handle, which can exist only once Winsock runs. That one-time start is the only state
 * kept here. Results pass through a check against SOCKET_ERROR or INVALID_SOCKET before they reach
 * the caller, who owns the returned handles and has to close them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "kelmar_sorter/support/socket_io.hpp"

namespace kelmar_sorter {

namespace {

// SOCKET is unsigned and SocketHandle signed, but both are pointer-sized, so the value survives
// the trip in both directions.
SOCKET native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

SocketWait wait_socket(SocketHandle socket, short events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{native(socket), events, 0};
  // The clamp works on the 64-bit count before narrowing: -5 becomes 0 instead of an endless wait,
  // and 3,000,000,000 ms becomes INT_MAX instead of wrapping to a negative number.
  const int ready = WSAPoll(&entry, 1, static_cast<INT>(std::clamp<long long>(timeout.count(), 0, INT_MAX)));
  if (ready == SOCKET_ERROR) return SocketWait::failed;
  if (ready == 0) return SocketWait::timed_out;
  // A closed or failed peer counts as readable: the next receive reports it.
  return SocketWait::ready;
}

// Winsock counts its users: the first call of the process sets it up, for the process's life.
bool winsock_started() {
  // A local static is initialised once even when several threads arrive together. A failed start
  // is remembered too, and is not tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Winsock takes lengths as int, so a larger size is cut to INT_MAX instead of turning negative. A
// 3 GiB send therefore moves at most 2,147,483,647 bytes per call, and the caller goes on from the
// returned count.
int chunk(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

SocketWait wait_socket_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_socket(socket, POLLRDNORM, timeout);
}

SocketWait wait_socket_writable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_socket(socket, POLLWRNORM, timeout);
}

// Windows raises no signal on a closed connection: a send there fails with an error.
long long socket_receive(SocketHandle socket, char* buffer, std::size_t size) {
  const int received = ::recv(native(socket), buffer, chunk(size), 0);
  return received == SOCKET_ERROR ? -1 : received;
}

long long socket_send(SocketHandle socket, const char* buffer, std::size_t size) {
  const int sent = ::send(native(socket), buffer, chunk(size), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

void socket_address(SocketHandle socket, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  sockaddr_storage address{};
  int length = sizeof(address);
  const int rc = peer ? ::getpeername(native(socket), reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length);
  // On failure ip stays empty and port 0, as cleared above, so nothing from an earlier call is
  // left in them.
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text))) ip = text;
    port = ntohs(v6->sin6_port);
  }
}

SocketHandle listen_on_free_port(const std::string& address, int& port) {
  port = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Winsock has to be running before the socket is created. Text that is not a numeric IPv4
  // address, such as a host name, is refused here without any lookup.
  if (!winsock_started() || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
  // The flag makes the handle non-inheritable from its creation, so a child process started at the
  // same moment by another thread cannot receive it.
  const SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return -1;
  // Windows' SO_REUSEADDR would let another program take the port over; a free port needs none.
  int length = sizeof addr;
  // Binding with port 0 lets the system choose; getsockname overwrites addr with the result, from
  // which port is read below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::closesocket(listener);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return static_cast<SocketHandle>(listener);
}

SocketHandle accept_connection(SocketHandle listener) {
  const SOCKET client = ::accept(native(listener), nullptr, nullptr);
  // INVALID_SOCKET is tested by name, keeping the -1 contract explicit instead of relying on the
  // cast.
  return client == INVALID_SOCKET ? -1 : static_cast<SocketHandle>(client);
}

SocketHandle connect_to_port(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (!winsock_started() || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
  const SOCKET connection = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (connection == INVALID_SOCKET) return -1;
  // The connect blocks until it succeeds or fails; on failure the socket is closed here, as the
  // caller gets no handle to close.
  if (::connect(connection, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(connection);
    return -1;
  }
  return static_cast<SocketHandle>(connection);
}

void shutdown_socket(SocketHandle socket) {
  ::shutdown(native(socket), SD_BOTH);
}

// The handle value must not be used afterwards, since Windows may give it to a new socket.
void close_socket(SocketHandle socket) {
  ::shutdown(native(socket), SD_BOTH);
  ::closesocket(native(socket));
}

}  // namespace kelmar_sorter
