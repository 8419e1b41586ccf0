/*
 * Takes URL texts apart and puts them together again, and escapes and unescapes their pieces.
 * There are two separate splitters: resolve_url_reference works on the optional components from
 * split_uri, where a missing query differs from an empty one, while file_url_path uses split_url,
 * whose parts are plain strings, and unsplit_url writes such parts back. Decoding gathers raw
 * bytes before it reads them as UTF-8, and the form encoders build on percent_encode. No function
 * keeps state between calls.
 */
#include "kelmar_sorter/support/url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "kelmar_sorter/support/unicode_text.hpp"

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
  // A colon after a slash, as in "a/b:c", belongs to the path. An invalid scheme such as "1a:"
  // leaves pos at 0, so its text stays in the path as well.
  if (colon != std::string_view::npos && colon > 0 &&
      text.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(text[i], i == 0);
    if (valid) {
      parts.scheme = std::string(text.substr(0, colon));
      pos = colon + 1;
    }
  }
  if (text.substr(pos, 2) == "//") {
    const std::size_t end = text.find_first_of("/?#", pos + 2);
    parts.authority =
        std::string(text.substr(pos + 2, end == std::string_view::npos ? std::string_view::npos : end - pos - 2));
    pos = end == std::string_view::npos ? text.size() : end;
  }
  // min turns npos, the answer when no delimiter is left, into the end of the text.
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
      // Erases two of the three characters, because the second slash begins the next segment.
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.rfind("/../", 0) == 0 || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      const std::size_t last = output.rfind('/');
      // With no slash left in output the whole of it goes, so surplus ".." segments cannot climb
      // above the root: "/../a" becomes "/a".
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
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
  const std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return reference_path;
  return base.path.substr(0, last + 1) + reference_path;
}

// Tests presence, not emptiness, so a URL ending in a bare "?" keeps it.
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
        // An empty reference path means the base document itself, so its query is kept unless the
        // reference brings one, even an empty one.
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
  // The fragment comes from the reference alone; one on the base is dropped.
  target.fragment = reference.fragment;
  return recompose(target);
}

namespace {

bool is_python_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UrlParts split_url(std::string_view text) {
  std::string url;
  // Leading C0 controls and spaces are dropped, tabs and line breaks removed anywhere.
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  // This runs before any delimiter is sought, so a line break inside "ht\ntp:" does not hide the
  // scheme.
  for (char c : text.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  UrlParts parts;
  const auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      static_cast<unsigned char>(url[0]) < 0x80 &&
      std::all_of(url.begin(), url.begin() + static_cast<long>(colon), is_python_scheme_char)) {
    parts.scheme = to_lower(url.substr(0, colon));
    url = url.substr(colon + 1);
  }
  if (url.rfind("//", 0) == 0) {
    const auto end = url.find_first_of("/?#", 2);
    parts.netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    parts.has_netloc = true;
    url = end == std::string::npos ? "" : url.substr(end);
  }
  // The fragment is cut off before the query, so a "?" after the "#" stays in the fragment.
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (const auto q = url.find('?'); q != std::string::npos) {
    parts.query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // Path parameters: from the first ";" of the last path segment.
  const auto slash = url.rfind('/');
  // Searching from the last slash leaves a ";" in earlier segments alone: "/a;x/b;y" gives the
  // path "/a;x/b" and the params "y".
  const auto semi = url.find(';', slash == std::string::npos ? 0 : slash);
  if (semi != std::string::npos) {
    parts.params = url.substr(semi + 1);
    url = url.substr(0, semi);
  }
  parts.path = url;
  return parts;
}

std::string unsplit_url(const UrlParts& p) {
  std::string url = p.path;
  if (!p.params.empty()) url += ";" + p.params;
  const bool uses_netloc = p.scheme == "http" || p.scheme == "https" || p.scheme == "file" || p.scheme == "ftp";
  if (!p.netloc.empty() || (!p.scheme.empty() && uses_netloc && url.rfind("//", 0) != 0)) {
    if (!url.empty() && url[0] != '/') url = "/" + url;
    url = "//" + p.netloc + url;
  }
  if (!p.scheme.empty()) url = p.scheme + ":" + url;
  if (!p.query.empty()) url += "?" + p.query;
  if (!p.fragment.empty()) url += "#" + p.fragment;
  return url;
}

std::string file_url_path(std::string_view url, bool windows_rules) {
  const UrlParts parts = split_url(url);
  // Unescaping comes after the split, so an escaped "%23" in a file name becomes "#" without
  // starting a fragment.
  std::string path = percent_unquote(parts.path, false);
  if (!windows_rules) return path;
  std::string host = parts.netloc;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!host.empty() && host != "localhost") {
    path = "//" + parts.netloc + path;
  } else if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) &&
             (path[2] == ':' || path[2] == '|')) {
    path.erase(0, 1);
    path[1] = ':';  // "D|" is the drive's old form in file URLs
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string percent_unquote(std::string_view text, bool plus) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands. Decoded bytes are not scanned again:
    // "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (plus && text[i] == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(text[i]);
    }
  }
  // A character may span several escapes, as "%C3%9F" does for "ß", so decoding waits for all the
  // bytes.
  return decode_utf8_replace(bytes);
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up non-negative, as isalnum and the digit lookup need.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty pair writes "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += quote_plus(key) + "=" + quote_plus(value);
  }
  return out;
}

std::string quote_plus(std::string_view text) {
  // Spaces pass through unescaped and are swapped afterwards. A real "+" is "%2B" by then, so the
  // two stay distinct: "a b+c" gives "a+b%2Bc".
  std::string encoded = percent_encode(text, " ");
  std::replace(encoded.begin(), encoded.end(), ' ', '+');
  return encoded;
}

std::string url_for_message(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  // Without a delimiter cut is npos, and substr then returns the whole text.
  return std::string(url.substr(0, cut));
}

}  // namespace kelmar_sorter
