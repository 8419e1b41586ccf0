/*
 * Sorts the image files below a folder into plain photos, marked variants and label images by
 * their case-folded names, without opening an image. The name catalog takes its files from
 * `_walk_files` or from a list the caller already has. The scan makes its own walk through
 * `walk_checked`, because it has to report the error that ended a walk, and puts its counts and
 * paths in one JSON record. Both use the same two name tests, so they agree on which names are
 * plain photos.
 */
#include "kelmar_sorter/pipeline/local_materials.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace fs = std::filesystem;
namespace {

bool has_image_suffix(const fs::path& path) {
  const std::string suffix = casefold(_name_suffix(path_text(path.filename())));
  return std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix) != IMAGE_SUFFIXES.end();
}

std::string folded_stem(const fs::path& path) {
  return casefold(_name_stem(path_text(path.filename())));
}

// Every regular file below root in walk order; the first error that stops the walk is returned.
std::optional<std::string> walk_checked(const fs::path& root,
                                        const std::function<void(const fs::directory_entry&)>& visit) {
  // A failed increment leaves the iterator at the end, so the loop can stop as if it had finished;
  // only the test of `ec` after the loop tells the two apart.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return ec.message() + ": " + path_text(root);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so a file whose type cannot be read is skipped and does not end the
    // walk.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) visit(*it);
  }
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

bool _is_marked_or_logo(const fs::path& path) {
  const std::string stem = folded_stem(path);
  if (starts_with(stem, "trvo")) return true;
  for (const auto& mark : MARK_SUFFIXES) {
    if (ends_with(stem, mark)) return true;
  }
  // Catches stems with more text after the mark: "a.jpg-p2" does not end with "-p" but contains
  // ".jpg-p".
  return stem.find(".jpg-p") != std::string::npos;
}

std::unordered_set<std::string> _local_photo_name_catalog(const fs::path& photo_root) {
  std::error_code ec;
  if (photo_root.empty() || !fs::is_directory(photo_root, ec)) return {};
  return _local_photo_name_catalog(_walk_files(photo_root));
}

std::unordered_set<std::string> _local_photo_name_catalog(const std::vector<fs::path>& walked) {
  std::unordered_set<std::string> names;
  for (const auto& path : walked) {
    // The suffix stays in the name, the subfolder does not: "a/X.JPG" and "b/x.jpg" give the
    // single name "x.jpg".
    if (has_image_suffix(path) && !_is_marked_or_logo(path)) names.insert(casefold(path_text(path.filename())));
  }
  return names;
}

Json _scan_local_materials(const std::string& photo_root) {
  const std::string trimmed = trim(photo_root);
  // Every field is set before the first return, so an early return still hands back a complete
  // record, with `ready` false and zero counts.
  Json record = Json::object();
  record["ready"] = false;
  record["path"] = trimmed.empty() ? "" : pure_path_text(trimmed);
  record["total_images"] = 0;
  record["candidate_images"] = 0;
  record["marked_images"] = 0;
  record["logo_like_images"] = 0;
  record["other_images"] = 0;
  record["image_paths"] = Json::array();
  record["message"] = "还没有选择商品图片目录";
  if (trimmed.empty()) return record;

  const fs::path root = path_from_text(trimmed);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    record["message"] = "商品图片目录不存在或不可访问";
    return record;
  }
  // Files below the resolved root are resolved by appending their relative part; only links
  // need the slower resolution of their own.
  fs::path resolved_root = fs::weakly_canonical(resolve_path(root), ec);
  if (ec) resolved_root = resolve_path(root);
  int total = 0, marked = 0, logo = 0;
  Json paths = Json::array();
  const auto error = walk_checked(root, [&](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    if (!has_image_suffix(path)) return;
    ++total;
    std::error_code link_ec;
    // With a root "/a" that resolves to "/b", "/a/x/1.jpg" becomes "/b/x/1.jpg" without asking the
    // disk again.
    fs::path resolved = resolved_root / path.lexically_relative(root);
    if (entry.is_symlink(link_ec)) {
      fs::path target = fs::weakly_canonical(path, link_ec);
      if (!link_ec) resolved = std::move(target);
    }
    paths.push_back(path_text(resolved));
    // Labels must be tested first: `_is_marked_or_logo` is true for them too and would count them
    // as marked.
    if (starts_with(folded_stem(path), "trvo")) {
      ++logo;
    } else if (_is_marked_or_logo(path)) {
      ++marked;
    }
  });
  // What was counted before the error is dropped; the record keeps its zeros and `ready` false.
  if (error) {
    record["message"] = "商品图片目录扫描失败：" + *error;
    return record;
  }
  // Each image adds to at most one of `marked` and `logo`: 10 images with 3 marked and 1 logo
  // leave 6 candidates and 0 others.
  const int candidates = std::max(0, total - marked - logo);
  record["ready"] = candidates > 0;
  record["total_images"] = total;
  record["candidate_images"] = candidates;
  record["marked_images"] = marked;
  record["logo_like_images"] = logo;
  record["other_images"] = std::max(0, total - candidates - marked - logo);
  // Lists every image found, marked and logo ones included, not just the candidates.
  record["image_paths"] = std::move(paths);
  record["message"] = candidates > 0 ? "已扫描本地素材 " + std::to_string(total) + " 张，可匹配原图 " +
                                           std::to_string(candidates) + " 张"
                                     : "已扫描本地素材 " + std::to_string(total) + " 张，但没有可匹配原图";
  return record;
}

}  // namespace kelmar_sorter
