#include "kelmar_sorter/webui/bridge/state_records.hpp"

#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

bool flag(const Json& value, const char* key) {
  return value.is_object() && json_truthy(value.value(key, Json(false)));
}

std::string text(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) ? json_as_text(value.at(key)) : "";
}

}  // namespace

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

bool WritebackRecord::drop() {
  if (!prepared_) return false;
  prepared_ = false;
  confirmation_.clear();
  manifest_.clear();
  return true;
}

void WritebackRecord::new_plan() {
  drop();
  confirmation_.clear();
  manifest_.clear();
  completed_ = false;
}

void WritebackRecord::arm_for_quick_write() {
  enabled_ = true;
  armed_ = true;
}

void WritebackRecord::commit_finished(const Json& summary, bool disarm) {
  completed_ = true;
  prepared_ = false;
  result_ = summary;
  if (disarm) armed_ = false;
}

Json WritebackRecord::to_json() const {
  Json record{{"enabled", enabled_},           {"armed", armed_},       {"prepared", prepared_},
              {"confirmation", confirmation_}, {"manifest", manifest_}, {"completed", completed_}};
  if (count_) {
    record["count"] = *count_;
    record["expires_at"] = expires_at_;
    record["preview_rows"] = preview_rows_;
  }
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
    record.count_ = value["count"].is_number() ? value["count"].get<long long>() : 0;
    record.expires_at_ = text(value, "expires_at");
    record.preview_rows_ = value.value("preview_rows", Json::array());
  }
  if (value.is_object() && value.contains("result")) record.result_ = value["result"];
  return record;
}

long long count_of(const Json& result, const char* key) {
  const Json counts = result.is_object() ? result.value("counts", Json::object()) : Json::object();
  const Json value = counts.is_object() ? counts.value(key, Json(0)) : Json(0);
  return value.is_number() ? value.get<long long>() : 0;
}

UndoRecord UndoRecord::of_manifest(const std::string& path, const Json& manifest) {
  const long long eligible = count_of(manifest, "eligible");
  return UndoRecord(eligible > 0, path, eligible);
}

void UndoRecord::preview_done(Json preview) {
  previewed_ = true;
  preview_ = std::move(preview);
}

void UndoRecord::undone(Json result) {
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
  if (!reported_) return Json::object();
  return Json{{"stage", stage_}, {"index", index_}, {"total", total_}, {"spu", spu_}, {"folder_name", folder_name_}};
}

}  // namespace kelmar_sorter
