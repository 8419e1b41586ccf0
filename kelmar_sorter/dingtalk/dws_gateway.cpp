/*
 * Reads and writes table rows by running the `dws` command and parsing the JSON it prints. Public
 * operations first make sure the field list is loaded, which in turn needs the table ids from the
 * sibling client; both are cached after the first success. Column names are turned into field ids
 * on the way out and back into names on the way in. Every command goes through `run`, which turns
 * timeouts, bad exits, unreadable output and reported failures into exceptions. Callers therefore
 * see either a complete result or an error.
 */
#include "kelmar_sorter/dingtalk/dws_gateway.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// Reads compare this with the ids left after trimming and removing duplicates; updates compare it
// with the number of changes as given.
constexpr std::size_t kMaxBatch = 30;
// Counted in code points, not bytes, and inclusive: a JSON text of exactly 3000 characters still
// goes on the command line.
constexpr std::size_t kInlineRecordsLimit = 3000;

const JsonTextOptions kCompact{-1, ",", ":", false};
const JsonTextOptions kSpaced{-1, ", ", ": ", false};

// Python's "%g"-like text: at most six significant digits, no trailing zeros.
std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

std::string text_of(const Json& value) {
  return trim(json_as_text(value));
}

// A key that is present but blank does not end the search, so {"fieldId": "", "id": "f1"} yields
// `f1`.
std::string first_text(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (object.contains(key)) {
      const std::string text = text_of(object.at(key));
      if (!text.empty()) return text;
    }
  }
  return "";
}

// The result refers into `payload`, which must outlive it; a payload of another shape gives the
// shared empty array, so callers can loop without checking.
const Json& records_of(const Json& payload) {
  static const Json kEmpty = Json::array();
  if (payload.contains("data") && payload.at("data").is_object() && payload.at("data").contains("records") &&
      payload.at("data").at("records").is_array()) {
    return payload.at("data").at("records");
  }
  return kEmpty;
}

std::optional<std::filesystem::path> find_dws() {
  for (const char* name : {"dws.cmd", "dws"}) {
    if (auto found = find_executable(name)) return found;
  }
  return std::nullopt;
}

// Removes a file when the scope ends, whatever happened.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    // The error_code overload keeps removal from throwing out of a destructor, which would end the
    // program if another exception were already in flight.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

}  // namespace

std::optional<std::filesystem::path> find_dws_command() {
  return find_dws();
}

bool has_dws_command() {
  return find_dws().has_value();
}

Json unfinished_snapshot(const std::string& source_name, Json rows) {
  Json snapshot = Json::object();
  snapshot["source_name"] = source_name;
  snapshot["saved_at"] = "";
  snapshot["rows"] = std::move(rows);
  snapshot["filtered"] = true;
  snapshot["filter"] = "writeback_path_empty";
  return snapshot;
}

double dws_timeout_from_environment() {
  double value = 45;
  if (const char* raw = std::getenv("KELMAR_DWS_TIMEOUT_SECONDS")) {
    const std::string text = trim(raw);
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be a finite number: `12s`, `nan` and `inf` leave 45 in place. A valid
    // but extreme number is clamped instead, so `1` gives 5 and `1e3` gives 300.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(parsed)) value = parsed;
  }
  return std::clamp(value, 5.0, 300.0);
}

DwsAitableGateway::DwsAitableGateway(const std::filesystem::path& python_app, const std::filesystem::path& config_file,
                                     std::optional<double> timeout_seconds)
    : sibling_(python_app, config_file),
      timeout_seconds_(timeout_seconds ? std::clamp(*timeout_seconds, 5.0, 300.0) : dws_timeout_from_environment()) {}

