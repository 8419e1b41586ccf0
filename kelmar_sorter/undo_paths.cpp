/*
 * Compares paths by key and checks that they sit where undo expects them. The Windows rules are
 * plain text work: windows_path_key normalises, split_key cuts the key into parts and
 * windows_path_within compares them. The layout checks use the host's rules instead and throw
 * UndoManifestError.
 */
#include "kelmar_sorter/undo_paths.hpp"

#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/undo.hpp"

namespace kelmar_sorter {
namespace {

// Splits at backslashes alone, so slashes must already be converted, as windows_path_key does.
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : key) {
    if (c == '\\') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  // Empty parts come from doubled separators and a trailing one; the leading empty part of
  // "\\server\share" or "\dir" stays so that rooted and relative texts never compare equal.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() && i != 0) continue;
    kept.push_back(parts[i]);
  }
  return kept;
}

}  // namespace

fs::path undo_path_form(std::string_view text) { return resolve_path(expand_user(path_from_text(text))); }

// "C:/Out/" becomes "c:\out". Trailing separators go, except in "c:\", since "c:" alone means the
// drive's current folder, and in a lone "\".
std::string windows_path_key(std::string_view text) {
  std::string key = to_lower(text);
  for (auto& c : key) {
    if (c == '/') c = '\\';
  }
  while (key.size() > 1 && key.back() == '\\' && !(key.size() == 3 && key[1] == ':')) key.pop_back();
  return key;
}

bool windows_path_within(std::string_view path, std::string_view root) {
  const auto path_parts = split_key(windows_path_key(path));
  const auto root_parts = split_key(windows_path_key(root));
  // The path needs more parts than the root, so the root is not within itself.
  if (path_parts.size() <= root_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (path_parts[i] != root_parts[i]) return false;
  }
  return true;
}


bool host_path_equal(const fs::path& a, const fs::path& b) { return host_path_key(a) == host_path_key(b); }

fs::path check_task_folder(const fs::path& review_dir, const fs::path& root) {
  if (!host_path_within(review_dir, root)) {
    throw UndoManifestError("送审图目录不在本次输出目录内: " + path_text(review_dir));
  }
  const fs::path task_dir = review_dir.parent_path();
  // The first test matters for root "/", which is its own parent: /r would pass the second one.
  if (host_path_equal(task_dir, root) || !host_path_equal(task_dir.parent_path(), root)) {
    throw UndoManifestError("任务目录层级不安全: " + path_text(review_dir));
  }
  return task_dir;
}

void check_undo_target(const fs::path& target, const fs::path& review_dir, const fs::path& root) {
  if (!host_path_within(target, root)) {
    throw UndoManifestError("撤销目标不在本次输出目录内: " + path_text(target));
  }
  // A target in a subfolder of the review folder is refused too.
  if (!host_path_equal(target.parent_path(), review_dir)) {
    throw UndoManifestError("撤销目标不在对应送审图目录内: " + path_text(target));
  }
}

}  // namespace kelmar_sorter
