/*
 * Picks the rows of a table snapshot that carry the requested style numbers and merges them into
 * one SourceRecord per number. Rows are matched on a normalised number, grouped, and their cells
 * flattened to text and image URLs by helpers that accept strings, objects and arrays. The
 * selection is all or nothing: a requested number without a row, or a matching row without a
 * record id, throws instead of returning part of the result.
 */
#include "kelmar_sorter/planning/planning.hpp"

#include <algorithm>
#include <map>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// The key must open the text or follow a semicolon, so "size:3; filename:a.jpg" gives "a.jpg"
// while "myfilename:a.jpg" does not match.
const Regex& attachment_name_pattern() {
  static const Regex pattern(R"((?:^|;\s*)filename:([^;]+))");
  return pattern;
}

const Regex& attachment_url_pattern() {
  static const Regex pattern(R"((?:^|;\s*)url:(https?://[^;\s]+))");
  return pattern;
}

// Python's str() of a scalar cell value.
std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return json_dumps(value, JsonTextOptions{-1, ", ", ": ", false});
}

// Keeps the order of first appearance, which matters because select_records takes the first entry
// of each list as the singular field.
void add_unique(std::vector<std::string>& list, const std::string& value) {
  if (value.empty()) return;
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void collect_urls(const Json& source, std::vector<std::string>& urls) {
  const auto visit = [&](const Json& element) {
    if (element.is_object()) {
      for (const char* key : {"url", "downloadUrl"}) {
        if (!element.contains(key) || !json_truthy(element.at(key))) continue;
        const std::string url = trim(scalar_text(element.at(key)));
        if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://")) {
          add_unique(urls, url);
        }
        // The first non-empty key settles it: downloadUrl is read only when url is absent or
        // empty, not when url has another scheme.
        break;
      }
    } else if (element.is_string()) {
      for (const auto& match : attachment_url_pattern().find_all(element.get_ref<const std::string&>())) {
        add_unique(urls, *match.group(1));
      }
    }
  };
  if (source.is_array()) {
    for (const auto& element : source) visit(element);
  } else {
    visit(source);
  }
}

}  // namespace

// Follows Python's truth rules: null, false, zero and empty strings, arrays or objects are false.
// The strings "0" and "false" are true because they are not empty.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

Json load_snapshot(const std::filesystem::path& path) {
  Json snapshot = read_json_file(path);
  if (!snapshot.is_object()) throw InvalidValueError("快照必须是 JSON 对象");
  return snapshot;
}

// Goes by truth first, so 0 and false give no style number at all, while 123 gives "123" and " ab
// 12" gives "AB12".
std::string _normalize_spu(const Json& value) {
  if (!json_truthy(value)) return "";
  return to_upper(remove_whitespace(scalar_text(value)));
}

std::string _text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string: {
      const std::string text = trim(value.get_ref<const std::string&>());
      // Attachment text is reduced to its file name; other text is only trimmed.
      if (auto match = attachment_name_pattern().search(text)) return trim(*match->group(1));
      return text;
    }
    case Json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& element : value) {
        // Elements go through the same function, so nested arrays and objects flatten too, and
        // empty ones leave no stray comma: ["a", null, {"name": "b"}] gives "a,b".
        std::string part = _text(element);
        if (!part.empty()) parts.push_back(std::move(part));
      }
      return join(parts, ",");
    }
    case Json::value_t::object:
      for (const char* key : {"filename", "name", "text", "value", "title"}) {
        // The first key with a non-empty value decides, even if its own text turns out blank.
        if (value.contains(key) && json_truthy(value.at(key))) return _text(value.at(key));
      }
      return "";
    default:
      // Numbers and booleans have a text even when they are falsy: 0 gives "0" and false gives
      // "False", where null gives nothing.
      return scalar_text(value);
  }
}

// URLs of the row's own field come before those of rawFields, and one found in both places is kept
// once.
std::vector<std::string> _style_image_urls(const Json& row, const std::string& image_field) {
  std::vector<std::string> urls;
  if (!row.is_object()) return urls;
  if (row.contains(image_field)) collect_urls(row.at(image_field), urls);
  if (row.contains("rawFields") && row.at("rawFields").is_object() && row.at("rawFields").contains(image_field)) {
    collect_urls(row.at("rawFields").at(image_field), urls);
  }
  return urls;
}

