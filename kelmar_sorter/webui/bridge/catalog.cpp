// Catalog refresh with its fallback order of snapshot sources, the restore of the last snapshot and
// plan, and the cached state load.
#include "kelmar_sorter/operations/catalog.hpp"

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

// The fixed label replaces both a missing name and an empty one, so the summary has a name to
// show. Both counts are taken from the snapshot itself, not from the rows built out of it.
Json source_summary(const Json& snapshot, const AppSettings& settings) {
  const std::string name = snapshot.contains("source_name") ? json_as_text(snapshot["source_name"]) : "";
  return Json{{"name", name.empty() ? std::string("Orvik商品表") : name},
              {"saved_at", snapshot.contains("saved_at") ? json_as_text(snapshot["saved_at"]) : ""},
              {"row_count", _snapshot_row_count(snapshot)},
              {"pending_count", _pending_catalog_count(snapshot, settings)}};
}

namespace {

std::size_t todo_count(const Json& rows) {
  std::size_t count = 0;
  for (const auto& row : rows) {
    // A missing flag reads as false, so a row without `processable` is left out while a
    // processable row without `path_filled` counts. For three rows, one not processable, one
    // already filled and one processable but unfilled, the result is 1.
    if (json_truthy(row.value("processable", Json(false))) && !json_truthy(row.value("path_filled", Json(false)))) {
      ++count;
    }
  }
  return count;
}

}  // namespace

void KelmarSorterBridge::_reset_catalog_keys() {
  // `refresh_catalog` and `restore_cached_state` call this while they hold `state_lock`, and
  // `_clear_matches` takes it once more below, so the mutex has to allow repeated locking by one
  // thread.
  std::lock_guard lock(state_lock);
  selection_.clear();
  _set_plan(std::nullopt);
  _clear_matches(true);
  state_["style_precache"] = initial_style_precache();
  task_list_.none();
  steps_.no_plan();
}

// The selection goes together with the matches because `match_catalog` sets it from the matched
// styles; keeping it would leave styles chosen on the strength of dropped results.
void KelmarSorterBridge::_clear_matches(bool clear_stats) {
  std::lock_guard lock(state_lock);
  selection_.clear();
  match_.clear(clear_stats);
}

// An exception moves the read on to the next source, and the lightweight read is also given up
// when it yields nothing to work on. An exception from the last source of a chain is not caught
// here and reaches the caller.
Json KelmarSorterBridge::_read_catalog_snapshot(const AppSettings& settings, bool include_completed) {
  const CoordinatorSnapshotReader reader(settings.queue_env);
  const auto live_read = [&settings] { return operations::read_unfinished_rows(settings); };
  if (include_completed) {
    _log("test mode enabled; reading full coordinator snapshot");
    try {
      return reader.read();
    } catch (const std::exception& error) {
      _log(std::string("full coordinator snapshot read failed; fallback to live unfinished read: ") + error.what(),
           "warning");
      return live_read();
    }
  }
  Json snapshot;
  try {
    snapshot = reader.read_unfinished(settings.spu_field, settings.style_image_field, settings.category_field,
                                      settings.writeback_path_field_candidates);
  } catch (const std::exception& error) {
    _log(std::string("coordinator lightweight unfinished read failed; fallback to live unfinished read: ") +
         error.what());
    try {
      return live_read();
    } catch (const std::exception& live_error) {
      _log(std::string("live unfinished read failed; fallback to full coordinator snapshot: ") + live_error.what(),
           "warning");
      return reader.read();
    }
  }
  const int rows = _snapshot_row_count(snapshot);
  // Twelve rows of which none is processable are treated like an empty answer: both give 0 here
  // and send the read on to the live source. The row count is kept apart so that the log can tell
  // the two cases.
  const int processable = rows == 0 ? 0 : _processable_catalog_count(snapshot, settings, true);
  if (rows == 0 || processable == 0) {
    const std::string reason = rows == 0 ? "returned no rows" : "returned rows without usable recordId";
    _log("coordinator lightweight unfinished read " + reason + "; trying live unfinished read first", "warning");
    try {
      // The live answer is taken as it comes, even with no rows; only an exception leads on to the
      // full snapshot.
      snapshot = live_read();
    } catch (const std::exception& live_error) {
      _log(std::string("live unfinished read failed; use full coordinator snapshot as last fallback: ") +
               live_error.what(),
           "warning");
      snapshot = reader.read();
    }
  }
  if (_snapshot_has_expired_style_urls(snapshot, settings)) {
    _log("coordinator snapshot contains expired style image urls; trying live read");
    try {
      // A failure here is not fatal, unlike in the chains above, because a snapshot is already in
      // hand and is returned with its expired links.
      return live_read();
    } catch (const std::exception& error) {
      _log(std::string("live read failed; keep coordinator snapshot: ") + error.what(), "warning");
    }
  }
  _log("coordinator lightweight unfinished read completed");
  return snapshot;
}

