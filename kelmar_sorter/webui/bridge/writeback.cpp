// Writing review folder paths into the table: arming, the prepared manifest with its preview
// rows, the confirmed and the prepared commits, and the two one-operation paths.
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

// One row per change, in manifest order, for the operator to check before committing.
Json preview_rows(const Json& manifest) {
  Json rows = Json::array();
  for (const auto& change : manifest.value("changes", Json::array())) {
    // An entry that is not an object gets no row, so the preview can be shorter than the
    // manifest's list of changes.
    if (!change.is_object()) continue;
    const Json updates = change.value("updates", Json::object());
    std::string field, target;
    // Only the first entry of updates is previewed. A change without updates still gets its row,
    // with an empty field and target.
    if (updates.is_object() && !updates.empty()) {
      field = updates.begin().key();
      target = json_as_text(updates.begin().value());
    }
    const Json before = change.value("expected_before", Json::object());
    // The current value is looked up under the same field name as the target. A field that is
    // absent or null in expected_before shows as an empty string.
    const std::string current = before.is_object() && before.contains(field) && !before.at(field).is_null()
                                    ? json_as_text(before.at(field))
                                    : "";
    // already_same needs a non-empty current value: "A" against "A" gives true, but an empty cell
    // with an empty target gives false.
    rows.push_back(Json{{"record_id", json_as_text(change.value("record_id", Json("")))},
                        {"spu", json_as_text(change.value("spu", Json("")))},
                        {"field", field},
                        {"current", current},
                        {"target", target},
                        {"will_overwrite", json_truthy(change.value("will_overwrite", Json(false)))},
                        {"already_same", !current.empty() && current == target}});
  }
  return rows;
}

// Counts for display only: a summary that is not an object, or whose count is missing or not a
// number, gives 0 instead of throwing after the write has already been made.
long long summary_count(const Json& summary) {
  const Json value = summary.is_object() ? summary.value("count", Json(0)) : Json(0);
  return value.is_number() ? value.get<long long>() : 0;
}

}  // namespace

Json KelmarSorterBridge::set_writeback_armed(bool enabled) {
  const std::string message = enabled ? "本次已启用真实写入钉钉；请继续核对清单" : "本次钉钉真实写入已关闭";
  {
    // The switch and its message change under one lock, so other holders of state_lock see both or
    // neither.
    std::lock_guard lock(state_lock);
    writeback_.arm(enabled);
    log_.say(message);
  }
  _log(message, enabled ? "warning" : "");
  Json answer = response(true, message);
  answer["armed"] = enabled;
  return answer;
}

// Builds the manifest, stores it with its preview rows in writeback_, and returns that state as
// JSON. The one-operation paths take the manifest path and the confirmation sentence for their
// commit from this return value.
Json KelmarSorterBridge::_prepare_manifest(const std::vector<FolderTask>& tasks) {
  const AppSettings settings = this->settings();
  const fs::path path = settings.audit_root / WRITEBACK_FILE;
  // Runs before state_lock is taken, so other users of the state are not held up while the
  // manifest is built.
  const Json manifest = operations::prepare_writeback_manifest(settings, tasks, path);
  std::lock_guard lock(state_lock);
  writeback_.prepare(settings.writeback_enabled, manifest, path_text(path), preview_rows(manifest));
  return writeback_.to_json();
}

Json KelmarSorterBridge::_commit_manifest(const std::string& manifest, const std::string& confirmation) {
  // The operator's gates (arming, acknowledgement, the typed sentence, the review gate) govern the
  // desktop's commits; the configuration's switch guards the command line only.
  AppSettings settings = this->settings();
  // Changes this local copy only; the bridge's own settings keep their value.
  settings.writeback_enabled = true;
  return operations::commit_writeback(settings, path_from_text(manifest), confirmation);
}

