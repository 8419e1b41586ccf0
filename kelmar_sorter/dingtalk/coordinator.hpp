// Reads the table snapshot from the coordinator service, whose address and token come from the
// shared `queue.env` file: the full snapshot, and a lighter one of the unfinished styles.
// A reader holds no connection; calls may come from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// KEY=VALUE lines of an env file; a missing file gives an empty map.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& path);

// Unwraps snapshot → sheet → data, each step at most once and in that order.
Json _extract_snapshot(const Json& payload);

class CoordinatorSnapshotReader {
 public:
  explicit CoordinatorSnapshotReader(const std::filesystem::path& queue_env, double timeout_seconds = 60);

  Json read() const;
  Json read_unfinished(const std::string& spu_field, const std::string& style_image_field,
                       const std::string& category_field, const std::vector<std::string>& path_field_candidates) const;

  const std::string& base_url() const { return base_url_; }
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  Json get(const std::string& url, double timeout, bool unfinished) const;

  std::string base_url_;
  std::string token_;
  double timeout_seconds_;
};

}  // namespace kelmar_sorter
