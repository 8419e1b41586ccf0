/*
 * Reads the index sheet into a snapshot and keeps a JSON record of which workbook was chosen.
 * Columns are found by their header text in row 1; one pass over the rows below then collects the
 * SPU rows, the duplicates, the root and where the next entry goes. Saving a binding writes the
 * workbook's path under the audit root, and the state check later compares that path with the
 * configured one, both resolved the same way.
 */
#include "kelmar_sorter/index_workbook/index_inspection.hpp"

#include <cmath>

#include "kelmar_sorter/index_workbook/xlsx_package.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/time_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"

namespace kelmar_sorter {

// The order is part of the contract: callers take the sequence column as HEADERS[0] and the SPU
// column as HEADERS[1].
const std::vector<std::string> HEADERS = {"序号", "款号", "图片", "品类"};
const char* const INDEX_BINDING_FILE = "local-index-binding.json";

std::string _normalize(std::string_view text) {
  return to_upper(remove_whitespace(text));
}
std::string _normalize(const CellValue& value) {
  return _normalize(value.text);
}
std::string _text(const CellValue& value) {
  return trim(value.text);
}

std::optional<long long> numeric_sequence(const CellValue& value) {
  if (value.kind == CellValue::Kind::integer) return value.integer;
  // Text cells give nothing, even when they hold digits.
  if (value.kind != CellValue::Kind::real) return std::nullopt;
  const double truncated = std::trunc(value.real);
  // The limit lies just under 2^63 (about 9.223e18), beyond which the cast below is undefined; NaN
  // and infinity are caught here too.
  if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) {
    throw InvalidValueError("0-检索汇总表的序号不是可用的数字: " + value.text);
  }
  return static_cast<long long>(truncated);
}

std::map<std::string, int> index_header_columns(const Worksheet& sheet) {
  std::map<std::string, int> columns;
  for (int column = 1; column <= sheet.max_column(); ++column) columns[_text(sheet.value(1, column))] = column;
  std::vector<std::string> missing;
  for (const auto& header : HEADERS) {
    // Collected first, so that one error names every missing header.
    if (!columns.count(header)) missing.push_back(header);
  }
  if (!missing.empty()) throw InvalidValueError("0-检索汇总表缺少表头: " + join(missing, ", "));
  return columns;
}

IndexSnapshot inspect_sheet(const Worksheet& sheet) {
  const auto columns = index_header_columns(sheet);
  const int sequence_column = columns.at(HEADERS[0]);
  const int spu_column = columns.at(HEADERS[1]);
  IndexSnapshot snapshot;
  // With no numbers in the sheet, -1 makes the first sequence 0.
  long long max_sequence = -1;
  long long last_spu_row = 1;
  for (int row = 2; row <= sheet.max_row(); ++row) {
    const auto sequence = numeric_sequence(sheet.value(row, sequence_column));
    // Counts rows without an SPU too, such as numbers filled in ahead.
    if (sequence && *sequence > max_sequence) max_sequence = *sequence;
    const std::string spu = _normalize(sheet.value(row, spu_column));
    if (!spu.empty()) {
      // Moves on for duplicates as well. Gaps are not reused: SPUs in rows 2 and 5 give next_row
      // 6.
      last_spu_row = row;
      if (snapshot.rows_by_spu.count(spu)) {
        snapshot.duplicate_spus.insert(spu);
      } else {
        // The first row of an SPU stays its row; later ones only mark it as duplicate. A row
        // without a numeric sequence is stored with 0.
        snapshot.rows_by_spu[spu] = IndexRow{row, sequence.value_or(0)};
      }
    }
    const std::string root = _text(sheet.value(row, COLUMN_J));
    // The lowest non-empty J cell wins.
    if (!root.empty()) snapshot.default_root = root;
  }
  snapshot.next_row = last_spu_row + 1;
  // A full sheet gives a next_row past the limit, which is not read.
  const auto prefilled = snapshot.next_row <= MAX_SHEET_ROW
                             ? numeric_sequence(sheet.value(static_cast<int>(snapshot.next_row), sequence_column))
                             : std::nullopt;
  // A number already typed into the next row wins. With SPUs numbered 1 to 9 and numbers prefilled
  // up to 500, the next sequence is 10, where the maximum would give 501.
  snapshot.next_sequence = prefilled ? *prefilled : max_sequence + 1;
  return snapshot;
}

IndexSnapshot inspect_index(const std::filesystem::path& workbook) {
  const auto book = XlsxWorkbook::open(workbook);
  return inspect_sheet(book->sheet());
}

std::filesystem::path resolve_workbook_path(const std::filesystem::path& path) {
  return resolve_links(path);
}

Json save_index_binding(const std::filesystem::path& workbook, const std::filesystem::path& audit_root,
                        const std::optional<IndexSnapshot>& validated_snapshot) {
  const std::filesystem::path path = resolve_workbook_path(workbook);
  const std::string suffix = to_lower(path_text(path.extension()));
  if (suffix != ".xlsx" && suffix != ".xlsm") throw InvalidValueError("本地人工表必须是 .xlsx 或 .xlsm 文件");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("本地人工表不存在：" + path_text(path));
  // A snapshot passed in is taken as it is. Otherwise the workbook is read here, so one with
  // missing headers throws before any binding is written.
  const IndexSnapshot snapshot = validated_snapshot ? *validated_snapshot : inspect_index(path);
  Json record = Json::object();
  record["schema_version"] = 1;
  record["path"] = path_text(path);
  record["bound_at"] = local_now_text();
  record["spu_count_at_binding"] = snapshot.rows_by_spu.size();
  record["duplicate_spu_count_at_binding"] = snapshot.duplicate_spus.size();
  write_json_file(resolve_workbook_path(audit_root) / INDEX_BINDING_FILE, record);
  return record;
}

Json index_binding_state(const std::filesystem::path& workbook, const std::filesystem::path& audit_root,
                         bool require_marker) {
  const std::filesystem::path path = resolve_workbook_path(workbook);
  const std::filesystem::path binding_file = resolve_workbook_path(audit_root) / INDEX_BINDING_FILE;
  Json state = Json::object();
  // Fills the shared `state` and returns a copy; the last call ignores the copy because bound_at
  // is still to be added.
  const auto answer = [&](bool bound, const std::string& message) {
    state["bound"] = bound;
    state["path"] = path_text(path);
    state["message"] = message;
    return state;
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return answer(false, "未选择有效的本地人工表");
  // Without the marker requirement an existing file is enough, and the binding file is not read.
  if (!require_marker) return answer(true, "开发模式：使用配置中的本地人工表");
  Json stored;
  try {
    stored = read_json_file(binding_file);
  } catch (const std::exception&) {
    return answer(false, "本地人工表尚未绑定，请重新选择并保存");
  }
  if (!stored.is_object()) return answer(false, "本地人工表尚未绑定，请重新选择并保存");
  // Stays false when the record has no usable path, which is then reported like a changed path.
  bool same = false;
  if (stored.contains("path") && stored.at("path").is_string() && !stored.at("path").get<std::string>().empty()) {
    const std::filesystem::path bound_path =
        resolve_workbook_path(path_from_text(stored.at("path").get<std::string>()));
    same = _windows_path_key(path_text(bound_path)) == _windows_path_key(path_text(path));
  }
  answer(same, same ? "已绑定当前本地人工表" : "配置路径已变化，请重新选择并绑定本地人工表");
  state["bound_at"] = stored.contains("bound_at") ? json_as_text(stored.at("bound_at")) : "";
  return state;
}

}  // namespace kelmar_sorter
