// A1 cell references and the shifting of formula text. A shared formula stores its text once, on
// its first cell; every other cell of the group means that text moved by its own offset, which
// `translate_formula` produces (relative references move, "$"-anchored parts stay, texts in
// quotes are left alone). Thread-safe (pure functions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmar_sorter {

constexpr int MAX_SHEET_ROW = 1048576;
constexpr int MAX_SHEET_COLUMN = 16384;

struct CellAddress {
  int row = 0;     // 1-based
  int column = 0;  // 1-based
  bool operator==(const CellAddress&) const = default;
};

// "A" → 1, "XFD" → 16384; nothing for other text (case-insensitive letters, at most 3).
std::optional<int> column_index(std::string_view letters);
std::string column_letter(int column);
// "B12" → {12, 2}; nothing for text that is not a cell reference within the sheet's limits.
std::optional<CellAddress> parse_cell_address(std::string_view text);
std::string cell_address_text(int row, int column);

// A range "A1:C3" or a single cell "B2" as its corners (normalised so first ≤ last).
struct CellRange {
  CellAddress first;
  CellAddress last;
  bool contains(int row, int column) const {
    return row >= first.row && row <= last.row && column >= first.column && column <= last.column;
  }
};
std::optional<CellRange> parse_cell_range(std::string_view text);

// `formula` (with or without its leading "=") moved by the given rows and columns; references
// that would leave the sheet become "#REF!".
std::string translate_formula(std::string_view formula, int row_delta, int column_delta);

}  // namespace kelmar_sorter
