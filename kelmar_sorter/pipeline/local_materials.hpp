// The chosen local photo folder as the desktop sees it: which files are plain photos and which
// are logo-marked variants or brand-label images, the plain image names automatic matching
// accepts, and the scan summary shown after a folder is chosen. Every call walks the folder
// anew and keeps only names and path texts; nothing is cached. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

#include "kelmar_sorter/file_ops/material_files.hpp"  // _marked_name_variants: one list for both
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// Brand label (stem begins with "trvo") or logo-marked variant (stem ends with "-p", "_p",
// " p" or contains ".jpg-p"), by the case-folded stem alone.
bool _is_marked_or_logo(const std::filesystem::path& path);

// Case-folded names of the image files below `photo_root` (any depth) that are neither marked
// nor logo images; empty when the root is not a folder.
std::unordered_set<std::string> _local_photo_name_catalog(const std::filesystem::path& photo_root);
// The same from the files of a walk already made (_walk_files).
std::unordered_set<std::string> _local_photo_name_catalog(const std::vector<std::filesystem::path>& walked);

// The scan record: ready, path, total_images, candidate_images, marked_images,
// logo_like_images, other_images, image_paths, message. Never raises: a missing folder or a
// failed walk becomes the message. Unreadable subfolders are passed over, as every photo walk does.
Json _scan_local_materials(const std::string& photo_root);

}  // namespace kelmar_sorter
