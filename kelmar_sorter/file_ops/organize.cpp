#include "kelmar_sorter/file_ops/organize.hpp"

#include <ctime>
#include <unordered_set>

#include "kelmar_sorter/file_ops/backs.hpp"
#include "kelmar_sorter/file_ops/branding.hpp"
#include "kelmar_sorter/file_ops/fronts.hpp"
#include "kelmar_sorter/file_ops/marked_images.hpp"
#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/file_ops/safe_copy.hpp"
#include "kelmar_sorter/file_ops/validation.hpp"
#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/local_time.hpp"
#include "kelmar_sorter/support/worker_pool.hpp"

namespace kelmar_sorter {

const char* const SKIPPED_COMPLETE_WARNING = "已跳过：送审图已存在且校验齐全";
const char* const LOGO_BACKUP_FOLDER = "_旧品牌标备份";

namespace {

struct PreparedTask {
  std::size_t position = 0;  // in the plan
  FolderTask* task = nullptr;
  fs::path review_dir;
  std::vector<CopyEntry> copied;
  std::vector<std::string> warnings;
  std::vector<fs::path> fronts;
  std::vector<std::optional<FileStatus>> front_status;  // when the fronts were chosen
  std::optional<fs::path> logo;
  std::vector<fs::path> backs;  // chosen without a model, in the order of the fronts; copied after
};

Json task_report(const FolderTask& task, const std::vector<CopyEntry>& copied, const std::vector<std::string>& warnings,
                 const std::string& logo_source, std::size_t front_count, bool auto_branding, bool skipped) {
  Json report = Json::object();
  report["spu"] = task.spu_text();
  report["review_dir"] = task.review_dir_text();
  report["copied"] = copy_entries_json(copied);
  report["warnings"] = Json(warnings);
  report["logo_source"] = logo_source;
  report["front_count"] = front_count;
  report["auto_branding_enabled"] = auto_branding;
  report["skipped"] = skipped;
  return report;
}

std::string local_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_now());
  const std::tm parts = local_time_parts(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return text;
}

std::vector<fs::path> logo_files_below(const fs::path& root) {
  std::vector<fs::path> logos;
  for (const auto& path : _walk_files(root)) {
    if (_is_logo_file(path)) logos.push_back(path);
  }
  return logos;
}

}  // namespace

void _backup_mismatched_logos(const fs::path& review_dir, const std::string& expected_code,
                              std::vector<std::string>& warnings) {
  if (expected_code.empty()) return;
  std::vector<fs::path> movable;
  std::error_code ec;
  fs::directory_iterator it(review_dir, ec);
  if (ec) throw_for_errno(ec.value(), "无法读取文件夹: " + path_text(review_dir) + ": " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw_for_errno(ec.value(), "无法读取文件夹: " + path_text(review_dir) + ": " + ec.message());
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !_is_logo_file(it->path())) continue;
    if (_logo_code_from_name(path_text(it->path().filename())) == expected_code) continue;
    movable.push_back(it->path());
  }
  for (const auto& path : movable) {
    const fs::path backup = review_dir / LOGO_BACKUP_FOLDER;
    create_folders(backup);
    const std::string name = path_text(path.filename());
    bool moved = rename_no_replace(path, backup / name);
    const std::string stamped = _name_stem(name) + "-" + local_stamp();
    for (int attempt = 1; !moved; ++attempt) {
      // Same name moved aside within one second: a counter keeps both.
      const std::string suffix = attempt == 1 ? "" : "-" + std::to_string(attempt);
      moved = rename_no_replace(path, backup / (stamped + suffix + _name_suffix(name)));
    }
    warnings.push_back("已备份不匹配的旧品牌标: " + name);
  }
}

