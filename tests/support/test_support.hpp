// Helpers shared by the tests: a private temporary folder per test, a loopback HTTP server with
// scripted answers, running the built program and Debian's python3 as independent references.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kelmar_test {

// A fixture whose tests each get a fresh folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path dir() const { return dir_; }
  // Writes `content` to dir()/relative (parents created) and returns the path.
  fs::path write(const std::string& relative, const std::string& content) const;

 private:
  fs::path dir_;
};

std::string read_text(const fs::path& path);

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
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
  int delay_ms = 0;            // wait before answering
  bool close_without_reply = false;
};

// A small HTTP/1.1 server on 127.0.0.1 or another loopback address (a free port), one thread per
// connection, one request per connection. The handler runs on the connection's thread.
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
  void handle(int client);
  Handler handler_;
  std::string address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<HttpExchange> requests_;
  std::vector<std::thread> workers_;
};

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program (argument vector, no shell) with extra environment entries; stdin is empty.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {});

// Runs the built kelmar-sorter with these arguments.
ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {});

// The built kelmar-sorter program.
std::string program_path();

// The tests/ folder of this checkout (fakes, fixtures).
std::string tests_dir();

// Debian's python3 (with openpyxl and Pillow), the independent reference of the tests.
std::string system_python();
// Runs `code` in the system python with `args` (sys.argv[1:]); fails the test on a non-zero exit.
std::string run_python(const std::string& code, const std::vector<std::string>& args = {});

}  // namespace kelmar_test
