// Path rules of undo: the path form of manifest paths, duplicate keys, "within the root", and the
// two layout checks (review folder = root / task folder / review folder; a target lies directly
// in its review folder). Checks follow the host's rules; the Windows rules are pure functions
// so that they are tested on every host. Thread-safe (pure functions).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar_sorter {

// "~" expanded, absolute, "." and ".." removed lexically (links not followed).
std::filesystem::path undo_path_form(std::string_view text);

// The host's rules (exact text and "/" on POSIX; the Windows rules on Windows).
std::string host_path_key(const std::filesystem::path& path);
bool host_path_within(const std::filesystem::path& path, const std::filesystem::path& root);
bool host_path_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Review folder `review_dir` (path form) must be root / task folder / review folder; returns the
// task folder. Raises UndoManifestError otherwise.
std::filesystem::path check_task_folder(const std::filesystem::path& review_dir, const std::filesystem::path& root);

// `target` (path form) must be within the root and directly inside `review_dir`. Raises
// UndoManifestError otherwise.
void check_undo_target(const std::filesystem::path& target, const std::filesystem::path& review_dir,
                       const std::filesystem::path& root);

}  // namespace kelmar_sorter
