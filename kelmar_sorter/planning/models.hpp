// The records that carry a job through the pipeline (SourceRecord → FolderTask → TaskPlan), the
// plan file, and the canonical JSON text and digest that sign manifests. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/time_text.hpp"

namespace kelmar_sorter {

// One selected catalog style as read from the table snapshot (in memory only).
struct SourceRecord {
  std::string record_id;
  std::string spu;
  std::string image_name;
  std::string category;
  std::string style_image_url;
  std::vector<std::string> record_ids;
  std::vector<std::string> image_names;
  std::vector<std::string> style_image_urls;
};

// The plan of one numbered output folder. Values come from the plan builder, or from a plan
// file "as stored" (Json), since loading converts no types.
struct FolderTask {
  Json record_id;
  Json index_row;
  Json sequence;
  Json spu;
  Json image_name;
  Json category;
  Json folder_name;
  Json target_root;
  Json review_dir;
  Json style_image_url = "";
  std::vector<Json> record_ids;
  std::vector<Json> image_names;
  std::vector<Json> style_image_urls;
  Json existing_index_row = false;
  Json folder_conflict = "";
  Json folder_conflict_checked = false;

  // Typed views of the usual values (text of a non-text value is its JSON text).
  std::string spu_text() const;
  std::string folder_name_text() const;
  std::string review_dir_text() const;
  std::string record_id_text() const;
  long long sequence_number() const;
  long long index_row_number() const;

  Json to_json() const;
  // Tolerant loading: absent lists come from the singular fields, absent conflict fields get
  // their defaults, empty and null list entries are dropped; any other missing or unknown key
  // is InvalidValueError.
  static FolderTask from_json(const Json& value);
  bool operator==(const FolderTask&) const = default;
};

struct TaskPlan {
  long long schema_version = 1;
  std::string created_at;
  std::string snapshot_source;
  std::vector<FolderTask> tasks;

  Json to_json() const;
  static TaskPlan from_json(const Json& value);
  // Writes the plan file (parents created, atomic); returns the path.
  std::filesystem::path save(const std::filesystem::path& path) const;
  static TaskPlan load(const std::filesystem::path& path);
  bool operator==(const TaskPlan&) const = default;
};

// Text of a JSON value as a cell or record field: strings as themselves, null as empty text,
// anything else as its JSON text.
std::string json_as_text(const Json& value);

// Compact, key-sorted JSON text over which manifest digests are computed.
std::string canonical_json(const Json& value);

// SHA-256 of the UTF-8 bytes of canonical_json(value), 64 lower-case hex digits.
std::string payload_digest(const Json& value);

}  // namespace kelmar_sorter
