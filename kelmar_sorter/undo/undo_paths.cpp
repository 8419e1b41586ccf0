/*
 * Checks the folder layout by way of host_path_key and host_path_within, so the comparison rules
 * are those of the host; a path in the wrong place throws UndoManifestError.
 */
#include "kelmar_sorter/undo/undo_paths.hpp"

#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"
#include "kelmar_sorter/undo/undo.hpp"

namespace kelmar_sorter {
fs::path undo_path_form(std::string_view text) {
  return resolve_path(expand_user(path_from_text(text)));
}

bool host_path_equal(const fs::path& a, const fs::path& b) {
  return host_path_key(a) == host_path_key(b);
}

fs::path check_task_folder(const fs::path& review_dir, const fs::path& root) {
  if (!host_path_within(review_dir, root)) {
    throw UndoManifestError("送审图目录不在本次输出目录内: " + path_text(review_dir));
  }
  const fs::path task_dir = review_dir.parent_path();
  // With root /out, /out/t/r passes: its parent is not the root, its grandparent is. /out/r fails
  // the first test, /out/t/x/r the second.
  if (host_path_equal(task_dir, root) || !host_path_equal(task_dir.parent_path(), root)) {
    throw UndoManifestError("任务目录层级不安全: " + path_text(review_dir));
  }
  return task_dir;
}

void check_undo_target(const fs::path& target, const fs::path& review_dir, const fs::path& root) {
  if (!host_path_within(target, root)) {
    throw UndoManifestError("撤销目标不在本次输出目录内: " + path_text(target));
  }
  if (!host_path_equal(target.parent_path(), review_dir)) {
    throw UndoManifestError("撤销目标不在对应送审图目录内: " + path_text(target));
  }
}

}  // namespace kelmar_sorter
