/*
 * Performs HTTP requests through libcurl, collecting the body in memory or writing it to an open
 * file. The public functions set up a Sink and call perform, which runs one transfer per redirect
 * hop on a single curl handle, while on_header and on_body receive the data. The callbacks record
 * in the Sink why they stopped a transfer, and perform turns that into an HttpError. An HTTP error
 * status is not an exception: the response is returned with its status.
 */
#include "kelmar_sorter/support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// curl's global setup must come before its other calls and run once, even when several threads
// send their first request together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a body goes: to file when it is not negative, otherwise to memory, which must then be set.
// A limit of 0 means none.
struct Sink {
  std::string* memory = nullptr;
  int file = -1;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  bool over_limit = false;
  bool write_failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  sink->received += n;
  // Checked before writing, so the piece that crosses the limit is dropped whole: with a limit of
  // 100 and 60 bytes received, a piece of 50 makes 110 and stops the transfer.
  if (sink->limit && sink->received > sink->limit) {
    sink->over_limit = true;
    // Returning fewer bytes than were offered makes curl abort.
    return 0;
  }
  if (sink->file >= 0) {
    if (!write_all_bytes(sink->file, data, n)) {
      sink->write_failed = true;
      return 0;
    }
  } else {
    sink->memory->append(data, n);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  const std::size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each hop has its own list, so within a hop this also drops the headers of an interim reply
    // such as 100 Continue.
    headers->clear();  // a new response (after a redirect) starts
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are passed over. Names are
  // lowered because header() compares them exactly.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers->emplace_back(name, trim(line.substr(colon + 1)));
  }
  return n;
}

// "scheme://host:port" of a URL, the default port filled in; empty when it cannot be parsed.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (const auto& [part, flags] : {std::pair{CURLUPART_SCHEME, 0u},
                                    {CURLUPART_HOST, 0u},
                                    {CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK || !text) return {};
    // Parts are joined with a bar: an https URL for host Example without a port gives
    // "https|example|443|", equal to one that names port 443.
    origin += to_lower(text);
    origin += '|';
    // curl allocated this text, so curl's own function must free it.
    curl_free(text);
  }
  return origin;
}

// Starts the body over: a redirect's own body is not the answer.
void restart_sink(Sink& sink) {
  sink.received = 0;
  if (sink.memory) sink.memory->clear();
  // A failed truncation is only flagged here; perform raises it after the next transfer.
  if (sink.file >= 0 && !truncate_file(sink.file)) sink.write_failed = true;
}

constexpr int kMaxRedirects = 10;

HttpResponse perform(const HttpRequest& request, Sink& sink) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError("HTTP client unavailable");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, one hop at a time, so that credentials stay with their origin.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Every hop may only be http or https (never file: or others).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // A declared size over the limit is refused before any of the body is read.
  if (request.max_body_bytes) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kelmar-sorter");

  // One deadline covers all hops: with 30 seconds allowed and 10 spent on the first, the second
  // gets about 20.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(request.timeout_seconds * 1000));
  // An empty result, from a URL that cannot be parsed, means that no hop gets the credentials.
  const std::string origin = origin_of(request.url);
  std::string url = request.url;
  std::string method = request.method;
  bool with_body = request.method == "POST" || !request.body.empty();
  for (int hop = 0;; ++hop) {
    HttpResponse response;
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1, because curl takes a timeout of 0 as no limit on the transfer; a spent deadline
    // must still fail.
    const long left_ms = std::max<long>(1, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, left_ms);
    // The handle keeps its options between hops. These two lines clear the previous hop's method,
    // or a POST redirected to GET would go out as POST again.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "POST" || (with_body && method != "GET")) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl does not copy the body, so request must outlive the transfer. The explicit size lets
      // the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // This replaces only the method word; a PUT with a body still travels by the POST options
    // above.
    if (method != "GET" && method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Credentials go only to the origin the caller named; a hop elsewhere gets the rest.
    const bool same_origin = !origin.empty() && origin_of(url) == origin;
    struct curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers) {
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    if (same_origin) {
      for (const auto& [name, value] : request.credentials) {
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
      }
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(header_list, curl_slist_free_all);
    // curl keeps just the pointer, so the list must live through the transfer; headers_guard frees
    // it when the hop ends.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);

    const CURLcode code = curl_easy_perform(h);
    // The flags are tested before the result code, because curl would report its own write error
    // instead of the real reason.
    if (sink.over_limit) throw HttpError("response body exceeds " + std::to_string(sink.limit) + " bytes");
    if (sink.write_failed) throw HttpError("writing the response body failed");
    if (code != CURLE_OK) {
      std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
      if (code == CURLE_OPERATION_TIMEDOUT) text = "timed out: " + text;
      throw HttpError(text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.effective_url = url;
    char* next = nullptr;
    // With curl's own following off, this gives the absolute address it would have gone to. The
    // text belongs to the handle, so it is copied into url before the next transfer.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    // A redirect without a target, or with following turned off, is returned as an ordinary
    // response, its body intact.
    if (!request.follow_redirects || !redirect || !next) return response;
    // hop starts at 0, so ten redirects, eleven transfers in all, are allowed; an eleventh
    // redirect throws.
    if (hop == kMaxRedirects) throw HttpError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    url = next;
    // As browsers do: 303 turns into GET, and so do 301 and 302 after a POST.
    if ((response.status == 303 && method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      // The body goes with the method. 307 and 308 do not come here and repeat both, as does a 302
      // after PUT.
      method = "GET";
      with_body = false;
    }
    restart_sink(sink);
  }
}

}  // namespace

std::string HttpResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    // The first match wins when a header is repeated. The result is empty both for a missing
    // header and for an empty one.
    if (name == lower_name) return value;
  }
  return {};
}

std::string HttpResponse::content_type() const {
  std::string value = header("content-type");
  const auto semicolon = value.find(';');
  // Cuts off parameters: "text/html; charset=utf-8" leaves "text/html".
  if (semicolon != std::string::npos) value.resize(semicolon);
  return to_lower(trim(value));
}

HttpResponse http_fetch(const HttpRequest& request) {
  std::string body;
  Sink sink;
  sink.memory = &body;
  sink.limit = request.max_body_bytes;
  HttpResponse response = perform(request, sink);
  // The sink points at body, so it is moved into the response only after perform has finished.
  response.body = std::move(body);
  return response;
}

HttpResponse http_fetch_to_file(const HttpRequest& request, const std::filesystem::path& file) {
  // Opened before anything is sent, so an unwritable target costs no request. If perform throws
  // later, this function does not remove the file.
  const OpenFile out{open_file(file, OpenFor::write_replace)};
  if (out.fd < 0) throw HttpError("cannot write " + path_text(file));
  Sink sink;
  sink.file = out.fd;
  sink.limit = request.max_body_bytes;
  return perform(request, sink);
}

HttpResponse http_post_json(const std::string& url, const std::string& json_text, HttpHeaders headers,
                            double timeout_seconds, HttpHeaders credentials) {
  HttpRequest request;
  request.credentials = std::move(credentials);
  request.method = "POST";
  request.url = url;
  request.body = json_text;
  request.timeout_seconds = timeout_seconds;
  // Added to the caller's headers without a check for the same name, so callers should not pass a
  // Content-Type themselves.
  headers.emplace_back("Content-Type", "application/json");
  request.headers = std::move(headers);
  return http_fetch(request);
}

}  // namespace kelmar_sorter
