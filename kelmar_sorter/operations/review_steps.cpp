// Filling and checking review folders.
#include "kelmar_sorter/file_ops/validation.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/undo/undo.hpp"

namespace kelmar_sorter::operations {

// Copies the request field by field. Only the style reference root has a fallback: a request
// without one gets the style_download_root of the settings.
OrganizeOptions organize_options(const AppSettings& settings, const OrganizeRequest& request) {
  OrganizeOptions options;
  options.logo_root = request.logo_root;
  options.style_reference_root = request.style_reference_root.value_or(settings.style_download_root);
  options.generate_marked_images = request.generate_marked_images;
  options.allow_filename_front_match = request.allow_filename_front_match;
  options.skip_completed = request.skip_completed;
  options.max_workers = request.max_workers;
  options.matched_front_images = request.matched_front_images;
  options.progress_callback = request.progress_callback;
  options.placed_before_failure = request.placed_before_failure;
  return options;
}

Json organize(const AppSettings& settings, std::vector<FolderTask>& tasks, const fs::path& photo_root,
              const OrganizeRequest& request) {
  return organize_tasks(tasks, photo_root, organize_options(settings, request));
}

namespace {

// What a blocked task's folder would have shown: nothing, and the reason it was never made.
Json blocked_validation(const FolderTask& task, const std::string& reason) {
  // The ready flag is false, so one blocked task makes validate_plan report the whole plan as not
  // ready and appears in not_ready_review_dirs.
  return Json{{"path", task.review_dir_text()},
              {"ready", false},
              {"errors", Json::array({reason})},
              {"files", Json::array()},
              {"fronts", Json::array()},
              {"marked", Json::array()},
              {"reverse_candidates", Json::array()},
              {"logos", Json::array()},
              {"folder_conflict", true}};
}

}  // namespace

Json validate_task_review_dir(const FolderTask& task, const std::string& category) {
  // A blocked task is answered before checked_review_dir runs, so no folder is looked at on its
  // behalf.
  if (const std::string reason = task_block_reason(task); !reason.empty()) return blocked_validation(task, reason);
  // The folder the text names, blanks around it dropped, as organize fills it; the record keeps
  // the plan's own text, by which callers find their task again.
  Json result = validate_review_dir(checked_review_dir(task), category);
  result["path"] = task.review_dir_text();
  return result;
}

Json validate_plan(const TaskPlan& plan) {
  bool ready = true;
  Json results = Json::array();
  for (const auto& task : plan.tasks) {
    // The call stands before the && below, so a failed task does not stop the later ones from
    // being validated. The tasks array holds one result per task in plan order, and a plan without
    // tasks counts as ready.
    Json result = validate_task_review_dir(task);
    ready = ready && result.at("ready").get<bool>();
    results.push_back(std::move(result));
  }
  Json out = Json::object();
  out["ready"] = ready;
  out["tasks"] = std::move(results);
  return out;
}

// Keeps the full validation record of each failing task, in task order. An empty array means that
// nothing stands in the way, which is the test prepare_writeback makes.
Json not_ready_review_dirs(const std::vector<FolderTask>& tasks) {
  Json not_ready = Json::array();
  for (const auto& task : tasks) {
    Json result = validate_task_review_dir(task);
    if (!result.at("ready").get<bool>()) not_ready.push_back(std::move(result));
  }
  return not_ready;
}

Json undo_run(const fs::path& manifest, const std::optional<std::string>& confirmation) {
  // The record is looked for first, so a missing one is reported whatever was typed as
  // confirmation.
  if (!fs::exists(manifest)) throw FileNotFoundError("没有可撤销的整理记录：" + path_text(manifest));
  // Only an absent confirmation passes true as the second argument. An empty string counts as
  // given and goes on to the comparison below, where blanks around the sentence are forgiven but
  // any other difference throws before execute_undo is reached.
  if (!confirmation) return execute_undo(manifest, true);
  if (trim(*confirmation) != UNDO_CONFIRMATION)
    throw InvalidValueError(std::string("请输入完整确认语句：") + UNDO_CONFIRMATION);
  return execute_undo(manifest, false);
}

}  // namespace kelmar_sorter::operations
