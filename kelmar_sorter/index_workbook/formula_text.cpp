/*
 * Reads A1-style text into numbers and moves references inside formula text. Two paths share the
 * column arithmetic: the address and range parsers accept plain addresses and answer nothing
 * otherwise, while the formula path scans left to right, cuts out tokens, splits each into a Part
 * and prints it back shifted. Whatever the scan does not recognise as a reference is copied
 * unchanged, so a formula survives even where it is not understood. No state outlives a call.
 */
#include "kelmar_sorter/index_workbook/formula_text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelmar_sorter {
namespace {

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Characters that may continue a name or reference token in formula text.
bool is_word(char c) {
  // Bytes from 0x80 up belong to UTF-8 multibyte characters. Counting them as word characters
  // keeps a name such as "表A1" in one token; otherwise its "A1" tail would be shifted as a cell.
  // The dot does the same for "1.5", and the cast is needed because char may be signed.
  return is_letter(c) || is_digit(c) || c == '_' || c == '$' || c == '.' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct Part {
  bool column_absolute = false;
  std::string letters;  // empty for a row-only part
  bool row_absolute = false;
  std::string digits;  // empty for a column-only part
};

// One side of a reference: [$]letters[$]digits, [$]letters, or [$]digits.
std::optional<Part> parse_part(std::string_view text) {
  // Greedy left-to-right match that must use up the whole text: "1E5" stops after "1" and is
  // refused, as is "TRUE" for having four letters. "$B$12" gives column_absolute, "B",
  // row_absolute, "12".
  Part part;
  std::size_t i = 0;
  // Which side this "$" anchors is unknown until the next character: before letters it fixes the
  // column, before digits alone it fixes the row.
  const bool first_dollar = i < text.size() && text[i] == '$';
  if (first_dollar) ++i;
  const std::size_t letters_begin = i;
  while (i < text.size() && is_letter(text[i])) ++i;
  if (i > letters_begin) {
    part.column_absolute = first_dollar;
    part.letters = std::string(text.substr(letters_begin, i - letters_begin));
    if (part.letters.size() > 3) return std::nullopt;
    const bool second_dollar = i < text.size() && text[i] == '$';
    if (second_dollar) ++i;
    const std::size_t digits_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i > digits_begin) {
      part.row_absolute = second_dollar;
      part.digits = std::string(text.substr(digits_begin, i - digits_begin));
    } else if (second_dollar) {
      // A "$" after the letters promises a row, so "A$" is no reference.
      return std::nullopt;
    }
  } else {
    const std::size_t digits_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i > digits_begin) {
      part.row_absolute = first_dollar;
      part.digits = std::string(text.substr(digits_begin, i - digits_begin));
    }
  }
  // Seven digits are enough for the largest row, 1048576, and keep std::stol in shift_part from
  // overflowing.
  if (part.digits.size() > 7) return std::nullopt;
  if (i != text.size() || (part.letters.empty() && part.digits.empty())) return std::nullopt;
  return part;
}

// Moves the sides that carry no "$" and prints the part again. Anchored sides keep their original
// spelling, while a moved column comes back in capitals. out_of_range is only ever set, never
// cleared, so one flag can collect the result of both corners of a range.
std::string shift_part(const Part& part, int row_delta, int column_delta, bool& out_of_range) {
  std::string out;
  if (!part.letters.empty()) {
    int column = column_index(part.letters).value_or(0);
    if (!part.column_absolute) column += column_delta;
    if (column < 1 || column > MAX_SHEET_COLUMN) out_of_range = true;
    if (part.column_absolute) out += '$';
    // Once the flag is set the letters chosen here do not matter: translate_formula drops the
    // shifted text for "#REF!".
    out += part.column_absolute ? part.letters : (out_of_range ? part.letters : column_letter(column));
  }
  if (!part.digits.empty()) {
    long row = std::stol(part.digits);
    if (!part.row_absolute) row += row_delta;
    if (row < 1 || row > MAX_SHEET_ROW) out_of_range = true;
    if (part.row_absolute) out += '$';
    out += part.row_absolute ? part.digits : std::to_string(row);
  }
  return out;
}

}  // namespace

// Base 26 with digits 1 to 26 and no zero: "AB" is 1 * 26 + 2 = 28. The three-letter cap bounds
// the value before the sheet limit is tested, so "XFE" (16385) is refused there.
std::optional<int> column_index(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : letters) {
    if (!is_letter(c)) return std::nullopt;
    value = value * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
  }
  if (value > MAX_SHEET_COLUMN) return std::nullopt;
  return value;
}

// Inverse of column_index, producing the last letter first and reversing at the end. Subtracting 1
// before both the remainder and the division makes up for the missing zero digit: 28 gives "B",
// then 1 gives "A", hence "AB"; 26 gives "Z" and stops. Zero or a negative column yields an empty
// string.
std::string column_letter(int column) {
  char letters[8];
  int count = 0;
  while (column > 0 && count < 8) {
    letters[count++] = static_cast<char>('A' + (column - 1) % 26);
    column = (column - 1) / 26;
  }
  std::reverse(letters, letters + count);
  return std::string(letters, static_cast<std::size_t>(count));
}

