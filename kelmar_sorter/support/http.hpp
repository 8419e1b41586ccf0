// The one HTTP client of the program, on libcurl: GET with headers, timeout and redirects
// (followed hop by hop, so that credentials stay with the origin they were meant for), body to
// memory or streamed to a file; POST of JSON. A non-success status is not an error here: the
// caller reads `status` and words its own message. Transport failures (refused connection,
// timeout, TLS, a body over the size limit) raise HttpError. Thread-safe; each call is its own
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

class HttpError : public IoError {
 public:
  using IoError::IoError;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;             // sent when not empty (or when method is POST)
  double timeout_seconds = 60;  // whole transfer
  bool follow_redirects = true;
  std::uint64_t max_body_bytes = 0;  // 0: no limit
  // Sent only to the scheme, host and port of `url`: a redirect elsewhere never receives them.
  HttpHeaders credentials;
};

struct HttpResponse {
  long status = 0;
  std::string body;     // empty when streamed to a file
  HttpHeaders headers;  // of the final response; names lower-cased
  std::string effective_url;

  bool ok() const { return status >= 200 && status < 300; }
  // First header of that (lower-case) name, or empty text.
  std::string header(const std::string& lower_name) const;
  // The media type of Content-Type, lower-cased, without parameters.
  std::string content_type() const;
};

HttpResponse http_fetch(const HttpRequest& request);

// Streams the body into `file` (created or truncated). The caller owns the file, including its
// removal on failure.
HttpResponse http_fetch_to_file(const HttpRequest& request, const std::filesystem::path& file);

// POST of a JSON text with Content-Type application/json.
HttpResponse http_post_json(const std::string& url, const std::string& json_text, HttpHeaders headers,
                            double timeout_seconds, HttpHeaders credentials = {});

}  // namespace kelmar_sorter
