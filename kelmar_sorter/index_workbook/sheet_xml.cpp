/*
 * Parses one worksheet part into an XML tree and answers cell lookups from an index built over
 * that tree. The Worksheet constructor parses the part, checks or fills in the positions, sorts
 * cells where needed, builds the index, and then widens the used range by merges, hyperlinks and
 * the extra cells. value() finds a node through the index and converts it by its type attribute,
 * turning to SharedStrings for shared texts and to the recorded masters for shared formulas.
 * SharedStrings parses its own part only when a text or the size is first asked for. Damage found
 * on the way is thrown as InvalidValueError.
 */
#include "kelmar_sorter/index_workbook/sheet_xml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kelmar_sorter/index_workbook/xml_nodes.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// Empty text is false, so callers that allow a missing part of a number must test for emptiness
// themselves.
bool ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stored number read the way Python's int() and float() read it: surrounding whitespace is
// allowed, a "." or an exponent makes it a real, anything else must be an integer.
std::optional<CellValue> parse_number(std::string_view stored) {
  const std::string text = trim(stored);
  CellValue value;
  // "5" goes on to the integer branch below, while "5.0" and "5e0" are reals even though their
  // value is whole.
  if (text.find_first_of(".eE") != std::string::npos) {
    std::string_view body(text);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // For "-1.5e-3" the body is "1.5e-3", the mantissa "1.5", and the exponent "3" after its sign.
    // Without an exponent, e is npos and substr returns the whole body as the mantissa.
    const auto e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    const auto dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    // One side of the point may be missing, but not both: "5." and ".5" pass, "." and ".e5" do
    // not.
    if ((!whole.empty() && !ascii_digits(whole)) || (!fraction.empty() && !ascii_digits(fraction)) ||
        (whole.empty() && fraction.empty())) {
      return std::nullopt;
    }
    if (e != std::string_view::npos) {
      std::string_view exponent = body.substr(e + 1);
      if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
      if (!ascii_digits(exponent)) return std::nullopt;
    }
    // from_chars takes no leading "+"; its result is exact round-to-nearest like Python's.
    std::string_view digits(text);
    // Indexing is valid here because this branch is entered only when text holds a ".", "e" or
    // "E". A leading "-" stays, since from_chars reads it.
    if (digits[0] == '+') digits.remove_prefix(1);
    double number = 0.0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (result.ec == std::errc::result_out_of_range) {
      // Python gives inf for overflow and 0.0 for underflow.
      number = (digits.find_first_of("eE") != std::string_view::npos && digits[digits.find_first_of("eE") + 1] == '-')
                   ? 0.0
                   : HUGE_VAL;
      // The magnitude was chosen without its sign, so it is put back here: "-1e999" becomes -inf
      // and "-1e-999" becomes -0.0.
      if (digits[0] == '-') number = -number;
    } else if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
      return std::nullopt;
    }
    value.kind = CellValue::Kind::real;
    value.real = number;
    value.text = python_float_repr(number);
    return value;
  }
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Rejects empty text, a lone sign and a second sign such as "+-5", because at most one sign was
  // removed.
  if (!ascii_digits(digits)) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The limit is on the magnitude, before the sign is applied, so both the cast and the negation
  // below stay within long long.
  if (result.ec != std::errc() || magnitude > 9223372036854775807ull) return std::nullopt;
  value.kind = CellValue::Kind::integer;
  value.integer = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // The text is rebuilt from the number instead of copied, so a stored "+007" reads as "7".
  value.text = std::to_string(value.integer);
  return value;
}

// The text of a string item: the plain <t> and every run's <t>; phonetic runs are skipped.
std::string rich_text(const pugi::xml_node& item) {
  std::string out;
  if (const auto plain = xml::child(item, "t")) out += plain.child_value();
  for (pugi::xml_node run = xml::child(item, "r"); run; run = xml::next(run, "r")) {
    if (const auto text = xml::child(run, "t")) out += text.child_value();
  }
  return out;
}

// Returns 0 for anything that is not a valid row, which works because rows start at 1. The length
// test keeps std::stoi from throwing on long digit strings; it counts leading zeros, so "0000012"
// is 12 but "00000012" is 0.
int parse_row_number(std::string_view text) {
  if (!ascii_digits(text) || text.size() > 7) return 0;
  const int row = std::stoi(std::string(text));
  return row >= 1 && row <= MAX_SHEET_ROW ? row : 0;
}

}  // namespace

// Only stores the raw XML. A default-constructed object instead starts as loaded with no strings,
// so at() throws for every index.
SharedStrings::SharedStrings(std::string xml, std::string part, std::string what)
    : xml_(std::move(xml)), part_(std::move(part)), what_(std::move(what)), loaded_(false) {}

