/*
 * Runs a small HTTP server on its own thread and answers from the files of the demo world. The
 * constructor fills the shared `Server` state, registers the routes, binds a port and only then
 * starts the listener; the destructor stops and joins it. Handlers read that state without a lock,
 * so its settings must not change once the listener runs. Snapshot requests load the table, filter
 * its rows and replace stored image names with signed links, and the file route recomputes the
 * same signature before it sends any bytes.
 */
#include "kelmar_sorter/demo/coordinator.hpp"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "kelmar_sorter/demo/world.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/url.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char* SPU_COLUMN = "款号";
inline constexpr const char* STYLE_IMAGE_COLUMN = "款式图";

// Whole seconds, with fractions cut off. Links are issued and checked against this same clock, so
// both sides agree on expiry.
long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_now().time_since_epoch()).count();
}

// Decides whether a table cell counts as filled. Null, blank text such as "  " and empty arrays or
// objects do not; numbers and booleans do, even 0 and false.
bool has_value(const Json& cell) {
  if (cell.is_null()) return false;
  if (cell.is_string()) return !trim(cell.get<std::string>()).empty();
  if (cell.is_array() || cell.is_object()) return !cell.empty();
  return true;
}

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_dumps(body), JSON_TYPE);
}

}  // namespace

// Lives on the heap behind the coordinator's pointer, so its address stays fixed for the handlers
// and the listener thread that refer to it.
struct DemoCoordinator::Server {
  fs::path world;
  std::string token;
  int link_lifetime = DEMO_LINK_LIFETIME_SECONDS;
  // Drawn anew for each coordinator, so links signed by an earlier run are answered with 403 after
  // a restart.
  std::string secret = random_hex(32);
  httplib::Server http;
  std::thread listener;
  int port = 0;

  // Signs the undecoded name and the expiry. The newline keeps the two apart: without it, "a1"
  // with 23 and "a" with 123 would both sign "a123".
  std::string signature(const std::string& file_name, long long expires) const {
    const std::string message = file_name + "\n" + std::to_string(expires);
    return hmac_sha256_hex(secret, message);
  }

  // Only the URL carries the percent-encoded name; the signature covers the plain one. The port
  // must already be bound, or the link would point to port 0.
  std::string link(const std::string& file_name, long long expires) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/files/" + percent_encode(file_name) +
           "?Expires=" + std::to_string(expires) + "&Signature=" + signature(file_name, expires);
  }

  // A table row as the coordinator hands it out: attachments get fresh signed links.
  Json row(const std::string& record_id, const Json& cells, long long expires) const {
    Json out = Json::object();
    for (const auto& [column, value] : cells.items()) {
      // Only an array in the style image column is rewritten. Other cells, including plain text in
      // that column, are copied as they are.
      if (column != STYLE_IMAGE_COLUMN || !value.is_array()) {
        out[column] = value;
        continue;
      }
      Json attachments = Json::array();
      for (const Json& item : value) {
        // Entries that are not objects are dropped. From the others only the display name and a
        // link go out.
        if (!item.is_object()) continue;
        attachments.push_back(
            {{"filename", item.value("filename", "")}, {"url", link(item.value("file", ""), expires)}});
      }
      out[column] = attachments;
    }
    // Set last, so the record's own key wins over a column that happens to be called recordId.
    out["recordId"] = record_id;
    return out;
  }

  // Every row, or (with `path_fields`) only rows with a style number and empty path columns.
  Json snapshot(const std::optional<std::vector<std::string>>& path_fields) const {
    // An unreadable table or a missing "records" key throws, and the exception handler turns that
    // into a 500 answer.
    const Json table = read_json_file(world / DEMO_TABLE_FILE);
    // One expiry serves the whole answer: with the default 900 seconds, a request at time 1000
    // gets links that all end at 1900.
    const long long expires = unix_now() + link_lifetime;
    Json rows = Json::array();
    for (const auto& [record_id, cells] : table.at("records").items()) {
      // An empty list is not the same as no list: it still drops rows without a style number, but
      // no row can then count as done.
      if (path_fields) {
        if (!has_value(cells.value(SPU_COLUMN, Json()))) continue;
        bool done = false;
        // One filled path column is enough to leave the row out, even if the other requested
        // columns are empty.
        for (const std::string& field : *path_fields) done = done || has_value(cells.value(field, Json()));
        if (done) continue;
      }
      rows.push_back(row(record_id, cells, expires));
    }
    Json result = Json::object();
    result["source_name"] = path_fields ? "orvik-demo-unfinished" : "orvik-demo";
    result["saved_at"] = "";
    result["rows"] = rows;
    return Json{{"snapshot", result}};
  }

  // An empty token turns the check off. The file route does not call this; there the signature in
  // the link takes the place of the header.
  bool allowed(const httplib::Request& req) const {
    return token.empty() || req.get_header_value("X-Razuz-Queue-Token") == token;
  }

  // Signature and expiry are checked before the disk is looked at, so a request without a valid
  // link gets 403 whether or not the file exists.
  void serve_file(const httplib::Request& req, httplib::Response& res) const {
    const std::string name = percent_unquote(req.matches[1].str(), false);
    long long expires = 0;
    const std::string expires_text = req.get_param_value("Expires");
    // `from_chars` reports errors without throwing but stops at the first non-digit, so the end
    // position is compared too. "1900x" and an empty value are both refused.
    const auto [end, ec] = std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
    const bool well_formed = ec == std::errc() && end == expires_text.data() + expires_text.size();
    // The expiry second itself still counts: a link ending at 1900 works at 1900 and fails at
    // 1901.
    if (!well_formed || req.get_param_value("Signature") != signature(name, expires) || expires < unix_now()) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
                      "application/xml");
      return;
    }
    const fs::path file = world / DEMO_TABLE_FILES_FOLDER / path_from_text(name);
    // Any ".." in the name gives 404, so a file called photo..1.jpg cannot be served even if it
    // exists.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos || !fs::is_regular_file(file)) {
      res.status = 404;
      return;
    }
    res.set_content(read_file_bytes(file), "image/jpeg");
  }
};

