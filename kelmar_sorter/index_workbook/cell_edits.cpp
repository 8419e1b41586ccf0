// The writing half of Worksheet: cell content, formats, order and the dimension.
#include <algorithm>
#include <cmath>

#include "kelmar_sorter/index_workbook/sheet_xml.hpp"
#include "kelmar_sorter/index_workbook/xml_nodes.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace xml {

namespace {
// pugixml hands over its output in pieces, which are appended in order.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};
}  // namespace

std::string to_text(const pugi::xml_document& document) {
  StringWriter writer;
  // format_raw adds no indentation or line breaks, so no white space is introduced between the
  // elements.
  document.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  // `out` is a member, which a return would copy; the move avoids duplicating a whole sheet's
  // text.
  return std::move(writer.out);
}

void parse(pugi::xml_document& document, const std::string& text, const std::string& part, const std::string& what) {
  // load_buffer parses its own copy, so `text` need not outlive the call. Earlier content of
  // `document` is discarded.
  const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size(), PARSE_FLAGS);
  if (!result) {
    throw InvalidValueError("无法读取 Excel 文件（" + part + " 不是有效的 XML: " + result.description() +
                            "）: " + what);
  }
  if (!document.document_element()) {
    throw InvalidValueError("无法读取 Excel 文件（" + part + " 没有内容）: " + what);
  }
}

}  // namespace xml

namespace {

// Text that XML 1.0 can hold: valid UTF-8 without control characters other than tab, LF, CR.
void check_xml_text(std::string_view text, const std::string& address) {
  if (!is_valid_utf8(text)) throw InvalidValueError("单元格 " + address + " 的文字不是有效的 UTF-8");
  for (const char c : text) {
    // As an unsigned value, a byte of a multi-byte character is 0x80 or more and passes; a signed
    // char would fall below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      throw InvalidValueError("单元格 " + address + " 的文字含有 Excel 不能保存的控制字符");
    }
  }
}

// Removes the old value together with the attributes that describe it. The address `r` and the
// style `s` stay, so a rewritten cell keeps its place and format, and so does an extension list.
void clear_content(pugi::xml_node cell) {
  for (const char* name : {"t", "vm", "cm"}) cell.remove_attribute(name);
  // The children are collected first, because removing a node during the walk would lose its link
  // to the next sibling.
  std::vector<pugi::xml_node> content;
  for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
    if (!xml::is(child, "extLst")) content.push_back(child);
  }
  for (const auto& child : content) cell.remove_child(child);
}

}  // namespace

// Returns the cell's node and creates row and cell if needed. Each new node goes both into the XML
// and into `rows_`, in ascending order in each; later searches and the saved sheet rely on the two
// agreeing.
pugi::xml_node Worksheet::ensure_cell(int row, int column) {
  if (row < 1 || row > MAX_SHEET_ROW || column < 1 || column > MAX_SHEET_COLUMN) {
    throw InvalidValueError("单元格位置超出工作表范围: 第 " + std::to_string(row) + " 行第 " + std::to_string(column) +
                            " 列");
  }
  auto it = rows_.find(row);
  if (it == rows_.end()) {
    // Finds the next higher row as the insertion point: with rows 3 and 7 present, row 5 goes
    // before 7. An empty `before` stands for no later row.
    const auto after = rows_.upper_bound(row);
    const pugi::xml_node before = after == rows_.end() ? pugi::xml_node() : after->second.node;
    pugi::xml_node node = xml::make_element(sheet_data_, "row", before);
    node.append_attribute("r") = row;
    it = rows_.emplace(row, Row{node, {}}).first;
  }
  Row& entry = it->second;
  // A touched row's column span hint would be stale; it is optional, so it goes.
  entry.node.remove_attribute("spans");
  // The cells are sorted by column, so one search answers both questions: is the cell there, and
  // where would it go. With columns 1, 3 and 6, a request for 4 stops at 6 and the new cell goes
  // before it.
  auto at = std::lower_bound(entry.cells.begin(), entry.cells.end(), column,
                             [](const auto& cell, int wanted) { return cell.first < wanted; });
  if (at != entry.cells.end() && at->first == column) return at->second;
  const pugi::xml_node before = at == entry.cells.end() ? pugi::xml_node() : at->second;
  pugi::xml_node cell;
  if (before) {
    cell = xml::make_element(entry.node, "c", before);
  } else {
    // After the last cell, ahead of a row-level extension list if there is one.
    cell = xml::make_element(entry.node, "c", xml::child(entry.node, "extLst"));
  }
  cell.append_attribute("r") = cell_address_text(row, column).c_str();
  // `at` is still valid, since `entry.cells` has not changed since the search.
  entry.cells.insert(at, {column, cell});
  note_written(row, column);
  return cell;
}

