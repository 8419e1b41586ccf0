// The selected workflow (plan, organize, undo record, validation in one operation), organizing
// the current plan, validation and the operator's approval, undo, files added by hand and the
// "open" action.
#include <system_error>

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/operations/review_files.hpp"
#include "kelmar_sorter/operations/undo.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr int ORGANIZE_WORKERS = 8;

// A task whose check is missing or is not an object counts as not ready, which keeps the tallies
// below on the cautious side.
bool is_ready(const Json& validation) {
  return validation.is_object() && json_truthy(validation.value("ready", Json(false)));
}

std::size_t ready_count(const std::vector<Json>& results) {
  std::size_t ready = 0;
  for (const auto& result : results) ready += is_ready(result) ? 1 : 0;
  return ready;
}

// Adds up the warnings of every task report: reports with 2, 0 and 1 warnings give 3. A malformed
// report or list adds nothing, but `organize_result` itself must be an object, since value()
// throws otherwise.
std::size_t warning_count(const Json& organize_result) {
  std::size_t warnings = 0;
  for (const auto& report : organize_result.value("tasks", Json::array())) {
    const Json list = report.is_object() ? report.value("warnings", Json::array()) : Json::array();
    warnings += list.is_array() ? list.size() : 0;
  }
  return warnings;
}

Json results_list(const std::vector<Json>& results) {
  Json list = Json::array();
  for (const auto& result : results) list.push_back(result);
  return list;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code form makes a path that cannot be examined read as absent instead of throwing.
  return fs::exists(path, ec);
}

}  // namespace

// Shared by the one-click workflow and organize(). `tasks` is taken by reference because the
// organizer records its folder checks on them, and the caller keeps or publishes those tasks
// afterwards. Called without the state lock, which it takes for short moments itself.
Json KelmarSorterBridge::_organize_plan_tasks(std::vector<FolderTask>& tasks, const std::string& operation) {
  Json matched;
  {
    std::lock_guard lock(state_lock);
    // Copied so that the long run does not hold the lock; matches changed meanwhile do not reach
    // this run.
    matched = match_.photos();
  }
  const std::string logo_root = _logo_root();
  operations::OrganizeRequest request;
  // Left unset when the operator chose no logo folder, rather than passed on as an empty path.
  if (!logo_root.empty()) request.logo_root = path_from_text(logo_root);
  request.generate_marked_images = false;
  request.allow_filename_front_match = false;
  request.skip_completed = true;
  request.max_workers = ORGANIZE_WORKERS;
  request.matched_front_images = matched;
  request.progress_callback = _progress_callback(operation);
  request.style_reference_root = _style_download_root();
  // A run that fails part-way has placed copies all the same: they get an undo record like a
  // finished run's, so the operator can take them back.
  request.placed_before_failure = [this, &tasks](const Json& placed) {
    // An error in here is logged and goes no further, so it cannot take the place of the failure
    // that stopped the run.
    try {
      // The manifest is made before the lock is taken; only the swap of the finished record needs
      // it.
      UndoRecord undo = _create_undo_record(placed, tasks);
      std::lock_guard lock(state_lock);
      undo_ = std::move(undo);
    } catch (const std::exception& error) {
      _log(std::string("未能记录中断前已复制的文件：") + error.what(), "error");
    }
  };
  return operations::organize(settings(), tasks, path_from_text(_photo_root()), request);
}

UndoRecord KelmarSorterBridge::_create_undo_record(const Json& organize_result, const std::vector<FolderTask>& tasks) {
  // With no output root of the operator's own, the plan put its folders under the workbook's
  // default root, which every task records; the undo manifest is made against that same root,
  // so it covers exactly the folders the run filled.
  std::string root = trim(_target_root());
  if (root.empty()) {
    for (const auto& task : tasks) {
      // The first task with a non-blank root decides. If none has one, `root` stays empty and is
      // passed on like that.
      root = trim(json_as_text(task.target_root));
      if (!root.empty()) break;
    }
  }
  const fs::path manifest_path = settings().audit_root / UNDO_FILE;
  const Json manifest = create_undo_manifest(organize_result, path_from_text(root), manifest_path);
  return UndoRecord::of_manifest(path_text(manifest_path), manifest);
}

