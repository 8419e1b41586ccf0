/*
 * Turns a style image's URL or local path into a file in the target folder. The file name carries
 * a hash of the URL without its volatile query keys, and the download looks for that name first,
 * so a URL that was merely signed again finds the file already fetched. Otherwise the source is
 * tried as a file URL, then as an existing local file, then over HTTP. Copies and downloads both
 * go through replace_file_atomically, and the checks on a response throw inside its writer, before
 * the file gets its final name.
 */
#include "kelmar_sorter/image_match/style_reference.hpp"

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
#include "kelmar_sorter/support/url.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

// Lower case, because names are casefolded before the lookup. Changing this list changes the
// identity, and so the file name, of URLs that carry the key; their stored images would then be
// fetched again.
constexpr std::array<std::string_view, 5> kVolatileQueryKeys = {"security-token", "x-oss-security-token", "expires",
                                                                "signature", "ossaccesskeyid"};

// The suffix of a final path component: from its last dot, when that dot is neither first nor last.
std::string suffix_of(std::string_view name) {
  // "a.b.jpg" gives ".jpg"; ".jpg" and "photo." give "".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

// "a/b/" gives "b", and a text of slashes alone gives "". Only "/" separates here; a backslash
// stays in the name until file_safe replaces it.
std::string final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string file_safe(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 names survive. The unsigned cast matters: as negative
    // chars they would fall below 0x20.
    const bool bad = c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos;
    out.push_back(bad ? '_' : ch);
  }
  return out;
}

// Copies `source` to `target` through a temporary sibling, keeping the source's access and
// modification times.
void copy_with_times(const fs::path& source, const fs::path& target) {
  int err = 0;
  const auto status = file_status(source, &err);
  if (!status) throw_for_errno(err, "无法读取文件: " + path_text(source) + ": " + std::strerror(err));
  if (!status->regular) throw_for_errno(EISDIR, "无法读取文件: " + path_text(source) + ": 不是文件");
  const std::string bytes = read_file_bytes(source);
  replace_file_atomically(target, [&](const fs::path& temp) {
    write_file_bytes(temp, bytes);
    // After the write, which would itself set a new modification time, and before the rename, so
    // the target never shows other times.
    copy_file_times(source, temp);
  });
}

}  // namespace

std::string stable_style_url_identity(std::string_view url) {
  UrlParts parts = split_url(url);
  if (parts.scheme != "http" && parts.scheme != "https") return trim(url);
  std::vector<std::string> kept;
  std::string_view query = parts.query;
  // One parameter per pass: "id=7&Expires=99&&x" becomes "id=7&x=". Order is kept, so reordered
  // parameters make another identity.
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string name = percent_unquote(piece.substr(0, eq), true);
      const std::string value = eq == std::string_view::npos ? "" : percent_unquote(piece.substr(eq + 1), true);
      const std::string folded = casefold(name);
      if (std::find(kVolatileQueryKeys.begin(), kVolatileQueryKeys.end(), folded) == kVolatileQueryKeys.end()) {
        // Decoded and quoted again, so different escapings of one value agree. The name keeps its
        // case; only the comparison is folded.
        kept.push_back(quote_plus(name) + "=" + quote_plus(value));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  parts.query = join(kept, "&");
  return unsplit_url(parts);
}

std::string safe_style_reference_name(std::string_view spu, std::string_view image_name, std::string_view url) {
  const std::string name = final_component(image_name);
  std::string suffix = suffix_of(name);
  // The URL is asked only when the name has no suffix at all: "photo" with a path ending in
  // "x.png" gets ".png".
  if (suffix.empty()) suffix = suffix_of(final_component(split_url(url).path));
  const std::string folded = casefold(suffix);
  if (std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), folded) == IMAGE_SUFFIXES.end()) suffix = ".jpg";
  // Cuts the name's own suffix, not the one chosen above: "v1.2" has the suffix ".2", which is no
  // image suffix, and becomes stem "v1" with ".jpg".
  std::string stem = name.substr(0, name.size() - suffix_of(name).size());
  if (stem.empty()) stem = "style";
  // Without a URL the whole image name counts, folders included, so "a/1.jpg" and "b/1.jpg" get
  // different files.
  const std::string identity_source = url.empty() ? std::string(image_name) : stable_style_url_identity(url);
  const std::string identity = sha256_hex(identity_source).substr(0, 10);
  return file_safe(spu) + "-" + file_safe(stem) + "-" + identity + suffix;
}

fs::path download_style_reference(std::string_view url, std::string_view spu, std::string_view image_name,
                                  const fs::path& target_root, double timeout_seconds) {
  const fs::path root = resolve_links(target_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(root) + ": " + ec.message());
  const fs::path target = root / path_from_text(safe_style_reference_name(spu, image_name, url));
  // An empty file does not count and is fetched again. The content of an existing one is not
  // compared with the source.
  if (const auto status = file_status(target); status && status->regular && status->size > 0) return target;

  const UrlParts parts = split_url(url);
  if (parts.scheme == "file") {
    copy_with_times(resolve_links(path_from_text(file_url_path(url, host_path_separator() == '\\'))), target);
    return target;
  }
  // A Windows path ("D:\款式图\a.jpg") splits like a URL of the one-letter scheme "d"; no URL
  // scheme has one letter, so it is a local path like one without a scheme.
  if ((parts.scheme.empty() || parts.scheme.size() == 1) && !url.empty()) {
    const fs::path local = expand_user(path_from_text(url));
    // With `ec` a failed lookup is simply false, and the text goes on to the HTTP request below.
    if (fs::is_regular_file(local, ec)) {
      copy_with_times(resolve_links(local), target);
      return target;
    }
  }

  HttpRequest request;
  request.url = std::string(url);
  request.timeout_seconds = timeout_seconds;
  request.follow_redirects = true;
  replace_file_atomically(target, [&](const fs::path& temp) {
    const HttpResponse response = http_fetch_to_file(request, temp);
    if (!response.ok()) {
      throw HttpError(std::to_string(response.status) + " Error for url: " + url_for_message(request.url));
    }
    // Refused only when both hold: 60 bytes of text/plain fail, while a large body of type
    // application/octet-stream passes.
    if (casefold(response.header("content-type")).find("image") == std::string::npos && fs::file_size(temp) < 128) {
      throw RuntimeError("钉钉款式图下载结果不是有效图片");
    }
  });
  return target;
}

}  // namespace kelmar_sorter
