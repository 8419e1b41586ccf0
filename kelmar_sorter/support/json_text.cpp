/*
 * Turns Json values into text and text back into Json, along two separate writing paths.
 * json_dumps walks the tree through a Writer that obeys the layout options and formats reals as
 * Python does, while append_compact_json recurses on its own straight into the caller's buffer;
 * both send strings and keys through append_json_string. Reading measures the bracket nesting of
 * the raw text first, then parses it and turns parser exceptions into InvalidValueError with a
 * position. The file functions only join these steps to file input and output.
 */
#include "kelmar_sorter/support/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

void append_json_string(std::string& out, std::string_view raw) {
  // Declared outside the branch because `raw` is pointed at it and read until the end of the
  // function.
  std::string repaired;
  if (!is_valid_utf8(raw)) {
    repaired = decode_utf8_replace(raw);
    raw = repaired;
  }
  out.push_back('"');
  static const char hex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run of characters written as themselves
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The cast to unsigned matters: bytes of multi-byte UTF-8 characters are 0x80 or more and must
    // pass as plain, not compare as negative numbers.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(raw.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(raw.data() + plain, raw.size() - plain);
  out.push_back('"');
}

// Members keep their stored order, so this is not the sorted form of json_dumps_canonical. When a
// nested value is binary or discarded, the text appended before the throw stays in `out`.
void append_compact_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
      // out of room.
      char digits[24];
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      out.append(digits, written.ptr);
      break;
    }
    case Json::value_t::number_float:
      // The library writes NaN and infinities as null here, unlike Writer, which spells them out.
      out += value.dump();
      break;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_compact_json(out, item);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      throw InvalidValueError("binary values have no JSON text");
    case Json::value_t::discarded:
      throw InvalidValueError("discarded JSON value");
  }
}

namespace {

// One limit for both directions: it bounds the recursion of Writer::write and the bracket nesting
// that parse_json_text accepts.
constexpr int kMaxDepth = 1000;

class Writer {
 public:
  Writer(const JsonTextOptions& options) : options_(options) {}

  void write(const Json& value, int depth) {
    // The outermost value has depth 0, so a value at depth 1000 is still written and one at 1001
    // throws.
    if (depth > kMaxDepth) throw InvalidValueError("JSON nesting too deep");
    switch (value.type()) {
      case Json::value_t::null:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        out += python_float_repr(value.get<double>());
        break;
      case Json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::object:
        write_object(value, depth);
        break;
      case Json::value_t::binary:
        throw InvalidValueError("binary values have no JSON text");
      case Json::value_t::discarded:
        throw InvalidValueError("discarded JSON value");
    }
  }

  // Public so that json_dumps can move the finished text out.
  std::string out;

 private:
  void newline(int depth) {
    if (options_.indent < 0) return;
    out.push_back('\n');
    // With an indent of 2, a member at depth 3 starts after six spaces.
    out.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
  }

  void write_array(const Json& value, int depth) {
    // Returning early keeps an empty array as [] when indenting; otherwise the newline before the
    // closing bracket would split it.
    if (value.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += options_.item_separator;
      first = false;
      newline(depth + 1);
      write(item, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    // Pointers into `value`, so sorting moves no keys or subtrees and the document keeps its own
    // order.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (options_.sort_keys) {
      // UTF-8 byte order is code point order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out += options_.item_separator;
      first = false;
      newline(depth + 1);
      append_json_string(out, *key);
      out += options_.key_separator;
      write(*item, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  }

  // Held by reference: the options must outlive the Writer.
  const JsonTextOptions& options_;
};

// Deepest bracket nesting of a JSON text, strings skipped.
int nesting_depth(std::string_view text) {
  // Bracket kinds are not matched, since syntax is the parser's job. For [{"a":"]["}] the result
  // is 2, because the brackets inside the string do not count.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

}  // namespace

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero equals 0, so the sign bit is the only way to keep its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same value; the
  // rest only rearranges them. 123.45 arrives as 1.2345e+02, giving digits 12345 and exponent 2.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over; otherwise the exponent
  // would stay 0.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // Python: value = 0.d1d2... × 10^decpt; fixed notation when -4 < decpt <= 16.
  const int decpt = exponent + 1;
  std::string out = negative ? "-" : "";
  // 123.45 has decpt 3 and is cut after three digits; 12.0 has digits 12 and decpt 2, so only ".0"
  // is added; 0.0001 has decpt -3 and gets three zeros after the point. 1e-05 has decpt -4 and
  // falls through to exponent notation.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  // The exponent has at least two digits, as in 1e-05, and three when needed, as in 1e+100.
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp_buf;
}

std::string json_dumps(const Json& value, const JsonTextOptions& options) {
  Writer writer(options);
  writer.write(value, 0);
  // A member is not moved implicitly on return, so without std::move the whole text would be
  // copied.
  return std::move(writer.out);
}

// Changing a separator, the key order or the number format here changes each digest computed over
// the text.
std::string json_dumps_canonical(const Json& value) {
  JsonTextOptions options;
  options.indent = -1;
  options.item_separator = ",";
  options.key_separator = ":";
  options.sort_keys = true;
  return json_dumps(value, options);
}

// The reference points into `object` or at a shared static null, so it must not outlive `object`.
// A member stored as null looks the same as a missing one.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

Json parse_json_text(std::string_view text, std::string_view what) {
  // Checked on the raw text, so a too deeply nested document is refused before any tree is built.
  if (nesting_depth(text) > kMaxDepth) {
    throw InvalidValueError(std::string(what) + " 嵌套过深");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& error) {
    // The place, not the text read there: the text may be a secret in the wrong spot.
    const std::size_t end = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    const std::string_view before = text.substr(0, end);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    // Columns count code points, not bytes, so a Chinese character earlier in the line counts as
    // one.
    const std::size_t column =
        1 +
        to_u32(decode_utf8_replace(before.substr(line_start == std::string_view::npos ? 0 : line_start + 1))).size();
    throw InvalidValueError(std::string(what) + " 不是有效的 JSON: 第 " + std::to_string(line) + " 行第 " +
                            std::to_string(column) + " 列有语法错误");
  } catch (const nlohmann::json::exception& error) {
    throw InvalidValueError(std::string(what) + " 不是有效的 JSON (" + std::to_string(error.id) + ")");
  }
}

Json read_json_file(const std::filesystem::path& path) {
  return parse_json_text(read_file_bytes(path), path_text(path));
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  // The text is complete before the write begins, so a value that cannot be written throws without
  // touching the file.
  atomic_write_file(path, json_dumps(value));
}

}  // namespace kelmar_sorter
