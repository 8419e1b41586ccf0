// A loopback HTTP server with scripted answers, shared by the tests and the benchmarks (it does
// not depend on the test framework, so benchmarks built without the tests can use it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmar_test {

struct HttpExchange {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(int status_code, std::string reply_body, int delay = 0)
      : status(status_code), body(std::move(reply_body)), delay_ms(delay) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type etc.
  int delay_ms = 0;                                          // wait before answering
  bool close_without_reply = false;
  // Declared instead of the body's size: a larger value is a server that dies half-way.
  std::optional<unsigned long long> content_length;
};

// A small HTTP/1.1 server on 127.0.0.1 (a free port), one thread per connection, one request per
// connection. The handler runs on the connection's thread.
class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  explicit LoopbackHttpServer(Handler handler, std::string address = "127.0.0.1");
  ~LoopbackHttpServer();
  std::string base_url() const;
  int port() const { return port_; }
  std::vector<HttpExchange> requests() const;
  std::size_t request_count() const;

 private:
  void serve();
  void handle(std::intptr_t client);
  Handler handler_;
  std::string address_;
  std::intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<HttpExchange> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace kelmar_test