// The checks up front answer the page at once, and nothing is started if one fails. After that the
// operation works on its own copies of the snapshot and styles, and publishes plan, steps, undo
// record and results together at the end.
Json KelmarSorterBridge::start_selected_workflow() {
  Json snapshot, matched_spus;
  {
    std::lock_guard lock(state_lock);
    snapshot = snapshot_;
    matched_spus = match_.spus();
  }
  if (snapshot.empty()) return response(false, "请先读取钉钉商品表");
  const std::string photo_root = _photo_root();
  std::error_code ec;
  if (photo_root.empty() || !fs::is_directory(path_from_text(photo_root), ec)) {
    return response(false, "第一步还没完成：请选择有效的商品图片目录");
  }
  try {
    // Checked here so that a wrong workbook is refused straight away with its reason, before any
    // operation starts.
    _require_bound_workbook();
  } catch (const std::exception& error) {
    return response(false, std::string("第三步已阻止：") + error.what());
  }
  if (!matched_spus.is_array() || matched_spus.empty()) {
    return response(false, "请先点击“匹配本地图片”，匹配成功后再开始整理");
  }
  std::vector<std::string> spus;
  for (const auto& spu : matched_spus) spus.push_back(json_as_text(spu));
  {
    std::lock_guard lock(state_lock);
    // Stores the styles as texts, the same list the operation below selects by.
    match_.confirmed(spus);
  }
  return _start_operation("start_selected_workflow", [this, snapshot = std::move(snapshot), spus] {
    const std::string op = "start_selected_workflow";
    const AppSettings settings = this->settings();
    _set_progress(op, "筛选钉钉记录", 1, 5);
    const auto records = operations::select_styles(settings, snapshot, spus);
    _set_progress(op, "生成整理计划", 2, 5);
    // Checked a second time just before planning, since the first check was made before the
    // operation began. A throw here ends the run before a plan exists or a photo is copied.
    _require_bound_workbook();
    TaskPlan plan =
        operations::plan_records(settings, records, _target_root(), path_text(settings.audit_root / SNAPSHOT_FILE),
                                 settings.audit_root / PLAN_FILE);
    _set_progress(op, "保存整理计划", 3, 5);
    const long long total = static_cast<long long>(plan.tasks.size());
    // Progress changes its unit here: up to now it counted stages out of 5, from here on tasks out
    // of `total`.
    _set_progress(op, "开始复制图片", 0, total);
    const Json organized = _organize_plan_tasks(plan.tasks, op);
    // Needs both the organizer's result and the tasks, so it comes after the copying and before
    // the plan is moved away below.
    UndoRecord undo = _create_undo_record(organized, plan.tasks);
    const std::vector<Json> results = _validate_tasks(plan.tasks, op);
    _set_progress(op, "刷新整理结果", total, total);
    const std::size_t warnings = warning_count(organized);
    std::size_t conflicts = 0;
    // Has to run before the plan is moved into _set_plan; afterwards plan.tasks can no longer be
    // relied on.
    for (const auto& task : plan.tasks) conflicts += json_as_text(task.folder_conflict).empty() ? 0 : 1;
    const std::size_t ready = ready_count(results);
    {
      // One locked block for all of it, so a reader holding the lock never meets the new plan with
      // the old undo record or old results.
      std::lock_guard lock(state_lock);
      _set_plan(std::move(plan));
      steps_.planned(true);
      // Every task has to be ready: 11 of 12 leaves the step unvalidated, while the run itself
      // still ends normally.
      steps_.validated(ready == results.size());
      task_list_.organize_finished(organized);
      undo_ = std::move(undo);
      workbook_write_ = WorkbookWriteRecord::for_plan(total);
      writeback_.new_plan();
      std::string message =
          "整理完成：" + std::to_string(ready) + "/" + std::to_string(results.size()) + " 个款号素材齐全";
      // With conflicts, the message names them in place of the hint to go on to step 5.
      message += conflicts > 0 ? "；" + std::to_string(conflicts) + " 款存在行号/款号文件夹冲突，已阻止"
                               : std::string("；请到第 5 步写回本地表格或钉钉");
      log_.say(message);
      _refresh_task_records(results);
    }
    _log("一键整理完成：" + std::to_string(total) + " 个款号；" + std::to_string(warnings) + " 条提示");
  });
}