// The result points into `snapshot`, which must outlive it. Empty rows count as absent, so items
// is tried next; the value found may be something other than an array, which select_records
// checks.
const Json* snapshot_rows(const Json& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  const auto usable = [&](const char* key) -> const Json* {
    if (!snapshot.contains(key)) return nullptr;
    const Json& value = snapshot.at(key);
    return json_truthy(value) ? &value : nullptr;
  };
  if (const Json* rows = usable("rows")) return rows;
  return usable("items");
}

std::string row_record_id(const Json& row) {
  for (const char* key : {"__record_id", "recordId", "id"}) {
    if (row.contains(key) && json_truthy(row.at(key))) return _text(row.at(key));
  }
  return "";
}

std::vector<SourceRecord> select_records(const Json& snapshot, const std::vector<std::string>& spus,
                                         const std::string& spu_field, const std::string& image_field,
                                         const std::string& category_field) {
  // Requests are normalised like the cells, so "ab 1" and "AB1" ask for one number, and blank ones
  // are dropped.
  std::vector<std::string> wanted;
  for (const auto& spu : spus) {
    const std::string normalized = _normalize_spu(Json(spu));
    if (!normalized.empty()) add_unique(wanted, normalized);
  }
  if (wanted.empty()) throw InvalidValueError("至少提供一个 --spu");

  static const Json kNoRows = Json::array();
  const Json* rows = snapshot_rows(snapshot);
  // A snapshot with no rows is treated as an empty table, so the error names the missing style
  // numbers.
  if (!rows) rows = &kNoRows;
  if (!rows->is_array()) throw InvalidValueError("钉钉快照缺少 rows");

  // The map sorts by style number, so this list keeps the order in which the numbers first appear
  // in the table; records come out in that order, not in the order requested.
  std::vector<std::string> found_order;
  std::map<std::string, std::vector<const Json*>> groups;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const std::string spu = _normalize_spu(row.contains(spu_field) ? row.at(spu_field) : Json());
    if (spu.empty() || std::find(wanted.begin(), wanted.end(), spu) == wanted.end()) continue;
    if (!groups.count(spu)) found_order.push_back(spu);
    // Pointers into the snapshot, used only within this call, so no row is copied.
    groups[spu].push_back(&row);
  }

  std::vector<SourceRecord> records;
  for (const auto& spu : found_order) {
    SourceRecord record;
    record.spu = spu;
    std::vector<std::string> categories;
    for (const Json* row : groups[spu]) {
      const std::string record_id = row_record_id(*row);
      // One row without an id stops the selection even when other rows of the same number have
      // one.
      if (record_id.empty()) throw InvalidValueError("钉钉款号 " + spu + " 缺少 recordId");
      add_unique(record.record_ids, record_id);
      add_unique(record.image_names, _text(row->contains(image_field) ? row->at(image_field) : Json()));
      add_unique(categories, _text(row->contains(category_field) ? row->at(category_field) : Json()));
      for (const auto& url : _style_image_urls(*row, image_field)) add_unique(record.style_image_urls, url);
    }
    // front() needs an entry: a group holds at least one row, and a row without an id has already
    // thrown. The other lists may be empty and are tested first.
    record.record_id = record.record_ids.front();
    record.image_name = record.image_names.empty() ? "" : record.image_names.front();
    record.category = categories.empty() ? "" : categories.front();
    record.style_image_url = record.style_image_urls.empty() ? "" : record.style_image_urls.front();
    records.push_back(std::move(record));
  }

  std::vector<std::string> missing;
  for (const auto& spu : wanted) {
    if (!groups.count(spu)) missing.push_back(spu);
  }
  if (!missing.empty()) {
    // Collected in full and sorted, so one error names all missing numbers.
    std::sort(missing.begin(), missing.end());
    throw InvalidValueError("钉钉快照未找到款号: " + join(missing, ", "));
  }
  return records;
}

}  // namespace kelmar_sorter