// Shared end of both manifest commits. Callers make their checks first, because nothing here tests
// arming, the sentence or the folders.
Json KelmarSorterBridge::_start_commit(const std::string& operation, const std::string& manifest,
                                       const std::string& confirmation) {
  // The strings are captured by copy, so the operation does not depend on the caller's local
  // variables. If the commit throws, neither the result nor the success message is recorded.
  return _start_operation(operation, [this, manifest, confirmation] {
    const Json summary = _commit_manifest(manifest, confirmation);
    const std::string message = "钉钉写回完成：" + std::to_string(summary_count(summary)) + " 条";
    {
      std::lock_guard lock(state_lock);
      writeback_.commit_finished(summary, false);  // a commit leaves the operator's switch alone
      log_.say(message);
    }
    _log(message, "warning");
  });
}

// Prepares only: the table is not written until one of the commit methods is called.
Json KelmarSorterBridge::prepare_writeback_manifest() {
  if (const std::string refusal = _write_refusal({.no_plan = "请先生成归类计划", .review_gate = true});
      !refusal.empty())
    return response(false, refusal);
  return _start_operation("prepare_writeback_manifest", [this] {
    // Works on a copy, so a plan replaced during the run cannot change the tasks halfway. The gate
    // looked at the plan before the operation began, hence the second check for a missing one.
    const auto plan = _plan_copy();
    if (!plan) throw RuntimeError("归类计划已失效");
    // Names and logs the blocked styles but filters nothing; the full task list goes on to
    // _prepare_manifest.
    const std::string blocked = _blocked_note(plan->tasks, "钉钉写回清单");
    _prepare_manifest(plan->tasks);
    {
      std::lock_guard lock(state_lock);
      log_.say(with_note("钉钉写回清单已生成；尚未写入", blocked));
    }
    _log("钉钉写回清单已生成，未执行写入", "warning");
  });
}

// Checks run from the operator's acknowledgement through arming, a prepared manifest and the typed
// sentence to the gate, and the first failure is the answer returned.
Json KelmarSorterBridge::commit_writeback_manifest(const std::string& confirmation, bool acknowledged) {
  if (!acknowledged) return response(false, "必须勾选“我已核对写入范围”");
  std::string manifest;
  {
    std::lock_guard lock(state_lock);
    if (!writeback_.armed()) return response(false, "未勾选“本次启用真实写入钉钉”，拒绝写入");
    // The path stays empty when nothing is prepared, so the next check covers both that case and
    // an empty stored path.
    if (writeback_.prepared()) manifest = writeback_.manifest();
    if (manifest.empty()) return response(false, "请先生成新的写回清单");
    // The comparison is exact: one extra space or a different punctuation mark refuses the commit.
    if (confirmation != writeback_.confirmation()) return response(false, "确认语句不完全一致");
  }
  // Called after the lock's scope has ended, since the gate reads the manifest file and looks for
  // its folders. With only manifest set, it tests for a running operation and missing folders, not
  // for a plan or the review gate.
  if (const std::string refusal = _write_refusal({.manifest = true}); !refusal.empty()) return response(false, refusal);
  return _start_commit("commit_writeback_manifest", manifest, confirmation);
}

Json KelmarSorterBridge::commit_prepared_writeback() {
  std::string manifest, confirmation;
  {
    // Path and sentence are read under one lock, so both come from the same preparation.
    std::lock_guard lock(state_lock);
    if (writeback_.prepared()) manifest = writeback_.manifest();
    confirmation = writeback_.confirmation();
  }
  if (manifest.empty()) return response(false, "请先生成钉钉回写清单");
  if (confirmation.empty()) return response(false, "钉钉回写清单缺少确认信息，请重新生成");
  if (const std::string refusal = _write_refusal({.manifest = true}); !refusal.empty()) return response(false, refusal);
  // The same run as the confirmed commit, with the manifest's own sentence.
  return _start_commit("commit_prepared_writeback", manifest, confirmation);
}

