/*
 * Turns a request path into the bytes of a page file and a content type. The request text is first
 * checked as text, then joined to the page folder and resolved through links, and the resolved
 * path must still lie under the resolved folder before it is read. A refusal and a missing or
 * unreadable file give the same empty result. No state is kept between calls, so files are read
 * afresh on each request.
 */
#include "kelmar_sorter/webui/serve/static_files.hpp"

#include <map>
#include <system_error>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

namespace {

const char* const PLACEHOLDER_PAGE =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Kelmar</title></head>"
    "<body><p>Kelmar 桥接服务已启动；操作页面尚未安装。</p></body></html>";

std::string content_type_of(const fs::path& file) {
  static const std::map<std::string, std::string> types{{".html", "text/html; charset=utf-8"},
                                                        {".js", "text/javascript; charset=utf-8"},
                                                        {".mjs", "text/javascript; charset=utf-8"},
                                                        {".css", "text/css; charset=utf-8"},
                                                        {".json", "application/json; charset=utf-8"},
                                                        {".svg", "image/svg+xml"},
                                                        {".png", "image/png"},
                                                        {".jpg", "image/jpeg"},
                                                        {".jpeg", "image/jpeg"},
                                                        {".ico", "image/x-icon"},
                                                        {".woff2", "font/woff2"},
                                                        {".txt", "text/plain; charset=utf-8"}};
  // The extension is lowered first, so "PHOTO.JPG" finds ".jpg"; an unlisted or missing extension
  // is served as plain bytes.
  const auto found = types.find(to_lower(path_text(file.extension())));
  return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace

std::optional<StaticFile> read_static_file(const fs::path& page_folder, const std::string& request_path) {
  // Leading slashes must go: joining root with an absolute path such as "/etc/x" would drop root
  // and yield "/etc/x".
  std::string relative = request_path;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  if (relative.empty()) relative = "index.html";
  if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) return std::nullopt;
  // The request's text is UTF-8; a path made straight from a std::string reads it in the Windows
  // code page.
  const fs::path relative_path = path_from_text(relative);
  for (const auto& part : relative_path) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  std::error_code ec;
  // The root is resolved too, otherwise a page folder that is itself reached through a link would
  // never match the resolved file.
  const fs::path root = fs::canonical(page_folder, ec);
  const fs::path wanted = root / relative_path;
  if (!ec) {
    // Links are followed only while they stay inside the page folder.
    // (Compared as paths: the host's separator and, on Windows, its drive and share forms.)
    const fs::path real = fs::canonical(wanted, ec);
    // With root /srv/page, /srv/page/js/a.js becomes "js/a.js" and passes, while /srv/other/a.js
    // becomes "../other/a.js" and is refused. Paths without a common root give an empty result.
    const fs::path inside = ec ? fs::path() : real.lexically_relative(root);
    if (!ec && !inside.empty() && *inside.begin() != ".." && inside != "." && fs::is_regular_file(real, ec)) {
      try {
        return StaticFile{content_type_of(real), read_file_bytes(real)};
      } catch (const std::exception&) {
        // The file may vanish or be unreadable after the check; that counts as not found.
        return std::nullopt;
      }
    }
  }
  if (relative == "index.html" && !fs::exists(page_folder / "index.html", ec))
    return StaticFile{"text/html; charset=utf-8", PLACEHOLDER_PAGE};
  return std::nullopt;
}

}  // namespace kelmar_sorter
