/*
 * Keeps the mutable state of several bridge operations as small records that change through named
 * transitions and are turned into JSON on request. A transition sets its own fields and leaves
 * others standing on purpose, so what survives a step matters as much as what it resets. Optional
 * fields decide whether a key appears in the JSON at all, while the other fields are written with
 * their defaults. The from_json readers rebuild a record from those keys and tolerate absent text
 * and flags. None of the records locks, so callers have to serialize access themselves.
 */
#include "kelmar_sorter/webui/bridge/state_records.hpp"

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

// The object test comes first because value() throws on any other JSON type. A missing key reads
// as false.
bool flag(const Json& value, const char* key) {
  return value.is_object() && json_truthy(value.value(key, Json(false)));
}

std::string text(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) ? json_as_text(value.at(key)) : "";
}

}  // namespace

// Expects `manifest` to be an object. Arming and the last result are left alone, so preparing
// again neither arms the write nor hides the previous outcome. Three entries in `changes` give a
// count of 3, and a `changes` that is not an array gives 0.
void WritebackRecord::prepare(bool enabled, const Json& manifest, const std::string& path, Json preview_rows) {
  const Json changes = manifest.value("changes", Json::array());
  enabled_ = enabled;
  prepared_ = true;
  confirmation_ = json_as_text(manifest.value("confirmation", Json("")));
  manifest_ = path;
  count_ = changes.is_array() ? static_cast<long long>(changes.size()) : 0;
  expires_at_ = json_as_text(manifest.value("expires_at", Json("")));
  preview_rows_ = std::move(preview_rows);
  completed_ = false;
}

// Only the prepared state and its two texts go. The count, expiry and preview rows stay and are
// still reported by to_json.
bool WritebackRecord::drop() {
  if (!prepared_) return false;
  prepared_ = false;
  confirmation_.clear();
  manifest_.clear();
  return true;
}

void WritebackRecord::new_plan() {
  drop();
  // drop() returns early when nothing is prepared, which is also the case after a commit, and the
  // committed manifest's texts are still set then. Clearing them here keeps them from reaching the
  // new plan.
  confirmation_.clear();
  manifest_.clear();
  completed_ = false;
}

void WritebackRecord::arm_for_quick_write() {
  enabled_ = true;
  armed_ = true;
}

// The manifest path and confirmation text survive the commit. Disarming touches only the
// operator's switch, so `enabled_` stays as it was.
void WritebackRecord::commit_finished(const Json& summary, bool disarm) {
  completed_ = true;
  prepared_ = false;
  result_ = summary;
  if (disarm) armed_ = false;
}

Json WritebackRecord::to_json() const {
  Json record{{"enabled", enabled_},           {"armed", armed_},       {"prepared", prepared_},
              {"confirmation", confirmation_}, {"manifest", manifest_}, {"completed", completed_}};
  // Tests presence, not the number: a prepared manifest with 0 changes still writes all three
  // keys.
  if (count_) {
    record["count"] = *count_;
    record["expires_at"] = expires_at_;
    record["preview_rows"] = preview_rows_;
  }
  // After clear_result() this is an empty object rather than absent, so the key is still written.
  if (result_) record["result"] = *result_;
  return record;
}

WritebackRecord WritebackRecord::from_json(const Json& value) {
  WritebackRecord record(flag(value, "enabled"), flag(value, "completed"));
  record.armed_ = flag(value, "armed");
  record.prepared_ = flag(value, "prepared");
  record.confirmation_ = text(value, "confirmation");
  record.manifest_ = text(value, "manifest");
  if (value.is_object() && value.contains("count")) {
    // A count that is not a number becomes 0 instead of staying unset, so the record still writes
    // its three preparation keys.
    record.count_ = value["count"].is_number() ? value["count"].get<long long>() : 0;
    record.expires_at_ = text(value, "expires_at");
    record.preview_rows_ = value.value("preview_rows", Json::array());
  }
  if (value.is_object() && value.contains("result")) record.result_ = value["result"];
  return record;
}