// Const but not free of side effects: the first call fills the mutable members without a lock.
// loaded_ is set last, so after a failed parse the next call tries again.
void SharedStrings::load() const {
  if (loaded_) return;
  pugi::xml_document document;
  xml::parse(document, xml_, part_, what_);
  for (pugi::xml_node item = xml::child(document.document_element(), "si"); item; item = xml::next(item, "si")) {
    // For example "_x005F_x0041_" becomes "_x0041_". The search resumes at the cut, so text before
    // it is not scanned twice.
    std::string text = rich_text(item);
    // Excel escapes a literal "_x" sequence as "_x005F_"; readers undo only that escape.
    for (auto at = text.find("x005F_"); at != std::string::npos; at = text.find("x005F_", at)) text.erase(at, 6);
    strings_.push_back(std::move(text));
  }
  // The strings are copies that no longer depend on the XML, so the source text can be released.
  xml_.clear();
  xml_.shrink_to_fit();
  loaded_ = true;
}

// The index is zero-based. The returned reference stays good for the life of the object, because
// strings_ does not change once loaded.
const std::string& SharedStrings::at(long long index) const {
  load();
  if (index < 0 || static_cast<std::size_t>(index) >= strings_.size()) {
    throw InvalidValueError("无法读取 Excel 文件（共享字符串 " + std::to_string(index) + " 不存在）: " + what_);
  }
  return strings_[static_cast<std::size_t>(index)];
}

std::size_t SharedStrings::size() const {
  load();
  return strings_.size();
}

// shared_strings may be null and is not owned; it must outlive the worksheet, because value() uses
// it later.
Worksheet::Worksheet(const std::string& xml, std::string part, std::string what, const SharedStrings* shared_strings,
                     const std::vector<CellAddress>& extra_used)
    : part_(std::move(part)), what_(std::move(what)), shared_strings_(shared_strings) {
  // Parsed into a member because sheet_data_ and the nodes in rows_ are handles into this tree.
  xml::parse(document_, xml, part_, what_);
  const pugi::xml_node root = document_.document_element();
  if (!xml::is(root, "worksheet")) fail("不是普通工作表");
  sheet_data_ = xml::child(root, "sheetData");
  if (!sheet_data_) fail("缺少 sheetData");
  index_cells();
  // Raises only the used range. The min_cell_ and max_cell_ bounds keep describing real <c>
  // elements.
  const auto widen = [&](int row, int column) {
    max_row_ = std::max(max_row_, row);
    max_column_ = std::max(max_column_, column);
  };
  if (const auto merges = xml::child(root, "mergeCells")) {
    for (pugi::xml_node merge = xml::child(merges, "mergeCell"); merge; merge = xml::next(merge, "mergeCell")) {
      // An unreadable ref is skipped, not treated as damage. A merge of B2:D5 widens the range to
      // row 5, column 4.
      const auto range = parse_cell_range(merge.attribute("ref").value());
      if (!range) continue;
      merged_.push_back(*range);
      // Every cell of a merged range but its top-left one exists as an empty cell.
      if (!(range->first == range->last)) widen(range->last.row, range->last.column);
    }
  }
  if (const auto links = xml::child(root, "hyperlinks")) {
    for (pugi::xml_node link = xml::child(links, "hyperlink"); link; link = xml::next(link, "hyperlink")) {
      // Unlike a merge, a hyperlink on a single cell counts as well.
      if (const auto range = parse_cell_range(link.attribute("ref").value()))
        widen(range->last.row, range->last.column);
    }
  }
  for (const auto& address : extra_used) widen(address.row, address.column);
}

// Never returns, and callers rely on that: they dereference an optional right after the check that
// calls it.
void Worksheet::fail(const std::string& message) const {
  throw InvalidValueError("无法读取 Excel 文件（" + part_ + ": " + message + "）: " + what_);
}

