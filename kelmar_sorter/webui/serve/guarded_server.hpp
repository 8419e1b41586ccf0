// The loopback server with time and size limits on whole requests. The HTTP library times out
// each read on its own, so a client that sends one header line every few seconds, or opens
// connections and sends nothing, holds a server thread for as long as it likes; with every thread
// held, the page's polls wait. Here each connection is served through a stream of our own that
// gives a request's headers and its body one deadline each, caps the header bytes, and lets idle
// and slow connections go as soon as another connection waits for a thread ("crowded"), so the
// page's requests get through whatever else is connected.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace kelmar_sorter {

struct ConnectionLimits {
  std::size_t threads = 16;
  // From a request's first byte to the end of its headers, and the same while others wait.
  std::chrono::milliseconds header_time{5000};
  std::chrono::milliseconds crowded_header_time{1000};
  // The whole body, however it is framed (the size limit is the route's).
  std::chrono::milliseconds body_time{15000};
  // A kept-alive connection waiting for its next request; when crowded it is closed at once.
  std::chrono::milliseconds idle_time{5000};
  std::chrono::milliseconds write_time{5000};
  std::size_t header_bytes = 64 * 1024;
  std::size_t requests_per_connection = 1000;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});

  // Called from a handler: the connection is closed once this request's answer is written
  // (a refused request's body is never read, so nothing after it on the connection can be trusted).
  static void close_after_answer();

 private:
  bool process_and_close_socket(socket_t sock) override;

  // Accepted connections waiting for a thread, and those on one. Crowded: some wait and every
  // thread is taken.
  struct Load {
    std::atomic<int> waiting{0};
    std::atomic<int> busy{0};
    int threads = 0;
    bool crowded() const { return waiting.load() > 0 && busy.load() >= threads; }
  };

  ConnectionLimits limits_;
  Load load_;
};

}  // namespace kelmar_sorter
