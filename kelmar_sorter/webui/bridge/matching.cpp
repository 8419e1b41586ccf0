// Matching the catalog against the photo folder, the per-row selection, plans made from the
// selection and the local index workbook write.
#include "kelmar_sorter/operations/matching.hpp"

#include <system_error>

#include "kelmar_sorter/operations/catalog.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr std::size_t UNMATCHED_SAMPLE = 20;

long long stat_count(const Json& stats, const char* key) {
  // Statistics are optional: a missing key, a value that is not a number or a `stats` that is no
  // object all read as 0. A fraction is cut off, so 2.7 becomes 2.
  if (!stats.is_object() || !stats.contains(key)) return 0;
  const Json& value = stats.at(key);
  return value.is_number() ? value.get<long long>() : 0;
}

// The first sentence always appears, and the other counts are added only when above zero. With 5
// matches, 2 visual matches and no download errors, the visual part is appended and the download
// part is left out.
std::string match_message(std::size_t count, const Json& stats, bool include_completed) {
  std::string message = "本地图片 SHA/视觉确认完成：" + std::to_string(count) + " 个款号；缓存命中 " +
                        std::to_string(stat_count(stats, "cache_matched_count")) + " 款，已检查款式图 " +
                        std::to_string(stat_count(stats, "style_checked_count")) + " 张";
  if (const long long checked = stat_count(stats, "review_path_checked_count"); checked > 0) {
    message += "，历史送审图路径检查 " + std::to_string(checked) + " 个，命中 " +
               std::to_string(stat_count(stats, "review_path_matched_count")) + " 个";
  }
  if (const long long visual = stat_count(stats, "visual_matched_count"); visual > 0) {
    message += "，其中视觉确认 " + std::to_string(visual) + " 款";
  }
  if (include_completed) message += "；测试范围包含已完成款";
  if (const long long errors = stat_count(stats, "download_error_count"); errors > 0) {
    message += "，款式图下载失败 " + std::to_string(errors) + " 个";
  }
  return message;
}

// The downloaded style image of each matched style: the first of its rows' style image links
// whose file lies in the download folder under the name downloads use.
std::map<std::string, std::string> style_image_files(const Json& items, const std::vector<std::string>& spus,
                                                     const fs::path& root) {
  const std::set<std::string> wanted(spus.begin(), spus.end());
  std::map<std::string, std::string> found;
  for (const auto& row : items) {
    if (!row.is_object()) continue;
    const std::string spu = _normalize_spu(row.value("spu", Json("")));
    // The first row that yields a file settles its style. A row whose links have no downloaded
    // file leaves the style open, so a later row of the same style can still supply one.
    if (!wanted.count(spu) || found.count(spu)) continue;
    for (const auto& url : row.value("style_image_urls", Json::array())) {
      if (!url.is_string()) continue;
      // The name is built from the row's own `spu` text, not the normalized key, because it has to
      // equal the name the download was stored under.
      const std::string name = safe_style_reference_name(
          json_as_text(row.value("spu", Json(""))), json_as_text(row.value("image", Json(""))), url.get<std::string>());
      const fs::path file = root / path_from_text(name);
      std::error_code ec;
      // With the error code overload, a missing or unreadable file counts as not found instead of
      // throwing and ending the match run.
      if (fs::is_regular_file(file, ec)) {
        found[spu] = path_text(file);
        break;
      }
    }
  }
  return found;
}

Json refusal_of(const std::exception& error) {
  return response(false, error.what());
}

}  // namespace

// Callers get their own copy, so a slow workbook write can go on without holding `state_lock`
// while `plan_` is replaced. An empty optional means there is no plan.
std::optional<TaskPlan> KelmarSorterBridge::_plan_copy() const {
  std::lock_guard lock(state_lock);
  return plan_;
}

