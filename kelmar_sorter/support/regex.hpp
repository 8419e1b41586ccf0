// Regular expressions on PCRE2 with Python's str-pattern behaviour: UTF-8, Unicode character
// classes (\s, \d, \w match Unicode), named groups (?P<name>...). A compiled Regex is immutable
// and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar_sorter {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // [0] is the whole match

  const std::optional<std::string>& group(std::size_t index) const { return groups.at(index); }
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, bool ignore_case = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `start` (Python's re.search).
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;
  // Match anchored at the start (re.match) / covering the whole text (re.fullmatch).
  std::optional<RegexMatch> match(std::string_view text) const;
  std::optional<RegexMatch> fullmatch(std::string_view text) const;
  // Every non-overlapping match, in order (re.finditer).
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Index of a named group, or -1.
  int group_index(const std::string& name) const;

 private:
  std::optional<RegexMatch> run(std::string_view text, std::size_t start, unsigned options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar_sorter
