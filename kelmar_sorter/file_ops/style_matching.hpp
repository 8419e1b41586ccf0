// The organizer's view of style image matching: download a task's catalog style image and find
// the one local photo that shows it. Thin adapter over the image matching module so that front
// resolution reads as plain steps. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelmar_sorter {

namespace fs = std::filesystem;

struct StyleFrontMatch {
  std::optional<fs::path> match;
  std::string reason;                // why there is no match (the proof's reason text)
  std::vector<fs::path> unreadable;  // candidates left out because they could not be read
};

fs::path _download_task_style_image(const std::string& url, const std::string& spu, const std::string& image_name,
                                    const fs::path& target_root);
StyleFrontMatch _match_style_front(const fs::path& reference, const std::vector<fs::path>& candidates);

}  // namespace kelmar_sorter
