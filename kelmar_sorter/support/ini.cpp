/*
 * Turns INI text into maps of keys and values per section and answers lookups in them. Parsing
 * checks the encoding, splits the text into lines and walks them once, remembering the open
 * section, the open value and the indent of its key. Values grow as lists of lines in a side map
 * and are joined into the document only after the last line, so a lookup sees finished values.
 */
#include "kelmar_sorter/support/ini.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// Ends a line at CR, LF or CRLF and keeps empty lines, so that index + 1 is the line number for
// messages: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Width of the leading whitespace, in code points.
std::size_t indent_of(const std::string& line) {
  std::size_t count = 0;
  for (char32_t cp : to_u32(line)) {
    if (!is_unicode_space(cp)) break;
    ++count;
  }
  return count;
}

}  // namespace

IniDocument IniDocument::parse(std::string_view text, const std::string& source) {
  if (!is_valid_utf8(text)) throw InvalidValueError("配置文件不是有效的 UTF-8 文本: " + source);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  IniDocument doc;
  // Points into doc, whose std::map nodes stay in place as sections are added; pending_order
  // relies on that until the final join.
  Section* current = nullptr;
  std::string current_name;
  std::vector<std::string>* value_lines = nullptr;          // the value being continued
  std::map<std::string, std::vector<std::string>> pending;  // "section\0key" → lines
  std::vector<std::pair<Section*, std::string>> pending_order;
  std::size_t key_indent = 0;
  bool in_value = false;

  const auto fail = [&](std::size_t line_number, const std::string& what) {
    throw InvalidValueError("配置文件格式错误 (" + source + " 第 " + std::to_string(line_number) + " 行): " + what);
  };

  const auto lines = split_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& raw = lines[n];
    const std::string stripped = trim(raw);
    if (stripped.starts_with("#") || stripped.starts_with(";")) continue;  // comments never end a value
    if (stripped.empty()) {
      // A blank line leaves the value open and is kept as an empty line; the trim at the end drops
      // those that trail.
      if (in_value && value_lines) value_lines->push_back("");
      continue;
    }
    const std::size_t indent = indent_of(raw);
    // Tested before headers and keys: below a key at indent 0, the line "  a = b" or "  [x]" is
    // value text, while at indent 0 it would start something new.
    if (in_value && value_lines && indent > key_indent) {
      value_lines->push_back(stripped);
      continue;
    }
    in_value = false;
    value_lines = nullptr;
    key_indent = indent;
    if (stripped.front() == '[' && stripped.find(']') != std::string::npos) {
      const std::string name = stripped.substr(1, stripped.rfind(']') - 1);
      if (name.empty()) fail(n + 1, "空的节名");
      // [DEFAULT] may be opened more than once, and it enters neither sections_ nor order_.
      if (name == "DEFAULT") {
        current = &doc.defaults_;
      } else {
        if (doc.sections_.count(name)) fail(n + 1, "重复的节 [" + name + "]");
        current = &doc.sections_[name];
        doc.order_.push_back(name);
      }
      current_name = name;
      continue;
    }
    // The first of either sign splits the line, so "a:b=c" is key "a" with value "b=c".
    const auto delimiter = stripped.find_first_of("=:");
    // Messages name the line and the key, never the text: a secret typed into the wrong line
    // would otherwise land in a terminal or a log.
    if (delimiter == std::string::npos) fail(n + 1, "无法识别的行（既不是节名也不是 键 = 值）");
    const std::string key = to_lower(trim(stripped.substr(0, delimiter)));
    if (!current) fail(n + 1, "键 " + key + " 出现在任何节之前");
    if (key.empty()) fail(n + 1, "缺少键名");
    if (current->count(key) || pending.count(current_name + '\0' + key)) {
      fail(n + 1, "节 [" + current_name + "] 中重复的键 " + key);
    }
    auto& lines_of_value = pending[current_name + '\0' + key];
    lines_of_value.push_back(trim(stripped.substr(delimiter + 1)));
    pending_order.emplace_back(current, current_name + '\0' + key);
    value_lines = &lines_of_value;
    in_value = true;
  }
  // A bare "key =" followed by deeper lines "x" and "y" was stored as "", "x", "y"; joining and
  // trimming gives "x\ny".
  for (const auto& [section, id] : pending_order) {
    (*section)[id.substr(id.find('\0') + 1)] = trim(join(pending[id], "\n"));
  }
  return doc;
}

bool IniDocument::has_section(const std::string& section) const {
  return sections_.count(section) > 0;
}

// A key with an empty value in the section counts as found and hides the default.
std::optional<std::string> IniDocument::get(const std::string& section, const std::string& key) const {
  const std::string lower = to_lower(key);
  const auto found = sections_.find(section);
  if (found == sections_.end()) return std::nullopt;
  if (auto it = found->second.find(lower); it != found->second.end()) return it->second;
  if (auto it = defaults_.find(lower); it != defaults_.end()) return it->second;
  return std::nullopt;
}

}  // namespace kelmar_sorter
