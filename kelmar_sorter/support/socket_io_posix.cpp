/*
 * Wraps the POSIX socket calls so that failures come back as return values instead of exceptions.
 * A server listens, waits for the listener to become readable, accepts, then alternates waits with
 * receives and sends until it closes the handle. No state is kept between calls: the caller owns
 * each handle returned here and has to close it. The waiting, receiving, sending and accepting
 * calls start again when a signal interrupts them, so EINTR does not reach the caller as an error.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kelmar_sorter/support/socket_io.hpp"

namespace kelmar_sorter {

namespace {

SocketWait wait_socket(SocketHandle socket, short events, std::chrono::milliseconds timeout) {
  pollfd entry{static_cast<int>(socket), events, 0};
  int ready;
  do {
    // A negative timeout would make poll wait without limit, so a deadline already passed, say -5
    // ms, becomes 0 and only checks the current state.
    ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return SocketWait::failed;
  if (ready == 0) return SocketWait::timed_out;
  // A closed or failed peer counts as readable: the next receive reports it.
  return SocketWait::ready;
}

}  // namespace

SocketWait wait_socket_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_socket(socket, POLLIN, timeout);
}

SocketWait wait_socket_writable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_socket(socket, POLLOUT, timeout);
}

// May return fewer bytes than asked for, so a caller that needs a fixed amount has to loop.
long long socket_receive(SocketHandle socket, char* buffer, std::size_t size) {
  ssize_t received;
  do {
    received = ::recv(static_cast<int>(socket), buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  return received;
}

long long socket_send(SocketHandle socket, const char* buffer, std::size_t size) {
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default ends
    // the process; with it the call returns -1.
    sent = ::send(static_cast<int>(socket), buffer, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

void socket_address(SocketHandle socket, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  // sockaddr_storage is large enough for either family; ss_family tells which layout the system
  // filled in.
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int rc = peer ? ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text))) ip = text;
    port = ntohs(v6->sin6_port);
  }
}

SocketHandle listen_on_free_port(const std::string& address, int& port) {
  port = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
  // SOCK_CLOEXEC takes effect as the socket is created, leaving no moment in which another thread
  // could fork and exec with it open.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  socklen_t length = sizeof addr;
  // sin_port is still 0 here, which asks bind for a free port; getsockname then writes the chosen
  // one back into addr.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(listener);
    return -1;
  }
  // Ports travel in network byte order: the bytes 0x1F 0x90 become 8080. On every failure path
  // port stays 0.
  port = ntohs(addr.sin_port);
  return listener;
}

SocketHandle accept_connection(SocketHandle listener) {
  int client;
  do {
    // An accepted socket does not take close-on-exec from its listener, so the flag is given
    // again.
    client = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  return client;
}

SocketHandle connect_to_port(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
  const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return -1;
  if (::connect(connection, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(connection);
    return -1;
  }
  return connection;
}

void shutdown_socket(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

// The shutdown acts on the connection itself, even if another descriptor still refers to it; close
// alone would only drop this one.
void close_socket(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

}  // namespace kelmar_sorter
