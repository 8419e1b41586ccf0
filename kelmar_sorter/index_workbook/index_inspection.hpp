// Reading the index workbook ("0-检索汇总表"): its header map and the IndexSnapshot that plan
// building rests on, plus the binding file that records which workbook the operator chose.
// No shared state; every call opens its files afresh, so any thread may call these.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelmar_sorter/index_workbook/sheet_xml.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

// Header texts of the sequence, SPU, image file name and category columns.
extern const std::vector<std::string> HEADERS;
extern const char* const INDEX_BINDING_FILE;
// Fixed columns, by letter: H folder-name formula, I separator, J root, K review folder, L path.
constexpr int COLUMN_H = 8, COLUMN_I = 9, COLUMN_J = 10, COLUMN_K = 11, COLUMN_L = 12;

struct IndexRow {
  long long row = 0;
  long long sequence = 0;
  bool operator==(const IndexRow&) const = default;
};

struct IndexSnapshot {
  std::map<std::string, IndexRow> rows_by_spu;
  std::set<std::string> duplicate_spus;
  long long next_row = 2;
  long long next_sequence = 0;
  std::string default_root;
};

// The SPU key: every whitespace character removed, upper-cased.
std::string _normalize(const CellValue& value);
std::string _normalize(std::string_view text);
// The value as text, surrounding whitespace removed ("" for an empty cell).
std::string _text(const CellValue& value);
// The sequence of a numeric cell (truncated toward zero); nothing for any other cell.
std::optional<long long> numeric_sequence(const CellValue& value);

// Header text → column over row 1 (a later column wins); missing headers of HEADERS:
// InvalidValueError "0-检索汇总表缺少表头: ...".
std::map<std::string, int> index_header_columns(const Worksheet& sheet);

IndexSnapshot inspect_sheet(const Worksheet& sheet);
IndexSnapshot inspect_index(const std::filesystem::path& workbook);

// The path as the binding compares it: "~" expanded, absolute, links resolved.
std::filesystem::path resolve_workbook_path(const std::filesystem::path& path);

Json save_index_binding(const std::filesystem::path& workbook, const std::filesystem::path& audit_root,
                        const std::optional<IndexSnapshot>& validated_snapshot = std::nullopt);
Json index_binding_state(const std::filesystem::path& workbook, const std::filesystem::path& audit_root,
                         bool require_marker = true);

}  // namespace kelmar_sorter
