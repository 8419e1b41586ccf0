#include "kelmar_sorter/image_match/style_reference.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kelmar_sorter/image_match/fingerprints.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 5> kVolatileQueryKeys = {"security-token", "x-oss-security-token", "expires",
                                                                "signature", "ossaccesskeyid"};

// The parts of a URL as the standard URL parser splits them (scheme lower-cased).
struct UrlParts {
  std::string scheme, netloc, path, params, query, fragment;
  bool has_netloc = false;
};

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

UrlParts split_url(std::string_view text) {
  std::string url;
  // Leading C0 controls and spaces are dropped, tabs and line breaks removed anywhere.
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  for (char c : text.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  UrlParts parts;
  const auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      static_cast<unsigned char>(url[0]) < 0x80 &&
      std::all_of(url.begin(), url.begin() + static_cast<long>(colon), is_scheme_char)) {
    parts.scheme = to_lower(url.substr(0, colon));
    url = url.substr(colon + 1);
  }
  if (url.rfind("//", 0) == 0) {
    const auto end = url.find_first_of("/?#", 2);
    parts.netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    parts.has_netloc = true;
    url = end == std::string::npos ? "" : url.substr(end);
  }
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
  const auto semi = url.find(';', slash == std::string::npos ? 0 : slash);
  if (semi != std::string::npos) {
    parts.params = url.substr(semi + 1);
    url = url.substr(0, semi);
  }
  parts.path = url;
  return parts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded as UTF-8 (invalid sequences → U+FFFD); "+" → " " when `plus`.
std::string unquote(std::string_view text, bool plus) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (plus && text[i] == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(text[i]);
    }
  }
  return decode_utf8_replace(bytes);
}

// Form encoding: letters, digits and "-._~" stay, space → "+", every other byte → %XX.
std::string quote_plus(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(ch);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string unsplit(const UrlParts& p) {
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

// The suffix of a final path component: from its last dot, when that dot is neither first nor last.
std::string suffix_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::string final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string file_safe(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool bad = c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos;
    out.push_back(bad ? '_' : ch);
  }
  return out;
}

fs::path resolved(const fs::path& path) {
  const fs::path absolute = resolve_path(expand_user(path));
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : canonical;
}

// Copies `source` to `target` through a temporary sibling, keeping the source's access and
// modification times.
void copy_with_times(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(source) + ": " + std::strerror(err));
  }
  if (!S_ISREG(info.st_mode)) throw_for_errno(EISDIR, "无法读取文件: " + path_text(source) + ": 不是文件");
  const std::string bytes = read_file_bytes(source);
  const fs::path temp = temporary_sibling(target);
  try {
    write_file_bytes(temp, bytes);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) {
      const int err = errno;
      throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + std::strerror(err));
    }
    fs::rename(temp, target);
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw_for_errno(e.code().value(), "无法写入文件: " + path_text(target) + ": " + e.code().message());
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

// The URL without query and fragment, for messages: signed URLs carry access tokens.
std::string url_for_message(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace

std::string stable_style_url_identity(std::string_view url) {
  UrlParts parts = split_url(url);
  if (parts.scheme != "http" && parts.scheme != "https") return trim(url);
  std::vector<std::string> kept;
  std::string_view query = parts.query;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string name = unquote(piece.substr(0, eq), true);
      const std::string value = eq == std::string_view::npos ? "" : unquote(piece.substr(eq + 1), true);
      const std::string folded = casefold(name);
      if (std::find(kVolatileQueryKeys.begin(), kVolatileQueryKeys.end(), folded) == kVolatileQueryKeys.end()) {
        kept.push_back(quote_plus(name) + "=" + quote_plus(value));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  parts.query = join(kept, "&");
  return unsplit(parts);
}

std::string safe_style_reference_name(std::string_view spu, std::string_view image_name, std::string_view url) {
  const std::string name = final_component(image_name);
  std::string suffix = suffix_of(name);
  if (suffix.empty()) suffix = suffix_of(final_component(split_url(url).path));
  const std::string folded = casefold(suffix);
  if (std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), folded) == IMAGE_SUFFIXES.end()) suffix = ".jpg";
  std::string stem = name.substr(0, name.size() - suffix_of(name).size());
  if (stem.empty()) stem = "style";
  const std::string identity_source = url.empty() ? std::string(image_name) : stable_style_url_identity(url);
  const std::string identity = sha256_hex(identity_source).substr(0, 10);
  return file_safe(spu) + "-" + file_safe(stem) + "-" + identity + suffix;
}

fs::path download_style_reference(std::string_view url, std::string_view spu, std::string_view image_name,
                                  const fs::path& target_root, double timeout_seconds) {
  const fs::path root = resolved(target_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(root) + ": " + ec.message());
  const fs::path target = root / path_from_text(safe_style_reference_name(spu, image_name, url));
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) return target;

  const UrlParts parts = split_url(url);
  if (parts.scheme == "file") {
    copy_with_times(resolved(path_from_text(unquote(parts.path, false))), target);
    return target;
  }
  if (parts.scheme.empty() && !url.empty()) {
    const fs::path local = expand_user(path_from_text(url));
    if (fs::is_regular_file(local, ec)) {
      copy_with_times(resolved(local), target);
      return target;
    }
  }

  HttpRequest request;
  request.url = std::string(url);
  request.timeout_seconds = timeout_seconds;
  request.follow_redirects = true;
  const fs::path temp = temporary_sibling(target);
  try {
    const HttpResponse response = http_fetch_to_file(request, temp);
    if (!response.ok()) {
      throw HttpError(std::to_string(response.status) + " Error for url: " + url_for_message(request.url));
    }
    const auto size = fs::file_size(temp);
    if (casefold(response.header("content-type")).find("image") == std::string::npos && size < 128) {
      throw RuntimeError("钉钉款式图下载结果不是有效图片");
    }
    fs::rename(temp, target);
  } catch (const fs::filesystem_error& e) {
    fs::remove(temp, ec);
    throw_for_errno(e.code().value(), "无法写入文件: " + path_text(target) + ": " + e.code().message());
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  return target;
}

}  // namespace kelmar_sorter