long long written_rows(const Json& result) {
  const Json rows = result.is_object() ? result.value("rows", Json::array()) : Json::array();
  return rows.is_array() ? static_cast<long long>(rows.size()) : 0;
}

// `completed_` stays false, which tells a planned row count from a written one.
WorkbookWriteRecord WorkbookWriteRecord::for_plan(long long rows) {
  WorkbookWriteRecord record;
  record.count_ = rows;
  return record;
}

WorkbookWriteRecord WorkbookWriteRecord::of_result(const Json& result, const std::string& blocked) {
  WorkbookWriteRecord record;
  // Set for every answered write, even one that saved nothing; `saved_` and `locked_` tell how it
  // ended.
  record.completed_ = true;
  record.saved_ = flag(result, "saved");
  record.locked_ = flag(result, "locked");
  record.count_ = written_rows(result);
  record.backup_ = text(result, "backup");
  record.pending_workbook_ = text(result, "pending_workbook");
  const std::string warning = text(result, "warning");
  // The note on blocked tasks stands alone when the sync gave no warning; otherwise with_note puts
  // both into one text.
  record.warning_ = warning.empty() ? blocked : with_note(warning, blocked);
  record.error_ = text(result, "error");
  const Json warnings = result.is_object() ? result.value("warnings", Json::array()) : Json::array();
  // Anything but an array is ignored, so the page still gets the default empty list.
  if (warnings.is_array()) record.warnings_ = warnings;
  return record;
}

Json WorkbookWriteRecord::to_json() const {
  return Json{{"completed", completed_}, {"saved", saved_},   {"locked", locked_},
              {"count", count_},         {"backup", backup_}, {"pending_workbook", pending_workbook_},
              {"warning", warning_},     {"error", error_},   {"warnings", warnings_}};
}

void StepsRecord::planned(bool ready) {
  plan_ready_ = ready;
  index_synced_ = false;
  // Going through validated() also withdraws the approval, so one call resets every later step.
  validated(false);
}

// The approval falls even when `all_ready` is true, since it was given for an earlier state of the
// folders.
void StepsRecord::validated(bool all_ready) {
  validation_ready_ = all_ready;
  approved_ = false;
}

// Sets the fields directly because validated() would clear the approval. With folders still
// lacking images, validation stays false and the approval alone lets _review_gate pass.
void StepsRecord::gap_approved(bool none_missing) {
  validation_ready_ = none_missing;
  approved_ = true;
}

Json StepsRecord::to_json() const {
  return Json{{"plan_ready", plan_ready_},
              {"index_synced", index_synced_},
              {"validation_ready", validation_ready_},
              {"manual_review_approved", approved_}};
}

StepsRecord StepsRecord::from_json(const Json& state) {
  StepsRecord record;
  record.plan_ready_ = flag(state, "plan_ready");
  record.index_synced_ = flag(state, "index_synced");
  record.validation_ready_ = flag(state, "validation_ready");
  record.approved_ = flag(state, "manual_review_approved");
  return record;
}

// Reads one number from the nested `counts` object: {"counts": {"eligible": 4}} with key
// "eligible" gives 4. A missing level, a wrong type or a missing key gives 0.
long long count_of(const Json& result, const char* key) {
  const Json counts = result.is_object() ? result.value("counts", Json::object()) : Json::object();
  const Json value = counts.is_object() ? counts.value(key, Json(0)) : Json(0);
  return value.is_number() ? value.get<long long>() : 0;
}

UndoRecord UndoRecord::of_manifest(const std::string& path, const Json& manifest) {
  const long long eligible = count_of(manifest, "eligible");
  // An eligible count of 0 makes the record unavailable, so usable_manifest() answers empty
  // although the path is still stored.
  return UndoRecord(eligible > 0, path, eligible);
}

void UndoRecord::preview_done(Json preview) {
  previewed_ = true;
  preview_ = std::move(preview);
}

