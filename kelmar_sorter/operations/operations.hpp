// The steps of the road, one function each, shared by the command line and the desktop bridge.
// Each takes typed inputs and returns the result record the step defines; refusals are errors
// whose text is the operator's message. No step keeps state between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/file_ops/organize.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/settings/settings.hpp"

namespace kelmar_sorter::operations {

namespace fs = std::filesystem;

// The coordinator's full snapshot saved at `output`; returns output, rows, source_name, saved_at.
Json save_snapshot(const AppSettings& settings, const std::string& output);

// The selected styles of a snapshot file planned into numbered folders and saved at `output`.
TaskPlan plan_styles(const AppSettings& settings, const std::string& snapshot_path,
                     const std::vector<std::string>& spus, const fs::path& output);

// The two halves of planning for callers that already hold the snapshot and report between them:
// the records of the chosen styles, then their plan under `target_root` (empty: the workbook's
// default root) with `snapshot_source` recorded, saved at `output`.
std::vector<SourceRecord> select_styles(const AppSettings& settings, const Json& snapshot,
                                        const std::vector<std::string>& spus);
TaskPlan plan_records(const AppSettings& settings, const std::vector<SourceRecord>& records,
                      const std::string& target_root, const std::string& snapshot_source, const fs::path& output);

// The plan previewed against, or written into, the configured index workbook.
Json sync_index(const AppSettings& settings, const TaskPlan& plan, bool apply);

// Organize options as the settings and the caller's folders decide them; the command line and
// the desktop differ only in what they pass here.
struct OrganizeRequest {
  std::optional<fs::path> logo_root;
  bool generate_marked_images = false;
  bool allow_filename_front_match = false;
  bool skip_completed = true;
  int max_workers = 4;
  std::optional<Json> matched_front_images;
  ProgressCallback progress_callback;
  // The folder of downloaded style images; none: the settings' folder.
  std::optional<fs::path> style_reference_root;
  // What a run that fails part-way placed until then (organize_tasks' `placed_before_failure`).
  std::function<void(const Json&)> placed_before_failure;
};
OrganizeOptions organize_options(const AppSettings& settings, const OrganizeRequest& request);
Json organize(const AppSettings& settings, std::vector<FolderTask>& tasks, const fs::path& photo_root,
              const OrganizeRequest& request);

// One task's review folder validated, the record keyed by the plan's `review_dir` text. A blocked
// task (a folder conflict, or a review folder that is not its own) is not read: its record is not
// ready, says why in `errors` and has `folder_conflict` true. Otherwise the folder the text names
// (blanks around it dropped) is read; an empty category requires marked images.
Json validate_task_review_dir(const FolderTask& task, const std::string& category = "");

// Every task's review folder validated (no category: marked images always required).
// Returns {"ready": all ready, "tasks": [validation record, ...]}.
Json validate_plan(const TaskPlan& plan);

// The validation records of the tasks whose review folder does not pass.
Json not_ready_review_dirs(const std::vector<FolderTask>& tasks);

// Writeback preparation behind its gate: every review folder must pass before the table is read.
Json prepare_writeback(const AppSettings& settings, const TaskPlan& plan, const fs::path& manifest);

// The preparation alone, for callers whose own gate (the desktop's, which the operator may
// approve past) has already passed. Blocked tasks (a folder conflict, or a review folder that is
// not the task's own) never reach the manifest: their folders were never made, and the workbook
// write skips them too. Callers name the skipped tasks to the operator (task_block_reason).
Json prepare_writeback_manifest(const AppSettings& settings, const std::vector<FolderTask>& tasks,
                                const fs::path& manifest);

// The undo of the organize run recorded in `manifest`: without a confirmation a preview that
// changes nothing; with the exact sentence (UNDO_CONFIRMATION) carried out, once.
Json undo_run(const fs::path& manifest, const std::optional<std::string>& confirmation);

using kelmar_sorter::checked_review_dir;
using kelmar_sorter::task_block_reason;

// The folders a manifest file would write into the table that are no longer folders on disk (an
// undo or a hand removed them since the preparation), in manifest order.
std::vector<std::string> manifest_missing_folders(const fs::path& manifest);

// The exact confirmation sentence of a manifest file.
std::string confirmation_for(const fs::path& manifest);

// The confirmed commit of a manifest file, with read-back.
Json commit_writeback(const AppSettings& settings, const fs::path& manifest, const std::string& confirmation);

}  // namespace kelmar_sorter::operations