Json KelmarSorterBridge::refresh_catalog() {
  return _start_operation("refresh_catalog", [this] {
    _set_progress("refresh_catalog", "读取钉钉最新数据");
    const AppSettings settings = this->settings();
    const bool include_completed = _include_completed_for_test();
    const Json snapshot = _read_catalog_snapshot(settings, include_completed);
    Json rows = _catalog_rows(snapshot, settings, include_completed);
    const std::size_t todo = todo_count(rows);
    // The file is written before the state in memory changes, so a failed write ends the operation
    // with the old catalog still in place. `_load_cached_state` reads this same file later.
    write_json_file(settings.audit_root / SNAPSHOT_FILE, snapshot);
    const auto metadata = _style_identity_metadata_from_snapshot(snapshot, settings, _style_download_root());
    std::size_t active_count;
    {
      // The style cache lock is released before `state_lock` is taken, so this operation does not
      // hold both and adds no lock order of its own.
      std::lock_guard cache_lock(style_cache_lock);
      const Json cache = _replace_active_style_identity_entries(_style_identity_cache_path(settings), metadata);
      active_count = cache.value("active", Json::array()).size();
    }
    const std::size_t count = rows.size();
    {
      std::lock_guard lock(state_lock);
      snapshot_ = snapshot;
      _reset_catalog_keys();
      catalog_.loaded(source_summary(snapshot, settings), std::move(rows));
      workbook_write_ = WorkbookWriteRecord();
      writeback_ = WritebackRecord(settings.writeback_enabled, false);
      log_.say("钉钉只读快照已更新，共 " + std::to_string(count) + " 个有效款号；" + std::to_string(todo) +
               " 个未填写路径；active 款式图缓存 " + std::to_string(active_count) + " 条");
      _recompute_unmatched_summary();
    }
    _log("只读获取钉钉数据完成：" + std::to_string(count) + " 个款号；待匹配 " + std::to_string(todo) + " 个");
  });
}

// The snapshot, plan and undo files are each optional, but they share one try block: an exception
// on the snapshot also skips the plan and the undo record. The failure is logged as a warning and
// does not reach the caller.
void KelmarSorterBridge::_load_cached_state(bool include_plan) {
  const AppSettings settings = this->settings();
  try {
    const fs::path snapshot_file = settings.audit_root / SNAPSHOT_FILE;
    if (fs::exists(snapshot_file)) {
      Json snapshot = read_json_file(snapshot_file);
      if (snapshot.is_object()) {
        Json rows = _catalog_rows(snapshot, settings, _include_completed_for_test());
        std::lock_guard lock(state_lock);
        // The summary reads `snapshot`, so it has to come before the move into `snapshot_` below.
        catalog_.loaded(source_summary(snapshot, settings), std::move(rows));
        log_.say("已载入上次的钉钉只读快照");
        snapshot_ = std::move(snapshot);
      }
    }
    const fs::path plan_file = settings.audit_root / PLAN_FILE;
    if (include_plan && fs::exists(plan_file)) {
      TaskPlan plan = TaskPlan::load(plan_file);
      {
        std::lock_guard lock(state_lock);
        // The step is marked from the task list before the plan is moved away; a stored plan with
        // no tasks passes false.
        steps_.planned(!plan.tasks.empty());
        _set_plan(std::move(plan));
      }
      _refresh_task_records();
    }
    // The last organize run stays undoable after a restart, until its undo is carried out.
    const fs::path undo_file = settings.audit_root / UNDO_FILE;
    if (fs::exists(undo_file)) {
      const Json manifest = load_undo_manifest(undo_file);
      std::lock_guard lock(state_lock);
      // A usable manifest already in memory wins over the file, so loading does not replace the
      // undo record of a run made since the start.
      if (json_as_text(manifest.value("state", Json(""))) == UNDO_STATE_READY && undo_.usable_manifest().empty()) {
        undo_ = UndoRecord::of_manifest(path_text(undo_file), manifest);
      }
    }
  } catch (const std::exception& error) {
    _log(std::string("载入上次状态失败：") + error.what(), "warning");
  }
}

Json KelmarSorterBridge::restore_cached_state() {
  return _start_operation("restore_cached_state", [this] {
    _set_progress("restore_cached_state", "恢复上次任务记录");
    {
      // Clearing comes first, so a missing snapshot file leaves an empty catalog instead of the
      // previous one. The load below only logs its errors, so this operation then still finishes
      // and reports the row count it finds.
      std::lock_guard lock(state_lock);
      snapshot_ = Json::object();
      _reset_catalog_keys();
      catalog_.rows_dropped();
      catalog_.test_scope(_include_completed_for_test());
    }
    _load_cached_state(true);
    std::size_t loaded;
    {
      std::lock_guard lock(state_lock);
      loaded = catalog_.rows().size();
      log_.say("已恢复上次记录：" + std::to_string(loaded) + " 条");
      _recompute_unmatched_summary();
    }
    _log("手动恢复上次记录：" + std::to_string(loaded) + " 条");
  });
}

}  // namespace kelmar_sorter