std::string KelmarSorterBridge::_gate_refusal() {
  // The runner would refuse anyway; validating now would overwrite the running operation's
  // progress and status line with the gate's own.
  if (operation_running()) return BUSY_REFUSAL;
  try {
    // The gate refuses by throwing, and the exception's text becomes the returned refusal. An
    // empty string therefore means that the gate is passed.
    _review_gate(_validate_plan());
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The preconditions are checked on the calling thread before the operation starts, so a refusal
// comes back as a direct answer and leaves the earlier matches, selection and plan in place.
Json KelmarSorterBridge::match_catalog() {
  {
    std::lock_guard lock(state_lock);
    if (snapshot_.empty()) {
      return response(false, "没有可用的钉钉快照；首次使用或钉钉有更新时才需要点击“读取最新数据”");
    }
  }
  const std::string photo_root = _photo_root();
  std::error_code ec;
  if (photo_root.empty() || !fs::is_directory(path_from_text(photo_root), ec)) {
    return response(false, "请先选择有效的商品图片目录，再开始匹配");
  }
  // The scan has to be renewed before `ready()` is asked, otherwise the answer would describe the
  // folder as it was at an earlier scan.
  _rescan_photo_folder();
  {
    std::lock_guard lock(state_lock);
    if (!scan_.ready()) {
      const std::string message = scan_.message();
      return response(false, message.empty() ? "本地素材还没有可匹配图片" : message);
    }
  }
  return _start_operation("match_catalog", [this] {
    Json snapshot;
    {
      std::lock_guard lock(state_lock);
      // Matching works on a copy, so `state_lock` stays free during the long run and the state can
      // still be read.
      snapshot = snapshot_;
    }
    const AppSettings settings = this->settings();
    const fs::path photo_root = path_from_text(_photo_root());
    const fs::path style_root = _style_download_root();
    const bool include_completed = _include_completed_for_test();
    Json matches = Json::object();
    Json stats = Json::object();
    Json proofs = Json::object();
    // Only the matched styles come back as the return value. Matches, statistics and proofs arrive
    // through the callbacks, which write into the locals above; a callback that is not called
    // leaves its empty object, which the code below accepts.
    const std::vector<std::string> spus = _auto_match_spus(
        snapshot, settings, photo_root, style_root, _progress_callback("match_catalog"),
        [&matches](const Json& value) { matches = value; }, [&stats](const Json& value) { stats = value; },
        include_completed, _style_identity_cache_path(settings), [&proofs](const Json& value) { proofs = value; });
    const std::string message = match_message(spus.size(), stats, include_completed);
    const Json reasons = stats.is_object() ? stats.value("unmatched_reasons", Json::array()) : Json::array();

    std::string diagnostics;
    try {
      const fs::path file = settings.audit_root / MATCH_DIAGNOSTICS_FILE;
      fs::create_directories(file.parent_path());
      write_json_file(file, Json{{"created_at", local_time_text(desktop_->now())},
                                 {"photo_root", path_text(photo_root)},
                                 {"style_download_root", path_text(style_root)},
                                 {"matched_count", spus.size()},
                                 {"stats", stats},
                                 {"unmatched_reasons", reasons}});
      // The path is set only after the write succeeded. After a failure it stays empty, and the
      // match record is stored without a diagnostics file.
      diagnostics = path_text(file);
    } catch (const std::exception&) {
      // A read-only cache folder costs the diagnostics file, not the matching run.
    }
    Json items;
    {
      std::lock_guard lock(state_lock);
      // The rows are copied so that the file checks in `style_image_files` run without holding
      // `state_lock`.
      items = catalog_.rows();
    }
    auto style_images = style_image_files(items, spus, style_root);
    auto photo_keys = _matched_photo_keys(matches.is_object() ? matches : Json::object());
    {
      std::lock_guard lock(state_lock);
      // The matched styles replace the selection as a whole, including choices made by hand. The
      // plan is dropped with it because it was made from the earlier selection, and a write must
      // not go on using it.
      selection_ = std::set<std::string>(spus.begin(), spus.end());
      _set_plan(std::nullopt);
      std::map<std::string, Json> proof_of;
      // Proof keys are normalized so that they agree with the keys used for rows and selection. If
      // two raw keys normalize to the same text, the later one wins.
      for (const auto& [spu, proof] : proofs.items()) proof_of[_normalize_spu(Json(spu))] = proof;
      // `matches` is moved here, so the photo keys had to be derived from it beforehand. `stats`
      // is passed unmoved.
      match_.matched(spus, std::move(matches), stats, diagnostics, std::move(style_images), std::move(proof_of),
                     std::move(photo_keys));
      task_list_.none();
      steps_.no_plan();
      log_.say(message);
      _recompute_unmatched_summary();
    }
    _log(message);
    if (reasons.is_array() && !reasons.empty()) {
      std::vector<std::string> sample;
      for (const auto& reason : reasons) {
        // The sample keeps the log line short: 35 reasons give the first 20, while the diagnostics
        // file receives the full list.
        if (sample.size() == UNMATCHED_SAMPLE) break;
        sample.push_back(json_as_text(reason.value("spu", Json(""))) + ":" +
                         json_as_text(reason.value("reason", Json(""))));
      }
      _log("二阶段未匹配样例：" + join(sample, "；"), "warning");
    }
  });
}

Json KelmarSorterBridge::set_selected(const std::string& spu, bool selected) {
  const std::string key = _normalize_spu(spu);
  std::lock_guard lock(state_lock);
  // The check runs under the same lock as the change, so the catalog cannot be swapped between
  // finding the row and selecting it. An empty key is refused as well.
  if (key.empty() || !catalog_.processable(key)) return response(false, "该款号不存在或缺少记录编号");
  if (selected) {
    selection_.insert(key);
  } else {
    selection_.erase(key);
  }
  // The catalog has its own record of the choice, so it is updated together with `selection_`;
  // changing one alone would make the shown rows disagree with what `create_plan` uses.
  catalog_.select({key}, selected, true);
  return response(true, "选择已更新");
}

Json KelmarSorterBridge::select_visible(const Json& spus, bool selected) {
  std::set<std::string> wanted;
  // Null or another value that is not a list leaves `wanted` empty. The answer reports success
  // even when styles were passed over, so it does not prove that each requested style was changed.
  if (spus.is_array()) {
    for (const auto& spu : spus) {
      const std::string key = _normalize_spu(spu);
      if (!key.empty()) wanted.insert(key);
    }
  }
  std::lock_guard lock(state_lock);
  // Only the styles with a row that can be worked on join or leave the selection.
  for (const auto& key : catalog_.select(wanted, selected, false)) {
    if (selected) {
      selection_.insert(key);
    } else {
      selection_.erase(key);
    }
  }
  return response(true, "批量选择已更新");
}

// This runs on the calling thread, not through `_start_operation`, hence its own check for a
// running operation. Exceptions from planning are not caught here; through `dispatch_call` they
// become a failed answer.
Json KelmarSorterBridge::create_plan() {
  std::vector<std::string> spus;
  Json snapshot;
  {
    std::lock_guard lock(state_lock);
    // The selection is an ordered set, so the styles are handed to planning in sorted order,
    // whatever order they were picked in.
    spus.assign(selection_.begin(), selection_.end());
    snapshot = snapshot_;
  }
  if (operation_running()) return response(false, BUSY_REFUSAL);
  if (spus.empty()) return response(false, "请先选择至少一个款号");
  if (snapshot.empty()) return response(false, "请先读取钉钉商品表");
  try {
    _require_bound_workbook();
  } catch (const std::exception& error) {
    return refusal_of(error);
  }
  const AppSettings settings = this->settings();
  TaskPlan plan =
      operations::plan_records(settings, operations::select_styles(settings, snapshot, spus), _target_root(),
                               path_text(settings.audit_root / SNAPSHOT_FILE), settings.audit_root / PLAN_FILE);
  // The count is taken before the plan is moved into the state, since the log lines below still
  // need it.
  const std::size_t count = plan.tasks.size();
  {
    std::lock_guard lock(state_lock);
    _set_plan(std::move(plan));
    steps_.planned(true);
  }
  // Validation reports its progress on the status line; the plan's own line comes after it.
  _refresh_task_records();
  {
    std::lock_guard lock(state_lock);
    log_.say("已生成 " + std::to_string(count) + " 个文件夹计划");
  }
  _log("生成归类计划：" + std::to_string(count) + " 个款号");
  Json answer = response(true, "归类计划已生成");
  answer["plan"] = path_text(settings.audit_root / PLAN_FILE);
  return answer;
}

Json KelmarSorterBridge::preview_index() {
  return _sync_index_directly(false);
}

Json KelmarSorterBridge::apply_index() {
  return _sync_index_directly(true);
}

// Preview and write share one path. `apply` decides whether the review gate applies and whether
// the step state changes, so a preview returns before anything is marked as written.
Json KelmarSorterBridge::_sync_index_directly(bool apply) {
  // Writing the workbook passes the same gate as every other workbook write; a preview only reads.
  if (const std::string refusal =
          _write_refusal({.no_plan = "请先生成归类计划", .workbook = true, .review_gate = apply});
      !refusal.empty())
    return response(false, refusal);
  const auto plan = _plan_copy();
  // The plan is fetched again after the gate and can have been dropped in between, so passing the
  // gate does not spare this check.
  if (!plan) return response(false, "请先生成归类计划");
  Json result = operations::sync_index(settings(), *plan, apply);
  if (!apply) {
    Json answer = response(true, "本地台账预览完成");
    answer["preview"] = std::move(result);
    return answer;
  }
  const std::string blocked = _blocked_note(plan->tasks, "本地台账");
  {
    std::lock_guard lock(state_lock);
    steps_.index_written();
    log_.say(with_note("本地台账已直接写回原表，并已自动备份原文件", blocked));
  }
  // The log line reads `result` before it is moved into the answer below.
  _log("写入本地台账：" + std::to_string(written_rows(result)) + " 行；备份 " +
       json_as_text(result.value("backup", Json(""))));
  Json answer = response(true, with_note("本地台账已直接写回原表", blocked));
  answer["result"] = std::move(result);
  return answer;
}

// The returned note tells which tasks were blocked, for the caller's own message. If the write
// throws, the earlier `workbook_write_` record stays and the step is not marked.
std::string KelmarSorterBridge::_write_plan_to_workbook(const TaskPlan& plan, const std::string& operation,
                                                        long long index, long long total,
                                                        const std::string& skipped_in) {
  _set_progress(operation, "写回本地表格", index, total);
  const Json result = operations::sync_index(settings(), plan, true);
  const std::string blocked = _blocked_note(plan.tasks, skipped_in);
  std::lock_guard lock(state_lock);
  workbook_write_ = WorkbookWriteRecord::of_result(result, blocked);
  // A locked workbook is a recorded outcome, not an exception, so it has to be tested here;
  // otherwise the step would count as done although the original table was not written.
  if (!workbook_write_.locked()) steps_.index_written();
  return blocked;
}

Json KelmarSorterBridge::write_local_index() {
  if (const std::string refusal =
          _write_refusal({.no_plan = "请先完成第 3 步，生成整理计划", .workbook = true, .review_gate = true});
      !refusal.empty())
    return response(false, refusal);
  return _start_operation("write_local_index", [this] {
    const auto plan = _plan_copy();
    // The refusal check ran before the operation started, so the plan is tested again here. At
    // this point there is no direct answer to give, and the operation has to fail by throwing.
    if (!plan) throw RuntimeError("归类计划已失效");
    _require_bound_workbook();
    const long long total = static_cast<long long>(plan->tasks.size());
    const std::string blocked = _write_plan_to_workbook(*plan, "write_local_index", 0, total);
    bool saved, locked;
    long long count;
    {
      // The outcome is copied out under the lock because `_log` runs after it is released, when
      // the record may already have changed.
      std::lock_guard lock(state_lock);
      saved = workbook_write_.saved();
      locked = workbook_write_.locked();
      count = workbook_write_.count();
      log_.say(with_note("本地表格已直接写回原表：" + std::to_string(count) + " 行", blocked));
    }
    _log("本地表格写回：" + std::to_string(count) + " 行；saved=" + (saved ? "True" : "False") +
         " locked=" + (locked ? "True" : "False"));
  });
}

}  // namespace kelmar_sorter
