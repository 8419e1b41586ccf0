/*
 * Fetches table data over HTTP from a coordinator service and hands back the innermost JSON object
 * that holds it. The constructor reads the env file once and keeps the base address and token, so
 * later edits to that file need a new reader. Both public reads only build a URL and choose a time
 * limit; the shared `get` sends the request, checks the answer and unwraps it. Failures in
 * fetching or checking the answer surface as RuntimeError, while bad configuration surfaces
 * earlier, from the constructor.
 */
#include "kelmar_sorter/dingtalk/coordinator.hpp"

#include <algorithm>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/url.hpp"

namespace kelmar_sorter {
namespace {

std::string strip_char(std::string text, char c) {
  const auto begin = text.find_first_not_of(c);
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(c);
  return text.substr(begin, end - begin + 1);
}

// Python's str.splitlines on decoded text: every line boundary it knows.
std::vector<std::string> split_any_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::u32string current;
  const std::u32string cps = to_u32(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const bool boundary = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                          c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      current.push_back(c);
      continue;
    }
    lines.push_back(to_utf8(current));
    current.clear();
    // A "\r\n" pair is one boundary, so the "\n" is skipped; otherwise each such pair would add an
    // empty line.
    if (c == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') ++i;
  }
  if (!current.empty()) lines.push_back(to_utf8(current));
  return lines;
}

}  // namespace

std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing: a path that can't be examined is
  // treated like a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) return values;
  const std::string bytes = read_file_bytes(path);
  if (!is_valid_utf8(bytes)) throw InvalidValueError("queue.env 不是有效的 UTF-8 文本: " + path_text(path));
  for (const auto& raw : split_any_lines(bytes)) {
    const std::string line = trim(raw);
    if (line.empty() || line.starts_with("#")) continue;
    // Only the first '=' separates, so `A=b=c` gives key `A` and value `b=c`. A repeated key keeps
    // its last value.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    // Double quotes go first, then single ones: `"'x'"` becomes `x`, but `'"x"'` keeps its double
    // quotes because they are not outermost on the first pass.
    values[key] = strip_char(strip_char(trim(line.substr(eq + 1)), '"'), '\'');
  }
  return values;
}

// A level that is absent or not an object is skipped, not an error: {"snapshot": {"data": {...}}}
// ends at the inner `data` object, and a payload with none of the keys comes back whole.
Json _extract_snapshot(const Json& payload) {
  const Json* current = &payload;
  for (const char* key : {"snapshot", "sheet", "data"}) {
    if (current->is_object() && current->contains(key) && current->at(key).is_object()) current = &current->at(key);
  }
  return *current;
}

CoordinatorSnapshotReader::CoordinatorSnapshotReader(const std::filesystem::path& queue_env, double timeout_seconds)
    : timeout_seconds_(timeout_seconds) {
  const auto values = read_env_file(queue_env);
  const auto url = values.find("RAZUZ_COORDINATOR_URL");
  std::string base = url == values.end() ? "" : trim(url->second);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!(base.starts_with("http://") || base.starts_with("https://"))) {
    throw InvalidValueError("queue.env 中缺少有效的 RAZUZ_COORDINATOR_URL");
  }
  base_url_ = base;
  const auto token = values.find("RAZUZ_QUEUE_TOKEN");
  token_ = token == values.end() ? "" : trim(token->second);
}

Json CoordinatorSnapshotReader::get(const std::string& url, double timeout, bool unfinished) const {
  const std::string failed = unfinished ? "lightweight unfinished read failed: " : "读取钉钉协调快照失败: ";
  HttpRequest request;
  request.url = url;
  request.timeout_seconds = timeout;
  if (!token_.empty()) request.credentials.emplace_back("X-Razuz-Queue-Token", token_);
  HttpResponse response;
  try {
    response = http_fetch(request);
  } catch (const HttpError& error) {
    throw RuntimeError(failed + error.what());
  }
  // An error body is decoded with replacement since it may not be UTF-8 and still has to fit into
  // the message.
  if (!response.ok()) {
    throw RuntimeError(failed + "HTTP " + std::to_string(response.status) + " " + decode_utf8_replace(response.body));
  }
  if (!is_valid_utf8(response.body)) throw RuntimeError(failed + "response body is not UTF-8");
  Json payload;
  try {
    payload = parse_json_text(response.body, "response");
  } catch (const InvalidValueError& error) {
    throw RuntimeError(failed + error.what());
  }
  if (!payload.is_object()) {
    throw RuntimeError(unfinished ? "lightweight unfinished read returned non-object JSON"
                                  : "协调服务返回的不是 JSON 对象");
  }
  return _extract_snapshot(payload);
}

Json CoordinatorSnapshotReader::read() const {
  return get(base_url_ + "/api/worker/data/snapshot", timeout_seconds_, false);
}

Json CoordinatorSnapshotReader::read_unfinished(const std::string& spu_field, const std::string& style_image_field,
                                                const std::string& category_field,
                                                const std::vector<std::string>& path_field_candidates) const {
  const std::string query = form_urlencode({{"spu_field", spu_field},
                                            {"style_image_field", style_image_field},
                                            {"category_field", category_field},
                                            {"path_fields", join(path_field_candidates, ",")}});
  // The lighter read never waits longer than 12 seconds: the default 60 becomes 12, while a
  // configured 5 stays 5.
  return get(base_url_ + "/api/worker/data/unfinished-style?" + query, std::min(timeout_seconds_, 12.0), true);
}

}  // namespace kelmar_sorter