Json KelmarSorterBridge::organize() {
  std::optional<TaskPlan> plan;
  unsigned long long generation;
  {
    std::lock_guard lock(state_lock);
    plan = plan_;
    // Taken under the same lock as the plan, so the two belong together; the number is compared
    // again when the run ends.
    generation = plan_generation_;
  }
  if (!plan) return response(false, "请先生成归类计划");
  const std::string photo_root = _photo_root();
  std::error_code ec;
  if (photo_root.empty() || !fs::is_directory(path_from_text(photo_root), ec)) {
    return response(false, "请先选择有效的商品图片目录");
  }
  // The run works on the plan it started with; plan changes are refused while it runs.
  return _start_operation("organize", [this, plan = std::move(plan), generation]() mutable {
    const Json organized = _organize_plan_tasks(plan->tasks, "organize");
    UndoRecord undo = _create_undo_record(organized, plan->tasks);
    const std::vector<Json> results = _validate_tasks(plan->tasks, "organize");
    const long long total = static_cast<long long>(plan->tasks.size());
    _set_progress("organize", "刷新整理结果", total, total);
    const std::size_t warnings = warning_count(organized);
    const std::size_t reports = organized.value("tasks", Json::array()).size();
    {
      std::lock_guard lock(state_lock);
      // The organizer records the folder checks it made on the tasks; keep them with the plan
      // they were made for, never with another.
      const bool same_plan = plan_ && plan_generation_ == generation;
      if (same_plan) plan_->tasks = plan->tasks;
      // The folders have just been filled anew, so a manifest prepared from their earlier contents
      // no longer stands.
      _drop_prepared_manifest("送审图目录已重新整理");
      task_list_.organize_finished(organized);
      undo_ = std::move(undo);
      steps_.validated(ready_count(results) == results.size());
      log_.say(warnings > 0 ? "文件归类完成：" + std::to_string(warnings) + " 条需要人工补充"
                            : std::string("文件归类完成"));
      // Results of another plan's tasks must not be written over the current task records; the
      // undo record and the run's result are kept either way, because the copies were made.
      if (same_plan) _refresh_task_records(results);
    }
    _log("文件归类完成：" + std::to_string(reports) + " 个款号，" + std::to_string(warnings) + " 条提示");
  });
}

// Runs in the caller's thread and returns the results in the answer, unlike the actions that go
// through _start_operation. It therefore has to refuse by itself while an operation is running.
Json KelmarSorterBridge::validate_current() {
  if (!_plan_copy()) return response(false, "请先生成归类计划");
  if (operation_running()) return response(false, BUSY_REFUSAL);
  const std::vector<Json> results = _validate_plan();
  const std::size_t ready = ready_count(results);
  const std::string tally = std::to_string(ready) + "/" + std::to_string(results.size()) + " 合格";
  const std::string message = "送审图校验完成：" + tally;
  {
    std::lock_guard lock(state_lock);
    steps_.validated(ready == results.size());
    log_.say(message);
    _refresh_task_records(results);
  }
  _log("送审图校验：" + tally);
  Json answer = response(true, message);
  answer["ready"] = ready == results.size();
  answer["tasks"] = results_list(results);
  return answer;
}

