/*
 * Converts folder tasks and whole plans to JSON and back, and derives the canonical text and
 * digest of a JSON value. Loading is strict about which keys a task may have but keeps the values
 * as stored, so type errors in a sequence or row number appear only when the typed accessors are
 * called. Saving goes through to_json() and loading through from_json(), and the two must agree on
 * the field names.
 */
#include "kelmar_sorter/planning/models.hpp"

#include <cmath>
#include <limits>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_sorter {
namespace {

// The keys from_json accepts. Each key that to_json writes must be listed here, or a plan saved by
// this code would be refused on loading as having an unknown field.
const char* const kTaskFields[] = {
    "record_id",        "index_row",          "sequence",        "spu",
    "image_name",       "category",           "folder_name",     "target_root",
    "review_dir",       "style_image_url",    "record_ids",      "image_names",
    "style_image_urls", "existing_index_row", "folder_conflict", "folder_conflict_checked"};

// Starts from an explicit array because a default Json is null: an empty vector has to be stored
// as [], not null.
Json list_to_json(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A list field as stored, or one element made from the singular field; empties dropped.
std::vector<Json> tolerant_list(const Json& value, const char* list_key, const char* single_key) {
  // The list key wins whenever it is present, even as [] or null; the singular field counts only
  // when the key is absent. So {"record_id": 17} alone gives ["17"], while adding "record_ids": []
  // gives an empty list.
  std::vector<Json> items;
  if (value.contains(list_key)) {
    const Json& stored = value.at(list_key);
    if (stored.is_array()) {
      items.assign(stored.begin(), stored.end());
    } else if (!stored.is_null()) {
      // A scalar here is an error rather than a one-element list.
      throw InvalidValueError(std::string("计划任务字段 ") + list_key + " 必须是列表");
    }
  } else {
    const Json single = value.contains(single_key) ? value.at(single_key) : Json("");
    items.push_back(single.is_null() ? Json("") : Json(json_as_text(single)));
  }
  std::vector<Json> kept;
  for (auto& item : items) {
    // Drops only null and the empty string; 0, false and a blank string such as " " stay.
    if (item.is_null() || (item.is_string() && item.get_ref<const std::string&>().empty())) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

// A whole number of a plan file as a counter; one that no counter holds (a damaged or forged
// file's 1e300 or 2^64-1) is refused rather than wrapped or truncated.
long long json_integer(const Json& value, const char* what) {
  // is_number_integer() is true for unsigned values as well, so they are tested first. One above
  // 2^63-1 matches no later branch either and reaches the throw at the end.
  if (value.is_number_unsigned()) {
    const auto number = value.get<unsigned long long>();
    if (number <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return static_cast<long long>(number);
    }
  } else if (value.is_number_integer()) {
    return value.get<long long>();
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    // Truncated toward zero like Python's int(); -2^63 fits, 2^63 does not.
    const double d = value.get<double>();
    // The range is tested before the cast because converting a double that does not fit is
    // undefined behaviour. 2.9 gives 2 and -2.9 gives -2; NaN and infinity are refused.
    if (std::isfinite(d) && d >= -0x1p63 && d < 0x1p63) return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      // stoll skips leading blanks and stops at the first character that is no digit, so the
      // remainder has to be checked: "12 " gives 12, but "12x" and "1.5" leave text over and are
      // refused. Text without a number, or one out of range, throws here and ends in the same
      // error below.
      const long long n = std::stoll(text, &used);
      std::size_t rest = used;
      while (rest < text.size() && std::isspace(static_cast<unsigned char>(text[rest]))) ++rest;
      if (rest == text.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw InvalidValueError(std::string(what) + " 不是整数: " + json_dumps(value));
}

}  // namespace

std::string json_as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json_dumps(value, JsonTextOptions{-1, ", ", ": ", false});
}

std::string FolderTask::spu_text() const {
  return json_as_text(spu);
}
std::string FolderTask::folder_name_text() const {
  return json_as_text(folder_name);
}
std::string FolderTask::review_dir_text() const {
  return json_as_text(review_dir);
}
std::string FolderTask::record_id_text() const {
  return json_as_text(record_id);
}
// Converts anew on each call and throws InvalidValueError when the stored value is no whole
// number; from_json does not check this, so callers must expect it.
long long FolderTask::sequence_number() const {
  return json_integer(sequence, "sequence");
}
long long FolderTask::index_row_number() const {
  return json_integer(index_row, "index_row");
}

// Writes each field, defaults included, so the result passes the required-key checks of from_json.
// Values keep their JSON type: a sequence stored as "7" stays text.
Json FolderTask::to_json() const {
  Json out = Json::object();
  out["record_id"] = record_id;
  out["index_row"] = index_row;
  out["sequence"] = sequence;
  out["spu"] = spu;
  out["image_name"] = image_name;
  out["category"] = category;
  out["folder_name"] = folder_name;
  out["target_root"] = target_root;
  out["review_dir"] = review_dir;
  out["style_image_url"] = style_image_url;
  out["record_ids"] = list_to_json(record_ids);
  out["image_names"] = list_to_json(image_names);
  out["style_image_urls"] = list_to_json(style_image_urls);
  out["existing_index_row"] = existing_index_row;
  out["folder_conflict"] = folder_conflict;
  out["folder_conflict_checked"] = folder_conflict_checked;
  return out;
}

// Unknown keys are refused before anything is read, so a misspelt optional field is reported
// instead of silently taking its default.
FolderTask FolderTask::from_json(const Json& value) {
  if (!value.is_object()) throw InvalidValueError("计划任务必须是 JSON 对象");
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (const char* field : kTaskFields) known = known || it.key() == field;
    if (!known) throw InvalidValueError("计划任务包含未知字段: " + it.key());
  }
  // Checks presence only: a null value passes and is stored as null. The reference points into
  // `value`, and the assignments below copy from it.
  const auto required = [&](const char* key) -> const Json& {
    if (!value.contains(key)) throw InvalidValueError(std::string("计划任务缺少字段: ") + key);
    return value.at(key);
  };
  FolderTask task;
  task.record_id = required("record_id");
  task.index_row = required("index_row");
  task.sequence = required("sequence");
  task.spu = required("spu");
  task.image_name = required("image_name");
  task.category = required("category");
  task.folder_name = required("folder_name");
  task.target_root = required("target_root");
  task.review_dir = required("review_dir");
  if (value.contains("style_image_url")) task.style_image_url = value.at("style_image_url");
  // These read the singular fields from `value` again, not from `task`, and turn them into text:
  // image_name 5 stays a number in the task but becomes "5" in image_names.
  task.record_ids = tolerant_list(value, "record_ids", "record_id");
  task.image_names = tolerant_list(value, "image_names", "image_name");
  task.style_image_urls = tolerant_list(value, "style_image_urls", "style_image_url");
  if (value.contains("existing_index_row")) task.existing_index_row = value.at("existing_index_row");
  if (value.contains("folder_conflict")) task.folder_conflict = value.at("folder_conflict");
  if (value.contains("folder_conflict_checked")) task.folder_conflict_checked = value.at("folder_conflict_checked");
  return task;
}

Json TaskPlan::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["created_at"] = created_at;
  out["snapshot_source"] = snapshot_source;
  Json tasks_json = Json::array();
  for (const auto& task : tasks) tasks_json.push_back(task.to_json());
  out["tasks"] = std::move(tasks_json);
  return out;
}

// Unlike a task, the plan ignores keys it does not know. Absent or null tasks give an empty plan,
// while a single bad task makes the whole load throw.
TaskPlan TaskPlan::from_json(const Json& value) {
  if (!value.is_object()) throw InvalidValueError("计划文件必须是 JSON 对象");
  if (!value.contains("schema_version")) throw InvalidValueError("计划文件缺少 schema_version");
  if (!value.contains("created_at")) throw InvalidValueError("计划文件缺少 created_at");
  TaskPlan plan;
  plan.schema_version = json_integer(value.at("schema_version"), "schema_version");
  plan.created_at = json_as_text(value.at("created_at"));
  if (value.contains("snapshot_source")) plan.snapshot_source = json_as_text(value.at("snapshot_source"));
  if (value.contains("tasks") && !value.at("tasks").is_null()) {
    const Json& tasks = value.at("tasks");
    if (!tasks.is_array()) throw InvalidValueError("计划文件的 tasks 必须是列表");
    for (const auto& task : tasks) plan.tasks.push_back(FolderTask::from_json(task));
  }
  return plan;
}

std::filesystem::path TaskPlan::save(const std::filesystem::path& path) const {
  atomic_write_file(path, json_dumps(to_json()));
  return path;
}

TaskPlan TaskPlan::load(const std::filesystem::path& path) {
  return from_json(read_json_file(path));
}

std::string canonical_json(const Json& value) {
  return json_dumps_canonical(value);
}

// Hashing the key-sorted text makes the digest independent of the order in which the keys were
// added.
std::string payload_digest(const Json& value) {
  return sha256_hex(canonical_json(value));
}

}  // namespace kelmar_sorter