std::optional<CellAddress> parse_cell_address(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_letter(text[i])) ++i;
  const auto column = column_index(text.substr(0, i));
  // Rejects a bare column and more than seven row digits, which keeps the sum below within long.
  // Text starting with "$" fails too, since its letter run is empty.
  if (!column || i == text.size() || i + 7 < text.size()) return std::nullopt;
  long row = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!is_digit(text[j])) return std::nullopt;
    row = row * 10 + (text[j] - '0');
  }
  if (row < 1 || row > MAX_SHEET_ROW) return std::nullopt;
  return CellAddress{static_cast<int>(row), *column};
}

std::string cell_address_text(int row, int column) {
  return column_letter(column) + std::to_string(row);
}

std::optional<CellRange> parse_cell_range(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon, find returns npos and substr then takes the whole text, so a single cell
  // becomes both corners.
  const auto first = parse_cell_address(text.substr(0, colon));
  if (!first) return std::nullopt;
  auto last = colon == std::string_view::npos ? first : parse_cell_address(text.substr(colon + 1));
  if (!last) return std::nullopt;
  CellRange range{*first, *last};
  // Rows and columns are ordered separately, because the corners may be given on either diagonal:
  // "C1:A3" becomes A1 to C3, which contains relies on.
  if (range.first.row > range.last.row) std::swap(range.first.row, range.last.row);
  if (range.first.column > range.last.column) std::swap(range.first.column, range.last.column);
  return range;
}

// Each pass of the loop consumes one quoted text, one bracket group, one other character or one
// word token, and moves i past it.
std::string translate_formula(std::string_view formula, int row_delta, int column_delta) {
  std::string out;
  out.reserve(formula.size() + 8);
  std::size_t i = 0;
  while (i < formula.size()) {
    const char c = formula[i];
    if (c == '"' || c == '\'') {
      // A text literal or a quoted sheet name: copied whole ("" and '' are escaped quotes).
      std::size_t j = i + 1;
      while (j < formula.size()) {
        if (formula[j] == c) {
          if (j + 1 < formula.size() && formula[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unclosed quote runs to the end of the formula; a closed one includes its closing quote.
      const std::size_t end = j < formula.size() ? j + 1 : j;
      out.append(formula.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {
      // Structured references and external book indexes are not cell references.
      const std::size_t close = formula.find(']', i);
      const std::size_t end = close == std::string_view::npos ? formula.size() : close + 1;
      out.append(formula.substr(i, end - i));
      i = end;
      continue;
    }
    if (!is_word(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < formula.size() && is_word(formula[j])) ++j;
    std::vector<std::string_view> pieces{formula.substr(i, j - i)};
    // A range "A1:B2", "A:C" or "1:3" is one reference of two parts.
    if (j + 1 < formula.size() && formula[j] == ':' && is_word(formula[j + 1])) {
      std::size_t k = j + 1;
      while (k < formula.size() && is_word(formula[k])) ++k;
      pieces.push_back(formula.substr(j + 1, k - j - 1));
    }
    // A function name ("LOG10(") or a sheet name ("AB1!C3") looks like a reference but is none.
    const bool function_call = j < formula.size() && (formula[j] == '(' || formula[j] == '!') && pieces.size() == 1;
    std::vector<Part> parts;
    bool is_reference = !function_call;
    for (const auto piece : pieces) {
      const auto part = parse_part(piece);
      if (!part) {
        is_reference = false;
        break;
      }
      parts.push_back(*part);
    }
    if (is_reference) {
      if (parts.size() == 1) {
        // A lone token needs both letters and digits, which leaves the number "100" and a short
        // name such as "SUM" alone.
        is_reference = !parts[0].letters.empty() && !parts[0].digits.empty();
      } else {
        // Both ends must have the same shape, though their "$" anchors may differ, as in
        // "$A1:B$2".
        const bool cells = !parts[0].letters.empty() && !parts[0].digits.empty() && !parts[1].letters.empty() &&
                           !parts[1].digits.empty();
        const bool columns = parts[0].digits.empty() && parts[1].digits.empty();
        const bool rows = parts[0].letters.empty() && parts[1].letters.empty();
        is_reference = cells || columns || rows;
      }
    }
    if (!is_reference) {
      // Copies just the first piece; a colon and the text after it are scanned again by the next
      // passes.
      out.append(formula.substr(i, j - i));
      i = j;
      continue;
    }
    bool out_of_range = false;
    std::string shifted = shift_part(parts[0], row_delta, column_delta, out_of_range);
    if (parts.size() == 2) {
      shifted += ':';
      shifted += shift_part(parts[1], row_delta, column_delta, out_of_range);
    }
    // One corner off the sheet invalidates the whole range: "A1:B2" moved up one row becomes
    // "#REF!", not "#REF!:B1".
    out += out_of_range ? "#REF!" : shifted;
    i = j;
    // j stands on the colon, so the second piece and the colon itself are stepped over here.
    if (parts.size() == 2) i += 1 + pieces[1].size();
  }
  return out;
}

}  // namespace kelmar_sorter