// The program is looked up on every call, so a command that disappears after the gateway was built
// is reported here as an exception.
Json DwsAitableGateway::run(const std::vector<std::string>& args) {
  const auto program = find_dws();
  if (!program) throw FileNotFoundError("未找到 dws 命令，无法执行钉钉 AI 表格写回");
  std::vector<std::string> argv = {program->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--format");
  argv.push_back("json");
  const std::string shown = join(args, " ");
  ProcessOptions options;
  options.timeout_seconds = timeout_seconds_;
  const ProcessOutcome outcome = run_command(argv, options);
  // Checked before the exit code so that a timeout gets its own message. For a write, a timeout
  // does not tell whether the change reached the table.
  if (outcome.timed_out) {
    throw RuntimeError("dws command timed out after " + seconds_text(timeout_seconds_) + "s: " + shown);
  }
  if (outcome.exit_code != 0) {
    const std::string detail = trim(outcome.err).empty() ? trim(outcome.out) : trim(outcome.err);
    throw RuntimeError("dws 命令失败: " + shown + "\n" + detail);
  }
  // Blank output with exit code 0 counts as success and yields an empty object; reads then find no
  // records in it.
  Json payload = Json::object();
  if (!trim(outcome.out).empty()) {
    try {
      payload = parse_json_text(outcome.out, "dws");
    } catch (const InvalidValueError&) {
      throw RuntimeError("dws 返回的不是 JSON: " + shown + "\n" + outcome.out);
    }
  }
  // Output that is JSON but not an object carries nothing the program can read.
  if (!payload.is_object()) throw RuntimeError("dws 返回的不是 JSON: " + shown + "\n" + outcome.out);
  // A zero exit code is not enough: the result can still report failure. Only a boolean false
  // counts for `success`, and `status` is compared without regard to case.
  const bool failed_flag =
      payload.contains("success") && payload.at("success").is_boolean() && payload.at("success").get<bool>() == false;
  const bool error_status = payload.contains("status") && payload.at("status").is_string() &&
                            to_lower(payload.at("status").get<std::string>()) == "error";
  if (failed_flag || error_status) throw RuntimeError("dws 操作失败: " + json_dumps(payload, kSpaced));
  return payload;
}

// Both ids are stored only once both are known to be non-blank, so a failed attempt caches nothing
// and the next operation asks again.
void DwsAitableGateway::load_ids() {
  if (!base_id_.empty() && !table_id_.empty()) return;
  const Json ids = sibling_.call(Json{{"op", "load_settings"}});
  const std::string base = ids.is_object() && ids.contains("workbook_id") ? text_of(ids.at("workbook_id")) : "";
  const std::string table = ids.is_object() && ids.contains("table_id") ? text_of(ids.at("table_id")) : "";
  if (base.empty() || table.empty()) throw RuntimeError("Veskar配置缺少 DingTalk workbook_id/table_id");
  base_id_ = base;
  table_id_ = table;
}

// A non-empty `name_to_id_` marks the list as loaded. The maps are built in locals and moved in
// together at the end, so a failure leaves the gateway unloaded, not half filled. Columns added to
// the table later are not seen by this gateway.
void DwsAitableGateway::load_fields() {
  if (!name_to_id_.empty()) return;
  load_ids();
  const Json payload = run({"aitable", "field", "list", "--base-id", base_id_, "--table-id", table_id_});
  std::map<std::string, std::string> name_to_id, id_to_name;
  std::vector<std::string> order;
  const Json* fields = nullptr;
  if (payload.contains("data") && payload.at("data").is_object() && payload.at("data").contains("fields")) {
    fields = &payload.at("data").at("fields");
  }
  if (fields && fields->is_array()) {
    for (const auto& field : *fields) {
      if (!field.is_object()) continue;
      const std::string id = first_text(field, {"fieldId", "id"});
      const std::string name = first_text(field, {"fieldName", "name"});
      if (id.empty() || name.empty()) continue;
      // If two columns share a name, the name keeps its first place in the order, the later id is
      // used for writing, and both ids still translate back to that name.
      if (!name_to_id.count(name)) order.push_back(name);
      name_to_id[name] = id;
      id_to_name[id] = name;
    }
  }
  if (name_to_id.empty()) throw RuntimeError("未能从 dws 读取 AI 表格字段定义");
  name_to_id_ = std::move(name_to_id);
  id_to_name_ = std::move(id_to_name);
  field_order_ = std::move(order);
}

Json DwsAitableGateway::row_from_cells(const Json& cells) const {
  Json row = Json::object();
  if (!cells.is_object()) return row;
  for (auto it = cells.begin(); it != cells.end(); ++it) {
    // A field id missing from the loaded list is kept as the key, so its value is not lost.
    const auto known = id_to_name_.find(it.key());
    row[known == id_to_name_.end() ? it.key() : known->second] = it.value();
  }
  return row;
}

// Gives one row per distinct requested id or throws; a partial answer is never returned. Ids are
// trimmed and repeats dropped before the limit check, so 31 ids with one repeat still pass as 30.
// When only blank ids are given the result is empty and no record command runs.
std::map<std::string, Json> DwsAitableGateway::read_records(const std::vector<std::string>& record_ids) {
  load_fields();
  std::vector<std::string> ids;
  for (const auto& raw : record_ids) {
    const std::string id = trim(raw);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::map<std::string, Json> rows;
  if (ids.empty()) return rows;
  if (ids.size() > kMaxBatch) throw InvalidValueError("DingTalk batch read must not exceed 30 records");
  const Json payload =
      run({"aitable", "record", "get", "--base-id", base_id_, "--table-id", table_id_, "--record-ids", join(ids, ",")});
  for (const auto& record : records_of(payload)) {
    if (!record.is_object()) continue;
    const std::string id = first_text(record, {"recordId", "id"});
    if (id.empty()) continue;
    Json row = Json::object();
    // Every known column starts as an empty string, so callers find a key even for cells that dws
    // left out.
    for (const auto& name : field_order_) row[name] = "";
    const Json cells = row_from_cells(record.contains("cells") ? record.at("cells") : Json::object());
    for (auto it = cells.begin(); it != cells.end(); ++it) row[it.key()] = it.value();
    // Set after the cells so that the record's own id wins over a column called `id` or
    // `recordId`.
    row["id"] = id;
    row["recordId"] = id;
    rows[id] = std::move(row);
  }
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (!rows.count(id)) missing.push_back(id);
  }
  if (!missing.empty()) throw RuntimeError("dws did not return DingTalk records: " + join(missing, ", "));
  return rows;
}

Json DwsAitableGateway::read_record(const std::string& record_id) {
  auto rows = read_records({record_id});
  // Rows are keyed by trimmed ids, so the lookup must trim as well. A blank id gives an empty map
  // and ends in the error below.
  const auto found = rows.find(trim(record_id));
  if (found == rows.end()) throw RuntimeError("dws 未返回钉钉记录: " + record_id);
  return found->second;
}

void DwsAitableGateway::update_records(const std::vector<RecordChange>& changes) {
  try {
    load_fields();
  } catch (const std::exception& error) {
    // `ReadFallbackDingTalkGateway::update_records` searches for this marker to decide that the
    // batch may be sent through the other client. It must only be used where nothing has been
    // written, and its text must match in both places.
    throw RuntimeError(std::string("DWS_FIELD_LIST_FAILED_BEFORE_WRITE: ") + error.what());
  }
  if (changes.empty()) return;
  if (changes.size() > kMaxBatch) throw InvalidValueError("DingTalk batch update must not exceed 30 records");
  // Unknown columns are gathered over all changes and reported together, before any command runs,
  // so one bad name stops the whole batch with nothing written.
  std::set<std::string> missing;
  Json records = Json::array();
  for (const auto& change : changes) {
    Json cells = Json::object();
    for (auto it = change.fields.begin(); it != change.fields.end(); ++it) {
      const auto id = name_to_id_.find(it.key());
      if (id == name_to_id_.end()) {
        missing.insert(it.key());
      } else {
        cells[id->second] = it.value();
      }
    }
    Json record = Json::object();
    record["recordId"] = change.record_id;
    record["cells"] = std::move(cells);
    records.push_back(std::move(record));
  }
  if (!missing.empty()) {
    throw RuntimeError("钉钉表格缺少准备写回的字段: " +
                       join(std::vector<std::string>(missing.begin(), missing.end()), ", "));
  }
  const std::string text = json_dumps(records, kCompact);
  std::vector<std::string> args = {"aitable", "record", "update", "--base-id", base_id_, "--table-id", table_id_};
  // Small batches travel as an argument; larger ones go through a file, which keeps the command
  // line short.
  if (to_u32(text).size() <= kInlineRecordsLimit) {
    args.insert(args.end(), {"--records", text});
    run(args);
    return;
  }
  // Created before the write so that a partly written file is removed as well. It must stay in
  // scope until `run` returns, since dws reads the file while it runs. The random part of the name
  // keeps simultaneous batches apart.
  RemoveOnExit file{std::filesystem::temp_directory_path() / ("kelmar-dws-" + random_hex(8) + ".json")};
  write_file_bytes(file.path, text);
  args.insert(args.end(), {"--records-file", path_text(std::filesystem::absolute(file.path))});
  run(args);
}

void DwsAitableGateway::update_record(const std::string& record_id, const Json& fields) {
  // Being a batch of one, this raises the same marked error when the field list can't be loaded.
  update_records({RecordChange{record_id, fields}});
}

// Lets dws do the filtering, so only unfinished rows are transferred. The style-number column must
// be named and exist; the image and category names may be blank but must exist if given. Of the
// path candidates, at least one has to exist and the unknown ones are ignored.
Json DwsAitableGateway::read_unfinished_snapshot(const std::string& spu_field, const std::string& style_image_field,
                                                 const std::string& category_field,
                                                 const std::vector<std::string>& path_field_candidates) {
  load_fields();
  std::vector<std::string> wanted;
  const auto want = [&](const std::string& raw) {
    const std::string name = trim(raw);
    if (!name.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
  };
  for (const auto& name : {spu_field, style_image_field, category_field}) want(name);
  for (const auto& name : path_field_candidates) want(name);

  std::vector<std::string> missing;
  for (const auto& raw : {spu_field, style_image_field, category_field}) {
    const std::string name = trim(raw);
    if (!name.empty() && !name_to_id_.count(name) && std::find(missing.begin(), missing.end(), name) == missing.end()) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) throw RuntimeError("dws missing required fields: " + join(missing, ", "));
  // The filter needs the style-number column: without it every row would count as unfinished.
  if (trim(spu_field).empty()) throw RuntimeError("dws missing required fields: (style number column)");

  std::vector<std::string> path_ids;
  for (const auto& raw : path_field_candidates) {
    const auto id = name_to_id_.find(trim(raw));
    // Compared by id, so a candidate listed twice adds a single condition.
    if (id != name_to_id_.end() && std::find(path_ids.begin(), path_ids.end(), id->second) == path_ids.end()) {
      path_ids.push_back(id->second);
    }
  }
  if (path_ids.empty()) throw RuntimeError("dws missing writeback path fields");
  std::vector<std::string> field_ids;
  // `wanted` still holds path candidates that the table lacks; they are dropped here so that dws
  // is asked only for known ids.
  for (const auto& name : wanted) {
    const auto id = name_to_id_.find(name);
    if (id != name_to_id_.end()) field_ids.push_back(id->second);
  }

  Json operands = Json::array();
  const auto condition = [](const char* op, const std::string& id) {
    Json item = Json::object();
    item["operator"] = op;
    item["operands"] = Json::array({id});
    return item;
  };
  // The checks above guarantee that this name is known, so `at` can't throw. With style number
  // `f1` and paths `f7` and `f8`, the filter reads: f1 exists and f7 doesn't and f8 doesn't. A row
  // with either path filled is therefore left out.
  operands.push_back(condition("exist", name_to_id_.at(trim(spu_field))));
  for (const auto& id : path_ids) operands.push_back(condition("un_exist", id));
  Json filter = Json::object();
  filter["operator"] = "and";
  filter["operands"] = std::move(operands);

  const Json payload =
      run({"aitable", "record", "list", "--base-id", base_id_, "--table-id", table_id_, "--all", "--page-limit", "50",
           "--field-ids", join(field_ids, ","), "--filters", json_dumps(filter, kCompact)});
  Json rows = Json::array();
  for (const auto& record : records_of(payload)) {
    if (!record.is_object()) continue;
    // Unlike `read_records`, nothing is prefilled: a column without a cell in the answer is absent
    // from the row.
    Json row = row_from_cells(record.contains("cells") ? record.at("cells") : Json::object());
    const std::string id = first_text(record, {"recordId", "id"});
    // A record without an id is still returned, just without the two id keys.
    if (!id.empty()) {
      row["id"] = id;
      row["recordId"] = id;
    }
    rows.push_back(std::move(row));
  }
  return unfinished_snapshot("orvik-catalog-unfinished", std::move(rows));
}

}  // namespace kelmar_sorter
