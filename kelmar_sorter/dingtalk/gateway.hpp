// The table gateway interface: read single rows, read unfinished rows, write path cells. A
// gateway object is used by one thread at a time (gateways cache state), and callers build one
// per command or desktop operation through `create_aitable_gateway`.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// The diagnostic channel of the gateways.
inline constexpr const char* DINGTALK_LOG_CHANNEL = "kelmar_sorter.dingtalk";

// One row write: record id and column → new value, in order.
struct RecordChange {
  std::string record_id;
  Json fields = Json::object();
};

class DingTalkGateway {
 public:
  virtual ~DingTalkGateway() = default;
  virtual Json read_record(const std::string& record_id) = 0;
  // Record id → row for every requested id (at most 30), or an error.
  virtual std::map<std::string, Json> read_records(const std::vector<std::string>& record_ids) = 0;
  virtual void update_record(const std::string& record_id, const Json& fields) = 0;
  virtual void update_records(const std::vector<RecordChange>& changes) = 0;
  virtual Json read_unfinished_snapshot(const std::string& spu_field, const std::string& style_image_field,
                                        const std::string& category_field,
                                        const std::vector<std::string>& path_field_candidates) = 0;
};

// The snapshot of unfinished rows that every gateway returns: `rows` under `source_name`,
// marked as filtered to rows whose path column is empty.
Json unfinished_snapshot(const std::string& source_name, Json rows);

// True when `dws.cmd` or `dws` is on the executable search path.
bool has_dws_command();
// The path of `dws.cmd`, else `dws`, on the executable search path.
std::optional<std::filesystem::path> find_dws_command();

}  // namespace kelmar_sorter
