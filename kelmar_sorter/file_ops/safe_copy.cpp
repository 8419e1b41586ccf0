#include "kelmar_sorter/file_ops/safe_copy.hpp"

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {
namespace {

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(folder) + ": " + ec.message());
}

std::string compare_existing(const fs::path& source, const fs::path& destination, const std::string& proven_digest) {
  std::error_code ec;
  if (!fs::is_regular_file(destination, ec) ||
      _hash(destination) != (proven_digest.empty() ? _hash(source) : proven_digest)) {
    throw FileExistsError("目标已存在但内容不同: " + path_text(destination));
  }
  return "already_identical";
}

fs::path resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = resolve_path(expand_user(path));
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : resolved;
}

}  // namespace

Json CopyEntry::to_json() const {
  Json out = Json::object();
  out["source"] = path_text(source);
  out["target"] = path_text(target);
  out["status"] = status;
  return out;
}

Json copy_entries_json(const std::vector<CopyEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.to_json());
  return out;
}

std::string _safe_copy(const fs::path& source, const fs::path& destination, const std::string& proven_digest) {
  create_folder(destination.parent_path());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) return compare_existing(source, destination, proven_digest);

  const std::string source_digest = proven_digest.empty() ? _hash(source) : proven_digest;
  const fs::path temp = temporary_sibling(destination);
  copy_file_with_times(source, temp);
  bool placed = false;
  try {
    const std::string copy_digest = _hash_uncached(temp);
    if (copy_digest != source_digest) {
      if (!proven_digest.empty()) throw SourceChangedError("素材在选定后已改变，未复制: " + path_text(source));
      throw RuntimeError("复制后哈希不一致: " + path_text(source));
    }
    placed = rename_no_replace(temp, destination);
    if (placed) {
      // The verified digest is the destination's: undo and later runs need not read it again.
      _remember_hash(destination, copy_digest);
    }
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  if (!placed) {
    // Another writer created the name meanwhile: keep theirs, judge it like any existing file.
    fs::remove(temp, ec);
    return compare_existing(source, destination, proven_digest);
  }
  return "copied";
}

Json copy_files_to_review(const std::vector<fs::path>& files, const fs::path& review_dir) {
  const fs::path folder = resolve_links(review_dir);
  create_folder(folder);
  Json copied = Json::array();
  Json rejected = Json::array();
  for (const auto& given : files) {
    const fs::path source = resolve_links(given);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || !_is_image_name(source)) {
      rejected.push_back(path_text(source));
      continue;
    }
    const fs::path target = folder / source.filename();
    copied.push_back(CopyEntry{source, target, _safe_copy(source, target)}.to_json());
  }
  Json out = Json::object();
  out["review_dir"] = path_text(folder);
  out["copied"] = std::move(copied);
  out["rejected"] = std::move(rejected);
  return out;
}

}  // namespace kelmar_sorter
