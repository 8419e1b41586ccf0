// A style's front photos: from the desktop's earlier matching, from matching the catalog's style
// image against the local plain photos, or from the catalog's image file name; then copying each
// front with its marked image (found, or generated) into the review folder. Missing material
// becomes warnings; copy errors pass to the caller. Called from one organize job per task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

struct FrontResolveOptions {
  bool allow_filename_front_match = true;
  const Json* matched_front_images = nullptr;  // SPU → path text or list of path texts
  const std::vector<fs::path>* plain_candidates = nullptr;
  const ExactNameIndex* index = nullptr;
};

std::vector<fs::path> _resolve_front_sources(const FolderTask& task, const fs::path& photo_base,
                                             const std::optional<fs::path>& style_reference_root,
                                             std::vector<std::string>& warnings,
                                             const FrontResolveOptions& options = {});

// The file's digest when its size and modification time are still `seen` (those of the moment it
// was chosen); SourceChangedError otherwise; "" when it is gone (its copy then fails as usual).
std::string _digest_if_unchanged(const fs::path& path, const FileStatus& seen);

// `chosen`, when given, holds each front's size and modification time when it was chosen: a front
// that changed since (or while it is copied) is not copied, nor its marked image, and is named in
// `warnings`. With `batch`, the copies are staged there (see CopyBatch) and placed by its commit.
void _copy_front_and_marked(const std::vector<fs::path>& fronts, const fs::path& review_dir, const fs::path& photo_base,
                            const std::vector<fs::path>& logo_candidates, std::vector<CopyEntry>& copied,
                            std::vector<std::string>& warnings, const std::string& category,
                            bool generate_marked_images, const ExactNameIndex* index,
                            const std::vector<std::optional<FileStatus>>* chosen = nullptr, CopyBatch* batch = nullptr);

void _copy_plain_and_existing_marked(const fs::path& photo, const fs::path& review_dir, const fs::path& photo_base,
                                     std::vector<CopyEntry>& copied, const ExactNameIndex* index,
                                     CopyBatch* batch = nullptr);

// The task's image names and style image URLs (the lists, or the single values).
std::vector<std::string> _task_image_names(const FolderTask& task);
std::vector<std::string> _task_style_image_urls(const FolderTask& task);

}  // namespace kelmar_sorter