// Works in two passes. The first checks every position and writes the missing ones into the XML;
// the second fills rows_, the bounds, the array ranges and the shared formula masters, and can
// then parse each position without checking it again.
void Worksheet::index_cells() {
  // Positions left out by the writer are inferred (the next row, the next column), and then
  // written down, so every later edit can rely on explicit, ordered positions.
  int previous_row = 0;
  bool ordered = true;
  int last_row_seen = 0;
  for (pugi::xml_node row = xml::child(sheet_data_, "row"); row; row = xml::next(row, "row")) {
    pugi::xml_attribute r = row.attribute("r");
    // A row without a number follows the one before it, or is row 1 when it comes first. 0 marks
    // an unreadable number; only an inferred one can pass the maximum.
    int row_number = r ? parse_row_number(r.value()) : previous_row + 1;
    if (row_number == 0 || row_number > MAX_SHEET_ROW) fail(std::string("行号无效: ") + r.value());
    // Excel writes every row once, in ascending order; anything else is damage (or a crafted
    // sheet that would make every later step guess).
    if (row_number <= last_row_seen) fail("行号重复或倒序: " + std::to_string(row_number));
    if (!r) row.append_attribute("r") = row_number;
    previous_row = row_number;
    last_row_seen = row_number;
    int previous_column = 0;
    for (pugi::xml_node cell = xml::child(row, "c"); cell; cell = xml::next(cell, "c")) {
      pugi::xml_attribute cr = cell.attribute("r");
      // A cell without a position after C2 is taken as D2, column 4.
      int column = previous_column + 1;
      if (cr) {
        const auto address = parse_cell_address(cr.value());
        if (!address) fail(std::string("单元格位置无效: ") + cr.value());
        if (address->row != row_number) fail(std::string("单元格不在它的行中: ") + cr.value());
        column = address->column;
      } else {
        if (column > MAX_SHEET_COLUMN) fail("单元格列号超出范围");
        cell.append_attribute("r") = cell_address_text(row_number, column).c_str();
      }
      // Equal columns count as disorder too, so that put_in_order gets to drop the duplicate.
      if (column <= previous_column) ordered = false;
      previous_column = column;
    }
  }
  // Has to run before the index is built: sorting removes and moves nodes, and find_cell needs
  // ascending, unique columns.
  if (!ordered) put_in_order();
  rows_.clear();
  for (pugi::xml_node row = xml::child(sheet_data_, "row"); row; row = xml::next(row, "row")) {
    const int row_number = parse_row_number(row.attribute("r").value());
    // A row without cells gets an entry too, but it does not widen the used range.
    Row& entry = rows_[row_number];
    entry.node = row;
    for (pugi::xml_node cell = xml::child(row, "c"); cell; cell = xml::next(cell, "c")) {
      const int column = parse_cell_address(cell.attribute("r").value())->column;
      entry.cells.emplace_back(column, cell);
      max_row_ = std::max(max_row_, row_number);
      max_column_ = std::max(max_column_, column);
      // 0 means that no cell has been seen yet, so the first one always sets the minimum.
      if (min_cell_row_ == 0 || row_number < min_cell_row_) min_cell_row_ = row_number;
      if (min_cell_column_ == 0 || column < min_cell_column_) min_cell_column_ = column;
      max_cell_row_ = std::max(max_cell_row_, row_number);
      max_cell_column_ = std::max(max_cell_column_, column);
      const pugi::xml_node formula = xml::child(cell, "f");
      if (!formula) continue;
      const std::string type = formula.attribute("t").value();
      if (type == "array") {
        if (const auto range = parse_cell_range(formula.attribute("ref").value())) arrays_.push_back(*range);
      } else if (type == "shared") {
        const std::string si = formula.attribute("si").value();
        const std::string text = formula.child_value();
        // The first cell of the group (in sheet order) that carries text defines it.
        if (!text.empty() && !shared_masters_.count(si)) {
          shared_masters_[si] = SharedMaster{"=" + text, row_number, column};
        }
      }
    }
  }
}

void Worksheet::put_in_order() {
  // Rows and cells written out of order (some tools do) are sorted; of two cells at one
  // position the later one is kept, as readers that take the last value see it.
  std::map<int, pugi::xml_node> first_row_node;
  // Handles are collected before anything moves, because moving or removing a node changes the
  // sibling links that the loop walks along.
  std::vector<pugi::xml_node> row_nodes;
  for (pugi::xml_node row = xml::child(sheet_data_, "row"); row; row = xml::next(row, "row")) row_nodes.push_back(row);
  for (const auto& row : row_nodes) {
    const int number = parse_row_number(row.attribute("r").value());
    auto [it, inserted] = first_row_node.emplace(number, row);
    if (inserted) continue;
    std::vector<pugi::xml_node> cells;
    for (pugi::xml_node cell = xml::child(row, "c"); cell; cell = xml::next(cell, "c")) cells.push_back(cell);
    for (const auto& cell : cells) it->second.append_move(cell);
    sheet_data_.remove_child(row);
  }
  for (auto& [number, row] : first_row_node) {
    std::vector<std::pair<int, pugi::xml_node>> cells;
    for (pugi::xml_node cell = xml::child(row, "c"); cell; cell = xml::next(cell, "c")) {
      cells.emplace_back(parse_cell_address(cell.attribute("r").value())->column, cell);
    }
    // The sort must be stable: cells of one column keep their document order, which makes the last
    // of them the later one.
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // A cell followed by another of the same column is dropped, so only the last of a run
      // survives. C1, A1, C1 is sorted to A1, C1, C1; the first C1 goes and the second is kept.
      if (i + 1 < cells.size() && cells[i + 1].first == cells[i].first) {
        row.remove_child(cells[i].second);
        continue;
      }
      // Each move puts the cell at the end of the row, so moving them in ascending order leaves
      // them in ascending order.
      row.append_move(cells[i].second);
    }
    sheet_data_.append_move(row);
  }
}