Json KelmarSorterBridge::approve_missing_review() {
  if (!_plan_copy()) return response(false, "请先生成归类计划");
  if (operation_running()) return response(false, BUSY_REFUSAL);
  // Checked afresh rather than taken from the last validation, so the operator confirms the
  // folders as they are now.
  const std::vector<Json> results = _validate_plan();
  const std::size_t ready = ready_count(results);
  // Everything not ready counts as missing: 10 results with 8 ready give 2. Conflicts are counted
  // separately and may be among those same tasks, so the two numbers must not be added.
  const std::size_t missing = results.size() - ready;
  std::size_t conflicts = 0;
  for (const auto& result : results) conflicts += json_truthy(result.value("folder_conflict", Json(false))) ? 1 : 0;
  const std::string message =
      missing > 0 ? "已人工确认缺图/冲突清单：" + std::to_string(missing) + " 个需人工关注款允许继续回写"
                  : std::string("送审图齐全，已确认可以继续回写");
  {
    std::lock_guard lock(state_lock);
    // The approval is recorded even with gaps; the argument tells whether there were none.
    steps_.gap_approved(missing == 0);
    log_.say(message);
    _refresh_task_records(results);
  }
  _log(message, missing > 0 || conflicts > 0 ? "warning" : "info");
  Json answer = response(true, message);
  answer["ready"] = missing == 0;
  answer["manual_review_approved"] = true;
  answer["missing_count"] = missing;
  answer["conflict_count"] = conflicts;
  answer["tasks"] = results_list(results);
  return answer;
}

// The first half of the undo: it counts what would go and records the preview, without which
// undo_current refuses.
Json KelmarSorterBridge::preview_undo_current() {
  std::string manifest;
  {
    std::lock_guard lock(state_lock);
    manifest = undo_.usable_manifest();
  }
  if (manifest.empty()) return response(false, "本次任务没有可撤销的软件复制文件");
  return _start_operation("preview_undo_current", [this, manifest] {
    // The second argument asks for a dry run, so the count comes from `would_delete` and not from
    // `deleted`.
    const Json preview = execute_undo(path_from_text(manifest), true);
    const std::string message = "撤销预览完成：将删除 " + std::to_string(count_of(preview, "would_delete")) +
                                " 个本次复制文件；人工新增或修改的文件不会删除";
    {
      std::lock_guard lock(state_lock);
      undo_.preview_done(preview);
      log_.say(message);
    }
    _log(message, "warning");
  });
}

// Deletes only after four gates in order: a usable manifest, a finished preview, the ticked box
// and the typed phrase. The first two are read under one lock, so they describe the same undo
// record.
Json KelmarSorterBridge::undo_current(const std::string& confirmation, bool acknowledged) {
  std::string manifest;
  bool previewed;
  {
    std::lock_guard lock(state_lock);
    manifest = undo_.usable_manifest();
    previewed = undo_.previewed();
  }
  if (manifest.empty()) return response(false, "本次任务没有可撤销内容");
  if (!previewed) return response(false, "请先预览撤销范围");
  if (!acknowledged) return response(false, "请勾选“我已核对撤销范围”");
  // Blanks around the phrase are forgiven; the phrase itself must match exactly.
  if (trim(confirmation) != UNDO_CONFIRMATION) return response(false, "请输入完整确认语句：撤销本次任务");
  return _start_operation("undo_current", [this, manifest] {
    const Json result = execute_undo(path_from_text(manifest), false);
    // Read after the deletion, and the folders are then checked again, so the task list shows what
    // is left in them. Without a plan the undo still goes through and only this check is skipped.
    const auto plan = _plan_copy();
    std::vector<Json> results;
    if (plan) results = _validate_tasks(plan->tasks, "undo_current");
    const std::string message = "本次本地整理已撤销：删除 " + std::to_string(count_of(result, "deleted")) +
                                " 项，保留 " + std::to_string(count_of(result, "skipped")) + " 项，失败 " +
                                std::to_string(count_of(result, "failed")) + " 项；本地表格和钉钉数据未回滚";
    {
      std::lock_guard lock(state_lock);
      _drop_prepared_manifest("本地整理已撤销");
      undo_.undone(result);
      // Set to false whatever the new check found: after an undo the folders have to be validated
      // again before that step counts as done.
      steps_.validated(false);
      log_.say(message);
      if (plan) _refresh_task_records(results);
    }
    _log(message, "warning");
  });
}

