// Feeds arbitrary bytes as a saved plan file: the loader, the check every writer makes before it
// takes a task's review folder, and the folder conflict check. A review folder the check accepts
// must lie inside the task's output root, and a loaded plan must save and load back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar_sorter;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& dir = kelmar_fuzz::scratch_dir("fuzz-plan-file");
  const auto path = dir / "plan.json";
  kelmar_fuzz::write_scratch(path, kelmar_fuzz::with_root(std::string(bytes), path_text(dir)));
  TaskPlan plan;
  try {
    plan = TaskPlan::load(path);
  } catch (const Error&) {
    return 0;
  }
  if (TaskPlan::from_json(plan.to_json()) != plan) __builtin_trap();

  for (const auto& task : plan.tasks) {
    try {
      (void)task.sequence_number();
      (void)task.index_row_number();
    } catch (const Error&) {
    }
    if (!review_dir_problem(task).empty()) continue;
    const std::filesystem::path review = checked_review_dir(task);
    std::filesystem::path root = expand_user(path_from_text(trim(json_as_text(task.target_root)))).lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    // Accepted: {root}/{folder name}/{review folder}, strictly below the root.
    if (!host_path_equal(review.parent_path().parent_path(), root)) __builtin_trap();
    if (path_text(review.parent_path().filename()) != task.folder_name_text()) __builtin_trap();
  }
  // Listing output roots is confined to the scratch folder: the fuzzer must not walk the disk.
  bool local = true;
  for (const auto& task : plan.tasks) {
    const std::string root = json_as_text(task.target_root);
    local = local && root.starts_with(path_text(dir)) && root.find("..") == std::string::npos;
  }
  if (local) {
    try {
      (void)detect_output_folder_conflicts(plan.tasks);
    } catch (const Error&) {
    }
  }
  return 0;
}
