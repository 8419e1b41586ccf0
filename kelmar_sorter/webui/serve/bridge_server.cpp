#include "kelmar_sorter/webui/serve/bridge_server.hpp"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operation_table.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"
#include "kelmar_sorter/webui/serve/guarded_server.hpp"
#include "kelmar_sorter/webui/serve/static_files.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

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

struct BridgeServer::Impl {
  std::string token;
  int port = 0;
  KelmarSorterBridge* bridge = nullptr;
  std::filesystem::path pages;
  GuardedServer server;
  std::thread listener;
};

BridgeServer::BridgeServer(std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->token = std::move(token);
  // A declared length over the limit is refused before anything is read; chunked bodies are
  // counted as they come (read_body).
  impl_->server.set_payload_max_length(MAX_BODY_BYTES);
  // The headers and the body go out in separate writes; without this the body waits for the
  // page's delayed acknowledgement on a kept-alive connection (tens of milliseconds a poll).
  impl_->server.set_tcp_nodelay(true);
  // Runs once the headers are in, before any body is read. Only these Host values reach the
  // bridge (a page of another site that rebinds its name to 127.0.0.1 sends its own name), and an
  // operation call without the token is refused before its body is read.
  impl_->server.set_pre_routing_handler([impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + std::to_string(impl->port) && host != "localhost:" + std::to_string(impl->port)) {
      refuse_unread(res, 403, "Host 不被接受");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/api/", 0) == 0 && !same_token(req.get_header_value("X-Kelmar-Token"), impl->token)) {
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
  impl_->server.Post(R"(/api/([^/]+))", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res,
                                                             const httplib::ContentReader& reader) {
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
    const CallOutcome outcome = dispatch_call(*impl->bridge, req.matches[1].str(), body);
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
  impl_->server.Get(R"(/.*)", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    auto file = read_static_file(impl->pages, req.path);
    if (!file) return answer_error(res, 404, "没有这个文件");
    res.set_content(std::move(file->body), file->content_type);
  });
  // Errors the library answers itself (unknown routes, bodies over the limit) get the same body
  // as ours; a body over the limit is a bad request like any other malformed body.
  impl_->server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) return refuse_unread(res, 400, "请求内容超过 1 MiB");
    if (res.body.empty()) {
      answer_error(res, res.status, res.status == 404 ? "没有这个地址" : "请求无效");
    }
  });
}

BridgeServer::~BridgeServer() {
  stop();
}

int BridgeServer::bind(int port) {
  impl_->port = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                          : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  return impl_->port;
}

void BridgeServer::start(KelmarSorterBridge& bridge, std::filesystem::path pages) {
  impl_->bridge = &bridge;
  impl_->pages = std::move(pages);
  impl_->listener = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BridgeServer::stop() {
  if (!impl_->listener.joinable()) return;
  impl_->server.stop();
  impl_->listener.join();
}

std::string BridgeServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

}  // namespace kelmar_sorter