// `task` points into the local copy `plan`, which therefore has to live until the end of the
// method. Being a copy, it stays valid while the file chooser is open, even if the bridge's plan
// changes.
Json KelmarSorterBridge::add_review_files(const std::string& spu) {
  const auto plan = _plan_copy();
  if (!plan) return response(false, "请先生成归类计划");
  const std::string key = _normalize_spu(spu);
  const FolderTask* task = nullptr;
  for (const auto& candidate : plan->tasks) {
    // A blank request never matches; without the test on `key` it would pick the first task whose
    // own number normalises to nothing.
    if (!key.empty() && _normalize_spu(candidate.spu) == key) {
      task = &candidate;
      break;
    }
  }
  if (!task) return response(false, "未找到该款号的计划");
  if (operation_running()) return response(false, BUSY_REFUSAL);
  // A blocked task's folder was never made on purpose (another folder holds its sequence or style
  // number, or the plan names a folder that is not its own): adding files must not make it.
  if (const std::string reason = operations::task_block_reason(*task); !reason.empty()) {
    return response(false, "该款号已被阻止，不能补图：" + reason);
  }
  if (!desktop_->window_exists()) return response(false, "窗口尚未准备好");
  ChooserRequest request;
  request.kind = ChooserRequest::Kind::file;
  request.multiple = true;
  request.filters = {{"图片文件", "*.jpg;*.jpeg;*.png;*.webp;*.bmp;*.tif;*.tiff"}, {"全部文件", "*.*"}};
  const std::vector<std::string> chosen = desktop_->window_choose(request);
  // Closing the chooser is not an error: the answer is ok, with `cancelled` set so the page can
  // tell it from an addition.
  if (chosen.empty()) {
    Json answer = response(true, "已取消选择");
    answer["cancelled"] = true;
    return answer;
  }
  std::vector<fs::path> files;
  for (const auto& text : chosen) files.push_back(path_from_text(text));
  // The copying and the check of this one folder run before the lock is taken; the check must
  // follow the copying to count the new files.
  Json result = copy_files_to_review(files, operations::checked_review_dir(*task));
  Json validation = operations::validate_task_review_dir(*task, json_as_text(task->category));
  const std::string message =
      task->spu_text() + " 已补入 " + std::to_string(result.value("copied", Json::array()).size()) + " 个文件";
  {
    // The page's polls wait for this: the task list never shows the folder half-checked.
    std::lock_guard lock(state_lock);
    _drop_prepared_manifest("已补入送审图");
    _refresh_task_records();
    // all_ready() reads the task records, so they are refreshed first; in the other order the step
    // would be judged by the folder's state before the files were added.
    steps_.validated(task_list_.all_ready());
    log_.say(message);
  }
  _log(message);
  Json answer = response(true, message);
  answer["result"] = std::move(result);
  answer["validation"] = std::move(validation);
  return answer;
}

Json KelmarSorterBridge::open_path(const std::string& path) {
  // Expanded before the check, so the path tested is the same one that is opened.
  const fs::path target = expand_user(path_from_text(path));
  if (path.empty() || !path_exists(target)) return response(false, "路径不存在：" + path_text(target));
  desktop_->open_path(target);
  return response(true, "已打开文件夹");
}

}  // namespace kelmar_sorter
