/*
 * Names generated marked images and keeps a JSON list of them, with digests, in the review folder.
 * Recording a file rewrites the list with the file's current digest; a later cleanup compares that
 * digest with the file on disk to tell an untouched file from an edited one. Both go through the
 * same load and save functions, and loading accepts whatever it finds, so each reader checks the
 * shape of the entries itself.
 */
#include "kelmar_sorter/file_ops/marked_images.hpp"

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

const char* const GENERATED_MANIFEST = ".kelmar-generated.json";

// For example A.JPG becomes A-p.JPG, and a name without a suffix just gets -p at the end.
std::string marked_name_for(const fs::path& front) {
  const std::string name = path_text(front.filename());
  return _name_stem(name) + "-p" + _name_suffix(name);
}

Json _load_generated_manifest(const fs::path& review_dir) {
  Json empty = Json::object();
  empty["schema_version"] = 1;
  empty["generated"] = Json::array();
  try {
    const Json loaded = parse_json_text(read_file_bytes(review_dir / GENERATED_MANIFEST), GENERATED_MANIFEST);
    // An object is returned as it is, possibly without the "generated" key, so callers must test
    // for it. Valid JSON of another kind counts as empty.
    if (loaded.is_object()) return loaded;
  } catch (const std::exception&) {
    // A damaged manifest counts as empty.
  }
  return empty;
}

void _save_generated_manifest(const fs::path& review_dir, const Json& entries) {
  const fs::path path = review_dir / GENERATED_MANIFEST;
  if (entries.empty()) {
    std::error_code ec;
    // Removing a file that is not there is no error, so an empty list may be saved repeatedly.
    fs::remove(path, ec);
    if (ec) throw_for_errno(ec.value(), "无法删除文件: " + path_text(path) + ": " + ec.message());
    return;
  }
  Json manifest = Json::object();
  manifest["schema_version"] = 1;
  manifest["generated"] = entries;
  write_json_file(path, manifest);
}

// Call it only once the image is complete, because the digest taken here is what cleanup later
// compares.
void _remember_generated_marked(const fs::path& review_dir, const fs::path& generated) {
  const Json manifest = _load_generated_manifest(review_dir);
  const std::string name = path_text(generated.filename());
  Json entries = Json::array();
  const Json* listed = manifest.contains("generated") ? &manifest.at("generated") : nullptr;
  if (listed && listed->is_array()) {
    for (const auto& entry : *listed) {
      if (!entry.is_object()) continue;
      // Drops the older entry of the same name, leaving one entry per file with the newest digest.
      if (entry.contains("name") && json_as_text(entry.at("name")) == name) continue;
      entries.push_back(entry);
    }
  }
  Json entry = Json::object();
  entry["name"] = name;
  entry["sha256"] = _hash(generated);
  entries.push_back(std::move(entry));
  _save_generated_manifest(review_dir, entries);
}

// Each listed file is deleted, kept or forgotten, and the manifest is then rewritten with the kept
// ones alone.
void _cleanup_generated_marked(const fs::path& review_dir, std::vector<std::string>& warnings) {
  const Json manifest = _load_generated_manifest(review_dir);
  Json listed = manifest.contains("generated") ? manifest.at("generated") : Json::array();
  if (!json_truthy(listed)) listed = Json::array();
  // A list of the wrong type ends the cleanup with the manifest left as it is, whereas a null or
  // empty value goes on and removes the manifest.
  if (!listed.is_array()) return;
  Json kept = Json::array();
  for (const auto& entry : listed) {
    if (!entry.is_object()) continue;
    const std::string name = entry.contains("name") ? json_as_text(entry.at("name")) : "";
    const std::string expected = entry.contains("sha256") ? json_as_text(entry.at("sha256")) : "";
    // Only a bare file name is accepted, since a separator or ".." could point the deletion
    // outside the review folder. Other entries are forgotten.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      continue;
    }
    const fs::path target = review_dir / path_from_text(name);
    std::error_code ec;
    // A file that has since vanished drops out of the manifest without a warning.
    if (!fs::exists(fs::symlink_status(target, ec))) continue;
    // The type is tested before hashing and without following links, so a link put in the file's
    // place is kept. An entry with no digest is kept as well.
    if (!expected.empty() && fs::is_regular_file(fs::symlink_status(target, ec)) && _hash(target) == expected) {
      if (!fs::remove(target, ec) || ec) {
        throw_for_errno(ec ? ec.value() : ENOENT, "无法删除文件: " + path_text(target));
      }
      warnings.push_back("已清理上次自动生成的贴标图: " + name);
      continue;
    }
    Json keep = Json::object();
    keep["name"] = name;
    // The old digest is stored again, not the edited file's, so the next cleanup still sees the
    // file as changed.
    keep["sha256"] = expected;
    kept.push_back(std::move(keep));
    warnings.push_back("保留疑似人工修改过的贴标图: " + name);
  }
  // Reached only if no deletion failed. After an exception the old manifest remains, and names
  // already deleted are dropped by the next run.
  _save_generated_manifest(review_dir, kept);
}

}  // namespace kelmar_sorter
