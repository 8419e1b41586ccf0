/*
 * Builds the target URL from a base and a reference by splitting both into components, choosing
 * each target component from one side or the other, and joining the result. split_uri and
 * recompose are counterparts that keep an absent component apart from an empty one, so a bare "?"
 * survives the round trip. For a relative path, merge_paths runs before remove_dot_segments,
 * because ".." can only be resolved once the directory of the base is in front.
 */
#include "kelmar_sorter/updater/url_reference.hpp"

#include <optional>

namespace kelmar_sorter {
namespace {

// The five components of the generic syntax (RFC 3986 appendix B); an absent component differs
// from an empty one.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UriParts split_uri(std::string_view text) {
  UriParts parts;
  std::size_t pos = 0;
  // scheme: up to the first ":" when nothing of "/?#" comes before it and the text is a scheme.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && text.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    // A colon after an invalid scheme, as in "1a:b", belongs to the path, so `pos` then stays at
    // 0.
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(text[i], i == 0);
    if (valid) {
      parts.scheme = std::string(text.substr(0, colon));
      pos = colon + 1;
    }
  }
  if (text.substr(pos, 2) == "//") {
    const std::size_t end = text.find_first_of("/?#", pos + 2);
    parts.authority = std::string(text.substr(pos + 2, end == std::string_view::npos ? std::string_view::npos : end - pos - 2));
    pos = end == std::string_view::npos ? text.size() : end;
  }
  // npos is the largest size_t, so std::min turns "not found" into the end of the text.
  const std::size_t path_end = std::min(text.size(), text.find_first_of("?#", pos));
  parts.path = std::string(text.substr(pos, path_end - pos));
  pos = path_end;
  if (pos < text.size() && text[pos] == '?') {
    const std::size_t end = std::min(text.size(), text.find('#', pos));
    parts.query = std::string(text.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  if (pos < text.size() && text[pos] == '#') parts.fragment = std::string(text.substr(pos + 1));
  return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string input) {
  std::string output;
  while (!input.empty()) {
    if (input.rfind("../", 0) == 0) {
      input.erase(0, 3);
    } else if (input.rfind("./", 0) == 0) {
      input.erase(0, 2);
    } else if (input.rfind("/./", 0) == 0) {
      // Two of the three characters go: the last slash stays to open the next segment.
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.rfind("/../", 0) == 0 || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      // Drops the last output segment together with its slash; empty output stays empty, so ".."
      // cannot climb above the root. "/a/b/../c" reaches output "/a/b" with input "/../c"; these
      // become "/a" and "/c", giving "/a/c".
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // Searching past a leading slash makes each move take a whole "/segment" and at least one
      // character, so the loop ends.
      const std::size_t start = input[0] == '/' ? 1 : 0;
      const std::size_t next = input.find('/', start);
      const std::size_t len = next == std::string::npos ? input.size() : next;
      output += input.substr(0, len);
      input.erase(0, len);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string merge_paths(const UriParts& base, const std::string& reference_path) {
  if (base.authority && base.path.empty()) return "/" + reference_path;
  // Replaces what follows the last slash of the base: "/dir/a.json" with "b.zip" gives
  // "/dir/b.zip".
  const std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return reference_path;
  return base.path.substr(0, last + 1) + reference_path;
}

std::string recompose(const UriParts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

}  // namespace

std::string resolve_url_reference(std::string_view base_text, std::string_view reference_text) {
  if (base_text.empty()) return std::string(reference_text);
  const UriParts base = split_uri(base_text);
  const UriParts reference = split_uri(reference_text);
  UriParts target;
  if (reference.scheme) {
    target.scheme = reference.scheme;
    target.authority = reference.authority;
    target.path = remove_dot_segments(reference.path);
    target.query = reference.query;
  } else {
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      if (reference.path.empty()) {
        target.path = base.path;
        // An empty query counts as present: "?" replaces the base query with an empty one, while
        // "#f" keeps it.
        target.query = reference.query ? reference.query : base.query;
      } else {
        if (reference.path[0] == '/') {
          target.path = remove_dot_segments(reference.path);
        } else {
          target.path = remove_dot_segments(merge_paths(base, reference.path));
        }
        target.query = reference.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The base's fragment is never inherited, even for an empty reference.
  target.fragment = reference.fragment;
  return recompose(target);
}

}  // namespace kelmar_sorter
