// `--serve` as a process, driven by real HTTP clients: the one ready line, the token and Host
// rules, argument and body errors, static files, concurrent and hostile clients, and the stop.
#include <chrono>
#include <map>
#include <thread>

#include "bridge/bridge_fixture.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/socket_io.hpp"
#include "support/running_program.hpp"

namespace kelmar_test {
namespace {

using kelmar_sorter::close_socket;
using kelmar_sorter::HttpRequest;
using kelmar_sorter::HttpResponse;
using kelmar_sorter::socket_receive;
using kelmar_sorter::socket_send;
using kelmar_sorter::SocketHandle;

// One running `kelmar-sorter --serve`.
class ServeProcess : public RunningProgram {
 public:
  explicit ServeProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
      : RunningProgram("--serve", args, env) {}
};

SocketHandle connect_to(int port) {
  const SocketHandle fd = kelmar_sorter::connect_to_port("127.0.0.1", port);
  EXPECT_GE(fd, 0) << "cannot connect to port " << port;
  return fd;
}

// Sends `request` as is and answers the status line of the reply.
std::string raw_status(int port, const std::string& request) {
  const SocketHandle fd = connect_to(port);
  EXPECT_EQ(socket_send(fd, request.data(), request.size()), static_cast<long long>(request.size()));
  std::string reply;
  char buffer[512];
  long long n;
  while (reply.find("\r\n") == std::string::npos && (n = socket_receive(fd, buffer, sizeof buffer)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close_socket(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Reads from `fd` until the reply's headers are in or `seconds` pass; the status line, or ""
// when nothing complete came.
std::string status_within(SocketHandle fd, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || kelmar_sorter::wait_socket_readable(fd, left) != kelmar_sorter::SocketWait::ready) break;
    const long long n = socket_receive(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = reply.find("\r\n");
  return end == std::string::npos ? "" : reply.substr(0, end);
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class ServeTest : public BridgeTest {};

TEST_F(ServeTest, ReadyLineTokenHostAndErrorAnswers) {
  ServeProcess serve({"--port", "0", "--config", write_config().string()});
  ASSERT_GT(serve.port(), 0) << serve.line();
  EXPECT_EQ(serve.line(), "http://127.0.0.1:" + std::to_string(serve.port()) + "/?token=" + serve.token());
  EXPECT_EQ(serve.token().size(), 32u);
  EXPECT_EQ(serve.token().find_first_not_of("0123456789abcdef"), std::string::npos);

  HttpResponse state = serve.post("get_state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(Json::parse(state.body)["version"], "1.1.11");
  EXPECT_EQ(state.header("access-control-allow-origin"), "");

  struct Case {
    std::string name, operation, body;
    std::optional<std::string> token;
    kelmar_sorter::HttpHeaders headers;
    long status;
  };
  const std::vector<Case> cases{
      {"no token", "get_state", "", "", {}, 403},
      {"wrong token", "get_state", "", std::string(32, '0'), {}, 403},
      {"foreign host", "get_state", "", std::nullopt, {{"Host", "evil.example:" + std::to_string(serve.port())}}, 403},
      {"localhost is fine",
       "get_state",
       "",
       std::nullopt,
       {{"Host", "localhost:" + std::to_string(serve.port())}},
       200},
      {"unknown operation", "format_disk", "[]", std::nullopt, {}, 404},
      {"not an array", "get_state", "{\"a\": 1}", std::nullopt, {}, 400},
      {"not JSON", "get_state", "[", std::nullopt, {}, 400},
      {"wrong type is a refusal", "set_include_completed_for_test", "[\"on\"]", std::nullopt, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse reply = serve.post(c.operation, c.body, c.token, c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(Json::parse(reply.body)["ok"], false);
    }
  }
  const Json refusal = Json::parse(serve.post("set_include_completed_for_test", "[\"on\"]").body);
  EXPECT_EQ(refusal["ok"], false);

  // Static files need no token; nothing outside the page folder is reachable.
  const HttpResponse page = kelmar_sorter::http_fetch(HttpRequest{"GET", serve.base() + "/", {}, "", 10, true, 0, {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type(), "text/html");
  // Over loopback files go out as they are, even to a client that would take them compressed.
  const HttpResponse asked_compressed = kelmar_sorter::http_fetch(
      HttpRequest{"GET", serve.base() + "/js/app.js", {{"Accept-Encoding", "br, gzip"}}, "", 10, true, 0, {}});
  EXPECT_EQ(asked_compressed.status, 200);
  EXPECT_EQ(asked_compressed.header("content-encoding"), "");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(serve.port()) + "\r\n";
  EXPECT_EQ(raw_status(serve.port(), "GET /../../CMakeLists.txt HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(raw_status(serve.port(), "GET /%2e%2e/%2e%2e/CMakeLists.txt HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 404 Not Found");

  const auto [status, rest] = serve.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rest, "");  // exactly one line on standard output
}

TEST_F(ServeTest, HostileClientsDoNotStopTheServer) {
  ServeProcess serve({"--config", write_config().string()});
  ASSERT_GT(serve.port(), 0);
  // A client that never finishes its request holds one connection, not the server.
  const SocketHandle slow = connect_to(serve.port());
  const std::string partial =
      "POST /api/get_state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) + "\r\n";
  socket_send(slow, partial.data(), partial.size());
  EXPECT_EQ(serve.post("get_state").status, 200);

  // 100 MB of body is refused as a bad request.
  const HttpResponse big = serve.post("get_state", std::string(100 * 1024 * 1024, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Json::parse(big.body)["ok"], false);

  // Many clients at once, while an operation runs and reports progress.
  coordinator_answer("unfinished-style", HttpReply(200, R"({"rows": []})", 1500));
  coordinator_answer("snapshot", HttpReply(200, R"({"rows": []})"));
  EXPECT_EQ(Json::parse(serve.post("refresh_catalog", "[]").body)["message"], "操作已开始");
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const HttpResponse reply = serve.post("get_state");
        const Json s = Json::parse(reply.body);
        if (reply.status == 200 && s.size() == 34 && s.contains("logs")) ++complete;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(complete.load(), 320);
  close_socket(slow);
  EXPECT_EQ(serve.stop().first, 0);
}

TEST_F(ServeTest, BodiesAreCheckedBeforeAndWhileTheyAreRead) {
  ServeProcess serve({"--config", write_config().string()});
  ASSERT_GT(serve.port(), 0);
  const std::string head = "POST /api/get_state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) +
                           "\r\nTransfer-Encoding: chunked\r\n";

  // Without the token the answer comes as soon as the headers are in: the body that would
  // follow is never read.
  {
    const SocketHandle fd = connect_to(serve.port());
    const std::string request = head + "\r\n";
    socket_send(fd, request.data(), request.size());
    EXPECT_EQ(status_within(fd, 5), "HTTP/1.1 403 Forbidden");
    close_socket(fd);
  }

  // With the token, a chunked body is held to the same limit as a counted one, even when it is
  // a well-formed argument list.
  {
    const SocketHandle fd = connect_to(serve.port());
    std::string request = head + "X-Kelmar-Token: " + serve.token() + "\r\n\r\n" + chunk("[");
    for (int i = 0; i < 40; ++i) request += chunk(std::string(64 * 1024, ' '));
    request += chunk("]") + "0\r\n\r\n";
    std::thread sender([&] { socket_send(fd, request.data(), request.size()); });
    EXPECT_EQ(status_within(fd, 10), "HTTP/1.1 400 Bad Request");
    kelmar_sorter::shutdown_socket(fd);
    sender.join();
    close_socket(fd);
  }

  EXPECT_EQ(serve.stop().first, 0);
}

TEST_F(ServeTest, SlowAndIdleClientsLeaveTheStateReachable) {
  ServeProcess serve({"--config", write_config().string()});
  ASSERT_GT(serve.port(), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(serve.port()) + "\r\n";
  std::vector<SocketHandle> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connect_to(serve.port()));
  // Twenty clients that send one header line a second for as long as they are let.
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&] {
      const SocketHandle fd = connect_to(serve.port());
      std::string line = "POST /api/get_state HTTP/1.1\r\n" + host;
      for (int n = 0; !done && n < 30; ++n) {
        if (socket_send(fd, line.data(), line.size()) < 0) break;
        line = "X-Slow-" + std::to_string(n) + ": 1\r\n";
        for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close_socket(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Answered while all of them are connected; a starved poll would run into the client's limit.
  for (int i = 0; i < 5; ++i) {
    try {
      const HttpResponse reply = kelmar_sorter::http_fetch(HttpRequest{
          "POST", serve.base() + "/api/get_state", {{"X-Kelmar-Token", serve.token()}}, "[]", 4, true, 0, {}});
      EXPECT_EQ(reply.status, 200) << "poll " << i;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "poll " << i << ": " << error.what();
    }
  }
  done = true;
  for (auto& t : slow) t.join();
  for (const SocketHandle fd : idle) close_socket(fd);
  EXPECT_EQ(serve.stop().first, 0);
}

TEST_F(ServeTest, OneProgramPerWorkingFolder) {
  const std::string config = write_config().string();
  ServeProcess first({"--config", config});
  ASSERT_GT(first.port(), 0);
  const auto second = run_program({"--serve", "--config", config});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("另一个 Kelmar 正在使用工作文件夹"), std::string::npos) << second.err;
  EXPECT_EQ(first.post("get_state").status, 200);
  EXPECT_EQ(first.stop().first, 0);
  // Free again once the first has ended.
  ServeProcess third({"--config", config});
  EXPECT_GT(third.port(), 0);
  EXPECT_EQ(third.stop().first, 0);
}

// A body over a limit is refused with the limit it broke, and a form-encoded body for what it is:
// not the JSON array of arguments.
TEST_F(ServeTest, OversizedBodiesNameTheLimitTheyBroke) {
  ServeProcess serve({"--config", write_config().string()});
  ASSERT_GT(serve.port(), 0);
  const HttpResponse form = serve.post("get_state", "a=" + std::string(9000, 'x'), std::nullopt,
                                       {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 400);
  EXPECT_EQ(Json::parse(form.body)["message"].get<std::string>().rfind("参数必须是 JSON 数组", 0), 0u);
  const HttpResponse big =
      serve.post("get_state", std::string(2 * 1024 * 1024, ' '), std::nullopt, {{"Content-Type", "application/json"}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Json::parse(big.body)["message"], "请求内容超过 1 MiB");
  EXPECT_EQ(serve.stop().first, 0);
}

// The token opens the bridge to whoever holds it: no child process (here the table command) is
// given it in its environment.
TEST_F(ServeTest, TheTokenStaysOutOfChildProcesses) {
  // The table command that serve mode starts writes its environment and fails: a shell script on
  // POSIX, the process probe under the tool's name on Windows.
  const fs::path dump = dir() / "dws-environment.txt";
  std::map<std::string, std::string> environment;
#ifdef _WIN32
  const fs::path dws = dir() / "bin" / "dws.exe";
  fs::create_directories(dws.parent_path());
  fs::copy_file(kelmar_sorter::path_from_text(fakes_dir() + "/process_probe.exe"), dws);
  environment["KELMAR_PROBE_ENVIRONMENT"] = path_text(dump);
#else
  const fs::path dws = write("bin/dws", "#!/bin/sh\nenv > '" + dump.string() + "'\nexit 1\n");
  fs::permissions(dws, fs::perms::owner_all, fs::perm_options::add);
#endif
  coordinator_answer("unfinished-style", HttpReply(500, "down"));
  coordinator_answer("snapshot", HttpReply(500, "down"));
  const std::string token(32, 'c');
  environment["PATH"] = path_text(dws.parent_path()) + kelmar_sorter::SEARCH_PATH_SEPARATOR +
                        kelmar_sorter::environment_variable("PATH").value_or("");
  environment["KELMAR_SORTER_SERVE_TOKEN"] = token;
  ServeProcess serve({"--config", path_text(write_config())}, environment);
  ASSERT_EQ(serve.token(), token);
  EXPECT_EQ(serve.post("refresh_catalog", "[]").status, 200);
  for (int i = 0; i < 300 && !fs::exists(dump); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(dump)) << "the table command never ran";
  const std::string seen = kelmar_sorter::read_file_bytes(dump);
  EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;  // the dump is the child's environment
  EXPECT_EQ(seen.find(token), std::string::npos);
  EXPECT_EQ(seen.find("KELMAR_SORTER_SERVE_TOKEN"), std::string::npos);
  EXPECT_EQ(serve.stop().first, 0);
}

TEST_F(ServeTest, UsageErrorsAndMissingConfiguration) {
  EXPECT_EQ(run_program({"--serve", "--port", "http"}).status, 2);
  EXPECT_EQ(run_program({"--serve", "--bogus"}).status, 2);
  const auto missing = run_program({"--serve", "--config", (dir() / "none.ini").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace kelmar_test
