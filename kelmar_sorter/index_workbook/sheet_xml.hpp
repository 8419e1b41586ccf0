// One worksheet part held as XML, read and edited in place. Cells read "as stored": texts,
// integers and reals as their stored text says, booleans, and formula cells as their formula
// text (a shared formula's other cells get the text moved to their position). Edits replace a
// cell's content but keep its other attributes; rows and cells stay in ascending order, touched
// rows lose their stale `spans` hint, and the dimension is widened to cover what was written.
// Not thread-safe: one thread owns a Worksheet.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/index_workbook/formula_text.hpp"

namespace kelmar_sorter {

struct CellValue {
  enum class Kind { empty, integer, real, text, boolean, formula, error, date };
  Kind kind = Kind::empty;
  long long integer = 0;  // integer cells; 1 or 0 for booleans
  double real = 0.0;      // real cells
  // The value as text the way the workbook's users see it in Python: "5", "5.0", "True",
  // "=A1&B1", the text itself; "" for an empty cell.
  std::string text;

  bool is_empty() const { return kind == Kind::empty; }
  bool is_number() const { return kind == Kind::integer || kind == Kind::real; }
};

// The shared strings part, parsed on first use.
class SharedStrings {
 public:
  SharedStrings() = default;
  SharedStrings(std::string xml, std::string part, std::string what);
  const std::string& at(long long index) const;
  std::size_t size() const;

 private:
  void load() const;
  mutable std::string xml_;
  std::string part_;
  std::string what_;
  mutable bool loaded_ = true;
  mutable std::vector<std::string> strings_;
};

class Worksheet {
 public:
  // `extra_used` are cells that count as used without a <c> element (comment anchors).
  Worksheet(const std::string& xml, std::string part, std::string what, const SharedStrings* shared_strings,
            const std::vector<CellAddress>& extra_used = {});

  CellValue value(int row, int column) const;
  bool has_cell(int row, int column) const;
  // The style index of a cell (0 when it has none); nothing when the cell does not exist.
  std::optional<long long> style_of(int row, int column) const;
  // Last used row and column: every <c> element, merged ranges, hyperlinks and comment
  // anchors count; 1 when there is nothing.
  int max_row() const { return max_row_; }
  int max_column() const { return max_column_; }

  void set_number(int row, int column, long long value);
  void set_number(int row, int column, double value);
  // Texts are written inline, so the shared strings part stays as it was. Characters that XML
  // cannot hold are InvalidValueError.
  void set_text(int row, int column, std::string_view text);
  // `formula` with or without its leading "=".
  void set_formula(int row, int column, std::string_view formula);
  // The target takes the source's cell format (style index). A missing source changes nothing.
  void copy_format(int from_row, int from_column, int to_row, int to_column);

  bool changed() const { return changed_; }
  const std::string& part() const { return part_; }
  // The part's XML with the dimension brought up to date.
  std::string to_xml();

 private:
  struct Row {
    pugi::xml_node node;
    std::vector<std::pair<int, pugi::xml_node>> cells;  // ascending column
  };
  struct SharedMaster {
    std::string text;  // "=" + formula text
    int row = 0;
    int column = 0;
  };

  void index_cells();
  void put_in_order();
  pugi::xml_node find_cell(int row, int column) const;
  pugi::xml_node ensure_cell(int row, int column);
  pugi::xml_node prepare_write(int row, int column);
  void expand_shared_group(const std::string& si);
  void note_written(int row, int column);
  [[noreturn]] void fail(const std::string& message) const;

  pugi::xml_document document_;
  std::string part_;
  std::string what_;
  const SharedStrings* shared_strings_;
  pugi::xml_node sheet_data_;
  std::map<int, Row> rows_;
  std::map<std::string, SharedMaster> shared_masters_;
  std::vector<CellRange> merged_;
  std::vector<CellRange> arrays_;
  int max_row_ = 1;
  int max_column_ = 1;
  // Bounds of the <c> elements, for the dimension.
  int min_cell_row_ = 0, min_cell_column_ = 0, max_cell_row_ = 0, max_cell_column_ = 0;
  bool changed_ = false;
};

}  // namespace kelmar_sorter