void Worksheet::note_written(int row, int column) {
  changed_ = true;
  max_row_ = std::max(max_row_, row);
  max_column_ = std::max(max_column_, column);
  // 0 means that no cell is known yet, as rows and columns count from 1. A plain minimum would
  // stay at 0 for good.
  if (min_cell_row_ == 0 || row < min_cell_row_) min_cell_row_ = row;
  if (min_cell_column_ == 0 || column < min_cell_column_) min_cell_column_ = column;
  max_cell_row_ = std::max(max_cell_row_, row);
  max_cell_column_ = std::max(max_cell_column_, column);
}

// The number, text and formula setters all start here and receive an emptied cell. The refusals
// come before ensure_cell, so a rejected write adds no row or cell.
pugi::xml_node Worksheet::prepare_write(int row, int column) {
  const std::string address = cell_address_text(row, column);
  for (const auto& range : merged_) {
    // Only the top-left cell of a merged range can be written: in B2:D3, B2 is accepted and C2
    // throws.
    if (range.contains(row, column) && !(range.first == CellAddress{row, column})) {
      throw InvalidValueError("单元格 " + address + " 位于合并单元格内，无法写入");
    }
  }
  for (const auto& range : arrays_) {
    // Unlike a merged range, an array formula refuses its first cell as well.
    if (range.contains(row, column)) throw InvalidValueError("单元格 " + address + " 属于数组公式，无法单独改写");
  }
  pugi::xml_node cell = ensure_cell(row, column);
  if (const pugi::xml_node formula = xml::child(cell, "f")) {
    if (std::string_view(formula.attribute("t").value()) == "shared") {
      const std::string si = formula.attribute("si").value();
      // A member that is not the master can simply be cleared, since the rest of the group still
      // draws on the master.
      const auto master = shared_masters_.find(si);
      // The group's text lives on this cell: the other cells get their own explicit text first.
      if (master != shared_masters_.end() && master->second.row == row && master->second.column == column) {
        // Must run before clear_content, which would delete the formula that the other cells'
        // texts are derived from.
        expand_shared_group(si);
      }
    }
  }
  clear_content(cell);
  changed_ = true;
  return cell;
}

// Works in two passes. value() is called for every member while the shared formulas are still
// intact; only then are the nodes rewritten, as changing the master early would leave later
// members without their source. `si` must not refer to the attribute or map key removed here;
// prepare_write passes its own copy.
void Worksheet::expand_shared_group(const std::string& si) {
  std::vector<std::pair<pugi::xml_node, std::string>> rewrites;
  for (const auto& [row, entry] : rows_) {
    for (const auto& [column, cell] : entry.cells) {
      const pugi::xml_node formula = xml::child(cell, "f");
      if (!formula || std::string_view(formula.attribute("t").value()) != "shared" ||
          si != formula.attribute("si").value()) {
        continue;
      }
      // Drops the leading "=", which the text inside <f> does not carry.
      rewrites.emplace_back(formula, value(row, column).text.substr(1));
    }
  }
  for (auto& [formula, text] : rewrites) {
    // Without these attributes the element is an ordinary formula with its own text. Cached
    // results of the cells are left alone.
    for (const char* name : {"t", "si", "ref"}) formula.remove_attribute(name);
    formula.text().set(text.c_str());
  }
  shared_masters_.erase(si);
}

void Worksheet::set_number(int row, int column, long long value) {
  // No `t` attribute is set: a cell without one is numeric, and clear_content has removed any
  // earlier type.
  pugi::xml_node cell = prepare_write(row, column);
  xml::make_element(cell, "v").text().set(std::to_string(value).c_str());
}

void Worksheet::set_number(int row, int column, double value) {
  // Checked before prepare_write, so infinity or NaN leaves the old content untouched.
  if (!std::isfinite(value))
    throw InvalidValueError("单元格 " + cell_address_text(row, column) + " 不能保存非有限数值");
  pugi::xml_node cell = prepare_write(row, column);
  xml::make_element(cell, "v").text().set(python_float_repr(value).c_str());
}

