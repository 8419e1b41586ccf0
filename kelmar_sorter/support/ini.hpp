// The INI reader of the configuration file: sections are case-sensitive, keys are not; "=" or ":"
// separate key and value; whole-line "#"/";" comments; deeper-indented lines continue a value;
// [DEFAULT] supplies fallbacks; duplicates and stray lines are errors; no interpolation.
// A leading byte-order mark is skipped. Thread-safe (pure functions).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar_sorter {

class IniDocument {
 public:
  // Parses UTF-8 text; `source` names the file in error messages. Errors are InvalidValueError.
  static IniDocument parse(std::string_view text, const std::string& source);

  bool has_section(const std::string& section) const;
  // The value of `key` (any letter case) in `section`, else in [DEFAULT]; nothing when neither
  // has it or the section does not exist.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  std::vector<std::string> sections() const { return order_; }

 private:
  using Section = std::map<std::string, std::string>;  // lower-case key → value
  std::map<std::string, Section> sections_;
  Section defaults_;
  std::vector<std::string> order_;
};

}  // namespace kelmar_sorter
