// Windows path rules that the program's records follow on every host: review folder paths are
// joined with backslashes, and two paths are the same when they differ only in letter case or in
// the kind of slash. Pure functions, tested on every host. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelmar_sorter {

// Joins path parts the way Windows does: "/" becomes "\", one separator between parts, a part
// that is absolute (drive or leading separator) starts over.
std::string _windows_join(const std::vector<std::string>& parts);

// The last component under Windows rules ("a\b/c" → "c", "a\b\" → "").
std::string _windows_basename(std::string_view path);

// Comparison key: case-folded, every "/" as "\", trailing separators dropped.
std::string _windows_path_key(std::string_view path);
// `path` strictly below `root` under Windows rules, component by component (`root` itself is not).
bool windows_path_within(std::string_view path, std::string_view root);

// The separator of review folder paths on this host ("\" on Windows, "/" elsewhere), and the join
// that uses it.
char host_path_separator();
std::string host_review_join(const std::vector<std::string>& parts);

}  // namespace kelmar_sorter
