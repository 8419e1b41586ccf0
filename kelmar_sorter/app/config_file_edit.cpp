/*
 * Edits an INI file as a list of lines, so untouched lines never pass through a parser and back.
 * write_ini_values vets the values, resolves the real file and has set_ini_values build the whole
 * new text in memory. replace_file_atomically then gets that text with a hook that parses it again
 * and runs the caller's check. The small helpers each judge a single line without context; which
 * section a line belongs to is tracked by the scan in set_ini_values.
 */
#include "kelmar_sorter/app/config_file_edit.hpp"

#include <optional>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/ini.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

namespace {

struct Line {
  std::string text;  // without its line ending
};

bool is_comment_or_blank(std::string_view line) {
  const std::string t = trim(line);
  return t.empty() || t.front() == '#' || t.front() == ';';
}

bool is_indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// An indented "[x]" is not a header, because indentation marks a continued value. Text after the
// bracket is ignored, so "[a] ; note" gives "a", but spaces inside the brackets stay part of the
// name.
std::optional<std::string> section_name(std::string_view line) {
  const std::string t = trim(line);
  if (is_indented(line) || t.size() < 2 || t.front() != '[') return std::nullopt;
  const auto close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return t.substr(1, close - 1);
}

// The first "=" or ":" ends the name, so "Url: a=b" gives "url". Lower case is what set_ini_values
// compares against.
std::optional<std::string> option_name(std::string_view line) {
  if (is_indented(line) || is_comment_or_blank(line) || section_name(line)) return std::nullopt;
  const auto separator = line.find_first_of("=:");
  if (separator == std::string_view::npos) return std::nullopt;
  return to_lower(trim(line.substr(0, separator)));
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and test below 0x20; the
    // cast keeps Chinese text acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string assignment_name(const IniAssignment& assignment) {
  return "[" + assignment.section + "] " + assignment.option;
}

}  // namespace

void write_ini_values(const fs::path& path, const std::vector<IniAssignment>& assignments,
                      const std::function<void(const fs::path& new_file)>& check) {
  for (const auto& assignment : assignments) {
    if (has_control_character(assignment.value) || has_control_character(assignment.option)) {
      throw InvalidValueError("配置项 " + assignment_name(assignment) + " 含有换行或控制字符，未保存");
    }
  }
  // The file a link names is the one to change: replacing the link itself would give this
  // program a private copy while every other user of the shared file kept the old values.
  std::error_code ec;
  // Canonical resolution requires an existing path, so a missing file fails here and is not
  // created.
  const fs::path target = fs::canonical(path, ec);
  if (ec) throw_for_errno(ec.value(), "无法读取配置文件: " + path_text(path) + ": " + ec.message());
  // A rename would replace a read-only file as readily as any other; the operator's protection
  // is honoured here. Write permission is asked of the system too, for files owned by others.
  const auto permissions = fs::status(target, ec).permissions();
  if (ec || (permissions & fs::perms::owner_write) == fs::perms::none || !may_write(target)) {
    throw InvalidValueError("配置文件是只读的，未保存：" + path_text(target));
  }
  const std::string text = set_ini_values(read_file_bytes(target), assignments);
  ReplaceOptions options;
  options.check_before_rename = [&](const fs::path& new_file) {
    try {
      const IniDocument document = IniDocument::parse(text, path_text(target));
      for (const auto& assignment : assignments) {
        // The comparison is exact, so a value the reader would alter is refused. Two assignments
        // giving one option different values fail too, since both cannot read back.
        if (document.get(assignment.section, assignment.option) != assignment.value) {
          throw InvalidValueError("配置项 " + assignment_name(assignment) + " 无法按原样保存");
        }
      }
      check(new_file);
    } catch (const std::exception& error) {
      // Also wraps the mismatch thrown just above, so every standard exception from this hook
      // leaves as one error type with the same prefix.
      throw InvalidValueError(std::string("配置文件未保存：") + error.what());
    }
  };
  replace_file_atomically(
      target, [&text](const fs::path& temp) { write_file_bytes(temp, text); }, options);
}

std::string set_ini_values(std::string_view text, const std::vector<IniAssignment>& assignments) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // One ending serves the whole output: a single "\r\n" anywhere makes every line end that way.
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Past the last line this exceeds the size and ends the loop, so a final line break adds no
    // empty line.
    start = end + 1;
  }
  // Assignments apply in order to the same lines, so a second option for a missing section finds
  // the header the first one added.
  for (const auto& assignment : assignments) {
    const std::string wanted = to_lower(trim(assignment.option));
    const std::string new_line = assignment.option + " = " + assignment.value;
    std::optional<std::size_t> section_start, section_last, found;
    std::string current;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (auto name = section_name(lines[i])) {
        current = *name;
        if (current == assignment.section && !section_start) section_start = i;
        continue;
      }
      // The current name starts out empty, so the section_start test keeps lines above the first
      // header from matching an assignment with an empty section name.
      if (current != assignment.section || !section_start) continue;
      // Trailing comments and blanks do not move this mark. For "[a]", "x = 1", "", "[b]" it ends
      // at 1, and a new option goes in at index 2, before the blank line.
      if (!is_comment_or_blank(lines[i])) section_last = i;
      if (!found && option_name(lines[i]) == wanted) found = i;
    }
    if (found) {
      // Continuation lines (indented, non-blank) belong to the old value.
      std::size_t after = *found + 1;
      while (after < lines.size() && is_indented(lines[after]) && !is_blank(lines[after])) ++after;
      lines[*found] = new_line;
      // Without continuation lines both ends are equal and nothing is erased.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*found + 1),
                  lines.begin() + static_cast<std::ptrdiff_t>(after));
    } else if (section_start) {
      const std::size_t at = (section_last ? *section_last : *section_start) + 1;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), new_line);
    } else {
      if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back();
      lines.push_back("[" + assignment.section + "]");
      lines.push_back(new_line);
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + eol;
  return out;
}

}  // namespace kelmar_sorter