void UndoRecord::undone(Json result) {
  // From here usable_manifest() is empty, so the same manifest is not offered twice. The path and
  // eligible count remain in the JSON.
  available_ = false;
  completed_ = true;
  result_ = std::move(result);
}

Json UndoRecord::to_json() const {
  return Json{{"available", available_},     {"manifest", manifest_},
              {"eligible_count", eligible_}, {"previewed", previewed_},
              {"completed", completed_},     {"preview", preview_},
              {"result", result_},           {"confirmation", UNDO_CONFIRMATION}};
}

UndoRecord UndoRecord::from_json(const Json& value) {
  UndoRecord record(flag(value, "available"), text(value, "manifest"),
                    value.is_object() && value.value("eligible_count", Json(0)).is_number()
                        ? value["eligible_count"].get<long long>()
                        : 0);
  record.previewed_ = flag(value, "previewed");
  record.completed_ = flag(value, "completed");
  record.preview_ = value.is_object() ? value.value("preview", Json::object()) : Json::object();
  record.result_ = value.is_object() ? value.value("result", Json::object()) : Json::object();
  return record;
}

void ProgressRecord::report(std::string stage, long long index, long long total, std::string spu,
                            std::string folder_name) {
  reported_ = true;
  stage_ = std::move(stage);
  index_ = index;
  total_ = total;
  spu_ = std::move(spu);
  folder_name_ = std::move(folder_name);
}

Json ProgressRecord::to_json() const {
  // clear() lowers only the flag and leaves the old values in place, so this test is what keeps a
  // finished operation's stage from being shown.
  if (!reported_) return Json::object();
  return Json{{"stage", stage_}, {"index", index_}, {"total", total_}, {"spu", spu_}, {"folder_name", folder_name_}};
}

void BackgroundPrecacheRecord::service_started(long long interval_seconds, std::string next_run_at) {
  enabled_ = true;
  running_ = false;
  interval_seconds_ = interval_seconds;
  last_message_ = "后台款式图缓存已启动";
  last_error_.clear();
  next_run_at_ = std::move(next_run_at);
}

// `running_` is not touched: a pass under way is reported as running until it finishes or fails.
void BackgroundPrecacheRecord::service_stopped() {
  enabled_ = false;
  next_run_at_.clear();
  last_message_ = "后台款式图缓存已停止";
}

// A skip is not an error, so the old error is cleared, but the start and finish times still
// describe the last real pass.
void BackgroundPrecacheRecord::pass_skipped(std::string retry_at) {
  running_ = false;
  last_message_ = "前台任务进行中，本轮后台缓存跳过";
  last_error_.clear();
  next_run_at_ = std::move(retry_at);
}

void BackgroundPrecacheRecord::pass_started(std::string at) {
  enabled_ = true;
  running_ = true;
  last_started_at_ = std::move(at);
  last_message_ = "正在后台读取钉钉并缓存款式图";
  last_error_.clear();
}

// The next run time is not set here; next_pass_at() supplies it separately.
void BackgroundPrecacheRecord::pass_finished(std::string at, std::string message, Json stats) {
  running_ = false;
  last_finished_at_ = std::move(at);
  last_message_ = std::move(message);
  last_error_.clear();
  last_stats_ = std::move(stats);
}

// `last_stats_` keeps the figures of the last pass that finished, while the cause of this failure
// goes into `last_error_`.
void BackgroundPrecacheRecord::pass_failed(std::string at, std::string error) {
  running_ = false;
  last_finished_at_ = std::move(at);
  last_error_ = std::move(error);
  last_message_ = "后台款式图缓存失败";
}

Json BackgroundPrecacheRecord::to_json() const {
  return Json{{"enabled", enabled_},
              {"running", running_},
              {"interval_seconds", interval_seconds_},
              {"last_started_at", last_started_at_},
              {"last_finished_at", last_finished_at_},
              {"next_run_at", next_run_at_},
              {"last_message", last_message_},
              {"last_error", last_error_},
              {"last_stats", last_stats_}};
}

}  // namespace kelmar_sorter
