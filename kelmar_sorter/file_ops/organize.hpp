// The organize driver: fills the planned review folder of every task from a photo folder (fronts,
// their marked images, the category's brand label, one back per front). A sequential preparation,
// a parallel copy (one job per task, up to 8 threads) and a sequential choice of backs. Folders
// are exactly those planned; nothing is renamed, merged or overwritten. Progress events reach the
// callback on the calling thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/progress.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

class ReverseImageClassifier;

extern const char* const SKIPPED_COMPLETE_WARNING;
extern const char* const LOGO_BACKUP_FOLDER;

struct OrganizeOptions {
  std::optional<fs::path> logo_root;
  std::optional<fs::path> style_reference_root;
  ReverseImageClassifier* reverse_classifier = nullptr;
  bool generate_marked_images = true;
  bool allow_filename_front_match = true;
  bool skip_completed = true;
  int max_workers = 4;
  std::optional<Json> matched_front_images;  // SPU → path text or list of path texts
  ProgressCallback progress_callback;
  // Told, when a copy error ends the call, what the run placed until then (the result's form),
  // so the caller can record those copies for an undo before the error reaches it.
  std::function<void(const Json&)> placed_before_failure;
};

// Returns {"tasks": [task report, ...]} in plan order. Tasks whose conflict check predates the
// plan file get it here, in place. A copy error ends the call (files copied until then stay and
// are reported to `placed_before_failure`).
Json organize_tasks(std::vector<FolderTask>& tasks, const fs::path& photo_root, const OrganizeOptions& options = {});

// Moves brand label files of another code than `expected_code` into "_旧品牌标备份".
void _backup_mismatched_logos(const fs::path& review_dir, const std::string& expected_code,
                              std::vector<std::string>& warnings);

}  // namespace kelmar_sorter