// Looks up the row in the map, then searches its cells by halves. A missing row or cell gives a
// null node, which callers test as false.
pugi::xml_node Worksheet::find_cell(int row, int column) const {
  const auto it = rows_.find(row);
  if (it == rows_.end()) return {};
  const auto& cells = it->second.cells;
  const auto at = std::lower_bound(cells.begin(), cells.end(), column,
                                   [](const auto& entry, int wanted) { return entry.first < wanted; });
  return at != cells.end() && at->first == column ? at->second : pugi::xml_node();
}

bool Worksheet::has_cell(int row, int column) const {
  return static_cast<bool>(find_cell(row, column));
}

// pugixml returns "" for a missing attribute, never a null pointer, so reading the first character
// is valid.
std::optional<long long> Worksheet::style_of(int row, int column) const {
  const pugi::xml_node cell = find_cell(row, column);
  if (!cell) return std::nullopt;
  const char* s = cell.attribute("s").value();
  return *s ? std::atoll(s) : 0;
}

CellValue Worksheet::value(int row, int column) const {
  CellValue value;
  const pugi::xml_node cell = find_cell(row, column);
  if (!cell) return value;
  const std::string address = cell_address_text(row, column);
  const std::string type = cell.attribute("t") ? cell.attribute("t").value() : "n";
  // Checked before the type, because on a formula cell the type describes the cached result. That
  // result is ignored and the formula text is returned.
  if (const pugi::xml_node formula = xml::child(cell, "f")) {
    value.kind = CellValue::Kind::formula;
    value.text = "=" + std::string(formula.child_value());
    if (std::string_view(formula.attribute("t").value()) == "shared") {
      const auto master = shared_masters_.find(formula.attribute("si").value());
      if (master == shared_masters_.end()) return value;
      const SharedMaster& m = master->second;
      // The master's text is shifted by the distance from it: with "=A1" defined in B2, cell B4
      // lies two rows below and reads "=A3". A cell ahead of its master, or one whose group has no
      // master, keeps its own text, which may be just "=".
      const bool before_master = row < m.row || (row == m.row && column < m.column);
      if (row == m.row && column == m.column) return value;
      if (!before_master) value.text = translate_formula(m.text, row - m.row, column - m.column);
    }
    return value;
  }
  if (type == "inlineStr") {
    if (const pugi::xml_node inline_string = xml::child(cell, "is")) {
      value.kind = CellValue::Kind::text;
      value.text = rich_text(inline_string);
    }
    return value;
  }
  const pugi::xml_node v = xml::child(cell, "v");
  const std::string stored = v ? v.child_value() : "";
  // For every type handled below, a missing or empty <v> reads as an empty cell, not as an error.
  if (stored.empty()) return value;
  if (type == "n") {
    const auto number = parse_number(stored);
    if (!number) fail("单元格 " + address + " 的数值无法识别: " + stored);
    return *number;
  }
  if (type == "s") {
    const auto index = parse_number(stored);
    // The index must be written as an integer; "3.0" parses as a real and is refused.
    if (!index || index->kind != CellValue::Kind::integer) fail("单元格 " + address + " 的共享字符串编号无效");
    value.kind = CellValue::Kind::text;
    if (!shared_strings_) fail("单元格 " + address + " 引用了不存在的共享字符串表");
    value.text = shared_strings_->at(index->integer);
    return value;
  }
  if (type == "b") {
    const auto flag = parse_number(stored);
    if (!flag || flag->kind != CellValue::Kind::integer) fail("单元格 " + address + " 的布尔值无效: " + stored);
    value.kind = CellValue::Kind::boolean;
    // Any nonzero integer counts as true and is reduced to 1, so integer and text always agree.
    value.integer = flag->integer != 0;
    value.text = value.integer ? "True" : "False";
    return value;
  }
  // Every remaining type, including the "str" of plain text results, is kept as text exactly as
  // stored.
  value.kind = type == "e" ? CellValue::Kind::error : type == "d" ? CellValue::Kind::date : CellValue::Kind::text;
  value.text = stored;
  return value;
}

}  // namespace kelmar_sorter