void Worksheet::set_text(int row, int column, std::string_view text) {
  // Rejects bad text while the cell still has its old content.
  check_xml_text(text, cell_address_text(row, column));
  pugi::xml_node cell = prepare_write(row, column);
  // An inline string keeps the text in the cell itself, so the workbook's shared string table
  // needs no change.
  cell.append_attribute("t") = "inlineStr";
  pugi::xml_node t = xml::make_element(xml::make_element(cell, "is"), "t");
  // Leading or trailing spaces survive only with xml:space="preserve".
  if (trim(text) != text) {
    t.append_attribute("xml:space") = "preserve";
  }
  t.text().set(std::string(text).c_str());
}

void Worksheet::set_formula(int row, int column, std::string_view formula) {
  // "=A1+B1" and "A1+B1" are stored alike; only one leading "=" is removed.
  if (formula.starts_with('=')) formula.remove_prefix(1);
  check_xml_text(formula, cell_address_text(row, column));
  pugi::xml_node cell = prepare_write(row, column);
  // No cached <v>: a reader that trusts cached results must compute this cell.
  xml::make_element(cell, "f").text().set(std::string(formula).c_str());
}

// Copies only the style index, so the target keeps its content, and cells inside merged or array
// ranges are accepted too. A missing source cell changes nothing, whereas a source with the
// default style resets the target.
void Worksheet::copy_format(int from_row, int from_column, int to_row, int to_column) {
  const pugi::xml_node source = find_cell(from_row, from_column);
  if (!source) return;
  const pugi::xml_attribute style = source.attribute("s");
  pugi::xml_node target = find_cell(to_row, to_column);
  // Index 0 is the default format, the same as no attribute, so a missing target is not created
  // for it.
  if (!style || std::string_view(style.value()) == "0") {
    if (target && target.attribute("s")) {
      target.remove_attribute("s");
      changed_ = true;
    }
    return;
  }
  if (!target) target = ensure_cell(to_row, to_column);
  pugi::xml_attribute s = target.attribute("s");
  if (!s) {
    // Schema order puts s after r.
    s = target.attribute("r") ? target.insert_attribute_after("s", target.attribute("r"))
                              : target.append_attribute("s");
  }
  s.set_value(style.value());
  changed_ = true;
}

std::string Worksheet::to_xml() {
  // An unchanged sheet, or one without known cells, is written with its stored dimension as it
  // was.
  if (changed_ && max_cell_row_ > 0) {
    pugi::xml_node root = document_.document_element();
    pugi::xml_node dimension = xml::child(root, "dimension");
    CellRange bounds{{min_cell_row_, min_cell_column_}, {max_cell_row_, max_cell_column_}};
    if (dimension) {
      // The result covers both the known cells and the stored range, so it never shrinks: cells in
      // B2:D9 with a stored A1:C5 give A1:D9. A stored text that cannot be parsed is ignored and
      // overwritten.
      if (const auto stored = parse_cell_range(dimension.attribute("ref").value())) {
        bounds.first.row = std::min(bounds.first.row, stored->first.row);
        bounds.first.column = std::min(bounds.first.column, stored->first.column);
        bounds.last.row = std::max(bounds.last.row, stored->last.row);
        bounds.last.column = std::max(bounds.last.column, stored->last.column);
      }
    } else {
      // Schema order: sheetPr, then dimension.
      const pugi::xml_node sheet_pr = xml::child(root, "sheetPr");
      // Finds the first element after sheetPr, or the first child element without one; comments
      // and other non-element nodes are skipped.
      pugi::xml_node before = sheet_pr ? sheet_pr.next_sibling() : root.first_child();
      while (before && before.type() != pugi::node_element) before = before.next_sibling();
      dimension = xml::make_element(root, "dimension", before);
    }
    std::string ref = cell_address_text(bounds.first.row, bounds.first.column);
    // A single cell is written as "B2", not "B2:B2".
    if (!(bounds.first == bounds.last)) {
      ref += ':';
      ref += cell_address_text(bounds.last.row, bounds.last.column);
    }
    pugi::xml_attribute attr = dimension.attribute("ref");
    if (!attr) attr = dimension.append_attribute("ref");
    attr.set_value(ref.c_str());
  }
  return xml::to_text(document_);
}

}  // namespace kelmar_sorter