DemoCoordinator::DemoCoordinator(fs::path world, std::string token, int link_lifetime_seconds)
    : server_(std::make_unique<Server>()) {
  // The handlers below capture this reference, which names the heap object rather than a local, so
  // they remain valid after the constructor returns.
  Server& s = *server_;
  s.world = std::move(world);
  s.token = std::move(token);
  s.link_lifetime = link_lifetime_seconds;
  s.http.Get("/api/worker/data/snapshot", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.allowed(req)) return answer_json(res, 401, {{"error", "invalid queue token"}});
    answer_json(res, 200, s.snapshot(std::nullopt));
  });
  s.http.Get("/api/worker/data/unfinished-style", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.allowed(req)) return answer_json(res, 401, {{"error", "invalid queue token"}});
    std::vector<std::string> fields;
    std::stringstream listed(req.get_param_value("path_fields"));
    // Blank pieces are skipped and the rest trimmed: "A, ,B" yields A and B. A missing parameter
    // yields an empty list.
    for (std::string field; std::getline(listed, field, ',');) {
      if (!trim(field).empty()) fields.push_back(trim(field));
    }
    answer_json(res, 200, s.snapshot(fields));
  });
  s.http.Get(R"(/files/([^/?]+))",
             [&s](const httplib::Request& req, httplib::Response& res) { s.serve_file(req, res); });
  s.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string message = "coordinator error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    }
    answer_json(res, 500, {{"error", message}});
  });
  // Binding happens here, not on the listener thread, so the port is known before any link is
  // built and a failure can be thrown while no thread exists yet.
  s.port = s.http.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw RuntimeError("演示协调服务无法监听 127.0.0.1");
  s.listener = std::thread([&s] { s.http.listen_after_bind(); });
  // Waits for the listener to come up so that callers can normally send requests at once. The wait
  // is bounded at 5000 sleeps of a millisecond, about five seconds or somewhat more.
  for (int waited = 0; !s.http.is_running() && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stopping must come before joining, because the listener's call blocks until the server is
// stopped. Destroying a thread that is still joinable would end the process.
DemoCoordinator::~DemoCoordinator() {
  server_->http.stop();
  if (server_->listener.joinable()) server_->listener.join();
}

std::string DemoCoordinator::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port);
}

std::string DemoCoordinator::signed_link(const std::string& file_name, long long expires) const {
  return server_->link(file_name, expires);
}

// Port and token belong to this instance, so the file has to be written again for each new
// coordinator, before anything reads it.
void DemoCoordinator::write_queue_env() const {
  atomic_write_file(server_->world / DEMO_QUEUE_ENV_FILE,
                    "# Written by kelmar-sorter --demo on each start: the demo coordinator of this run.\n"
                    "RAZUZ_COORDINATOR_URL=" +
                        base_url() + "\nRAZUZ_QUEUE_TOKEN=" + server_->token + "\n");
}

}  // namespace kelmar_sorter