Json organize_tasks(std::vector<FolderTask>& tasks, const fs::path& photo_root, const OrganizeOptions& options) {
  const fs::path photo_base = resolve_links(photo_root);
  const std::size_t total = tasks.size();
  auto emit = [&](const std::string& stage, std::size_t index, const std::string& spu, const std::string& folder) {
    if (options.progress_callback) options.progress_callback(progress_event(stage, index, total, spu, folder));
  };

  std::vector<FolderTask> unchecked;
  for (const auto& task : tasks) {
    if (!json_truthy(task.folder_conflict_checked)) unchecked.push_back(task);
  }
  if (!unchecked.empty()) {
    const auto conflicts = detect_output_folder_conflicts(unchecked);
    for (auto& task : tasks) {
      if (json_truthy(task.folder_conflict_checked)) continue;
      const auto it = conflicts.find(_normalize_spu(task.spu));
      task.folder_conflict = it == conflicts.end() ? "" : it->second;
      task.folder_conflict_checked = true;
    }
  }

  Json result = Json::object();
  result["tasks"] = Json::array();
  if (tasks.empty()) return result;

  emit("扫描素材索引", 0, "", "");
  const std::vector<fs::path> ordered_images = _ordered_image_files(photo_base);
  const ExactNameIndex index = _build_exact_name_index(ordered_images);
  std::vector<fs::path> ordered_plain;
  for (const auto& path : ordered_images) {
    if (_is_plain_image(path)) ordered_plain.push_back(path);
  }
  const PlainImagesByFolder plain_by_folder = _group_by_folder(ordered_plain);
  const std::vector<fs::path> plain_candidates = ordered_plain;
  std::vector<fs::path> logo_candidates;
  if (options.logo_root) {
    logo_candidates = logo_files_below(resolve_links(*options.logo_root));
  } else {
    for (const auto& path : ordered_images) {
      if (_is_logo_file(path)) logo_candidates.push_back(path);
    }
  }
  const bool auto_branding = options.generate_marked_images;
  const Json* matched = options.matched_front_images ? &*options.matched_front_images : nullptr;

  std::vector<Json> reports(total);
  std::vector<PreparedTask> prepared;
  for (std::size_t i = 0; i < total; ++i) {
    FolderTask& task = tasks[i];
    emit("准备", i + 1, task.spu_text(), task.folder_name_text());
    std::string conflict = json_as_text(task.folder_conflict);
    // A hand-edited or damaged plan may name any folder; only the task's own is written.
    if (conflict.empty()) conflict = review_dir_problem(task);
    if (!conflict.empty()) {
      reports[i] = task_report(task, {}, {conflict}, "", 0, auto_branding, true);
      reports[i]["blocked"] = true;
      continue;
    }
    const fs::path review_dir = checked_review_dir(task);
    // A folder made just now holds nothing to clear, validate or back up.
    const bool fresh = create_folders(review_dir);
    // Copies and marked images that a killed run left half-written go before this run writes.
    if (!fresh) remove_stale_temporaries(review_dir);
    const std::string category = json_as_text(task.category);
    if (options.skip_completed && !fresh) {
      const Json validation = validate_review_dir(review_dir, category);
      if (validation.at("ready").get<bool>()) {
        reports[i] =
            task_report(task, {}, {SKIPPED_COMPLETE_WARNING}, "", validation.at("fronts").size(), auto_branding, true);
        continue;
      }
    }
    PreparedTask state;
    state.position = i;
    state.task = &task;
    state.review_dir = review_dir;
    if (!fresh) _cleanup_generated_marked(review_dir, state.warnings);
    FrontResolveOptions front_options;
    front_options.allow_filename_front_match = options.allow_filename_front_match;
    front_options.matched_front_images = matched;
    front_options.plain_candidates = &plain_candidates;
    front_options.index = &index;
    state.fronts =
        _resolve_front_sources(task, photo_base, options.style_reference_root, state.warnings, front_options);
    // What was chosen is what gets copied: a front that changes before its copy is refused.
    for (const auto& front : state.fronts) state.front_status.push_back(file_status(front));
    const auto [detected_code, detected_reason] =
        _infer_logo_from_marked_pairs(state.fronts, photo_base, state.warnings, &index);
    LogoChoice choice = _choose_logo(logo_candidates, category, detected_code, detected_reason);
    if (choice.file && !fresh) {
      _backup_mismatched_logos(review_dir, _logo_code_from_name(path_text(choice.file->filename())), state.warnings);
    }
    if (!choice.warning.empty()) state.warnings.push_back(choice.warning);
    state.logo = choice.file;
    prepared.push_back(std::move(state));
  }

  // What the run placed so far, in the result's form: told to the caller when a copy error ends
  // the run, after the staged copies were committed, so that they can be undone too.
  const auto report_placed = [&] {
    if (!options.placed_before_failure) return;
    Json placed = Json::object();
    placed["tasks"] = Json::array();
    for (const auto& state : prepared) {
      placed["tasks"].push_back(task_report(*state.task, state.copied, state.warnings,
                                            state.logo ? path_text(*state.logo) : "", state.fronts.size(),
                                            auto_branding, false));
    }
    options.placed_before_failure(placed);
  };
  // Copies wait on the disk: a few more workers than cores, within the caller's and the fixed cap.
  const std::size_t workers = io_pool_size(
      std::min(static_cast<std::size_t>(std::max(options.max_workers, 0)), std::size_t{8}), prepared.size());
  std::size_t finished_jobs = 0;
  // Copies reach the disk in one flush when their phase ends: one per file would cost a journal
  // commit per file. What was copied before a failure is placed all the same.
  CopyBatch copies;
  try {
    run_every_job(
        workers, prepared.size(),
        [&](std::size_t j) {
          PreparedTask& state = prepared[j];
          _copy_front_and_marked(state.fronts, state.review_dir, photo_base, logo_candidates, state.copied,
                                 state.warnings, json_as_text(state.task->category), options.generate_marked_images,
                                 &index, &state.front_status, &copies);
          if (state.logo)
            _copy_to_review(*state.logo, state.review_dir / state.logo->filename(), state.copied, &copies);
        },
        [&](std::size_t j) {
          emit("复制正面/P图/品牌标", ++finished_jobs, prepared[j].task->spu_text(),
               prepared[j].task->folder_name_text());
        });
  } catch (...) {
    copies.commit_keeping_error();
    report_placed();
    throw;
  }
  // Backs are chosen one task after another (no photo may become the back of two fronts). Without
  // a model the choice is quick, and the chosen backs are then copied in parallel like the fronts,
  // into the same batch: one flush for every copy of the run. A model's choices are slow, so the
  // fronts are placed first and each back is copied as it is chosen.
  const bool model_decides = options.reverse_classifier != nullptr;
  if (model_decides) copies.commit();
  CopyBatch model_backs;
  CopyBatch& backs = model_decides ? model_backs : copies;

  std::vector<fs::path> all_fronts;
  std::unordered_set<std::string> seen_fronts;
  for (const auto& state : prepared) {
    for (const auto& front : state.fronts) {
      if (seen_fronts.insert(_path_identity(front)).second) all_fronts.push_back(front);
    }
  }
  const auto exclusions = _reverse_run_exclusions(all_fronts, logo_candidates, photo_base, &index);
  const FrontsByFolder fronts_by_folder = _fronts_by_folder(all_fronts);
  std::unordered_set<std::string> selected_backs;
  try {
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      PreparedTask& state = prepared[k];
      if (model_decides) emit("选择背面图", k + 1, state.task->spu_text(), state.task->folder_name_text());
      ReverseRun run;
      run.task = state.task;
      run.all_front_sources = &all_fronts;
      run.global_selected_reverse_names = &selected_backs;
      run.reverse_classifier = options.reverse_classifier;
      run.ordered_plain_images = &ordered_plain;
      run.plain_images_by_folder = &plain_by_folder;
      run.index = &index;
      run.run_exclusions = &exclusions;
      run.fronts_by_folder = &fronts_by_folder;
      run.copies = &backs;
      run.chosen_backs = model_decides ? nullptr : &state.backs;
      _copy_reverse_for_fronts(state.fronts, state.review_dir, photo_base, logo_candidates, state.copied,
                               state.warnings, run);
    }
    if (!model_decides) {
      finished_jobs = 0;
      run_every_job(
          workers, prepared.size(),
          [&](std::size_t j) {
            PreparedTask& state = prepared[j];
            for (const auto& back : state.backs) {
              _copy_plain_and_existing_marked(back, state.review_dir, photo_base, state.copied, &index, &backs);
            }
          },
          [&](std::size_t j) {
            emit("选择背面图", ++finished_jobs, prepared[j].task->spu_text(), prepared[j].task->folder_name_text());
          });
    }
  } catch (...) {
    backs.commit_keeping_error();
    report_placed();
    throw;
  }
  backs.commit();
  // After the commit: it may still turn a copy into "already_identical".
  for (const auto& state : prepared) {
    reports[state.position] =
        task_report(*state.task, state.copied, state.warnings, state.logo ? path_text(*state.logo) : "",
                    state.fronts.size(), auto_branding, false);
  }

  for (auto& report : reports) result["tasks"].push_back(std::move(report));
  return result;
}

}  // namespace kelmar_sorter