// Prepares and commits within a single operation, so there is no stop for checking preview rows;
// the plan and review gates are tested before it starts.
Json KelmarSorterBridge::write_dingtalk_paths() {
  if (const std::string refusal = _write_refusal({.no_plan = "请先生成归类计划", .review_gate = true});
      !refusal.empty())
    return response(false, refusal);
  return _start_operation("write_dingtalk_paths", [this] {
    const std::string op = "write_dingtalk_paths";
    const auto plan = _plan_copy();
    if (!plan) throw RuntimeError("归类计划已失效");
    _set_progress(op, "生成钉钉写回清单", 1, 3);
    const std::string blocked = _blocked_note(plan->tasks, "钉钉");
    // The record supplies both the path and the sentence for the commit below, so nothing has to
    // be typed.
    Json record = _prepare_manifest(plan->tasks);
    {
      std::lock_guard lock(state_lock);
      writeback_.arm_for_quick_write();
    }
    _set_progress(op, "写入钉钉", 2, 3);
    const Json summary = _commit_manifest(json_as_text(record["manifest"]), json_as_text(record["confirmation"]));
    _set_progress(op, "钉钉写回完成", 3, 3);
    const std::string message = with_note("钉钉写回完成：" + std::to_string(summary_count(summary)) + " 条", blocked);
    {
      std::lock_guard lock(state_lock);
      // Passes true where _start_commit passes false to leave the operator's switch alone; this
      // run armed the write itself.
      writeback_.commit_finished(summary, true);
      log_.say(message);
    }
    _log(message, "warning");
  });
}

// Writes the workbook first and the table second, in one operation. The gate therefore also
// requires a bound workbook, which write_dingtalk_paths does not.
Json KelmarSorterBridge::one_click_writeback() {
  if (const std::string refusal =
          _write_refusal({.no_plan = "请先完成第 3 步，生成整理计划", .workbook = true, .review_gate = true});
      !refusal.empty())
    return response(false, refusal);
  return _start_operation("one_click_writeback", [this] {
    const std::string op = "one_click_writeback";
    const auto plan = _plan_copy();
    if (!plan) throw RuntimeError("归类计划已失效");
    // The gate tested the binding before the operation started; testing again here ends the run
    // before either target is written if it no longer holds.
    _require_bound_workbook();
    // The table leaves out the same blocked tasks as the workbook; one note names them, as written
    // to neither.
    const std::string blocked = _write_plan_to_workbook(*plan, op, 1, 4, "本地表格和钉钉");
    long long rows;
    {
      std::lock_guard lock(state_lock);
      rows = workbook_write_.count();
      // The outcome of the workbook step is read from workbook_write_. An unsaved or locked
      // workbook throws here, before a manifest is prepared, so the table is not written when the
      // workbook was not. The stored failure text is used if there is one.
      if (!workbook_write_.saved() || workbook_write_.locked()) {
        const std::string failure = workbook_write_.failure();
        throw RuntimeError(!failure.empty() ? failure : "本地表格写回失败");
      }
    }
    _set_progress(op, "生成钉钉写回清单", 2, 4);
    Json record = _prepare_manifest(plan->tasks);
    {
      std::lock_guard lock(state_lock);
      writeback_.arm_for_quick_write();
      writeback_.clear_result();
    }
    _set_progress(op, "写入钉钉并回读校验", 3, 4);
    const Json summary = _commit_manifest(json_as_text(record["manifest"]), json_as_text(record["confirmation"]));
    _set_progress(op, "回写完成", 4, 4);
    // The two counts have separate sources: rows was copied from the workbook step, the other
    // comes from the commit summary. With 12 rows and a count of 9 the message reports 12 行 and 9
    // 条.
    const std::string message = with_note("一键回写完成：本地表格 " + std::to_string(rows) + " 行；钉钉写入 " +
                                              std::to_string(summary_count(summary)) + " 条",
                                          blocked);
    {
      std::lock_guard lock(state_lock);
      writeback_.commit_finished(summary, true);
      log_.say(message);
    }
    _log(message, "warning");
  });
}

}  // namespace kelmar_sorter
