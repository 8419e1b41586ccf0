/*
 * Turns planned folder tasks into a saved, digest-signed list of table cell changes and derives
 * the sentence that confirms it. prepare_writeback drives the rest: it checks column settings and
 * folders, flattens the tasks into unique record ids, reads the current rows in chunks, then
 * builds one change per record and groups the changes into batches. The gateway is only read here.
 * A failed read is noted in the manifest and preparation goes on, whereas a row that contradicts
 * its task stops it before the manifest is saved.
 */
#include "kelmar_sorter/writeback/manifest.hpp"

#include <algorithm>
#include <set>

#include "kelmar_sorter/planning/output_folders.hpp"
#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// The task pointer refers into the caller's task vector, so that vector must outlive these records
// and must not be resized meanwhile.
struct PlannedRecord {
  std::string record_id;
  const FolderTask* task;
};

std::vector<PlannedRecord> collect_records(const std::vector<FolderTask>& tasks) {
  std::vector<PlannedRecord> records;
  std::map<std::string, const FolderTask*> owner;
  for (const auto& task : tasks) {
    std::vector<std::string> ids;
    for (const auto& id : task.record_ids) ids.push_back(json_as_text(id));
    // The single record id is only a fallback for a task whose id list is empty; it is never
    // merged with the list.
    if (ids.empty() && !task.record_id_text().empty()) ids.push_back(task.record_id_text());
    if (ids.empty()) throw InvalidValueError("款号 " + task.spu_text() + " 缺少 recordId");
    for (const auto& raw : ids) {
      const std::string id = trim(raw);
      if (id.empty()) throw InvalidValueError("款号 " + task.spu_text() + " 包含空 recordId");
      const auto seen = owner.find(id);
      if (seen != owner.end()) {
        const FolderTask& first = *seen->second;
        // A repeated id is harmless when both tasks share the normalized style number and the
        // trimmed folder, since the update would be the same; it stays one change. Anything else
        // would have two tasks competing for one cell.
        if (_normalize_spu(first.spu) == _normalize_spu(task.spu) &&
            trim(first.review_dir_text()) == trim(task.review_dir_text())) {
          continue;
        }
        throw RuntimeError("recordId " + id + " 被分配到两个不同任务");
      }
      owner[id] = &task;
      records.push_back({id, &task});
    }
  }
  return records;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string confirmation_text(const Json& manifest) {
  std::size_t count = 0;
  if (manifest.is_object() && manifest.contains("changes") && manifest.at("changes").is_array()) {
    count = manifest.at("changes").size();
  }
  std::string digest;
  if (manifest.is_object() && manifest.contains("digest")) digest = json_as_text(manifest.at("digest"));
  // Cuts by code point, so a multi-byte character is never split; a shorter digest is used whole.
  // Two changes with digest "0123456789abcdef" give "WRITE DINGTALK 2 0123456789ab".
  return "WRITE DINGTALK " + std::to_string(count) + " " + to_utf8(to_u32(digest).substr(0, 12));
}

std::vector<std::string> writeback_path_columns(const AppSettings& settings) {
  std::vector<std::string> names;
  const auto add = [&](const std::string& raw) {
    const std::string name = trim(raw);
    if (!name.empty() && !contains(names, name)) names.push_back(name);
  };
  add(settings.writeback_path_field);
  for (const auto& name : settings.writeback_path_field_candidates) add(name);
  return names;
}

// A setting of 100 becomes 30 and -4 becomes 1. The lower bound also keeps the loops that step by
// this size moving forward.
std::size_t writeback_batch_size(const AppSettings& settings) {
  const int size = settings.writeback_max_batch == 0 ? 30 : settings.writeback_max_batch;
  return static_cast<std::size_t>(std::clamp(size, 1, 30));
}

// With 65 ids and a batch size of 30 the chunks hold 30, 30 and 5. A batch size of zero would loop
// forever. One missing id throws, so the caller gets no rows from earlier chunks either.
std::map<std::string, Json> read_rows_in_chunks(DingTalkGateway& gateway, const std::vector<std::string>& record_ids,
                                                std::size_t batch_size) {
  std::map<std::string, Json> rows;
  for (std::size_t start = 0; start < record_ids.size(); start += batch_size) {
    const std::vector<std::string> chunk(
        record_ids.begin() + static_cast<std::ptrdiff_t>(start),
        record_ids.begin() + static_cast<std::ptrdiff_t>(std::min(record_ids.size(), start + batch_size)));
    auto read = gateway.read_records(chunk);
    std::vector<std::string> missing;
    for (const auto& id : chunk) {
      if (!read.count(id)) missing.push_back(id);
    }
    if (!missing.empty()) throw RuntimeError("钉钉未返回记录: " + join(missing, ", "));
    for (auto& [id, row] : read) rows[id] = std::move(row);
  }
  return rows;
}

// Only the digest is removed. A confirmation left in the object would change the hash, so pass the
// saved form, not the one prepare_writeback returns.
Json manifest_without_digest(const Json& manifest) {
  Json copy = manifest;
  if (copy.is_object()) copy.erase("digest");
  return copy;
}

Json prepare_writeback(const std::vector<FolderTask>& tasks, const AppSettings& settings, DingTalkGateway& gateway,
                       const std::filesystem::path& manifest_path) {
  if (tasks.empty()) throw InvalidValueError("没有可准备写回的任务");
  const std::vector<std::string> path_columns = writeback_path_columns(settings);
  const auto allowed = [&](const std::string& column) {
    return contains(path_columns, column) && contains(settings.writeback_allowed_fields, column);
  };
  // Fails before any gateway read when no configured column could ever be accepted.
  if (std::none_of(path_columns.begin(), path_columns.end(), allowed)) {
    throw InvalidValueError("平铺图路径字段不在写回允许列表");
  }
  // The table receives these folders as the styles' paths; a plan that names folders outside
  // their output root is refused before anything is read or written.
  for (const auto& task : tasks) checked_review_dir(task);
  const std::vector<PlannedRecord> records = collect_records(tasks);
  const std::size_t batch_size = writeback_batch_size(settings);

  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.record_id);
  std::map<std::string, Json> rows;
  std::string read_error;
  try {
    rows = read_rows_in_chunks(gateway, ids, batch_size);
  } catch (const std::exception& error) {
    // Together with the missing-id check, this makes the read all or nothing: either every record
    // has its row below or none has.
    rows.clear();
    read_error = std::string("钉钉清单预检读取失败，已使用本地快照 recordId 直接准备写入: ") + error.what();
  }

  Json changes = Json::array();
  for (const auto& record : records) {
    const FolderTask& task = *record.task;
    const auto row = rows.find(record.record_id);
    const bool read = row != rows.end();
    // An unread record keeps the configured field. For a read row the first candidate present
    // wins, even over that field: with field A, candidates B and C, and a row holding A and C, the
    // column is C.
    std::string column = settings.writeback_path_field;
    if (read) {
      const std::string actual =
          _normalize_spu(row->second.contains(settings.spu_field) ? row->second.at(settings.spu_field) : Json());
      const std::string wanted = _normalize_spu(task.spu);
      if (actual != wanted) {
        throw RuntimeError("recordId " + record.record_id + " 的钉钉款号为 " + (actual.empty() ? "(空)" : actual) +
                           "，与任务款号 " + wanted + " 不一致");
      }
      for (const auto& candidate : settings.writeback_path_field_candidates) {
        if (row->second.contains(candidate)) {
          column = candidate;
          break;
        }
      }
    }
    // The earlier check proved only that some column is allowed; this one covers the column
    // actually chosen for the record.
    if (!allowed(column)) throw InvalidValueError("平铺图路径字段不在写回允许列表: " + column);
    if (read && !row->second.contains(column)) throw RuntimeError("钉钉表格缺少准备写回的字段: " + column);

    const Json current = read ? row->second.at(column) : Json();
    const std::string current_text = read ? trim(_text(current)) : "";
    Json change = Json::object();
    change["record_id"] = record.record_id;
    change["spu"] = task.spu;
    change["spu_field"] = settings.spu_field;
    // An unread record stores null here, and read_verified tells that apart from a cell that was
    // read as null.
    change["expected_before"] = Json::object({{column, current}});
    change["updates"] = Json::object({{column, task.review_dir}});
    // For folder "D:/x", a cell "D:/old" gives true, while " D:/x " or an empty cell gives false.
    // An unread record also gives false, because its cell text is unknown.
    change["will_overwrite"] = !current_text.empty() && current_text != trim(task.review_dir_text());
    change["read_verified"] = read;
    changes.push_back(std::move(change));
  }

  Json batches = Json::array();
  // Batch numbers start at 1 but change indexes at 0: 35 changes in batches of 30 put indexes 30
  // to 34 in batch 2.
  for (std::size_t start = 0, number = 1; start < changes.size(); start += batch_size, ++number) {
    Json batch = Json::object();
    batch["batch_no"] = number;
    Json indexes = Json::array(), batch_ids = Json::array();
    for (std::size_t i = start; i < std::min(changes.size(), start + batch_size); ++i) {
      indexes.push_back(i);
      batch_ids.push_back(changes[i].at("record_id"));
    }
    batch["change_indexes"] = std::move(indexes);
    batch["record_ids"] = std::move(batch_ids);
    batches.push_back(std::move(batch));
  }

  const SystemTime now = clock_now();
  Json manifest = Json::object();
  manifest["schema_version"] = WRITEBACK_SCHEMA_VERSION;
  manifest["manifest_id"] = uuid4();
  manifest["state"] = "PENDING";
  manifest["created_at"] = utc_time_text(now);
  manifest["expires_at"] = utc_time_text(now + std::chrono::minutes(settings.writeback_ttl_minutes));
  manifest["batch_size"] = batch_size;
  manifest["batches"] = std::move(batches);
  manifest["changes"] = std::move(changes);
  manifest["prepare_read_error"] = read_error;
  // The digest must come after every saved field, and the confirmation after the digest it quotes.
  // A field added between hashing and saving would make the file disagree with its digest.
  manifest["digest"] = payload_digest(manifest);
  write_json_file(manifest_path, manifest);
  manifest["confirmation"] = confirmation_text(manifest);
  return manifest;
}

}  // namespace kelmar_sorter
