// The page's static files for serve mode: a request path maps to a file inside the page folder
// only — no ".." parts, and no link that leads out of the folder. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelmar_sorter {

struct StaticFile {
  std::string content_type;
  std::string body;
};

// The file for a decoded request path ("/" is index.html), or none. While the page folder has
// no index.html, "/" answers a small placeholder page.
std::optional<StaticFile> read_static_file(const std::filesystem::path& page_folder, const std::string& request_path);

}  // namespace kelmar_sorter
