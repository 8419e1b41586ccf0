/*
 * Turns each gateway operation into a request with an "op" name and sends it through one shared
 * client, so all operations use the same helper process. Batch reads and writes are plain loops
 * over the single-record methods, and errors thrown by the client pass through unchanged. The
 * snapshot reads the whole sheet in one call and filters it here.
 */
#include "kelmar_sorter/dingtalk/razuz_gateway.hpp"

#include "kelmar_sorter/planning/planning.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

RazuzDingTalkGateway::RazuzDingTalkGateway(const std::filesystem::path& python_app,
                                           const std::filesystem::path& config_file)
    : client_(python_app, config_file) {}

Json RazuzDingTalkGateway::read_record(const std::string& record_id) {
  Json request = {{"op", "read_record"}, {"record_id", record_id}};
  const Json result = client_.call(request);
  // A success without a result also ends here, because the client then returns a value that is not
  // an object.
  if (!result.is_object() || !result.contains("fields") || !result.at("fields").is_object()) {
    throw RuntimeError("钉钉记录 " + record_id + " 缺少 fields");
  }
  return result.at("fields");
}

std::map<std::string, Json> RazuzDingTalkGateway::read_records(const std::vector<std::string>& record_ids) {
  std::map<std::string, Json> rows;
  // One helper call per id. A repeated id is read again and overwrites its entry; the first
  // failure discards the rows already read.
  for (const auto& id : record_ids) rows[id] = read_record(id);
  return rows;
}

void RazuzDingTalkGateway::update_record(const std::string& record_id, const Json& fields) {
  Json request = {{"op", "update_record"}, {"record_id", record_id}, {"fields", fields}};
  client_.call(request);
}

void RazuzDingTalkGateway::update_records(const std::vector<RecordChange>& changes) {
  // Changes are sent in order with no rollback: if the third throws, the first two stay written
  // and the rest are not sent.
  for (const auto& change : changes) update_record(change.record_id, change.fields);
}

Json RazuzDingTalkGateway::read_unfinished_snapshot(const std::string& spu_field, const std::string& style_image_field,
                                                    const std::string& category_field,
                                                    const std::vector<std::string>& path_field_candidates) {
  // The whole sheet comes back in a single answer, hence 600 seconds in place of the default 120.
  const Json sheet = client_.call(Json{{"op", "read_sheet_all"}}, 600);
  Json rows = Json::array();
  // A result of another shape is not an error here; it produces a snapshot with no rows.
  if (sheet.is_object() && sheet.contains("rows") && sheet.at("rows").is_array()) {
    for (const auto& row : sheet.at("rows")) {
      if (!row.is_object()) continue;
      if (trim(_text(row.contains(spu_field) ? row.at(spu_field) : Json())).empty()) continue;
      bool finished = false;
      for (const auto& column : path_field_candidates) {
        // One non-blank candidate column is enough to make the row finished; a cell holding only
        // spaces does not count.
        if (row.contains(column) && !trim(_text(row.at(column))).empty()) finished = true;
      }
      if (finished) continue;
      Json copy = row;
      const std::string record_id = trim(row_record_id(row));
      // Both keys receive the same trimmed id, so a reader may use either. Without an id, the row
      // is kept and its own keys stay untouched.
      if (!record_id.empty()) {
        copy["id"] = record_id;
        copy["recordId"] = record_id;
      }
      if (!copy.contains(style_image_field)) copy[style_image_field] = "";
      if (!copy.contains(category_field)) copy[category_field] = "";
      rows.push_back(std::move(copy));
    }
  }
  return unfinished_snapshot("orvik-catalog-unfinished-bundled", std::move(rows));
}

}  // namespace kelmar_sorter
