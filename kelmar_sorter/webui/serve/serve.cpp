#include "kelmar_sorter/webui/serve/serve.hpp"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/stop_request.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operation_table.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"
#include "kelmar_sorter/webui/serve/guarded_server.hpp"
#include "kelmar_sorter/webui/serve/static_files.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char* TOKEN_VARIABLE = "KELMAR_SORTER_SERVE_TOKEN";

struct ServeOptions {
  int port = 0;
  std::optional<std::filesystem::path> config_path;
};

std::optional<ServeOptions> parse_arguments(const std::vector<std::string>& args, std::ostream& err) {
  ServeOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--port" || arg == "--config") && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (arg == "--config") {
        options.config_path = value;
        continue;
      }
      int port = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        err << "kelmar-sorter --serve: --port needs a number from 0 to 65535\n";
        return std::nullopt;
      }
      options.port = port;
      continue;
    }
    err << "kelmar-sorter --serve: unexpected argument: " << arg
        << "\nusage: kelmar-sorter --serve [--port N] [--config FILE]\n";
    return std::nullopt;
  }
  return options;
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(response_text(response(false, message)), JSON_TYPE);
}

// A refusal made before the body was read: what follows on the connection is that body, so the
// connection ends with the answer.
void refuse_unread(httplib::Response& res, int status, const std::string& message) {
  answer_error(res, status, message);
  res.set_header("Connection", "close");
  GuardedServer::close_after_answer();
}

// The body of an operation call, read up to the limit however it is framed (a length, chunks);
// nothing when it is larger or does not arrive whole.
enum class BodyRead { whole, too_large, broken };
BodyRead read_body(const httplib::ContentReader& reader, const httplib::Response& res, std::string& body) {
  bool too_large = false;
  const bool complete = reader([&](const char* data, std::size_t length) {
    if (length > MAX_BODY_BYTES - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  // A declared length over the limit is refused by the library before reading (its 413).
  if (too_large || (!complete && res.status == 413)) return BodyRead::too_large;
  return complete ? BodyRead::whole : BodyRead::broken;
}

// Constant-time comparison, so the token cannot be guessed one digit at a time.
bool same_token(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

}  // namespace

int run_serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto options = parse_arguments(args, err);
  if (!options) return 2;

  // The stop requests are taken by the wait below; held before any thread starts, so every thread
  // inherits the mask and none of them is interrupted.
  hold_stop_requests();
  // A window started on the same working folder asks the program holding it to show its window;
  // serve mode has none, and the request must not end it.
  hold_show_window_requests();

  // A token given by the environment is kept. It is then taken out of the environment (before any
  // thread exists), so that no child of the program sees it; only the installer of an update and
  // the new program it starts are given it, so an open page keeps working after the update.
  const auto given_token = environment_variable(TOKEN_VARIABLE);
  const std::string token = given_token && !given_token->empty() ? *given_token : random_hex(16);
  unset_environment_variable(TOKEN_VARIABLE);
  std::unique_ptr<KelmarSorterBridge> bridge;
  std::filesystem::path pages;
  int port = 0;

  GuardedServer server;
  // A declared length over the limit is refused before anything is read; chunked bodies are
  // counted as they come (read_body).
  server.set_payload_max_length(MAX_BODY_BYTES);
  // The headers and the body go out in separate writes; without this the body waits for the
  // page's delayed acknowledgement on a kept-alive connection (tens of milliseconds a poll).
  server.set_tcp_nodelay(true);
  // Runs once the headers are in, before any body is read. Only these Host values reach the
  // bridge (a page of another site that rebinds its name to 127.0.0.1 sends its own name), and an
  // operation call without the token is refused before its body is read.
  server.set_pre_routing_handler([&port, &token](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + std::to_string(port) && host != "localhost:" + std::to_string(port)) {
      refuse_unread(res, 403, "Host 不被接受");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0 && !same_token(req.get_header_value("X-Kelmar-Token"), token)) {
      res.set_header("Cache-Control", "no-store");
      refuse_unread(res, 403, "令牌无效");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Nothing is gained by compressing over loopback, and the library's brotli at its default
    // quality costs about 15 ms a page file: every answer goes out as it is. The request object
    // is the server's own, handed to this handler read-only.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(R"(/api/([^/]+))",
              [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                res.set_header("Cache-Control", "no-store");
                // The library would hand a multipart body to part handlers this route does not have.
                if (req.is_multipart_form_data()) return refuse_unread(res, 400, "请求内容必须是 JSON 数组");
                std::string body;
                switch (read_body(reader, res, body)) {
                  case BodyRead::whole:
                    break;
                  case BodyRead::too_large:
                    return refuse_unread(res, 400, "请求内容超过 1 MiB");
                  case BodyRead::broken:
                    return refuse_unread(res, 400, "请求内容不完整");
                }
                const CallOutcome outcome = dispatch_call(*bridge, req.matches[1].str(), body);
                switch (outcome.status) {
                  case CallStatus::answered:
                    res.status = 200;
                    break;
                  case CallStatus::unknown_operation:
                    res.status = 404;
                    break;
                  case CallStatus::bad_arguments:
                    res.status = 400;
                    break;
                  case CallStatus::failed:
                    res.status = 500;
                    break;
                }
                res.set_content(outcome.body, JSON_TYPE);
              });
  server.Get(R"(/.*)", [&pages](const httplib::Request& req, httplib::Response& res) {
    auto file = read_static_file(pages, req.path);
    if (!file) return answer_error(res, 404, "没有这个文件");
    res.set_content(std::move(file->body), file->content_type);
  });
  // Errors the library answers itself (unknown routes, bodies over the limit) get the same body
  // as ours; a body over the limit is a bad request like any other malformed body.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) return refuse_unread(res, 400, "请求内容超过 1 MiB");
    if (res.body.empty()) {
      answer_error(res, res.status, res.status == 404 ? "没有这个地址" : "请求无效");
    }
  });

  port = options->port == 0 ? server.bind_to_any_port("127.0.0.1")
                            : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
  if (port <= 0) {
    err << "kelmar-sorter --serve: cannot listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  try {
    BridgeOptions bridge_options;
    bridge_options.auto_start = false;
    bridge_options.hold_working_folder = "serve";
    bridge_options.config_path = options->config_path;
    // An update brings the server back on the same address.
    bridge_options.restart_arguments = {"--serve", "--port", std::to_string(port)};
    bridge_options.restart_environment = {{TOKEN_VARIABLE, token}};
    if (options->config_path) {
      bridge_options.restart_arguments.push_back("--config");
      bridge_options.restart_arguments.push_back(std::filesystem::absolute(*options->config_path).string());
    }
    bridge = std::make_unique<KelmarSorterBridge>(std::move(bridge_options));
  } catch (const std::exception& error) {
    err << "kelmar-sorter --serve: " << error.what() << "\n";
    return 1;
  }
  pages = page_folder(bridge->layout());
  // Started as the desktop starts it: first pass after 20 seconds, then every hour.
  bridge->start_background_precache_service();
  std::thread listener([&server] { server.listen_after_bind(); });
  // A stop that came before the listener runs would be lost (the library's stop only ends a
  // running loop), so the address is announced, and stop requests taken, once it runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out << "http://127.0.0.1:" << port << "/?token=" << token << std::endl;

  wait_for_stop_request();
  err << "kelmar-sorter --serve: stopping\n";
  bridge->stop_background_precache_service();
  server.stop();
  listener.join();
  bridge->shutdown();
  return 0;
}

}  // namespace kelmar_sorter
